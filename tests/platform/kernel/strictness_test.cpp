/*
 * Checks that the simulated kernel enforces its calling rules by throwing StrictnessViolation: for
 * spin and wait locks, for passive-only services called at dispatch level, for request buffer
 * retrieval and completion, and for timers. StrictnessTest gives each test a parentless Root
 * object and a spin lock created as its child. Deleting the root in the destructor removes
 * whatever the test parented to it. Tests reach dispatch level by holding the spin lock, through
 * acquire or SpinLockGuard, and releasing it restores the earlier level.
 */
#include "kernel_fixture.h"

#include "platform/kernel/kernel_services.h"
#include "platform/kernel/memory.h"
#include "platform/kernel/request.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/wait_lock.h"

#include <functional>
#include <memory>
#include <string>

namespace kplat::testing {
namespace {

struct Root final : Object {
    // An object with default attributes and no parent, used only as a parent for others.
    Root() : Object(ObjectAttributes{}, nullptr) {}
};

class StrictnessTest : public KernelFixture {
protected:
    StrictnessTest()
    {
        ObjectAttributes attributes;
        attributes.parent = root_;
        EXPECT_EQ(SpinLock::create(attributes, &lock_), status::kSuccess);
    }
    ~StrictnessTest() override { root_->deleteObject(); }

    Root* root_ = new Root;
    SpinLock* lock_ = nullptr;
};

TEST_F(StrictnessTest, SpinLockRaisesToDispatchAndRestores)
{
    EXPECT_EQ(currentLevel(), Level::Passive);
    lock_->acquire();
    // Acquiring raises the level from passive to dispatch, and release returns it to the level
    // held before.
    EXPECT_EQ(currentLevel(), Level::Dispatch);
    lock_->release();
    EXPECT_EQ(currentLevel(), Level::Passive);
}

TEST_F(StrictnessTest, RecursiveAcquisitionIsCaught)
{
    lock_->acquire();
    // A second acquire by the holder is caught.
    EXPECT_THROW(lock_->acquire(), StrictnessViolation);
    lock_->release();
}

TEST_F(StrictnessTest, ReleasingALockNotHeldIsCaught) { EXPECT_THROW(lock_->release(), StrictnessViolation); }

TEST_F(StrictnessTest, AWaitLockHasOneHolderAtPassiveLevel)
{
    ObjectAttributes attributes;
    attributes.parent = root_;
    WaitLock* waitLock = nullptr;
    ASSERT_EQ(WaitLock::create(attributes, &waitLock), status::kSuccess);
    // Releasing before any acquire is caught.
    EXPECT_THROW(waitLock->release(), StrictnessViolation);
    {
        SpinLockGuard guard(*lock_);
        // The held spin lock puts the thread at dispatch level, where a wait lock may not be
        // taken.
        EXPECT_THROW(waitLock->acquire(), StrictnessViolation);
    }
    waitLock->acquire();
    // Unlike the spin lock, a wait lock leaves the level at passive.
    EXPECT_EQ(currentLevel(), Level::Passive);
    EXPECT_THROW(waitLock->acquire(), StrictnessViolation);
    waitLock->release();
}

TEST_F(StrictnessTest, PassiveOnlyCallsAtDispatchAreCaught)
{
    // Every resource is made at passive level first, because making them is among the calls
    // refused at dispatch level.
    Mdl* mdl = allocatePagesForMdl(0, ~0ull, 0, 4096);
    ASSERT_NE(mdl, nullptr);
    void* system = mapLockedPages(*mdl, AccessMode::Kernel, CacheType::Cached);
    void* user = mapLockedPages(*mdl, AccessMode::User, CacheType::Cached);
    ASSERT_NE(user, nullptr);
    KernelTimer wait;
    wait.set(-10'000);
    void* paged = allocatePool(PoolType::Paged, 16, poolTag("test"));
    Guid guid{};
    std::u16string text;

    const std::pair<const char*, std::function<void()>> cases[] = {
        {"delay", [] { delayExecution(10'000); }},
        {"kernel timer wait", [&] { wait.wait(); }},
        {"user mapping", [&] { mapLockedPages(*mdl, AccessMode::User, CacheType::Cached); }},
        {"user unmapping", [&] { unmapLockedPages(user, *mdl); }},
        {"paged pool", [] { allocatePool(PoolType::Paged, 16, poolTag("test")); }},
        {"freeing paged pool", [&] { freePool(paged); }},
        {"UUID", [&] { createUuid(guid); }},
        {"GUID text", [&] { guidToString(guid, text); }},
        {"timer resolution", [] { setTimerResolution(10'000, true); }},
        {"clock advance", [] { kernelClock().advance(1); }},
    };
    for (const auto& [name, call] : cases) {
        // A new guard each pass raises the level to dispatch for the call and restores passive
        // when the pass ends, including after the expected throw.
        SpinLockGuard guard(*lock_);
        EXPECT_THROW(call(), StrictnessViolation) << name;
    }
    // At passive level the same calls pass.
    freePool(paged);
    // The refused setTimerResolution left no request to undo.
    EXPECT_EQ(timerResolutionBalance(), 0);
    unmapLockedPages(user, *mdl);
    unmapLockedPages(system, *mdl);
    freePagesFromMdl(*mdl);
    freeMdl(mdl);
}

TEST_F(StrictnessTest, ShortBuffersFailWithBufferTooSmall)
{
    // This 16-byte system buffer is larger than both the 8-byte input and the 4-byte output the
    // request declares.
    uint8_t buffer[16] = {};
    std::unique_ptr<Request, void (*)(Request*)> request(
        Request::createIo({RequestKind::DeviceControl, 0x220010, 8, 4}, buffer, nullptr, Caller{}),
        [](Request* r) { r->deleteObject(); });
    void* in = nullptr;
    void* out = nullptr;
    size_t length = 0;
    // Any minimum above the declared length fails: 72 over 8 for input, 64 over 4 for output.
    EXPECT_EQ(request->retrieveInputBuffer(72, &in, &length), status::kBufferTooSmall);
    EXPECT_EQ(request->retrieveOutputBuffer(64, &out, &length), status::kBufferTooSmall);
    EXPECT_EQ(request->retrieveInputBuffer(8, &in, &length), status::kSuccess);
    // The reported length is the declared 8, not the 16-byte buffer.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(request->retrieveOutputBuffer(4, &out, &length), status::kSuccess);
    // METHOD_BUFFERED: one system buffer for both directions.
    EXPECT_EQ(in, out);
    EXPECT_EQ(in, buffer);
}

TEST_F(StrictnessTest, EmptyBufferIsTooSmallEvenWithoutMinimum)
{
    std::unique_ptr<Request, void (*)(Request*)> request(
        Request::createIo({RequestKind::DeviceControl, 0x220004, 0, 0}, nullptr, nullptr, Caller{}),
        [](Request* r) { r->deleteObject(); });
    void* out = nullptr;
    // With zero lengths and no buffer, even a minimum of 0 fails.
    EXPECT_EQ(request->retrieveOutputBuffer(0, &out, nullptr), status::kBufferTooSmall);
}

TEST_F(StrictnessTest, CompletingTwiceOrOverfillingIsCaught)
{
    uint8_t buffer[8] = {};
    std::unique_ptr<Request, void (*)(Request*)> request(
        Request::createIo({RequestKind::DeviceControl, 0x220004, 0, 4}, buffer, nullptr, Caller{}),
        [](Request* r) { r->deleteObject(); });
    // Information of 5 bytes is more than the 4-byte output length and is caught; the request
    // stays open for the next line.
    EXPECT_THROW(request->completeWithInformation(status::kSuccess, 5), StrictnessViolation);
    request->completeWithInformation(status::kSuccess, 4);
    // A request completes only once, so a second completion is caught.
    EXPECT_THROW(request->complete(status::kSuccess), StrictnessViolation);
}

TEST_F(StrictnessTest, TimerWaitingForItselfIsCaught)
{
    // These are static so the captureless callback can reach them, and caught is cleared in case
    // the test runs more than once.
    static Timer* self = nullptr;
    static bool caught = false;
    caught = false;
    TimerConfig config;
    config.callback = [](Timer& t) {
        try {
            // Stopping with a wait from inside its own callback would wait on itself, so it throws
            // and the callback records the throw.
            t.stop(true);
        } catch (const StrictnessViolation&) {
            caught = true;
        }
    };
    ObjectAttributes attributes;
    attributes.parent = root_;
    // The callback runs at passive level, so a refusal cannot come from the dispatch-level rule.
    attributes.executionLevel = ExecutionLevel::Passive;
    ASSERT_EQ(Timer::create(config, attributes, &self), status::kSuccess);
    self->startRelative(10'000);
    // Advancing the clock by the full delay fires the timer within this call.
    kernelClock().advance(10'000);
    EXPECT_TRUE(caught);
}

// Children are deleted newest first: a lock made after the timer is gone
// before the timer's own deletion cancels it. A callback that fires
// meanwhile would take the freed lock; the driver must stop the timer first.
TEST_F(StrictnessTest, ATimerFiringWhileItsParentsObjectsAreDeletedIsCaught)
{
    static bool caught = false;
    static bool ran = false;
    caught = ran = false;
    auto* parent = new Root;
    TimerConfig config;
    config.callback = [](Timer&) { ran = true; };
    ObjectAttributes attributes;
    attributes.parent = parent;
    attributes.executionLevel = ExecutionLevel::Passive;
    Timer* timer = nullptr;
    ASSERT_EQ(Timer::create(config, attributes, &timer), status::kSuccess);
    // Deleting this lock takes time: the clock moves on meanwhile.
    ObjectAttributes lockAttributes;
    lockAttributes.parent = parent;
    // The lock's cleanup moves the clock past the timer's 1 ms due time; that advance throws, and
    // the cleanup records it.
    lockAttributes.cleanup = [](Object&) {
        try {
            kernelClock().advance(msToTicks(2));
        } catch (const StrictnessViolation&) {
            caught = true;
        }
    };
    SpinLock* lock = nullptr;
    ASSERT_EQ(SpinLock::create(lockAttributes, &lock), status::kSuccess);
    timer->startRelative(msToTicks(1));
    // The timer, due in 1 ms, is still pending when the parent's deletion reaches the newer lock
    // first.
    parent->deleteObject();
    EXPECT_TRUE(caught);
    // The due callback was not run during the advance that threw.
    EXPECT_FALSE(ran);

    // Stopped first, it stays quiet while they go.
    caught = ran = false;
    parent = new Root;
    // Both attribute sets now point at a new parent, because the first parent was deleted above.
    attributes.parent = lockAttributes.parent = parent;
    ASSERT_EQ(Timer::create(config, attributes, &timer), status::kSuccess);
    ASSERT_EQ(SpinLock::create(lockAttributes, &lock), status::kSuccess);
    timer->startRelative(msToTicks(1));
    // Stopping with a wait before deletion leaves nothing due, so the lock's cleanup can move the
    // clock freely.
    timer->stop(true);
    parent->deleteObject();
    EXPECT_FALSE(caught);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace kplat::testing
