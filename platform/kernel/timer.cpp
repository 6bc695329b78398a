/*
 * Implements the framework timer as one entry on the kernel clock. The constructor stores the
 * owning timer in that entry, so the static onFire can find the timer again when the clock fires
 * it. startRelative, stop and teardown queue and cancel the same entry. onFire requeues a periodic
 * timer, counts the firing, and then runs the callback at the level recorded when the timer was
 * built.
 */
#include "platform/kernel/timer.h"

#include "platform/kernel/fault.h"
#include "platform/kernel/level.h"

namespace kplat {

Timer::Timer(const TimerConfig& config, const ObjectAttributes& attributes)
    : Object(attributes, nullptr), config_(config), passive_(executionLevel() == ExecutionLevel::Passive)
{
    entry_.owner = this;
    entry_.setFire(&Timer::onFire);
}

// The callback and the parent are checked before the fault hook, so a bad configuration is
// reported even when a fault is pending. On every failure *out stays null.
Status Timer::create(const TimerConfig& config, const ObjectAttributes& attributes, Timer** out)
{
    *out = nullptr;
    if (!config.callback)
        return status::kInvalidParameter;
    if (!attributes.parent)
        violation("a timer needs a parent object");
    if (consumeFault(FaultKind::Allocation))
        return status::kInsufficientResources;
    auto* timer = new Timer(config, attributes);
    if (!timer->valid()) {
        timer->deleteObject();
        return status::kInsufficientResources;
    }
    *out = timer;
    return status::kSuccess;
}

bool Timer::startRelative(Ticks delay)
{
    // The queued state is read before schedule() moves the due time, so the result says whether an
    // earlier start was replaced.
    bool wasQueued = kernelClock().isQueued(entry_);
    kernelClock().schedule(entry_, kernelClock().now() + delay);
    return wasQueued;
}

bool Timer::stop(bool wait)
{
    if (!wait)
        return kernelClock().cancel(entry_);
    requirePassive("stopping a timer with wait");
    return kernelClock().cancelAndWait(entry_);
}

void Timer::onFire(ClockEntry& entry)
{
    // The entry is the Entry member of a Timer, and the constructor set its owner, so this cast
    // and dereference reach the timer that fired.
    Timer& timer = *static_cast<Entry&>(entry).owner;
    // Children go newest first: objects made after the timer (a device's
    // locks, say) are gone already, and the callback would use them.
    if (timer.parent() && timer.parent()->beingDeleted())
        violation("a timer callback ran while its parent's objects were being deleted");
    // The next due time is queued before the callback runs, so a stop() called from inside the
    // callback cancels that requeue instead of having it undone afterwards.
    if (timer.config_.periodMs)
        kernelClock().schedule(timer.entry_, kernelClock().now() + msToTicks(timer.config_.periodMs));
    timer.fired_.fetch_add(1, std::memory_order_relaxed);
    // passive_ was captured from executionLevel() in the constructor, so it reflects the level of
    // the thread that created the timer.
    ScopedLevel level(timer.passive_ ? Level::Passive : Level::Dispatch);
    timer.config_.callback(timer);
}

void Timer::teardown()
{
    requirePassive("deleting a timer");
    // Deletion waits for a running callback, so no callback can touch the timer once it is gone.
    kernelClock().cancelAndWait(entry_);
}

} // namespace kplat
