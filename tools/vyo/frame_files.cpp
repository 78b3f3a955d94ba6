/*
 * Turns frames into the files the output options ask for and keeps a tally of what could not be
 * written. The constructor checks the target folder and looks for files that would be replaced,
 * write() handles one frame, and finish(), called after the last frame, turns the tally into
 * warnings or an error. Every output name goes through path(), which refuses files this run did
 * not make itself unless --force is given. A frame that lacks a channel is therefore not an error
 * at once: skip() records the reason and the other outputs go on.
 */
#include "frame_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include "data_output.h"
#include "image_output.h"
#include "tool_support.h"

namespace vyo::tool {

namespace {

// Indexed by Kind like kindOption below, so both arrays must follow the order of that enum.
const char* const kindFile[] = {"distance.png", "amplitude.png", "distance16.png", "amplitude16.png",
                                ".npy files",   "points.ply",    "points.pcd"};
const char* const kindOption[] = {"--png", "--png", "--png16", "--png16", "--npy", "--ply", "--pcd"};

// The reasons passed to skip() are sentence ends: finish() puts them after "has no".
const char* const noCoordinates = "X/Y/Z channels (choose a frame mode with coordinates, e.g. --frame-mode 3)";

} // namespace

// These names become file names, and nameWritten() holds the same list to recognise existing
// files. A name added here must be added there too, or the check at the start will not find its
// files.
std::string channelName(VYO_ChannelId id) {
    switch (id) {
    case VYO_ChannelIdDistance: return "distance";
    case VYO_ChannelIdAmplitude: return "amplitude";
    case VYO_ChannelIdX: return "x";
    case VYO_ChannelIdY: return "y";
    case VYO_ChannelIdZ: return "z";
    case VYO_ChannelIdFlags: return "flags";
    case VYO_ChannelIdPhase0: return "phase0";
    case VYO_ChannelIdPhase1: return "phase1";
    case VYO_ChannelIdPhase2: return "phase2";
    case VYO_ChannelIdPhase3: return "phase3";
    case VYO_ChannelIdRawPhase: return "raw-phase";
    case VYO_ChannelIdRawImage: return "raw-image";
    case VYO_ChannelIdAux32: return "aux32";
    case VYO_ChannelIdAux2048: return "aux2048";
    case VYO_ChannelIdAux4096: return "aux4096";
    default: return "channel" + std::to_string(id);
    }
}

namespace {

using Getter = decltype(&VYOgetDistances);

// Works for any getter with the signature of VYOgetDistances. The view is meaningful only when
// true is returned.
bool single(Getter get, VYO_Frame* frame, ChannelView& v) {
    void* data = nullptr;
    const bool ok = get(frame, &data, &v.dataFormat, &v.unit, &v.xRes, &v.yRes) == VYO_StatusOk;
    v.data = data;
    return ok;
}

bool coordinates(const VyoApi& api, VYO_Frame* frame, ChannelView& x, ChannelView& y, ChannelView& z) {
    void *xd = nullptr, *yd = nullptr, *zd = nullptr;
    VYO_DataFormat fmt = 0;
    VYO_Unit unit = 0;
    uint16_t w = 0, h = 0;
    if (api.VYOgetXYZcoordinates(frame, &xd, &yd, &zd, &fmt, &unit, &w, &h) != VYO_StatusOk) return false;
    // One call reports a single format, unit and size for the three channels, so the views agree
    // by construction.
    x = {xd, fmt, unit, w, h};
    y = {yd, fmt, unit, w, h};
    z = {zd, fmt, unit, w, h};
    return true;
}

// The frame's distances; for frames of coordinates only (Ethernet modes 3
// and 4, USB 3, 4 and 6) the length of (X, Y, Z), in metres, kept in `radial`.
bool distances(const VyoApi& api, VYO_Frame* frame, ChannelView& d, std::vector<float>& radial, bool& derived) {
    derived = false;
    if (single(api.VYOgetDistances, frame, d)) return true;
    ChannelView x, y, z;
    if (!coordinates(api, frame, x, y, z)) return false;
    const auto xs = channelValues(x), ys = channelValues(y), zs = channelValues(z);
    radial.resize(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // For example (0.3, 0.4, 1.2) gives 1.3. A pixel of three zeros gives 0, which
        // millimetres() also writes as 0.
        radial[i] = static_cast<float>(std::sqrt(xs[i] * xs[i] + ys[i] * ys[i] + zs[i] * zs[i]));
    }
    d = {radial.data(), VYO_DataFormatFloat32, VYO_UnitMeter, x.xRes, x.yRes};
    derived = true;
    return true;
}

// Millimetres in 16 bits, 0 where there is no measurement; millimetre
// channels are taken as they are.
std::vector<uint16_t> millimetres(const ChannelView& d) {
    const std::size_t n = static_cast<std::size_t>(d.xRes) * d.yRes;
    std::vector<uint16_t> mm(n);
    if (d.dataFormat == VYO_DataFormatUInt16 && d.unit == VYO_UnitMillimeter) {
        std::memcpy(mm.data(), d.data, 2 * n);
        return mm;
    }
    const std::vector<double> metres = channelValues(d);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = metres[i] * 1000.0;
        // The limit is applied before rounding so that the result fits: 1.2346 m becomes 1235, and
        // 70 m becomes 65535 rather than wrapping. NaN, infinite and negative values become 0.
        mm[i] = std::isfinite(v) && v > 0 ? static_cast<uint16_t>(std::lround(std::min(v, 65535.0))) : 0;
    }
    return mm;
}

// Amplitudes as 16-bit values when every one is a whole number that fits.
bool amplitudes16(const ChannelView& a, std::vector<uint16_t>& out) {
    const std::size_t n = static_cast<std::size_t>(a.xRes) * a.yRes;
    out.resize(n);
    if (a.dataFormat == VYO_DataFormatUInt16) {
        std::memcpy(out.data(), a.data, 2 * n);
        return true;
    }
    const std::vector<double> v = channelValues(a);
    for (std::size_t i = 0; i < n; ++i) {
        // Written as a negated range so that NaN, which fails every comparison, is refused as
        // well. One value such as 12.5 rejects the whole frame, because rounding it would change
        // the data.
        if (!(v[i] >= 0 && v[i] <= 65535 && v[i] == std::floor(v[i]))) return false;
        out[i] = static_cast<uint16_t>(v[i]);
    }
    return true;
}

std::string frames(std::size_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

} // namespace

namespace {

// False for an empty string, so a bare "distance-.png" does not count as numbered.
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Whether a file name (after the prefix) is one the kinds asked for write
// for a frame: "distance.png", or with a frame number "distance-0003.png".
bool nameWritten(const OutputOptions& o, bool numbered, std::string_view name) {
    // Mirrors the names that write() and channelName() build; a new output kind or name pattern
    // has to be added here as well.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot + 1);
    std::string_view stem = name.substr(0, dot);
    if (numbered) {
        // The last dash is the one before the number, since names may hold dashes of their own:
        // "raw-phase-0003" leaves "raw-phase".
        const std::size_t dash = stem.rfind('-');
        if (dash == std::string_view::npos || !digits(stem.substr(dash + 1))) return false;
        stem = stem.substr(0, dash);
    }
    auto oneOf = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), stem) != names.end();
    };
    if (ext == "png")
        return (o.png && oneOf({"distance", "amplitude"})) || (o.png16 && oneOf({"distance16", "amplitude16"}));
    if (ext == "ply") return o.ply && stem == "points";
    if (ext == "pcd") return o.pcd && stem == "points";
    if (ext != "npy" || !o.npy) return false;
    // A second channel of one kind: amplitude_2.
    if (const std::size_t u = stem.rfind('_'); u != std::string_view::npos && digits(stem.substr(u + 1))) {
        stem = stem.substr(0, u);
    }
    // Unlisted channel ids are named "channel" plus the id, and a negative id would bring its own
    // minus sign, as in "channel-7".
    if (stem.starts_with("channel")) {
        std::string_view n = stem.substr(7);
        if (n.starts_with("-")) n.remove_prefix(1);
        return digits(n);
    }
    return oneOf({"distance", "amplitude", "x", "y", "z", "flags", "phase0", "phase1", "phase2", "phase3", "raw-phase",
                  "raw-image", "aux32", "aux2048", "aux4096"});
}

std::string exists(const std::string& file) { return file + " exists: give --force to replace it"; }

} // namespace

FrameFiles::FrameFiles(const OutputOptions& o, bool numbered) : options_(o) {
    if (!o.any()) return;
    // The folder the files go to, with a --prefix that names a subfolder.
    const std::filesystem::path probe = std::filesystem::path(o.dir) / (o.prefix + ".vyo-write-check");
    // With dir "out" and prefix "run1/a_" the probe is out/run1/a_.vyo-write-check and the folder
    // out/run1. Cutting the 16 characters of the probe's ending off its file name later leaves
    // "a_", the start that existing files are compared with.
    const std::filesystem::path folder = probe.parent_path().empty() ? "." : probe.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw ToolError("cannot create the folder " + folder.string() + ": " + ec.message());
    {
        // The inner block closes the test file before it is removed; some systems do not delete an
        // open file.
        std::ofstream test(probe, std::ios::binary);
        if (!test) throw ToolError("cannot write files into " + folder.string());
    }
    std::filesystem::remove(probe, ec);
    // With --force the folder is still created and tested; just the search for existing files is
    // left out.
    if (o.force) return;
    // Every file this command could write, looked for before any frame is
    // taken, so that nothing is lost and no camera time is spent first.
    const std::string start = probe.filename().string().substr(0, probe.filename().string().size() - 16);
    std::vector<std::string> found;
    // If the folder cannot be listed, ec is set and the loop has no entries; path() still checks
    // each file before it is written.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(start) && nameWritten(o, numbered, std::string_view(name).substr(start.size()))) {
            found.push_back((folder / name).make_preferred().string());
        }
    }
    if (found.empty()) return;
    // Directory order is unspecified, so sorting makes the file named in the message predictable.
    std::sort(found.begin(), found.end());
    throw ToolError(found.size() == 1 ? exists(found[0])
                                      : found[0] + " and " + std::to_string(found.size() - 1) +
                                            " more of the files "
                                            "asked for exist: give --force to replace them");
}

// Must be called before the file is written, as it both checks the name and claims it for this
// run.
std::string FrameFiles::path(const std::string& name, const std::string& suffix, const char* ext) {
    std::string p =
        (std::filesystem::path(options_.dir) / (options_.prefix + name + suffix + ext)).make_preferred().string();
    std::error_code ec;
    // A file made since the check at the start is not replaced either.
    if (!options_.force && !written_.contains(p) && std::filesystem::exists(p, ec)) throw ToolError(exists(p));
    // A claimed name may be used again, so frames written without a number can replace the file of
    // the frame before.
    written_.insert(p);
    return p;
}

void FrameFiles::skip(Kind kind, const std::string& why) {
    ++tally_[kind].skipped;
    // Only the latest reason is kept for a kind, whatever the earlier frames lacked.
    tally_[kind].why = why;
}

void FrameFiles::done(Kind kind, const std::string& file, const std::string& note) {
    ++tally_[kind].written;
    std::printf("wrote %s%s\n", file.c_str(), note.c_str());
}

void FrameFiles::write(const VyoApi& api, VYO_Frame* frame, const std::string& suffix) {
    if (!options_.any()) return;
    // Counted once per frame, whichever outputs succeed; finish() uses it as the total in its
    // messages.
    ++frames_;
    ChannelView d, a, x, y, z;
    std::vector<float> radial;
    bool derived = false;
    // Fetched once and shared by the outputs below. The views d, a, x, y and z may be read only
    // under their matching flag.
    const bool haveDistances = distances(api, frame, d, radial, derived);
    const bool haveAmplitudes = single(api.VYOgetAmplitudes, frame, a);
    const bool haveCoordinates = coordinates(api, frame, x, y, z);
    const char* const from = derived ? " (distances as the length of X, Y, Z)" : "";
    const char* const noDistances = "distances or coordinates";

    if (options_.png) {
        if (haveDistances) {
            const std::string p = path("distance", suffix, ".png");
            writeDistancePng(p, d);
            done(distancePng, p, from);
        } else {
            skip(distancePng, noDistances);
        }
        if (haveAmplitudes) {
            const std::string p = path("amplitude", suffix, ".png");
            writeAmplitudePng(p, a);
            done(amplitudePng, p);
        } else {
            skip(amplitudePng, "amplitude channel");
        }
    }
    if (options_.png16) {
        if (haveDistances) {
            const std::string p = path("distance16", suffix, ".png");
            writeGrey16Png(p, d.xRes, d.yRes, millimetres(d));
            done(distance16, p, derived ? " (millimetres, the length of X, Y, Z)" : " (millimetres)");
        } else {
            skip(distance16, noDistances);
        }
        std::vector<uint16_t> a16;
        if (!haveAmplitudes) {
            skip(amplitude16, "amplitude channel");
        } else if (!amplitudes16(a, a16)) {
            skip(amplitude16,
                 "amplitudes that fit 16 bits (whole numbers from 0 to 65535; --npy keeps them as they are)");
        } else {
            const std::string p = path("amplitude16", suffix, ".png");
            writeGrey16Png(p, a.xRes, a.yRes, a16);
            done(amplitude16, p);
        }
    }
    if (options_.npy) {
        std::map<std::string, int> seen;
        int n = 0;
        // Goes through the frame's own channels instead of the getters, so distances derived from
        // X, Y, Z are not saved as an array.
        for (int i = 0; i < frame->channelCount; ++i) {
            const VYO_Channel* c = frame->channels[i];
            if (c == nullptr || npyType(c->dataFormat).empty()) continue;
            std::string name = channelName(c->id);
            // A second channel of the same kind gets a number of its own.
            if (const int k = seen[name]++; k > 0) name += "_" + std::to_string(k + 1);
            const std::string p = path(name, suffix, ".npy");
            writeNpy(p, {c->data, c->dataFormat, c->unit, c->xRes, c->yRes});
            // Printed here and not through done(), which would add one to the tally for each
            // channel; the tally counts frames, so it goes up once below.
            std::printf("wrote %s\n", p.c_str());
            ++n;
        }
        if (n > 0) {
            ++tally_[npy].written;
        } else {
            skip(npy, "channel with pixel data");
        }
    }
    // A null pointer tells both point cloud writers to leave the amplitudes out.
    const ChannelView* withAmplitudes = haveAmplitudes ? &a : nullptr;
    if (options_.ply) {
        if (haveCoordinates) {
            const std::string p = path("points", suffix, ".ply");
            const std::size_t n = writePointCloudPly(p, x, y, z, withAmplitudes);
            done(ply, p, " (" + std::to_string(n) + " points)");
        } else {
            skip(ply, noCoordinates);
        }
    }
    if (options_.pcd) {
        if (haveCoordinates) {
            const std::string p = path("points", suffix, ".pcd");
            const std::size_t n = writePointCloudPcd(p, x, y, z, withAmplitudes);
            done(pcd, p, " (" + std::to_string(n) + " of " + std::to_string(std::size_t{x.xRes} * x.yRes) + " points)");
        } else {
            skip(pcd, noCoordinates);
        }
    }
}

void FrameFiles::finish() {
    std::string failed;
    // Grouped by option and not by kind, because --png and --png16 each cover two files and one of
    // them is enough for the option to have worked.
    for (const char* option : {"--png", "--png16", "--npy", "--ply", "--pcd"}) {
        std::size_t written = 0, asked = 0;
        std::string why;
        for (int k = 0; k < kindCount; ++k) {
            if (std::string(kindOption[k]) != option) continue;
            const Tally& t = tally_[k];
            asked += t.written + t.skipped;
            written += t.written;
            if (t.skipped > 0 && why.empty()) why = t.why;
        }
        // Nothing was written or skipped, so the option was not given or no frame arrived.
        if (asked == 0) continue;
        // An option that produced nothing is an error, one that produced something is at most a
        // warning. With --png and 10 frames without distances but with amplitudes, written is 10
        // of 20 asked, so a warning about distance.png follows.
        if (written == 0) {
            failed += std::string(failed.empty() ? "" : "; ") + option + ": " +
                      (frames_ == 1 ? std::string("the frame has no ") : "none of the " + frames(frames_) + " has ") +
                      why;
            continue;
        }
        for (int k = 0; k < kindCount; ++k) {
            const Tally& t = tally_[k];
            if (std::string(kindOption[k]) == option && t.skipped > 0) {
                std::fprintf(stderr, "vyo: no %s for %zu of %s: %s no %s\n", kindFile[k], t.skipped,
                             frames(frames_).c_str(), t.skipped == 1 ? "it has" : "those have", t.why.c_str());
            }
        }
    }
    // Thrown after the loop so that the warnings for other options are printed first and one
    // message names every option that failed.
    if (!failed.empty()) throw ToolError("nothing written for " + failed);
}

} // namespace vyo::tool
