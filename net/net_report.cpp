#include "net_report.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/info_event.h"
#include "net_instance.h"

namespace vyo::net {

namespace {

struct HeldReport {
    NetInstance* instance;
    uint8_t level;
    VYO_EventId eventId;
    int32_t status;
    char text[infoTextCapacity];
};

// Trivially destructible on purpose: with the MinGW-w64 runtime a
// thread_local's destructor runs after its thread's storage has been freed,
// so a vector here freed a stale pointer at every thread exit (heap
// corruption in the application's process). The list lives only while
// reports are held and goes with the outermost lock.
struct HeldReports {
    int depth = 0;
    std::vector<HeldReport>* reports = nullptr;
};
static_assert(std::is_trivially_destructible_v<HeldReports>);

thread_local HeldReports held;

} // namespace

void report(NetInstance& instance, uint8_t level, VYO_EventId eventId, int32_t status, const char* text) noexcept {
    if (level > instance.info.verbosity) return;
    if (held.depth == 0) {
        reportInfoEvent(instance.info, level, eventId, status, text);
        return;
    }
    try {
        if (held.reports == nullptr) held.reports = new std::vector<HeldReport>;
        HeldReport& r = held.reports->emplace_back();
        r.instance = &instance;
        r.level = level;
        r.eventId = eventId;
        r.status = status;
        std::strncpy(r.text, text, sizeof r.text - 1);
        r.text[sizeof r.text - 1] = '\0';
    } catch (...) {
        // Out of memory for a message: the message is lost, the call goes on.
    }
}

bool ControlLock::heldByThisThread(const NetInstance& instance) {
    return instance.controlOwner.load() == std::this_thread::get_id();
}

ControlLock::ControlLock(NetInstance& instance, Reports reports)
    : instance_(instance), lock_(instance.controlMutex), holds_(reports == Reports::held),
      outermost_(holds_ && held.depth == 0) {
    if (holds_) ++held.depth;
    instance_.controlOwner.store(std::this_thread::get_id());
}

ControlLock::~ControlLock() {
    if (holds_) --held.depth;
    instance_.controlOwner.store(std::thread::id{});
    lock_.unlock();
    if (!outermost_) return;
    // A callback may call into a handle and take this lock again, holding and
    // delivering reports of its own: deliver from a list of our own so those
    // neither disturb this loop nor see these reports a second time.
    std::unique_ptr<std::vector<HeldReport>> due(std::exchange(held.reports, nullptr));
    if (!due) return;
    for (const HeldReport& r : *due) reportInfoEvent(r.instance->info, r.level, r.eventId, r.status, r.text);
}

} // namespace vyo::net
