/*
 * Implements the kernel clock as one due-ordered intrusive list guarded by mutex_. In virtual mode
 * advanceTo takes each due entry off the list and runs it on the advancing thread; in real-time
 * mode threadMain does the same on its own thread. fire drops the lock around each callback and
 * counts the runs, so schedule and cancel may be called from callbacks and cancelAndWait can wait
 * for a run to end. useRealTime records a tick base and a steady-clock start, and stopThread turns
 * back to virtual time from the real reading.
 */
#include "platform/kernel/clock.h"

#include "platform/kernel/level.h"
#include "platform/object/host_scheduling.h"

#include <chrono>

namespace kplat {

namespace {

uint64_t steadyNs()
{
    // The steady clock is monotonic, so wall-clock changes never move real-time ticks;
    // realNowLocked divides these nanoseconds by 100.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

Clock::Clock() = default;

// The clock thread uses this object, so it must be joined before the members go.
Clock::~Clock() { stopThread(); }

Clock& kernelClock()
{
    static Clock instance;
    return instance;
}

void Clock::useVirtual(Ticks start, bool autoAdvance)
{
    // Stopping the thread first means no run starts while the list is emptied; stopThread already
    // leaves virtual_ true.
    stopThread();
    std::lock_guard lock(mutex_);
    // Queued entries are only unlinked, never run; their owners keep them and may schedule them
    // again.
    while (head_)
        removeLocked(*head_);
    virtual_ = true;
    autoAdvance_ = autoAdvance;
    virtualNow_ = start;
    changed_.notify_all();
}

void Clock::useRealTime()
{
    {
        std::lock_guard lock(mutex_);
        if (!virtual_)
            return;
        // Real time starts from the current virtual reading, so now() does not jump: at virtual
        // 5000 ticks, real time reads 5000 at the switch.
        realBase_ = virtualNow_.load();
        realStartNs_ = steadyNs();
        virtual_ = false;
        // Cleared before the thread starts, or threadMain would leave its loop at once.
        stopping_ = false;
    }
    // Priorities are the host's in real time only: the virtual clock stays
    // deterministic and needs no privilege.
    ob::host::setEnabled(true);
    thread_ = std::thread([this] { threadMain(); });
}

bool Clock::isVirtual() const { return virtual_; }

// The bases are stored before the mode flag: a reader that sees real-time
// mode sees them.
Ticks Clock::realNowLocked() const { return realBase_ + (steadyNs() - realStartNs_) / 100; }

// One millisecond of steady time is 1,000,000 ns / 100 = 10,000 ticks, which is kTicksPerMs.
Ticks Clock::now() const { return virtual_ ? virtualNow_.load() : realNowLocked(); }

// The list keeps head_->prev_ pointing at the tail and tail->next_ null. The scan stops at the
// last entry due no later than the new one, so equal due times run in scheduling order: inserting
// 20 into 10, 20, 20 places it after the second 20.
void Clock::insertLocked(ClockEntry& entry, Ticks due)
{
    entry.due_ = due;
    entry.seq_ = ++seq_;
    entry.queued_ = true;
    // Few entries are ever queued (timers, the bus frame, request time-outs):
    // a sorted list is cheapest. Search from the tail, where new entries go.
    ClockEntry* after = nullptr;
    if (head_) {
        ClockEntry* tail = head_->prev_; // head's prev is the tail
        for (ClockEntry* e = tail;; e = e->prev_) {
            if (e->due_ <= due) {
                after = e;
                break;
            }
            if (e == head_)
                break;
        }
    }
    if (!head_) {
        entry.prev_ = &entry;
        entry.next_ = nullptr;
        head_ = &entry;
    } else if (!after) {
        entry.next_ = head_;
        entry.prev_ = head_->prev_;
        head_->prev_ = &entry;
        head_ = &entry;
    } else {
        entry.next_ = after->next_;
        entry.prev_ = after;
        if (after->next_)
            after->next_->prev_ = &entry;
        else
            head_->prev_ = &entry;
        after->next_ = &entry;
    }
}

void Clock::removeLocked(ClockEntry& entry)
{
    // A no-op for an unqueued entry, so schedule and cancel accept any entry.
    if (!entry.queued_)
        return;
    if (&entry == head_) {
        head_ = entry.next_;
        if (head_)
            head_->prev_ = entry.prev_;
    } else {
        entry.prev_->next_ = entry.next_;
        if (entry.next_)
            entry.next_->prev_ = entry.prev_;
        else
            head_->prev_ = entry.prev_;
    }
    entry.prev_ = entry.next_ = nullptr;
    entry.queued_ = false;
}

void Clock::schedule(ClockEntry& entry, Ticks due)
{
    std::lock_guard lock(mutex_);
    bool wasHead = head_ == &entry;
    removeLocked(entry);
    insertLocked(entry, due);
    // Only in real time does a thread wait for the head's due time; a new head, or an old head
    // moved later, changes that deadline.
    if (!virtual_ && (head_ == &entry || wasHead))
        changed_.notify_all();
}

bool Clock::cancel(ClockEntry& entry)
{
    std::lock_guard lock(mutex_);
    // A run already in progress on another thread may still be going when this returns.
    bool was = entry.queued_;
    removeLocked(entry);
    return was;
}

bool Clock::cancelAndWait(ClockEntry& entry)
{
    std::unique_lock lock(mutex_);
    bool was = entry.queued_;
    removeLocked(entry);
    // The wait below could never end, since this thread's own run keeps firing_ above zero.
    if (entry.firing_ > 0 && entry.firingThread_ == std::this_thread::get_id())
        violation("waiting for a timer callback from inside that callback");
    ++entry.waiters_;
    // Over's notify_all wakes this wait when the last run of the entry ends.
    changed_.wait(lock, [&] { return entry.firing_ == 0; });
    --entry.waiters_;
    return was;
}

void Clock::fire(std::unique_lock<std::mutex>& lock, ClockEntry& entry)
{
    ++entry.firing_;
    entry.firingThread_ = std::this_thread::get_id();
    // The callback runs unlocked so that it can schedule or cancel entries, itself included.
    lock.unlock();
    // A run that ends in a violation (thrown in tests) is over all the same.
    struct Over {
        Clock& clock;
        std::unique_lock<std::mutex>& lock;
        ClockEntry& entry;
        ~Over()
        {
            // The destructor takes the lock back even when the callback throws, so the caller's
            // unique_lock is locked again as it expects.
            lock.lock();
            if (--entry.firing_ == 0) {
                entry.firingThread_ = {};
                clock.changed_.notify_all();
            }
        }
    } over{*this, lock, entry};
    entry.fire_(entry);
}

bool Clock::isQueued(const ClockEntry& entry) const
{
    std::lock_guard lock(mutex_);
    return entry.queued_;
}

bool Clock::isFiring(const ClockEntry& entry) const
{
    std::lock_guard lock(mutex_);
    return entry.firing_ > 0;
}

uint32_t Clock::waitersFor(const ClockEntry& entry) const
{
    std::lock_guard lock(mutex_);
    return entry.waiters_;
}

void Clock::advance(Ticks delta)
{
    Ticks target;
    {
        std::lock_guard lock(mutex_);
        target = virtualNow_ + delta;
    }
    advanceTo(target);
}

void Clock::advanceTo(Ticks target)
{
    // advanceMutex_ is recursive, so a callback run here may advance again on the same thread;
    // other threads' advances wait.
    requirePassive("advancing the clock");
    std::lock_guard serial(advanceMutex_);
    for (;;) {
        // The head is looked at again each round, because callbacks may schedule entries that fall
        // due before target.
        std::unique_lock lock(mutex_);
        if (!virtual_)
            violation("advancing a real-time clock");
        ClockEntry* entry = head_;
        if (!entry || entry->due_ > target) {
            // Time never goes back: after a stall to 150, advanceTo(120) leaves it at 150.
            if (target > virtualNow_)
                virtualNow_ = target;
            changed_.notify_all();
            return;
        }
        removeLocked(*entry);
        // A callback sees now() equal to its due time unless it is running late: now 100,
        // stall(50), entry due 120, advance(0) runs it with now() 150.
        if (entry->due_ > virtualNow_) {
            virtualNow_ = entry->due_;
            changed_.notify_all();
        }
        fire(lock, *entry);
    }
}

void Clock::stall(Ticks delta)
{
    std::lock_guard lock(mutex_);
    if (!virtual_)
        violation("stalling a real-time clock");
    virtualNow_ += delta;
    changed_.notify_all();
}

void Clock::waitUntil(Ticks deadline)
{
    requirePassive("a wait");
    std::unique_lock lock(mutex_);
    if (virtual_) {
        // The waiting thread moves time itself, running everything due up to deadline.
        if (autoAdvance_) {
            lock.unlock();
            advanceTo(deadline);
            return;
        }
        // Without auto-advance this blocks until another thread advances far enough or the clock
        // turns to real time, which continues below.
        changed_.wait(lock, [&] { return !virtual_ || virtualNow_ >= deadline; });
        if (virtual_)
            return;
    }
    Ticks now = realNowLocked();
    if (deadline > now) {
        lock.unlock();
        // Ticks times 100 are nanoseconds: 10,000 ticks sleep 1 ms.
        std::this_thread::sleep_for(std::chrono::nanoseconds((deadline - now) * 100));
    }
}

void Clock::stopThread()
{
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            return;
        stopping_ = true;
        changed_.notify_all();
    }
    // Joined without the lock, which the thread needs to leave its wait.
    thread_.join();
    ob::host::setEnabled(false);
    std::lock_guard lock(mutex_);
    // Continue virtual time where real time stopped.
    virtualNow_ = realNowLocked();
    virtual_ = true;
    stopping_ = false;
}

void Clock::threadMain()
{
    // This thread is the platform's dispatch level: timers, USB frames and
    // completions run on it, above every user thread.
    ob::host::apply(ob::host::currentThreadId(), ob::host::dispatchSchedule());
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!head_) {
            // With nothing queued, only schedule or stopThread ends this wait.
            changed_.wait(lock);
            continue;
        }
        Ticks now = realNowLocked();
        if (head_->due_ > now) {
            // An absolute wake-up on the monotonic clock: the time spent
            // getting here does not push the deadline on.
            const uint64_t dueNs = realStartNs_ + (head_->due_ - realBase_) * 100;
            // dueNs inverts realNowLocked: base 5000, due 15,000 gives start plus 1,000,000 ns. A
            // wake-up caused by schedule's notify only loops and recomputes.
            changed_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)));
            continue;
        }
        ClockEntry* entry = head_;
        // Unlinked before running, so a callback that schedules itself is queued again.
        removeLocked(*entry);
        fire(lock, *entry);
    }
}

} // namespace kplat
