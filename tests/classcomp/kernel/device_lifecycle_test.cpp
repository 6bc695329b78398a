/*
 * Tests how the driver adds and removes devices, using the fixture's simulated bus: plug() adds a
 * device, context() reads the driver's state for it, and bus_->unplug() removes it. The tests
 * check how slots are assigned and reused, what a new status record holds, and how a removed
 * device's open file behaves. They also cover the failures an add can hit (slots, allocations or
 * UUID creation running out), the timer resolution request, the bounded wait on release, and that
 * pool memory is returned.
 */
#include "driver_fixture.h"

#include "classcomp/kernel/asio_info.h"
#include "classcomp/kernel/io_control.h"
#include "platform/kernel/memory.h"
#include "platform/kernel/timer.h"

#include <algorithm>
#include <set>
#include <vector>

namespace orvo::kernel::testing {
namespace {

using namespace kplat;

class DeviceLifecycleTest : public DriverFixture {};

// The lowest free slot is taken. After slot 0's device is unplugged, the third plug takes slot 0
// rather than slot 2, so two slots stay in use.
TEST_F(DeviceLifecycleTest, SlotsAreTakenInOrderAndReused)
{
    uint32_t first = plug();
    uint32_t second = plug();
    ASSERT_TRUE(context(first) && context(second));
    EXPECT_EQ(context(first)->slotIndex, 0u);
    EXPECT_EQ(context(second)->slotIndex, 1u);
    EXPECT_EQ(context(first)->classId, ClassIdForSlot(0));
    EXPECT_EQ(context(second)->classId, ClassIdForSlot(1));
    EXPECT_EQ(AsioInfo(context(second)->asioInfo).classId(), ClassIdForSlot(1));
    bus_->unplug(first);
    uint32_t third = plug();
    EXPECT_EQ(context(third)->slotIndex, 0u);
    EXPECT_EQ(context(third)->classId, ClassIdForSlot(0));
    EXPECT_EQ(SlotsInUse(), 2u);
}

TEST_F(DeviceLifecycleTest, ANewRecordIsZeroButTheClassIdentifier)
{
    DeviceContext* c = context(plug());
    ASSERT_NE(c->asioInfo, nullptr);
    // The class identifier is 16 bytes at kClassIdOffset and is compared byte by byte with slot
    // 0's identifier.
    auto id = ClassIdForSlot(0).bytes();
    // Preparing the hardware has published what the configuration says: the
    // channel counts and names (the test device stalls clock requests, so the
    // rate and its list stay 0).
    auto published = [](size_t i) {
        // Two ranges: from the output channel count up to, but not including, the sample format;
        // and from the input channel names to the end of the output channel names.
        return (i >= asio_info::kOutputChannelCountOffset && i < asio_info::kSampleFormatOffset) ||
               (i >= asio_info::kInputChannelNamesOffset &&
                i < asio_info::kOutputChannelNamesOffset + asio_info::kChannelNamesBytes);
    };
    for (size_t i = 0; i < asio_info::kSize; ++i) {
        if (i >= asio_info::kClassIdOffset && i < asio_info::kClassIdOffset + 16) {
            EXPECT_EQ(c->asioInfo[i], id[i - asio_info::kClassIdOffset]) << i;
        } else if (!published(i)) {
            // ASSERT stops at the first stray nonzero byte instead of reporting every byte after
            // it.
            ASSERT_EQ(c->asioInfo[i], 0) << "byte " << i;
        }
    }
}

TEST_F(DeviceLifecycleTest, ReleaseMarksTheRecordDeadAndRequestsFail)
{
    uint32_t port = plug();
    DeviceContext* c = context(port);
    auto links = io::deviceInterfaces(c->interfaceGuid);
    ASSERT_EQ(links.size(), 1u);
    io::FileRef file;
    ASSERT_EQ(io::openDeviceInterface(links[0], Caller{100, 1, {}}, file), status::kSuccess);
    EXPECT_EQ(AsioInfo(c->asioInfo).recordDead(), 0);
    bus_->unplug(port); // the device stays until its file is closed
    // The unplug marks the record dead and frees the slot at once, even though a file is still
    // open on the device.
    EXPECT_EQ(AsioInfo(c->asioInfo).recordDead(), 1);
    EXPECT_EQ(SlotsInUse(), 0u);
    uint8_t out[64] = {};
    uint32_t bytes = 0;
    // Each of these codes must fail with kInvalidHandle once the device is gone. The same buffer
    // serves as input and output.
    for (uint32_t code : {kIoCtlGetClientId, kIoCtlGetAsioInfo, kIoCtlMessage}) {
        EXPECT_EQ(io::deviceIoControl(file, code, out, sizeof out, out, sizeof out, &bytes, Caller{100, 1, {}}),
                  status::kInvalidHandle)
            << std::hex << code;
    }
    EXPECT_EQ(AsioInfo(c->asioInfo).recordDead(), 1);
    io::closeFile(file);
    // Closing the last file lets the removed device go.
    EXPECT_EQ(pnp::liveDeviceCount(), 0u);
}

TEST_F(DeviceLifecycleTest, EveryAddMakesAFreshInterfaceGuid)
{
    std::set<std::array<uint8_t, 16>> seen;
    for (int i = 0; i < 5; ++i) {
        uint32_t port = plug();
        DeviceContext* c = context(port);
        // insert returns false in .second if a GUID repeats among the five adds.
        EXPECT_TRUE(seen.insert(c->interfaceGuid.bytes()).second);
        EXPECT_NE(c->interfaceGuid, c->classId);
        EXPECT_EQ(io::deviceInterfaces(c->interfaceGuid).size(), 1u);
        bus_->unplug(port);
    }
}

TEST_F(DeviceLifecycleTest, WithAllSlotsInUseAddFailsCleanly)
{
    std::vector<uint32_t> ports;
    // Fills every slot; each plug takes the next index in order.
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        ports.push_back(plug());
        ASSERT_NE(context(ports.back()), nullptr) << i;
        EXPECT_EQ(context(ports.back())->slotIndex, i);
    }
    size_t live = pnp::liveDeviceCount();
    // With no slot free, the add fails and no node is returned. The start status is
    // kInsufficientResources, and no device or slot is left behind.
    uint32_t extra = plug();
    EXPECT_EQ(bus_->node(extra), 0u);
    EXPECT_EQ(pnp::lastStartStatus(), status::kInsufficientResources);
    EXPECT_EQ(pnp::liveDeviceCount(), live);
    EXPECT_EQ(SlotsInUse(), kSlotCount);
    // Slot 42 becomes the only free slot, so the next plug must take exactly that one. This needs
    // kSlotCount to be above 42.
    bus_->unplug(ports[42]);
    uint32_t again = plug();
    ASSERT_NE(context(again), nullptr);
    EXPECT_EQ(context(again)->slotIndex, 42u);
}

TEST_F(DeviceLifecycleTest, AnAddThatFailsHalfWayLeavesNoSlotTaken)
{
    size_t pool = poolBytesOutstanding(kPoolTag);
    int failures = 0;
    // Each pass arms one allocation fault with skip raised by one, moving it to a later step of
    // the add. The loop ends once an add gets past every step, and 100 passes bound it.
    for (uint32_t skip = 0;; ++skip) {
        ASSERT_LT(skip, 100u);
        armFault(FaultKind::Allocation, skip, 1);
        uint32_t port = plug();
        disarmFaults();
        if (bus_->node(port) != 0) {
            // No more steps to fail: the device came up in slot 0.
            EXPECT_EQ(context(port)->slotIndex, 0u);
            bus_->unplug(port);
            break;
        }
        ++failures;
        EXPECT_EQ(SlotsInUse(), 0u) << "failing allocation " << skip;
        EXPECT_EQ(pnp::liveDeviceCount(), 0u) << "failing allocation " << skip;
        // Pool bytes must be back at the baseline, so a half-done add frees everything it
        // allocated.
        EXPECT_EQ(poolBytesOutstanding(kPoolTag), pool);
        bus_->unplug(port);
    }
    // Device, queue, interface, timer, two locks, the record's pages and
    // its mapping, the USB target.
    EXPECT_GE(failures, 9);
}

TEST_F(DeviceLifecycleTest, UuidCreationIsRetriedABoundedNumberOfTimes)
{
    // kUuidAttempts - 1 failures still leave one attempt, so this add succeeds.
    armFault(FaultKind::UuidCreation, 0, kUuidAttempts - 1);
    uint32_t port = plug();
    ASSERT_NE(bus_->node(port), 0u);
    bus_->unplug(port);

    // Far more failures than attempts: the add gives up with kRetry and takes no slot.
    armFault(FaultKind::UuidCreation, 0, 1'000'000);
    port = plug();
    EXPECT_EQ(bus_->node(port), 0u);
    EXPECT_EQ(pnp::lastStartStatus(), status::kRetry);
    EXPECT_EQ(SlotsInUse(), 0u);
}

TEST_F(DeviceLifecycleTest, WorkingStateHoldsOneTimerResolutionRequest)
{
    uint32_t port = plug();
    // The balance is requests minus releases: 1 while working, 0 in low power, 1 after waking, and
    // 0 once the device is removed.
    EXPECT_EQ(timerResolutionBalance(), 1);
    ASSERT_EQ(pnp::setLowPower(bus_->node(port), true), status::kSuccess);
    EXPECT_EQ(timerResolutionBalance(), 0);
    ASSERT_EQ(pnp::setLowPower(bus_->node(port), false), status::kSuccess);
    EXPECT_EQ(timerResolutionBalance(), 1);
    bus_->unplug(port);
    EXPECT_EQ(timerResolutionBalance(), 0);
}

// A running stream-timer callback is waited for in full (stop with wait);
// the bounded wait is for transfers.
TEST_F(DeviceLifecycleTest, ReleaseWaitIsBoundedForTransfersThatNeverDrain)
{
    uint32_t port = plug();
    DeviceContext* c = context(port);
    {
        SpinLockGuard guard(*c->streamLock);
        // Nothing ever decrements this count, so release waits its whole bound. Elapsed time must
        // equal exactly kReleaseWaitMs.
        c->outputsInFlight = 1; // a transfer that never completes
    }
    Ticks before = kernelClock().now();
    bus_->unplug(port);
    EXPECT_EQ(kernelClock().now() - before, msToTicks(kReleaseWaitMs));
}

// The timer callback below captures nothing, so it reaches the device through this pointer.
DeviceContext* gDraining = nullptr;

TEST_F(DeviceLifecycleTest, ReleaseWaitEndsWhenTransfersHaveDrained)
{
    uint32_t port = plug();
    gDraining = context(port);
    {
        SpinLockGuard guard(*gDraining->streamLock);
        gDraining->inputsInFlight = 1;
    }
    // Something completes the transfer 50 ms into the wait.
    TimerConfig config;
    config.callback = [](Timer&) {
        SpinLockGuard guard(*gDraining->streamLock);
        gDraining->inputsInFlight = 0;
    };
    ObjectAttributes attributes;
    attributes.parent = bus_->device(port);
    attributes.executionLevel = ExecutionLevel::Passive;
    Timer* timer = nullptr;
    ASSERT_EQ(Timer::create(config, attributes, &timer), status::kSuccess);
    // The transfer drains at 50 ms. The release wait checks at 20, 40 and 60 ms, so it ends at 60.
    timer->startRelative(msToTicks(50));
    Ticks before = kernelClock().now();
    bus_->unplug(port);
    EXPECT_EQ(kernelClock().now() - before, msToTicks(60)); // the next 20 ms step after 50 ms
}

TEST_F(DeviceLifecycleTest, DestroyFreesWhatAddMade)
{
    // Baseline taken before the plug, so an add followed by a removal should leave the pool where
    // it was.
    size_t pool = poolBytesOutstanding(kPoolTag);
    uint32_t port = plug();
    bus_->unplug(port);
    EXPECT_EQ(poolBytesOutstanding(kPoolTag), pool);
    EXPECT_EQ(pnp::liveDeviceCount(), 0u);
}

} // namespace
} // namespace orvo::kernel::testing
