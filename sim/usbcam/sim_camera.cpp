// The simulated camera: register file, command handling, frames, uploads,
// and the control functions of usbcam_sim.h.
#include "sim_camera.h"

#include <algorithm>
#include <cstring>

namespace vyo::sim::usb {

namespace {

// Only the length word of a command header is little-endian, so 08 00 00 00 reads as 8; register
// values use loadBe32.
uint32_t loadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t codeRefused = 3;
constexpr uint8_t codeBadCount = 2;

void setDefaults(Camera& c, uint32_t serial) {
    std::memset(c.regs, 0, sizeof c.regs);
    // The serial keeps its low 20 bits and the model sits above them, so serial 5 gives
    // 0x00100005.
    c.regs[1] = (1u << 20) | (serial & 0xFFFFFu);
    c.regs[2] = 0x01092015;
    c.regs[15] = 0x028017C0;
    c.regs[132] = 0x123;
    c.regs[133] = 4;
    c.regs[56] = (2u << 11) | (3u << 6) | 4u;
    c.regs[127] = 40;
    c.regs[129] = 1000;
    c.regs[130] = 20000000;
}

// Each status reply, refusals included, counts as one event for an armed STATUS_CODE fault, which
// replaces the code with the low 8 bits of its value. The endpoint passed is 0, so only faults
// armed with endpoint 0 match.
void queueStatus(Camera& c, uint8_t code) {
    Fault f{};
    if (takeFault(c, faultBit(USBCAM_FAULT_STATUS_CODE), 0, f)) code = static_cast<uint8_t>(f.value);
    c.replies.push_back({0, code, 0, 0});
}

void queueWord(Camera& c, uint32_t value) {
    std::vector<uint8_t> w(4);
    putBe32(w.data(), value);
    c.replies.push_back(std::move(w));
}

// A layout that was set wins over the registers, and register 133 is looked at before register 15.
// With the defaults, 133 is 4 and bit 5 of 0x028017C0 is clear, so the blocks are 1, 2, 4.
std::vector<int> blockLayout(const Camera& c) {
    if (!c.layout.empty()) return c.layout;
    if (c.regs[133] == 1) return {3};
    if (c.regs[15] & (1u << 5)) return {5, 5, 5, 5};
    return {1, 2, 4};
}

// Declared ahead because prepareFrame steps the clock by it.
std::chrono::microseconds framePeriod(const Camera& c);

// Builds the whole frame from the registers, layout, overrides and scene as they are now. Changes
// made while the frame is pending show only in the frame after it.
void prepareFrame(Camera& c) {
    std::vector<int> codes = blockLayout(c);
    uint32_t n = ++c.frameCounter;
    // Frames are taken one frame period apart, paced or not, so the stamps
    // step as the frame rate says.
    c.clockUs += static_cast<uint64_t>(framePeriod(c).count());
    // This size is what register 3 reports: three blocks make 3 x 38912 = 116736 bytes.
    c.pendingFrame.assign(codes.size() * USBCAM_BLOCK_BYTES, 0);
    for (std::size_t b = 0; b < codes.size(); ++b) {
        uint8_t* block = c.pendingFrame.data() + b * USBCAM_BLOCK_BYTES;
        uint32_t words[128] = {};
        words[2] = c.regs[2];
        words[4] = 120;
        words[5] = 160;
        words[13] = static_cast<uint32_t>(codes[b]);
        words[16] = words[17] = words[18] = 400;
        words[97] = c.regs[129];
        words[98] = c.regs[130];
        words[106] = n;
        words[107] = static_cast<uint32_t>(c.clockUs / 1000);
        // Applied after the computed words so that an override wins. Overriding word 13 changes
        // only the header: the pixels still come from codes[b].
        for (auto [word, value] : c.headerOverrides) words[word] = value;
        for (int w = 0; w < 128; ++w) putBe32(block + 4 * w, words[w]);
        for (int row = 0; row < 120; ++row)
            for (int col = 0; col < 160; ++col) {
                uint16_t code = c.scene != nullptr ? c.scene(c.sceneContext, codes[b], n, row, col)
                                                   : usbcam_default_code(codes[b], n, row, col);
                // Mirrors each row: column 159 of row 0 lands at byte 512, right after the header,
                // and column 0 at 512 + 318 = 830.
                uint8_t* p = block + 512 + 2 * (row * 160 + 159 - col);
                p[0] = static_cast<uint8_t>(code);
                p[1] = static_cast<uint8_t>(code >> 8);
            }
    }
    c.framePending = true;
}

// The frame period the registers give: register 127 in frames per second;
// when it is 0, register 131 in units of 4 us; when that is 0 too, the
// integration time (register 129) x 4 us + 1500 us. At most 4 s: an answer
// held back past the library's 5 s bulk time-out would be read as the
// answer to its next request.
std::chrono::microseconds framePeriod(const Camera& c) {
    using std::chrono::microseconds;
    constexpr uint64_t longest = USBCAM_LONGEST_FRAME_PERIOD_US;
    uint64_t us = 0;
    // The defaults give 1000000 / 40 = 25000 us. With registers 127 and 131 both 0, register 129 =
    // 1000 gives 4000 + 1500 = 5500 us. The products are widened to 64 bits first, so a large
    // register value cannot wrap to a short period before the cap is applied.
    if (c.regs[127] != 0) us = 1000000 / c.regs[127];
    else if (c.regs[131] != 0) us = uint64_t{c.regs[131]} * 4;
    else us = uint64_t{c.regs[129]} * 4 + 1500;
    return microseconds(std::min(us, longest));
}

// A paced camera's next frame is taken at its due time: the replies to this
// request wait until then. A reader that falls behind gets the next frame at
// once, as a streaming camera's newest frame would be ready.
void paceFrame(Camera& c) {
    if (!c.paced) return;
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::max(now, c.nextFrameAt);
    c.repliesReadyAt = due;
    // Counted from the due time, not from now, so waiting adds no drift: with a 25 ms period and a
    // frame due at 25 ms, a request at 10 ms is answered at 25 and the next frame is due at 50.
    c.nextFrameAt = due + framePeriod(c);
}

// Current firmware keeps one offset register per modulation frequency
// (120-126) and applies the one of the frequency written to register 130,
// which register 134 then reports.
bool hasOffsetPerFrequency(const Camera& c) {
    const uint32_t v = c.regs[2];
    // Moves the low half to the top and swaps the two upper bytes below it, so 0x01092015 becomes
    // 0x20150901. A plain numeric comparison then ranks by the old low half first.
    return ((v << 16) | (((v & 0xFF0000u) | (v >> 16)) >> 8)) >= 0x20140716u;
}

// Stores the value, then for register 130 copies the matching offset into 134. 20000000 / 100000
// is 200, entry 4, so register 124 is copied. The division truncates, so 20050000 matches too; a
// frequency without an entry leaves 134 as it was. A later write to 120-126 reaches 134 only when
// 130 is written again.
void writeReg(Camera& c, uint8_t address, uint32_t value) {
    c.regs[address] = value;
    if (address != 130 || !hasOffsetPerFrequency(c)) return;
    constexpr uint32_t steps[] = {50, 75, 100, 150, 200, 250, 300};
    for (unsigned i = 0; i < 7; ++i)
        if (value / 100000 == steps[i]) c.regs[134] = c.regs[120 + i];
}

uint32_t readReg(Camera& c, uint8_t address) {
    if (address == 3) {
        // Reading register 3 again before the frame is sent gives the same size and neither
        // advances the counter nor waits for another period.
        if (!c.framePending) {
            paceFrame(c);
            prepareFrame(c);
        }
        return static_cast<uint32_t>(c.pendingFrame.size());
    }
    return c.regs[address];
}

// Works without a preceding read of register 3: the frame is then paced and prepared here.
void sendFrame(Camera& c) {
    if (!c.framePending) {
        paceFrame(c);
        prepareFrame(c);
    }
    // Replaces whatever was left unread of the frame before, which is why dataPos goes back to 0.
    c.data = std::move(c.pendingFrame);
    // A moved-from vector has no specified content, so it is emptied explicitly.
    c.pendingFrame.clear();
    c.framePending = false;
    c.dataPos = 0;
    Fault f{};
    // The fault is counted when a frame is sent, after register 3 has announced the full size. The
    // cut is limited to the frame's size, so a larger value leaves no bytes instead of wrapping
    // the subtraction.
    if (takeFault(c, faultBit(USBCAM_FAULT_SHORT_FRAME), 0, f))
        c.data.resize(c.data.size() - std::min<std::size_t>(c.data.size(), static_cast<std::size_t>(f.value)));
}

void receivePayload(Camera& c, const uint8_t* bytes, std::size_t length) {
    // Cleared before the checks, so a refused payload also ends the transfer and the next write is
    // read as a command again.
    c.awaitingPayload = false;
    // An empty image is no firmware.
    bool empty = length == 0 && c.payloadType == 0xA0;
    // The type is judged only here, not when the transfer is announced, so an unknown type is
    // refused after its payload has arrived. An upload stored earlier survives a refusal.
    if (length != c.payloadLength || empty || (c.payloadType != 16 && c.payloadType != 0xA0)) {
        queueStatus(c, codeRefused);
        return;
    }
    std::vector<uint8_t> stored(bytes, bytes + length);
    // Reverses each whole 4-byte word and leaves the rest: 1 2 3 4 5 becomes 4 3 2 1 5.
    if (c.payloadType == 0xA0)
        for (std::size_t i = 0; i + 4 <= stored.size(); i += 4) {
            std::swap(stored[i], stored[i + 3]);
            std::swap(stored[i + 1], stored[i + 2]);
        }
    c.uploads[c.payloadType] = std::move(stored);
    queueStatus(c, 0);
}

// Register 21 takes any value. Whether register 20 is unlocked is decided by comparing 21 with the
// unlock word at each command, so a commit does not lock it again, but writing a different word
// does.
void flashCommand(Camera& c, uint8_t address, uint32_t value) {
    if (address == 21) {
        c.regs[21] = value;
        queueStatus(c, 0);
        return;
    }
    if (address != 20 || c.regs[21] != c.unlockWord) {
        queueStatus(c, codeRefused);
        return;
    }
    // Command 1 needs no upload; 16 and 0xA0 need one stored under the same number.
    bool storable = value == 1 || ((value == 16 || value == 0xA0) && c.uploads.count(value) != 0);
    if (!storable) {
        queueStatus(c, codeRefused);
        return;
    }
    c.regs[20] = value;
    ++c.commits[value];
    queueStatus(c, 0);
}

} // namespace

State& state() {
    static State* s = new State; // never destroyed: handles may outlive static destruction
    return *s;
}

// An id is the index into cameras. Records are not removed on detach, so a detached camera is
// still found here.
Camera* findCamera(int id) {
    State& s = state();
    if (id < 0 || static_cast<std::size_t>(id) >= s.cameras.size()) return nullptr;
    return s.cameras[static_cast<std::size_t>(id)].get();
}

void logEvent(const Camera* camera, usbcam_event_kind kind, int endpoint, int requested, int result, int timeout,
              const uint8_t* data, int dataLen) {
    State& s = state();
    // Once the log is full, new events are dropped and the oldest are kept.
    if (s.events.size() >= 200000) return;
    usbcam_event e{};
    e.camera = camera != nullptr ? camera->id : -1;
    e.kind = kind;
    e.endpoint = endpoint;
    e.requested = requested;
    e.result = result;
    e.timeout = timeout;
    e.dataLen = data != nullptr ? std::min(dataLen, 64) : 0;
    if (e.dataLen > 0) std::memcpy(e.data, data, static_cast<std::size_t>(e.dataLen));
    s.events.push_back(e);
}

// Example: two matching faults with skip 0 and 1. The first event fires the first fault and counts
// the second down to 0, and the next event fires that one. When several have skip 0, one fires per
// event, in the order they were armed. fired is written only when the result is true.
bool takeFault(Camera& camera, unsigned kindMask, int endpoint, Fault& fired) {
    bool found = false;
    for (auto it = camera.faults.begin(); it != camera.faults.end();) {
        bool matches = (kindMask & faultBit(it->kind)) != 0 && (it->endpoint == 0 || it->endpoint == endpoint);
        if (matches && !found && it->skip == 0) {
            fired = *it;
            found = true;
            // erase already returns the following element, so the loop must not advance again.
            it = camera.faults.erase(it);
            continue;
        }
        if (matches && it->skip > 0) --it->skip;
        ++it;
    }
    return found;
}

void detach(Camera& camera) {
    camera.attached = false;
    camera.replies.clear();
    camera.data.clear();
    camera.dataPos = 0;
    camera.pendingFrame.clear();
    camera.framePending = false;
    // Wakes threads waiting on arrived so that they can see the camera is gone.
    state().arrived.notify_all();
}

void receiveCommand(Camera& c, const uint8_t* bytes, std::size_t length) {
    // Must come before the length check and the decoding: payload bytes may have any length and
    // may look like a command.
    if (c.awaitingPayload) {
        receivePayload(c, bytes, length);
        return;
    }
    if (length < 8) return; // not a command; the camera waits for the next one
    uint32_t total = loadLe32(bytes);
    uint8_t code = bytes[4];
    uint8_t count = bytes[6];
    uint8_t address = bytes[7];
    // The value is read only when its four bytes really arrived; otherwise loadBe32 would read
    // past the buffer.
    bool hasValue = length >= 12;
    uint32_t value = hasValue ? loadBe32(bytes + 8) : 0;
    switch (code) {
    case 0x20:
        // A refused register command still queues a second reply, so the host can read two packets
        // in either case.
        if (count != 1 || total != 8) {
            queueStatus(c, codeBadCount);
            queueWord(c, 0);
            return;
        }
        queueStatus(c, 0);
        queueWord(c, readReg(c, address));
        return;
    case 0x30:
        if (count != 1 || total != 12 || !hasValue) {
            queueStatus(c, codeBadCount);
            queueWord(c, 0);
            return;
        }
        if (address > 3) writeReg(c, address, value);
        queueStatus(c, 0);
        queueWord(c, value);
        return;
    case 0x40:
        queueStatus(c, 0);
        sendFrame(c);
        return;
    case 0x10:
        // Nothing is queued yet; receivePayload sends the status after the next write. total is at
        // least 12 here, so the subtraction cannot wrap: 1036 announces 1024 bytes.
        if (address == 0x13 && hasValue && total >= 12) {
            c.awaitingPayload = true;
            c.payloadType = value;
            c.payloadLength = total - 12;
            return;
        }
        if (!hasValue || total != 12) {
            queueStatus(c, codeRefused);
            return;
        }
        flashCommand(c, address, value);
        return;
    default: queueStatus(c, codeRefused); return;
    }
}

} // namespace vyo::sim::usb

using namespace vyo::sim::usb;

#define USBCAM_EXPORT extern "C" USBCAM_VISIBLE

namespace {

// Runs f under the state mutex, or returns -1 without running it for an unknown id. The mutex is
// not recursive, so f must not call another control function.
template <class F>
int onCamera(int id, F&& f) {
    std::lock_guard lock(state().mutex);
    Camera* c = findCamera(id);
    if (c == nullptr) return -1;
    f(*c);
    return 0;
}

} // namespace

// Camera records stay in the list, so open handles still point at valid ones and ids go on
// counting: after two cameras and a reset, the next attach returns 2.
USBCAM_EXPORT void usbcam_sim_reset(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& c : s.cameras) {
        detach(*c);
        c->faults.clear();
    }
    s.events.clear();
    s.realTimeouts = false;
}

USBCAM_EXPORT int usbcam_sim_attach(uint32_t serial) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    int attached = 0;
    // The limit counts attached cameras only, since the list also holds detached ones.
    for (auto& c : s.cameras) attached += c->attached ? 1 : 0;
    if (attached >= USBCAM_MAX_CAMERAS) return -1;
    auto c = std::make_unique<Camera>();
    c->id = static_cast<int>(s.cameras.size());
    setDefaults(*c, serial);
    s.cameras.push_back(std::move(c));
    return s.cameras.back()->id;
}

USBCAM_EXPORT int usbcam_sim_detach(int camera) {
    return onCamera(camera, [](Camera& c) { detach(c); });
}

USBCAM_EXPORT int usbcam_sim_set_ids(int camera, uint16_t vendorId, uint16_t productId) {
    return onCamera(camera, [&](Camera& c) {
        c.vendorId = vendorId;
        c.productId = productId;
    });
}

// Stores the word directly, past the rules for writes over USB: registers 0 to 3 can be set, and
// setting 130 does not update 134.
USBCAM_EXPORT int usbcam_sim_set_register(int camera, unsigned reg, uint32_t value) {
    if (reg > 255) return -1;
    return onCamera(camera, [&](Camera& c) { c.regs[reg] = value; });
}

// Gives the stored word, so asking for register 3 prepares no frame.
USBCAM_EXPORT int usbcam_sim_get_register(int camera, unsigned reg, uint32_t* value) {
    if (reg > 255 || value == nullptr) return -1;
    return onCamera(camera, [&](Camera& c) { *value = c.regs[reg]; });
}

USBCAM_EXPORT int usbcam_sim_set_serial(int camera, uint32_t serial) {
    return onCamera(camera, [&](Camera& c) { c.regs[1] = (c.regs[1] & 0xFFF00000u) | (serial & 0xFFFFFu); });
}

USBCAM_EXPORT int usbcam_sim_set_model(int camera, uint32_t model) {
    // The shift drops model bits above the twelfth, and the mask keeps the serial.
    return onCamera(camera, [&](Camera& c) { c.regs[1] = (c.regs[1] & 0xFFFFFu) | (model << 20); });
}

USBCAM_EXPORT int usbcam_sim_set_unlock_word(int camera, uint32_t word) {
    return onCamera(camera, [&](Camera& c) { c.unlockWord = word; });
}

// Count 0 is allowed with null codes: the empty range clears the layout, and blockLayout goes back
// to the registers.
USBCAM_EXPORT int usbcam_sim_set_block_layout(int camera, const int* codes, int count) {
    if (count < 0 || count > 4 || (count > 0 && codes == nullptr)) return -1;
    return onCamera(camera, [&](Camera& c) { c.layout.assign(codes, codes + count); });
}

USBCAM_EXPORT int usbcam_sim_set_header_word(int camera, int word, uint32_t value) {
    if (word < 0 || word > 127) return -1;
    return onCamera(camera, [&](Camera& c) { c.headerOverrides[word] = value; });
}

USBCAM_EXPORT int usbcam_sim_clear_header_words(int camera) {
    return onCamera(camera, [](Camera& c) { c.headerOverrides.clear(); });
}

// The context pointer is kept, not what it points at, so it must stay valid while the scene is
// set. prepareFrame calls fn for each pixel with the state mutex held, so fn must not call the
// control functions.
USBCAM_EXPORT int usbcam_sim_set_scene(int camera, usbcam_scene_fn fn, void* context) {
    return onCamera(camera, [&](Camera& c) {
        c.scene = fn;
        c.sceneContext = context;
    });
}

USBCAM_EXPORT uint32_t usbcam_sim_frame_counter(int camera) {
    uint32_t n = 0;
    onCamera(camera, [&](Camera& c) { n = c.frameCounter; });
    return n;
}

USBCAM_EXPORT int usbcam_sim_inject_fault(int camera, usbcam_fault_kind kind, int endpoint, unsigned skip, int value) {
    // The range check also keeps faultBit's shift within the width of the mask.
    if (kind < USBCAM_FAULT_FAIL_TRANSFER || kind > USBCAM_FAULT_CLOSE_FAILS) return -1;
    return onCamera(camera, [&](Camera& c) { c.faults.push_back({kind, endpoint, skip, value}); });
}

USBCAM_EXPORT int usbcam_sim_clear_faults(int camera) {
    return onCamera(camera, [](Camera& c) { c.faults.clear(); });
}

USBCAM_EXPORT int usbcam_sim_set_frame_pacing(int camera, int enabled) {
    return onCamera(camera, [&](Camera& c) {
        c.paced = enabled != 0;
        // Both times go back to the clock's zero point, so the first paced frame is due at once.
        c.nextFrameAt = c.repliesReadyAt = {};
    });
}

USBCAM_EXPORT void usbcam_sim_set_real_timeouts(int enabled) {
    std::lock_guard lock(state().mutex);
    state().realTimeouts = enabled != 0;
}

USBCAM_EXPORT int usbcam_sim_is_claimed(int camera) {
    int claimed = 0;
    onCamera(camera, [&](Camera& c) { claimed = c.claimedBy != nullptr ? 1 : 0; });
    return claimed;
}

USBCAM_EXPORT int usbcam_sim_open_handle_count(void) {
    std::lock_guard lock(state().mutex);
    return static_cast<int>(state().openHandles.size());
}

// Returns the full stored size even when capacity is smaller, so a call with a null buffer gives
// the size to allocate. An unknown camera, a missing upload and an empty one all give 0.
USBCAM_EXPORT size_t usbcam_sim_get_upload(int camera, uint32_t type, uint8_t* buffer, size_t capacity) {
    std::size_t size = 0;
    onCamera(camera, [&](Camera& c) {
        auto it = c.uploads.find(type);
        if (it == c.uploads.end()) return;
        size = it->second.size();
        if (buffer != nullptr) std::memcpy(buffer, it->second.data(), std::min(size, capacity));
    });
    return size;
}

USBCAM_EXPORT int usbcam_sim_commit_count(int camera, uint32_t command) {
    int n = 0;
    onCamera(camera, [&](Camera& c) {
        // find, unlike operator[], adds no entry for a command that was not executed.
        auto it = c.commits.find(command);
        n = it == c.commits.end() ? 0 : it->second;
    });
    return n;
}

USBCAM_EXPORT int usbcam_sim_event_count(void) {
    std::lock_guard lock(state().mutex);
    return static_cast<int>(state().events.size());
}

// Copies the event under the lock, so the caller's copy outlives a later clear. An index that a
// clear has made stale gives -1.
USBCAM_EXPORT int usbcam_sim_get_event(int index, usbcam_event* event) {
    std::lock_guard lock(state().mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= state().events.size() || event == nullptr) return -1;
    *event = state().events[static_cast<std::size_t>(index)];
    return 0;
}

// Also makes room for logEvent to record again after the log has filled.
USBCAM_EXPORT void usbcam_sim_clear_events(void) {
    std::lock_guard lock(state().mutex);
    state().events.clear();
}
