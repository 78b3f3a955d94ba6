// vyo subscribe: what arrives on one namespace's topics (a camera published
// by vyo publish here or on another host): frames/s, gaps, latency from the
// stamp to receipt; the files asked for are written for the last frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>

#include "command_support.h"
#include "data_output.h"
#include "dds_commands.h"
#include "frame_files.h"
#include "image_output.h"
#include "ros_names.h"
#include "subscriber.h"

namespace vyo::tool {

namespace {

namespace dds = vyo::dds;

int64_t nanosOf(const dds::Stamp& s) { return int64_t{s.sec} * 1000000000 + s.nanosec; }

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Frames missed show as a stamp interval of several frame periods; the period
// is the median of the recent intervals.
struct TopicStats {
    uint64_t received = 0, inWindow = 0, gaps = 0;
    int64_t last = 0;
    std::deque<int64_t> intervals;
    double latencySum = 0; // milliseconds, this window
    void add(int64_t stamp, int64_t now) {
        if (received > 0) {
            const int64_t dt = stamp - last;
            if (intervals.size() >= 5) {
                std::vector<int64_t> sorted(intervals.begin(), intervals.end());
                std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
                const double period = static_cast<double>(sorted[sorted.size() / 2]);
                if (period > 0 && dt > 1.5 * period) gaps += static_cast<uint64_t>(std::lround(dt / period)) - 1;
            }
            intervals.push_back(dt);
            if (intervals.size() > 15) intervals.pop_front();
        }
        last = stamp;
        ++received;
        ++inWindow;
        latencySum += static_cast<double>(now - stamp) / 1e6;
    }
};

ChannelView imageView(const dds::ReceivedSample& s) {
    const bool f32 = s.encoding == "32FC1";
    return {s.data.data(), static_cast<VYO_DataFormat>(f32 ? VYO_DataFormatFloat32 : VYO_DataFormatUInt16),
            static_cast<VYO_Unit>(f32 && s.topic != dds::Topic::amplitude ? VYO_UnitMeter : VYO_UnitUnitless),
            static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height)};
}

bool writable(const dds::ReceivedSample& s) {
    const std::size_t bytesPerPixel = s.encoding == "32FC1" ? 4 : s.encoding == "16UC1" ? 2 : 0;
    return bytesPerPixel != 0 && s.width <= 65535 && s.height <= 65535 &&
           s.data.size() == std::size_t{s.width} * s.height * bytesPerPixel && s.step == s.width * bytesPerPixel;
}

std::string filePath(const OutputOptions& o, const std::string& name, const char* ext) {
    return (std::filesystem::path(o.dir) / (o.prefix + name + ext)).make_preferred().string();
}

// Every file writeFiles may write, looked for before anything starts: as
// everywhere in the tool, none is replaced without --force.
void refuseExistingFiles(const OutputOptions& out) {
    if (out.force) return;
    std::vector<std::string> names;
    if (out.npy) {
        for (const char* word : {"depth", "distance", "amplitude"}) names.push_back(filePath(out, word, ".npy"));
    }
    if (out.png16) {
        names.push_back(filePath(out, "distance16", ".png"));
        names.push_back(filePath(out, "amplitude16", ".png"));
    }
    if (out.pcd) names.push_back(filePath(out, "points", ".pcd"));
    std::error_code ec;
    for (const std::string& n : names)
        if (std::filesystem::exists(n, ec)) throw ToolError(n + " exists: give --force to replace it");
}

// The files of the last samples; each kind needs the topic it is made of.
void writeFiles(const OutputOptions& out, const std::map<dds::Topic, dds::ReceivedSample>& latest) {
    std::string missing;
    auto find = [&](dds::Topic t) -> const dds::ReceivedSample* {
        const auto it = latest.find(t);
        return it != latest.end() && (t == dds::Topic::points || writable(it->second)) ? &it->second : nullptr;
    };
    if (out.npy) {
        int n = 0;
        for (dds::Topic t : {dds::Topic::depth, dds::Topic::distance, dds::Topic::amplitude}) {
            if (const dds::ReceivedSample* s = find(t)) {
                const std::string p = filePath(out, dds::topicWord(t), ".npy");
                writeNpy(p, imageView(*s));
                std::printf("wrote %s\n", p.c_str());
                ++n;
            }
        }
        if (n == 0) missing += " --npy (no image arrived)";
    }
    if (out.png16) {
        const dds::ReceivedSample* d = find(dds::Topic::distance);
        if (d != nullptr && d->encoding == "32FC1") {
            std::vector<uint16_t> mm(std::size_t{d->width} * d->height);
            for (std::size_t i = 0; i < mm.size(); ++i) {
                float m;
                std::memcpy(&m, d->data.data() + 4 * i, 4);
                const double v = double(m) * 1000.0;
                mm[i] = std::isfinite(v) && v > 0 ? static_cast<uint16_t>(std::lround(std::min(v, 65535.0))) : 0;
            }
            const std::string p = filePath(out, "distance16", ".png");
            writeGrey16Png(p, static_cast<uint16_t>(d->width), static_cast<uint16_t>(d->height), mm);
            std::printf("wrote %s (millimetres)\n", p.c_str());
        } else {
            missing += " --png16 (no distance image arrived)";
        }
        if (const dds::ReceivedSample* a = find(dds::Topic::amplitude); a != nullptr && a->encoding == "16UC1") {
            const std::size_t n = std::size_t{a->width} * a->height;
            std::vector<uint16_t> values(n);
            std::memcpy(values.data(), a->data.data(), 2 * n);
            const std::string p = filePath(out, "amplitude16", ".png");
            writeGrey16Png(p, static_cast<uint16_t>(a->width), static_cast<uint16_t>(a->height), values);
            std::printf("wrote %s\n", p.c_str());
        }
    }
    if (out.pcd) {
        const dds::ReceivedSample* c = find(dds::Topic::points);
        const std::size_t n = c != nullptr ? std::size_t{c->width} * c->height : 0;
        const bool layout = c != nullptr && c->fields.size() >= 3 && c->fields[0] == "x" && c->fields[1] == "y" &&
                            c->fields[2] == "z" && c->offsets[0] == 0 && c->offsets[1] == 4 && c->offsets[2] == 8 &&
                            c->step >= 12 && c->data.size() == n * c->step && c->width <= 65535 && c->height <= 65535;
        if (layout) {
            const bool withIntensity =
                c->fields.size() >= 4 && c->fields[3] == "intensity" && c->offsets[3] == 12 && c->step >= 16;
            std::vector<float> xyz[3], intensity(withIntensity ? n : 0);
            for (auto& v : xyz) v.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                for (int k = 0; k < 3; ++k) std::memcpy(&xyz[k][i], c->data.data() + i * c->step + 4 * k, 4);
                if (withIntensity) std::memcpy(&intensity[i], c->data.data() + i * c->step + 12, 4);
            }
            const auto w = static_cast<uint16_t>(c->width), h = static_cast<uint16_t>(c->height);
            auto view = [&](const std::vector<float>& v, VYO_Unit unit) {
                return ChannelView{v.data(), VYO_DataFormatFloat32, unit, w, h};
            };
            const ChannelView a = view(intensity, VYO_UnitUnitless);
            const std::string p = filePath(out, "points", ".pcd");
            const std::size_t points = writePointCloudPcd(p, view(xyz[0], VYO_UnitMeter), view(xyz[1], VYO_UnitMeter),
                                                          view(xyz[2], VYO_UnitMeter), withIntensity ? &a : nullptr);
            std::printf("wrote %s (%zu of %zu points)\n", p.c_str(), points, n);
        } else {
            missing += " --pcd (no point cloud of x y z float32 arrived)";
        }
    }
    if (!missing.empty()) throw ToolError("nothing written for" + missing);
}

// The newest frame whose samples arrived on every topic that had any, so the
// files are of one frame.
std::map<dds::Topic, dds::ReceivedSample> lastFrame(std::map<dds::Topic, std::deque<dds::ReceivedSample>>& recent) {
    std::map<dds::Topic, dds::ReceivedSample> frame;
    if (recent.empty()) return frame;
    const std::deque<dds::ReceivedSample>& first = recent.begin()->second;
    for (auto it = first.rbegin(); it != first.rend(); ++it) {
        const int64_t stamp = nanosOf(it->stamp);
        bool everywhere = true;
        for (const auto& [topic, kept] : recent) {
            everywhere = everywhere && std::any_of(kept.begin(), kept.end(), [&](const dds::ReceivedSample& s) {
                             return nanosOf(s.stamp) == stamp;
                         });
        }
        if (!everywhere) continue;
        const dds::Stamp chosen = it->stamp;
        for (auto& [topic, kept] : recent) {
            for (dds::ReceivedSample& s : kept) {
                if (nanosOf(s.stamp) == stamp) frame[topic] = std::move(s);
            }
        }
        std::printf("frame of stamp %d.%09u\n", chosen.sec, chosen.nanosec);
        return frame;
    }
    throw ToolError("no frame arrived whole on every topic in the last 8: no files written");
}

} // namespace

void runSubscribe(const ConnectionOptions& o, const SubscribeOptions& p) {
    if (!o.given.empty()) {
        throw ArgumentError(*o.given.begin() + " is not used: subscribe reads frames from DDS, not from a camera");
    }
    if (const std::string why = dds::rosNameProblem(p.dds.rosNamespace); !why.empty()) {
        throw ArgumentError("--namespace '" + p.dds.rosNamespace + "' is not a valid ROS name: " + why);
    }
    if (p.output.png || p.output.ply) throw ArgumentError("subscribe writes --npy, --png16 and --pcd");
    if (!(p.dds.seconds >= 0) || !std::isfinite(p.dds.seconds)) throw ArgumentError("--seconds must be 0 or more");
    const int domainId = ddsDomainOf(p.dds);
    FrameFiles folder(p.output, false); // makes and checks the folder before anything starts
    refuseExistingFiles(p.output);

    catchInterrupts();
    dds::Domain domain(domainId);
    dds::NamespaceSubscriber sub(domain, p.dds.rosNamespace, dds::Qos{p.reliable});
    std::fprintf(stderr, "vyo: subscribed to /%s on DDS domain %d (%s)\n",
                 dds::plainNamespace(p.dds.rosNamespace).c_str(), domainId, p.reliable ? "reliable" : "best effort");

    std::map<dds::Topic, TopicStats> stats;
    std::map<dds::Topic, std::deque<dds::ReceivedSample>> recent;
    const bool tty = vyo::os::stdoutIsTerminal();
    const double period = tty ? 0.2 : 1.0;
    auto windowStart = Clock::now();
    const auto start = Clock::now();
    auto next = start;
    const double seconds = p.dds.seconds > 0 ? p.dds.seconds : std::numeric_limits<double>::infinity();
    while (!interrupted.load() && std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        sub.take(std::chrono::milliseconds(50), [&](const dds::ReceivedSample& s) {
            stats[s.topic].add(nanosOf(s.stamp), nowNanos());
            if (!p.output.any()) return;
            auto& kept = recent[s.topic];
            kept.push_back(s);
            if (kept.size() > 8) kept.pop_front();
        });
        if (Clock::now() < next) continue;
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
        const double dt = std::chrono::duration<double>(Clock::now() - windowStart).count();
        windowStart = Clock::now();
        std::string line;
        for (dds::Topic t : dds::allTopics) {
            TopicStats& st = stats[t];
            char part[160];
            std::snprintf(part, sizeof part, "%s%s %.1f/s gaps %llu latency %.1f ms (writers %u)",
                          line.empty() ? "" : " | ", dds::topicWord(t), dt > 0 ? st.inWindow / dt : 0.0,
                          static_cast<unsigned long long>(st.gaps), st.inWindow > 0 ? st.latencySum / st.inWindow : 0.0,
                          sub.matched(t));
            line += part;
            st.inWindow = 0;
            st.latencySum = 0;
        }
        if (tty) {
            std::printf("\r%s\033[K", line.c_str());
        } else {
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    if (tty) std::printf("\n");
    std::string total;
    for (dds::Topic t : dds::allTopics) {
        total += std::string(total.empty() ? "" : ", ") + dds::topicWord(t) + " " + std::to_string(stats[t].received) +
                 " (gaps " + std::to_string(stats[t].gaps) + ")";
    }
    std::fflush(stdout);
    std::fprintf(stderr, "vyo: received %s\n", total.c_str());
    if (p.output.any()) writeFiles(p.output, lastFrame(recent));
}

} // namespace vyo::tool
