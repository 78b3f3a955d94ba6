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
#include "dds/ros_names.h"
#include "dds/subscriber.h"

namespace vyo::tool {

namespace {

namespace dds = vyo::dds;

// The seconds are widened before the multiplication: 3 s is already 3000000000 ns, more than a
// signed 32-bit integer holds.
int64_t nanosOf(const dds::Stamp& s) { return int64_t{s.sec} * 1000000000 + s.nanosec; }

// Wall clock time since the epoch, because it is subtracted from the stamps of the samples. For a
// publisher on another host, any offset between the two clocks therefore shows up in the latency.
int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Frames missed show as a stamp interval of several frame periods; the period
// is the median of the recent intervals.
struct TopicStats {
    // received and gaps count over the whole run. inWindow and latencySum cover the time since the
    // last status line, and runSubscribe sets them back to 0 after printing one.
    uint64_t received = 0, inWindow = 0, gaps = 0;
    // Stamp of the previous sample in nanoseconds; it means something only once received is above
    // 0.
    int64_t last = 0;
    // The last 15 stamp intervals at most, in nanoseconds, oldest first.
    std::deque<int64_t> intervals;
    double latencySum = 0; // milliseconds, this window
    // Takes a sample's stamp and its time of receipt, both in nanoseconds. The new interval is
    // judged against the median of the earlier ones before it joins them, so a long gap does not
    // weigh on its own verdict.
    void add(int64_t stamp, int64_t now) {
        if (received > 0) {
            const int64_t dt = stamp - last;
            // With fewer than five intervals there is no usable period yet, so the seventh sample
            // is the first that can add to gaps.
            if (intervals.size() >= 5) {
                std::vector<int64_t> sorted(intervals.begin(), intervals.end());
                // nth_element puts just the middle value in its place, which is all a median
                // needs. It reorders its input, hence the copy: intervals must stay in order of
                // arrival for pop_front.
                std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
                const double period = static_cast<double>(sorted[sorted.size() / 2]);
                // With a period of 33 ms and an interval of 100 ms, 100 is above 49.5 and 100 / 33
                // rounds to 3, so two frames were missed. Above 1.5 periods the rounding gives at
                // least 2, so the subtraction cannot wrap. A period of 0 or less, from repeated or
                // backward stamps, is not divided by.
                if (period > 0 && dt > 1.5 * period) gaps += static_cast<uint64_t>(std::lround(dt / period)) - 1;
            }
            intervals.push_back(dt);
            // Once 15 intervals are held, eight at a new frame rate are enough to move the median
            // to that rate.
            if (intervals.size() > 15) intervals.pop_front();
        }
        last = stamp;
        ++received;
        ++inWindow;
        // Negative when the publisher's clock runs ahead of this one.
        latencySum += static_cast<double>(now - stamp) / 1e6;
    }
};

// Amplitudes carry no unit; a 32FC1 depth or distance image is in metres.
std::optional<dds::CheckedImage> imageOf(const dds::ReceivedSample& s) {
    const bool metres = s.topic != dds::Topic::amplitude && s.encoding == "32FC1";
    return dds::checkedImage(s, static_cast<VYO_Unit>(metres ? VYO_UnitMeter : VYO_UnitUnitless));
}

// With the directory "shots" and the prefix "a-", the name "depth" and ".npy" give
// shots/a-depth.npy, with the platform's own separator.
std::string filePath(const OutputOptions& o, const std::string& name, const char* ext) {
    return (std::filesystem::path(o.dir) / (o.prefix + name + ext)).make_preferred().string();
}

// Every file writeFiles may write, looked for before anything starts: as
// everywhere in the tool, none is replaced without --force.
void refuseExistingFiles(const OutputOptions& out) {
    if (out.force) return;
    std::vector<std::string> names;
    if (out.npy) {
        // These words have to equal what dds::topicWord gives for the same topics in writeFiles;
        // otherwise the check would look for other names than those written.
        for (const char* word : {"depth", "distance", "amplitude"}) names.push_back(filePath(out, word, ".npy"));
    }
    if (out.png16) {
        names.push_back(filePath(out, "distance16", ".png"));
        names.push_back(filePath(out, "amplitude16", ".png"));
    }
    if (out.pcd) names.push_back(filePath(out, "points", ".pcd"));
    // With an error code, exists returns false instead of throwing when a path cannot be examined.
    std::error_code ec;
    for (const std::string& n : names)
        if (std::filesystem::exists(n, ec)) throw ToolError(n + " exists: give --force to replace it");
}

// The files of the last samples; each kind needs the topic it is made of.
void writeFiles(const OutputOptions& out, const std::map<dds::Topic, dds::ReceivedSample>& latest) {
    // Collects the kinds that could not be made. The error is thrown at the very end, so one
    // missing topic does not keep the other files from being written.
    std::string missing;
    auto image = [&](dds::Topic t) -> std::optional<dds::CheckedImage> {
        const auto it = latest.find(t);
        return it != latest.end() ? imageOf(it->second) : std::nullopt;
    };
    // Whichever of the three images arrived is written; it counts as missing only when there is
    // none at all.
    if (out.npy) {
        int n = 0;
        for (dds::Topic t : {dds::Topic::depth, dds::Topic::distance, dds::Topic::amplitude}) {
            if (const std::optional<dds::CheckedImage> i = image(t)) {
                const std::string p = filePath(out, dds::topicWord(t), ".npy");
                writeNpy(p, i->view);
                std::printf("wrote %s\n", p.c_str());
                ++n;
            }
        }
        if (n == 0) missing += " --npy (no image arrived)";
    }
    if (out.png16) {
        const std::optional<dds::CheckedImage> d = image(dds::Topic::distance);
        // The conversion below reads 32-bit floats in metres, so a distance image of another
        // format is treated like one that did not arrive.
        if (d && d->view.dataFormat == VYO_DataFormatFloat32) {
            const ChannelView& v = d->view;
            std::vector<uint16_t> mm(std::size_t{v.xRes} * v.yRes);
            for (std::size_t i = 0; i < mm.size(); ++i) {
                float m;
                // Copied out byte by byte, because the pixel data is untyped and need not be
                // aligned for a float.
                std::memcpy(&m, static_cast<const uint8_t*>(v.data) + 4 * i, 4);
                const double value = double(m) * 1000.0;
                // 2.5 m becomes 2500. 70 m would be 70000 and is held at 65535 before the cast,
                // which could not represent it. NaN, infinity, zero and negative distances become
                // 0.
                mm[i] = std::isfinite(value) && value > 0 ? static_cast<uint16_t>(std::lround(std::min(value, 65535.0)))
                                                          : 0;
            }
            const std::string p = filePath(out, "distance16", ".png");
            writeGrey16Png(p, v.xRes, v.yRes, mm);
            std::printf("wrote %s (millimetres)\n", p.c_str());
        } else {
            missing += " --png16 (no distance image arrived)";
        }
        // The amplitude goes along when it is there as 16-bit values; its absence is not reported,
        // since the distance image decides whether --png16 counts as missing.
        if (const std::optional<dds::CheckedImage> a = image(dds::Topic::amplitude);
            a && a->view.dataFormat == VYO_DataFormatUInt16) {
            const ChannelView& v = a->view;
            std::vector<uint16_t> values(std::size_t{v.xRes} * v.yRes);
            std::memcpy(values.data(), v.data, 2 * values.size());
            const std::string p = filePath(out, "amplitude16", ".png");
            writeGrey16Png(p, v.xRes, v.yRes, values);
            std::printf("wrote %s\n", p.c_str());
        }
    }
    if (out.pcd) {
        const auto it = latest.find(dds::Topic::points);
        // Stands when no cloud came; checkedCloud gets the string to give its own reason for
        // refusing one.
        std::string why = "none arrived";
        const std::optional<dds::CheckedCloud> c =
            it != latest.end() ? dds::checkedCloud(it->second, &why) : std::nullopt;
        if (c) {
            // The views point into the vectors of c and copy nothing, so c has to live until the
            // file is written.
            auto view = [&](const std::vector<float>& v, VYO_Unit unit) {
                return ChannelView{v.data(), VYO_DataFormatFloat32, unit, c->width, c->height};
            };
            const ChannelView a = view(c->intensity, VYO_UnitUnitless);
            const std::string p = filePath(out, "points", ".pcd");
            // A cloud without intensity passes a null pointer instead of an empty channel. The
            // count returned can be compared with c->x.size() in the message.
            const std::size_t points =
                writePointCloudPcd(p, view(c->x, VYO_UnitMeter), view(c->y, VYO_UnitMeter), view(c->z, VYO_UnitMeter),
                                   c->intensity.empty() ? nullptr : &a);
            std::printf("wrote %s (%zu of %zu points)\n", p.c_str(), points, c->x.size());
        } else {
            missing += " --pcd (no point cloud of x y z float32: " + why + ")";
        }
    }
    if (!missing.empty()) throw ToolError("nothing written for" + missing);
}

// The newest frame whose samples arrived on every topic that had any, so the
// files are of one frame.
std::map<dds::Topic, dds::ReceivedSample> lastFrame(std::map<dds::Topic, std::deque<dds::ReceivedSample>>& recent) {
    // An empty result means that nothing arrived; writeFiles then reports each kind that was asked
    // for as missing.
    std::map<dds::Topic, dds::ReceivedSample> frame;
    if (recent.empty()) return frame;
    const std::deque<dds::ReceivedSample>& first = recent.begin()->second;
    // Searching one topic is enough, as a frame present on every topic must be in the first one
    // too. From the newest back: if depth holds frames 10 to 17 and amplitude 9 to 16, frame 17
    // fails and 16 is chosen.
    for (auto it = first.rbegin(); it != first.rend(); ++it) {
        const int64_t stamp = nanosOf(it->stamp);
        bool everywhere = true;
        for (const auto& [topic, kept] : recent) {
            everywhere = everywhere && std::any_of(kept.begin(), kept.end(), [&](const dds::ReceivedSample& s) {
                             return nanosOf(s.stamp) == stamp;
                         });
        }
        if (!everywhere) continue;
        // Copied before the loop below moves samples away, the one behind `it` among them.
        const dds::Stamp chosen = it->stamp;
        for (auto& [topic, kept] : recent) {
            for (dds::ReceivedSample& s : kept) {
                // Moved, not copied, to spare the pixels a second copy; the queues are not fit for
                // another search afterwards. If a topic holds two samples of this stamp, the later
                // one stays.
                if (nanosOf(s.stamp) == stamp) frame[topic] = std::move(s);
            }
        }
        std::printf("frame of stamp %d.%09u\n", chosen.sec, chosen.nanosec);
        return frame;
    }
    // The 8 in this text is the number of samples per topic that runSubscribe keeps; change both
    // together.
    throw ToolError("no frame arrived whole on every topic in the last 8: no files written");
}

} // namespace

// Refuses bad options and file conflicts first, then joins the DDS domain, takes samples until
// Ctrl-C or the time limit, and ends with a summary and the files. Ctrl-C leaves the loop in the
// ordinary way, so the files are still written after it.
void runSubscribe(const ConnectionOptions& o, const SubscribeOptions& p) {
    if (!o.given.empty()) {
        throw ArgumentError(*o.given.begin() + " is not used: subscribe reads frames from DDS, not from a camera");
    }
    if (const std::string why = dds::rosNameProblem(p.dds.rosNamespace); !why.empty()) {
        throw ArgumentError("--namespace '" + p.dds.rosNamespace + "' is not a valid ROS name: " + why);
    }
    if (p.output.png || p.output.ply) throw ArgumentError("subscribe writes --npy, --png16 and --pcd");
    // Written as a negated comparison because NaN fails every comparison and would pass a plain `<
    // 0` test.
    if (!(p.dds.seconds >= 0) || !std::isfinite(p.dds.seconds)) throw ArgumentError("--seconds must be 0 or more");
    const int domainId = ddsDomainOf(p.dds);
    FrameFiles folder(p.output, false); // makes and checks the folder before anything starts
    refuseExistingFiles(p.output);

    catchInterrupts();
    // Declared before the subscriber that uses it, so that it is destroyed after it.
    dds::Domain domain(domainId);
    dds::NamespaceSubscriber sub(domain, p.dds.rosNamespace, dds::Qos{p.reliable});
    std::fprintf(stderr, "vyo: subscribed to /%s on DDS domain %d (%s)\n",
                 dds::plainNamespace(p.dds.rosNamespace).c_str(), domainId, p.reliable ? "reliable" : "best effort");

    std::map<dds::Topic, TopicStats> stats;
    std::map<dds::Topic, std::deque<dds::ReceivedSample>> recent;
    const DdsStatusLine status;
    auto windowStart = Clock::now();
    const auto start = Clock::now();
    auto next = start;
    // 0 seconds means no limit: the elapsed time stays below infinity, and only an interrupt ends
    // the loop.
    const double seconds = p.dds.seconds > 0 ? p.dds.seconds : std::numeric_limits<double>::infinity();
    while (!interrupted.load() && std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        // The pixels are copied only when files are asked for.
        const auto copy =
            p.output.any() ? dds::NamespaceSubscriber::Copy::whole : dds::NamespaceSubscriber::Copy::headerOnly;
        // The short wait brings the loop back often enough to notice Ctrl-C, the time limit and a
        // due status line even while no sample arrives.
        sub.take(
            std::chrono::milliseconds(50),
            [&](const dds::ReceivedSample& s) {
                stats[s.topic].add(nanosOf(s.stamp), nowNanos());
                if (!p.output.any()) return;
                // An entry comes into being only with a topic's first sample. lastFrame relies on
                // this: a silent topic is not in the map and so cannot rule out each frame.
                auto& kept = recent[s.topic];
                kept.push_back(s);
                // Bounds the memory held in whole images, and leaves lastFrame some older frames
                // to fall back on when the newest has not arrived on each topic.
                if (kept.size() > 8) kept.pop_front();
            },
            copy);
        if (Clock::now() < next) continue;
        // Counted on from the planned time, not from now, so a late line does not push back those
        // after it.
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(status.period()));
        // The rate uses the time that really passed, not the nominal period: 15 samples in 0.5 s
        // give 30.0/s.
        const double dt = std::chrono::duration<double>(Clock::now() - windowStart).count();
        windowStart = Clock::now();
        std::string line;
        for (dds::Topic t : dds::allTopics) {
            // Indexing creates a zeroed entry for a topic without samples, so silent topics are
            // listed too.
            TopicStats& st = stats[t];
            char part[160];
            std::snprintf(part, sizeof part, "%s%s %.1f/s gaps %llu latency %.1f ms (writers %u)",
                          line.empty() ? "" : " | ", dds::topicWord(t), dt > 0 ? st.inWindow / dt : 0.0,
                          static_cast<unsigned long long>(st.gaps), st.inWindow > 0 ? st.latencySum / st.inWindow : 0.0,
                          sub.matched(t));
            line += part;
            // Only the window's figures start again; gaps, received and the intervals carry on.
            st.inWindow = 0;
            st.latencySum = 0;
        }
        status.show(line);
    }
    status.end();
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
