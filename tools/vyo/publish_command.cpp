// vyo publish: every camera the tool opens, onto DDS as ROS 2 topics. The
// library's frame thread only copies the frame into a small queue; per
// camera a converter turns it into messages and hands them to a writer, so
// the next frame is converted while the last one's samples are written, and
// a slow subscriber never slows the camera (frames the converter could not
// take are counted as dropped; the hand-over to the writer waits, loses
// nothing and keeps the order).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "dds/bounded_queue.h"
#include "command_support.h"
#include "dds_commands.h"
#include "dds/frame_messages.h"
#include "dds/publisher.h"
#include "recording_file.h"
#include "dds/ros_names.h"

namespace vyo::tool {

namespace dds = vyo::dds;

namespace {

// A camera's frame is the copy taken in the library's thread (owned); a
// recording's is lent (the recording outlives the publisher's threads and
// nothing writes to it), which saves --play a copy of every frame offered.
struct Arrival {
    OwnedFrame owned;
    VYO_Frame* frame = nullptr;
    dds::Stamp stamp;
};

// Converted, with the frame whose buffers the messages may point at.
struct Converted {
    OwnedFrame owned;
    dds::FrameMessages messages;
};

struct PublishedCamera {
    VYO_Handle handle = nullptr;
    std::unique_ptr<dds::CameraPublisher> publisher;
    dds::BoundedQueue<Arrival> queue{4};
    // Up to two frames converted ahead of the one being written: a reliable
    // writer's waits for acknowledgements vary from frame to frame.
    dds::BoundedQueue<Converted> converted{2};
    std::atomic<uint64_t> arrived{0}, published{0}, refused{0}, failed{0};
    std::mutex statsMutex;
    FrameStats stats{16};   // frames the camera link lost, by frame-counter gaps (not with --play)
    bool modelTold = false; // the converter's own
    std::mutex errorMutex;
    std::string error; // of the first frame that could not be published
    std::thread converter, writer;

    void failedWith(const std::exception& e) {
        failed.fetch_add(1);
        std::lock_guard lock(errorMutex);
        if (error.empty()) error = e.what();
    }
};

struct Publishing {
    const VyoApi* api = nullptr;
    std::vector<std::unique_ptr<PublishedCamera>> cameras; // not changed while frames arrive
};

std::atomic<Publishing*> publishing{nullptr};

// ROS stamps are the host's clock at arrival.
dds::Stamp now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return {static_cast<int32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)};
}

void VYO_CALL onPublishFrame(VYO_Handle handle, VYO_Frame* frame) {
    const dds::Stamp stamp = now();
    Publishing* p = publishing.load();
    if (p == nullptr || frame == nullptr) return;
    for (auto& cam : p->cameras) {
        if (cam->handle != handle) continue;
        cam->arrived.fetch_add(1);
        {
            std::lock_guard lock(cam->statsMutex);
            cam->stats.add(frame->frameCounter);
        }
        VYO_Frame* copy = nullptr;
        if (p->api->VYOcloneFrame(frame, &copy) != VYO_StatusOk) {
            cam->failed.fetch_add(1);
            return;
        }
        try {
            cam->queue.push(Arrival{OwnedFrame(p->api, copy), copy, stamp});
        } catch (...) { // nothing unwinds into the library's thread
            cam->failed.fetch_add(1);
        }
        return;
    }
}

using Getter = decltype(&VYOgetDistances);

std::optional<vyo::ChannelView> single(Getter get, VYO_Frame* frame) {
    vyo::ChannelView c;
    void* data = nullptr;
    if (get(frame, &data, &c.dataFormat, &c.unit, &c.xRes, &c.yRes) != VYO_StatusOk) return std::nullopt;
    c.data = data;
    return c;
}

dds::FrameChannels channelsOf(const VyoApi& api, VYO_Frame* frame) {
    dds::FrameChannels ch;
    ch.distance = single(api.VYOgetDistances, frame);
    ch.amplitude = single(api.VYOgetAmplitudes, frame);
    void *x = nullptr, *y = nullptr, *z = nullptr;
    vyo::ChannelView c;
    if (api.VYOgetXYZcoordinates(frame, &x, &y, &z, &c.dataFormat, &c.unit, &c.xRes, &c.yRes) == VYO_StatusOk) {
        ch.x = ch.y = ch.z = c;
        ch.x->data = x;
        ch.y->data = y;
        ch.z->data = z;
    }
    return ch;
}

void convertLoop(const VyoApi& api, PublishedCamera& cam) {
    const dds::Outputs wanted = cam.publisher->outputs();
    while (std::optional<Arrival> a = cam.queue.pop()) {
        try {
            dds::FrameMessages m = dds::frameMessages(channelsOf(api, a->frame), a->stamp, wanted);
            if (const dds::PinholeFit& f = m.cameraInfo.fit; f.fitted && !cam.modelTold) {
                cam.modelTold = true;
                std::fprintf(stderr,
                             "vyo: %s: camera model of the first frame: fx %.2f fy %.2f cx %.2f cy %.2f pixels, RMS "
                             "reprojection error %.3f pixels over %zu points\n",
                             cam.publisher->rosNamespace().c_str(), f.fx, f.fy, f.cx, f.cy, f.rmsPixels, f.points);
            }
            // Closed only after this loop ends, so never refused here.
            cam.converted.pushWaiting(Converted{std::move(a->owned), std::move(m)});
        } catch (const std::exception& e) {
            // Never half a frame's worth of wrong data: the frame is left out and told.
            cam.failedWith(e);
        }
    }
}

void writeLoop(PublishedCamera& cam) {
    while (std::optional<Converted> c = cam.converted.pop()) {
        try {
            // A frame a full reliable writer refused on any topic is not whole
            // for its readers: counted apart, never as published.
            if (cam.publisher->publish(c->messages).refused > 0) {
                cam.refused.fetch_add(1);
            } else {
                cam.published.fetch_add(1);
            }
        } catch (const std::exception& e) {
            cam.failedWith(e);
        }
    }
}

} // namespace

int ddsDomainOf(const DdsOptions& o) {
    if (o.domain >= 0) return o.domain;
    const char* env = std::getenv("ROS_DOMAIN_ID");
    if (env == nullptr || *env == '\0') return 0;
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (*end != '\0' || v < 0 || v > dds::maxDomainId) {
        throw ArgumentError(std::string("ROS_DOMAIN_ID=") + env + " is not a domain (0 to 232); give --domain");
    }
    return static_cast<int>(v);
}

DdsStatusLine::DdsStatusLine() : tty_(vyo::os::stdoutIsTerminal()) {}

void DdsStatusLine::show(const std::string& line) const {
    if (tty_) {
        std::printf("\r%s\033[K", line.c_str());
    } else {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

void DdsStatusLine::end() const {
    if (tty_) std::printf("\n");
}

namespace {

void checkNamespace(const std::string& ns) {
    const std::string why = dds::rosNameProblem(ns);
    if (!why.empty()) throw ArgumentError("--namespace '" + ns + "' is not a valid ROS name: " + why);
}

uint32_t serialOf(const VyoApi& api, VYO_Handle handle) {
    VYO_DeviceInfo* info = nullptr;
    check(api, api.VYOgetDeviceInfo(handle, &info), "VYOgetDeviceInfo");
    const uint32_t serial = info->serialNumber;
    api.VYOfreeDeviceInfo(info);
    return serial;
}

uint64_t missedOf(PublishedCamera& cam) {
    std::lock_guard lock(cam.statsMutex);
    return cam.stats.missed;
}

std::string statusText(PublishedCamera& cam, uint64_t perSecond, bool counted) {
    std::string s = cam.publisher->rosNamespace() + ": " + std::to_string(perSecond) + " frames/s | published " +
                    std::to_string(cam.published.load()) + " | dropped " + std::to_string(cam.queue.dropped()) +
                    (counted ? " | missed " + std::to_string(missedOf(cam)) : std::string()) + " | subscribers";
    for (dds::Topic t : dds::allTopics) {
        if (cam.publisher->has(t))
            s += std::string(" ") + dds::topicWord(t) + " " + std::to_string(cam.publisher->matched(t));
    }
    if (const uint64_t r = cam.refused.load(); r > 0) s += " | refused " + std::to_string(r);
    if (const uint64_t f = cam.failed.load(); f > 0) s += " | failed " + std::to_string(f);
    return s;
}

// Every frame of a recording. Published frames must be the recording's own,
// so a damaged or cut-short frame is refused rather than skipped.
std::vector<OwnedFrame> readRecording(const VyoApi& net, const std::string& file) {
    const std::vector<uint8_t> bytes = readFile(file);
    const RecordingFormat format = recordingFormat(bytes);
    if (format == RecordingFormat::newer)
        throw ToolError(file + " is a recording of a newer vyo: format version unknown");
    if (format == RecordingFormat::unknown) throw ToolError(file + ": not a recording");
    std::vector<OwnedFrame> frames;
    auto take = [&](std::span<const uint8_t> b, std::size_t offset, bool exact) {
        VYO_Frame* frame = nullptr;
        uint32_t len = static_cast<uint32_t>(std::min<std::size_t>(b.size(), 0xFFFFFFFFu));
        const VYO_Status st = net.VYOdeserializeFrame(&frame, b.data(), &len);
        const std::size_t index = frames.size();
        if (st == VYO_StatusOk) frames.emplace_back(&net, frame);
        if (st != VYO_StatusOk || (exact && len != b.size())) {
            throw ToolError(file + ": frame " + std::to_string(index) + " at byte " + std::to_string(offset) +
                            " cannot be read: " + (st != VYO_StatusOk ? net.statusText(st) : "its length disagrees"));
        }
        return len;
    };
    if (format == RecordingFormat::checked) {
        RecordingReader reader(bytes);
        RecordEntry e;
        while (reader.next(e)) {
            if (e.kind != RecordEntry::frame) {
                throw ToolError(file + ": frame " + std::to_string(e.index) + " at byte " + std::to_string(e.offset) +
                                (e.kind == RecordEntry::damaged ? " is damaged" : " is truncated"));
            }
            take(e.bytes, e.offset, true);
        }
    } else {
        for (std::size_t offset = 0; offset < bytes.size();)
            offset += take(std::span<const uint8_t>(bytes).subspan(offset), offset, false);
    }
    if (frames.empty()) throw ToolError(file + " is empty: no frames to publish");
    return frames;
}

// --play: the recording's frames, in a loop at `fps`, as a camera would send them.
void feedRecording(const std::vector<OwnedFrame>& frames, double fps, PublishedCamera& cam,
                   const std::atomic<bool>& stop) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = Clock::now();
    for (std::size_t i = 0; !stop.load(); ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        cam.arrived.fetch_add(1);
        cam.queue.push(Arrival{OwnedFrame(), frames[i % frames.size()].get(), now()});
    }
}

} // namespace

void runPublish(const ConnectionOptions& o, const PublishOptions& p) {
    // Everything the command line can get wrong, before DDS or a camera starts.
    checkNamespace(p.dds.rosNamespace);
    dds::TopicSet topics{};
    try {
        topics = dds::parseTopics(p.topics);
    } catch (const std::invalid_argument& e) {
        throw ArgumentError(std::string("--topics: ") + e.what());
    }
    if (p.frameId.empty()) throw ArgumentError("--frame-id must not be empty");
    if (!(p.dds.seconds >= 0) || !std::isfinite(p.dds.seconds)) throw ArgumentError("--seconds must be 0 or more");
    const int domainId = ddsDomainOf(p.dds);
    const bool playing = !p.play.empty();
    if (playing && !(p.fps >= 0.1 && p.fps <= 1000)) throw ArgumentError("--fps must be 0.1 to 1000");
    checkConnectionOptions(o, playing ? OptionUse::recording : OptionUse::camera, false);
    if (!playing && namesNetCamera(o) && o.data.empty()) {
        throw ArgumentError("publish needs the frame stream: give --data IP:PORT (where the camera sends it)");
    }

    catchInterrupts();
    std::unique_ptr<VyoApi> playApi;
    std::vector<OwnedFrame> played; // lent to the threads: declared before the stop that joins them
    if (playing) {
        playApi = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
        played = readRecording(*playApi, p.play);
    }
    dds::Domain domain(domainId);
    std::unique_ptr<Session> session;
    if (!playing) {
        OpenRequest req;
        req.frames = true;
        req.frameArrived = onPublishFrame;
        session = std::make_unique<Session>(o, req);
    }
    const VyoApi& api = playing ? *playApi : session->api();
    std::vector<VYO_Handle> handles{playing ? nullptr : session->handle()};
    if (!playing && api.kind() == LibraryKind::usb) {
        // The built-in cameras asked for, or every real one not held elsewhere.
        const int wanted = !o.usb ? o.simCameras : o.serial != 0 ? 1 : 10;
        while (static_cast<int>(handles.size()) < wanted) {
            VYO_Handle h = session->openNext(o);
            if (h == nullptr) break;
            handles.push_back(h);
        }
    }

    auto state = std::make_unique<Publishing>();
    state->api = &api;
    const dds::Qos qos{p.reliable};
    for (VYO_Handle h : handles) {
        auto cam = std::make_unique<PublishedCamera>();
        cam->handle = h;
        cam->stats.counterBits = api.kind() == LibraryKind::net ? 16 : 32;
        std::string ns = dds::plainNamespace(p.dds.rosNamespace);
        if (handles.size() > 1) ns += "/sn" + std::to_string(serialOf(api, h));
        cam->publisher = std::make_unique<dds::CameraPublisher>(domain, ns, topics, qos, p.frameId);
        state->cameras.push_back(std::move(cam));
    }
    // However the command ends: the library's threads stop first (closing
    // joins them), so no frame arrives while the state goes; then the
    // converter and after it the writer finish what is queued.
    std::atomic<bool> stopFeeding{false};
    std::thread feeder;
    struct Stop {
        Session* session;
        Publishing& state;
        std::atomic<bool>& stopFeeding;
        std::thread& feeder;
        bool done = false;
        ~Stop() { now(); }
        void now() {
            if (std::exchange(done, true)) return;
            try {
                if (session != nullptr) session->close();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "vyo: %s\n", e.what());
            }
            stopFeeding.store(true);
            if (feeder.joinable()) feeder.join();
            publishing.store(nullptr);
            for (auto& cam : state.cameras) {
                cam->queue.close();
                if (cam->converter.joinable()) cam->converter.join();
                cam->converted.close();
                if (cam->writer.joinable()) cam->writer.join();
            }
        }
    } stop{session.get(), *state, stopFeeding, feeder};
    for (auto& cam : state->cameras) {
        cam->writer = std::thread(writeLoop, std::ref(*cam));
        cam->converter = std::thread(convertLoop, std::cref(api), std::ref(*cam));
    }
    publishing.store(state.get());
    if (playing) {
        feeder =
            std::thread(feedRecording, std::cref(played), p.fps, std::ref(*state->cameras[0]), std::cref(stopFeeding));
    }

    const std::string source =
        playing ? "the " + count(played.size(), "frame") + " of " + p.play + " in a loop" : session->description();
    std::fprintf(
        stderr, "vyo: publishing %s on DDS domain %d (%s)%s\n", source.c_str(), domainId,
        p.reliable ? ("reliable, up to " + std::to_string(dds::reliableWriterBound) + " unacknowledged a topic").c_str()
                   : "best effort, keep last 5",
        handles.size() > 1 ? (", " + count(handles.size(), "camera")).c_str() : "");
    for (auto& cam : state->cameras) {
        for (dds::Topic t : dds::allTopics) {
            if (cam->publisher->has(t)) std::fprintf(stderr, "vyo:   %s\n", cam->publisher->rosTopic(t).c_str());
        }
    }

    const DdsStatusLine status;
    std::vector<uint64_t> before(state->cameras.size(), 0);
    auto last = Clock::now();
    runFor(p.dds.seconds > 0 ? p.dds.seconds : std::numeric_limits<double>::infinity(), status.period(), [&](double) {
        const auto t = Clock::now();
        const double dt = std::chrono::duration<double>(t - last).count();
        last = t;
        std::string line;
        for (std::size_t i = 0; i < state->cameras.size(); ++i) {
            const uint64_t n = state->cameras[i]->published.load();
            const auto rate = static_cast<uint64_t>(dt > 0 ? static_cast<double>(n - before[i]) / dt + 0.5 : 0);
            before[i] = n;
            line += (i > 0 ? "  ||  " : "") + statusText(*state->cameras[i], rate, !playing);
        }
        status.show(line);
    });
    status.end();

    if (session) session->close(); // a failure to close is the command's
    stop.now();
    std::string failures;
    for (auto& cam : state->cameras) {
        const std::string missed =
            playing ? std::string()
                    : "; " + std::to_string(missedOf(*cam)) + " missed before they arrived (frame-counter gaps)";
        std::fprintf(
            stderr,
            "vyo: %s: published %llu of %llu frames (%llu dropped while the publisher was behind, %llu refused "
            "by a full reliable writer%s)\n",
            cam->publisher->rosNamespace().c_str(), static_cast<unsigned long long>(cam->published.load()),
            static_cast<unsigned long long>(cam->arrived.load()), static_cast<unsigned long long>(cam->queue.dropped()),
            static_cast<unsigned long long>(cam->refused.load()), missed.c_str());
        if (cam->failed.load() > 0 && failures.empty()) {
            failures = std::to_string(cam->failed.load()) + " frames could not be published" +
                       (cam->error.empty() ? std::string() : ": " + cam->error);
        }
    }
    if (!failures.empty()) throw ToolError(failures);
}

} // namespace vyo::tool
