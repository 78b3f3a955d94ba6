// The open handles of one library and the one entry shape of its exported
// functions: guard, handle check, trace, use count, leave. Both libraries
// build their handle records on HandleUse and keep them in a HandleTable, so
// the order of these steps lives here only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <utility>

#include "api_boundary.h"
#include "vyo/vyo.h"

namespace vyo {

// The users of one handle record: the application's calls in it and the
// library's own threads. A closing record is refused without being counted.
struct HandleUse {
    std::mutex handleMutex; // guards handleUseCount only; the innermost lock
    std::condition_variable handleUseLeft;
    uint32_t handleUseCount = 0;
    // Set as the record is being closed; every entry is refused from then on.
    std::atomic<bool> closing{false};
};

// VYO_StatusIllegalOperation when closing; else counts one more user. Checked
// under the mutex the close reads the count under: once it has seen 0 after
// setting closing, no entry can slip in.
inline VYO_Status incHandleUseCount(HandleUse& use) {
    std::lock_guard lock(use.handleMutex);
    if (use.closing.load()) return VYO_StatusIllegalOperation;
    ++use.handleUseCount;
    return VYO_StatusOk;
}

inline void decHandleUseCount(HandleUse& use) {
    std::lock_guard lock(use.handleMutex);
    --use.handleUseCount;
    // Under the lock: the close may free the record as soon as it sees 0.
    use.handleUseLeft.notify_all();
}

inline uint32_t handleUseCount(HandleUse& use) {
    std::lock_guard lock(use.handleMutex);
    return use.handleUseCount;
}

// True once no user is left, false when waitMs passed first.
inline bool waitUnused(HandleUse& use, uint32_t waitMs) {
    std::unique_lock lock(use.handleMutex);
    return use.handleUseLeft.wait_for(lock, std::chrono::milliseconds(waitMs),
                                      [&] { return use.handleUseCount == 0; });
}

inline void waitUnused(HandleUse& use) {
    std::unique_lock lock(use.handleMutex);
    use.handleUseLeft.wait(lock, [&] { return use.handleUseCount == 0; });
}

// A function name for an entry that traces nothing: multi-step functions
// hold the handle over calls that trace themselves.
inline constexpr const char* noTrace = nullptr;

// A hold on a record: counted in on construction (traced first), left on
// destruction. Check entered() (or status()) before doing the work.
// Record provides traceHandleUse(Record&, const char* function, const char* what).
template <class Record>
class HandleEntry {
public:
    HandleEntry() = default;
    HandleEntry(HandleEntry&& other) noexcept
        : record_(std::exchange(other.record_, nullptr)), function_(other.function_), status_(other.status_) {}
    HandleEntry& operator=(HandleEntry&& other) noexcept {
        if (this != &other) {
            leave();
            record_ = std::exchange(other.record_, nullptr);
            function_ = other.function_;
            status_ = other.status_;
        }
        return *this;
    }
    ~HandleEntry() { leave(); }
    HandleEntry(const HandleEntry&) = delete;
    HandleEntry& operator=(const HandleEntry&) = delete;

    // A record this thread already holds (an outer entry, or the library's
    // own thread of that record): trusted, never looked up.
    static HandleEntry held(Record& record, const char* function) {
        HandleEntry entry;
        entry.function_ = function;
        if (function != nullptr) traceHandleUse(record, function, "incHandleUseCount");
        entry.status_ = incHandleUseCount(record);
        if (entry.status_ == VYO_StatusOk) entry.record_ = &record;
        return entry;
    }

    bool entered() const { return record_ != nullptr; }
    explicit operator bool() const { return entered(); }
    VYO_Status status() const { return status_; }
    Record& instance() const { return *record_; }
    Record& operator*() const { return *record_; }
    Record* operator->() const { return record_; }

private:
    template <class>
    friend class HandleTable;

    void leave() noexcept {
        if (record_ == nullptr) return;
        if (function_ != nullptr) traceHandleUse(*record_, function_, "decHandleUseCount");
        decHandleUseCount(*record_);
        record_ = nullptr;
    }

    Record* record_ = nullptr;
    const char* function_ = nullptr;
    VYO_Status status_ = VYO_StatusInvalidParameter;
};

// How a library's handles behave while they close.
struct HandleTableRules {
    // A close takes the handle out of the table's lookups at once (entries
    // then see no handle), rather than leaving it to be found and refused.
    bool closeHidesHandle;
    // A close that gave up puts the handle back into service, rather than
    // leaving it closing until a later close succeeds.
    bool failedCloseReopens;
};

// The records of the handles of one library, keyed by the handle value the
// application holds. A record is reserved (known, found by nothing), then
// published (entries find it), then handed out (VYOopen returned it: it may
// be closed); only one close at a time works on it.
template <class Record>
class HandleTable {
public:
    explicit HandleTable(HandleTableRules rules) : rules_(rules) {}

    // False when the value is taken.
    bool reserve(VYO_Handle handle, Record& record) {
        std::lock_guard lock(mutex_);
        return slots_.try_emplace(key(handle), Slot{&record, {}}).second;
    }
    // The table frees the record of a reserved value as it retires it.
    void adopt(VYO_Handle handle, std::unique_ptr<Record> owned) {
        change(handle, [&](Slot& s) { s.owned = std::move(owned); });
    }
    void publish(VYO_Handle handle) {
        change(handle, [](Slot& s) { s.published = true; });
    }
    void handOut(VYO_Handle handle) {
        change(handle, [](Slot& s) { s.handedOut = true; });
    }

    // A handle from the application: entered only when it names a published
    // record (VYO_StatusInvalidParameter otherwise), so a closed or
    // never-issued handle is never read. Traced before counting, and a
    // closing record is refused without being counted, so callers in a loop
    // whose traces call back cannot hold a close off.
    HandleEntry<Record> enter(VYO_Handle handle, const char* function) {
        HandleEntry<Record> entry;
        entry.function_ = function;
        Record* candidate = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = slots_.find(key(handle));
            if (handle == nullptr || it == slots_.end() || !it->second.published) return entry;
            candidate = it->second.record;
            // Kept alive for the trace below, which runs the application's
            // callback; the close does not wait for this, the retirement does.
            ++it->second.tracing;
        }
        if (function != nullptr) traceHandleUse(*candidate, function, "incHandleUseCount");
        // Counted only when not closing, so the count the close waits for drops.
        entry.status_ = incHandleUseCount(*candidate);
        if (entry.status_ == VYO_StatusOk) entry.record_ = candidate;
        std::lock_guard lock(mutex_);
        // The last touch of a refused record.
        auto it = slots_.find(key(handle));
        if (it != slots_.end() && --it->second.tracing == 0) tracingEnded_.notify_all();
        return entry;
    }

    // The record for a close, which it alone works on until it retires it
    // or gives up (releaseClose); the record is closing from here on.
    // nullptr with VYO_StatusInvalidParameter when the handle is not open,
    // VYO_StatusIllegalOperation while VYOopen has not handed it out yet
    // (the open still working on it would go on with a freed record) or
    // another close works on it.
    Record* claimForClose(VYO_Handle handle, VYO_Status& refusal) {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(key(handle));
        refusal = VYO_StatusInvalidParameter;
        if (handle == nullptr || it == slots_.end()) return nullptr;
        Slot& s = it->second;
        if (!s.handedOut) {
            refusal = VYO_StatusIllegalOperation;
            return nullptr;
        }
        if (s.closerActive) {
            refusal = rules_.closeHidesHandle ? VYO_StatusInvalidParameter : VYO_StatusIllegalOperation;
            return nullptr;
        }
        s.closerActive = true;
        if (rules_.closeHidesHandle) s.published = false;
        s.record->closing = true;
        return s.record;
    }

    // A close that gave up: the next close may try again.
    void releaseClose(Record& record) {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(key(handleOf(record)));
        if (it == slots_.end()) return;
        it->second.closerActive = false;
        if (!rules_.failedCloseReopens) return;
        it->second.published = true;
        record.closing = false;
    }

    // True from claimForClose until the handle is gone (or back in service).
    bool isClosing(VYO_Handle handle) {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(key(handle));
        return handle != nullptr && it != slots_.end() && it->second.closerActive;
    }

    // Waits until no user holds the record, then takes it out of the table,
    // so no entry can find it afterwards, and waits for the entries still
    // tracing on it. An owned record is freed; otherwise the caller frees it.
    // Also for an open that failed before it was handed out.
    void retire(Record& record) {
        // An entry tracing now is refused once its trace returns, not counted
        // in, so a count of 0 stays 0.
        record.closing = true;
        waitUnused(record);
        std::unique_ptr<Record> owned; // freed outside the lock
        std::unique_lock lock(mutex_);
        auto it = slots_.find(key(handleOf(record)));
        if (it == slots_.end()) return;
        it->second.published = false; // no entry can start tracing on it any more
        tracingEnded_.wait(lock, [&] { return it->second.tracing == 0; });
        owned = std::move(it->second.owned);
        slots_.erase(it);
    }

private:
    struct Slot {
        Record* record;
        std::unique_ptr<Record> owned;
        bool published = false;
        bool handedOut = false;
        bool closerActive = false;
        uint32_t tracing = 0; // entries between their lookup and their count
    };

    static uintptr_t key(VYO_Handle handle) { return reinterpret_cast<uintptr_t>(handle); }
    static VYO_Handle handleOf(Record& record) { return record.handle(); }

    template <class Change>
    void change(VYO_Handle handle, Change&& apply) {
        std::lock_guard lock(mutex_);
        if (auto it = slots_.find(key(handle)); it != slots_.end()) apply(it->second);
    }

    const HandleTableRules rules_;
    std::mutex mutex_;
    std::condition_variable tracingEnded_;
    std::map<uintptr_t, Slot> slots_; // iterators stay valid while others come and go
};

// Every exported function on a handle: body(Record&) runs only on an open
// handle, entered (and traced as `function`) for the whole call, and no
// exception leaves.
template <class Record, class Body>
VYO_Status enterApi(HandleTable<Record>& table, VYO_Handle handle, const char* function, Body&& body) noexcept {
    return guardedCall([&]() -> VYO_Status {
        HandleEntry<Record> entry = table.enter(handle, function);
        if (!entry) return entry.status();
        return body(*entry);
    });
}

} // namespace vyo
