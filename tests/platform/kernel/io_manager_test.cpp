/*
 * Drives a simulated device through the platform's plug-and-play and I/O paths, and checks through
 * the fixture's call log which driver callbacks run and in what order. The bus plugs the fixture's
 * device on a port and returns it. pnp calls move that device through low power, restart and
 * removal. io calls open its published interface, send control codes and close the file. takeLog
 * returns the entries recorded since its previous call, so each test empties it before the step it
 * checks. Globals such as gPrepare and gQueueLevel are set before the step they steer.
 */
#include "io_manager_fixture.h"

namespace kplat::testing {
namespace {

using Log = std::vector<std::string>;

TEST_F(IoManagerTest, LifecycleRunsInFrameworkOrder)
{
    uint32_t port = bus_->plug(mixer_);
    // Plugging runs the whole start path before plug returns: the device is added, prepared and
    // enters D0.
    EXPECT_EQ(takeLog(), (Log{"add", "prepare", "d0 entry"}));
    ASSERT_EQ(pnp::setLowPower(bus_->node(port), true), status::kSuccess);
    ASSERT_EQ(pnp::setLowPower(bus_->node(port), false), status::kSuccess);
    // A trip to low power and back only exits and re-enters D0; neither prepare nor release runs.
    EXPECT_EQ(takeLog(), (Log{"d0 exit to d3", "d0 entry from d3"}));
    // The framework's stop and start: the same device is prepared again.
    ASSERT_EQ(pnp::stopAndStart(bus_->node(port)), status::kSuccess);
    // No add appears, because the restart reuses the existing device and only releases and
    // prepares its hardware again.
    EXPECT_EQ(takeLog(), (Log{"d0 exit", "release", "prepare", "d0 entry"}));
    // The restart does not publish the interface a second time.
    EXPECT_EQ(io::deviceInterfaces(kClass).size(), 1u);
    bus_->unplug(port);
    // Unplugging reports the removal as a surprise, between leaving D0 and releasing, and ends
    // with the device destroyed.
    EXPECT_EQ(takeLog(), (Log{"d0 exit", "surprise removal", "release", "destroy"}));
    EXPECT_EQ(pnp::liveDeviceCount(), 0u);
}

TEST_F(IoManagerTest, ADeviceThatFailsToStartAgainIsRemoved)
{
    uint32_t port = bus_->plug(mixer_);
    takeLog();
    // This is set after the first start succeeded, so only the restart's prepare returns this
    // status.
    gPrepare = status::kInvalidDeviceState;
    // stopAndStart returns the failing prepare's status.
    EXPECT_EQ(pnp::stopAndStart(bus_->node(port)), status::kInvalidDeviceState);
    // A failed prepare is still followed by release, and then the device is removed and destroyed.
    EXPECT_EQ(takeLog(), (Log{"d0 exit", "release", "prepare", "release", "destroy"}));
    EXPECT_TRUE(io::deviceInterfaces(kClass).empty());
    EXPECT_EQ(pnp::liveDeviceCount(), 0u);
}

TEST_F(IoManagerTest, ADevicePulledFromItsPortIsRemovedByTheBus)
{
    uint32_t port = bus_->plug(mixer_);
    takeLog();
    mixer_.pulled = true;
    // The flag change alone logs nothing; the removal shows up only after the clock moves 2 ms.
    kernelClock().advance(msToTicks(2));
    EXPECT_EQ(takeLog(), (Log{"d0 exit", "surprise removal", "release", "destroy"}));
    // A port whose device was removed reads node 0.
    EXPECT_EQ(bus_->node(port), 0u);
    EXPECT_EQ(pnp::liveDeviceCount(), 0u);
    // Put back, it is plugged in as a new device.
    mixer_.pulled = false;
    uint32_t again = bus_->plug(mixer_);
    // The device plugged back in gets a different port number.
    EXPECT_NE(again, port);
    EXPECT_EQ(takeLog(), (Log{"add", "prepare", "d0 entry"}));
    // Plugging the same device while it is already plugged throws a StrictnessViolation.
    EXPECT_THROW(bus_->plug(mixer_), StrictnessViolation);
}

TEST_F(IoManagerTest, FailedPrepareIsFollowedByRelease)
{
    gPrepare = status::kInvalidDeviceState;
    uint32_t port = bus_->plug(mixer_);
    // A failed prepare on the first start is also cleaned up with release and destroy, and D0 is
    // never entered.
    EXPECT_EQ(takeLog(), (Log{"add", "prepare", "release", "destroy"}));
    EXPECT_EQ(bus_->node(port), 0u);
    // The device leaves no node behind, and lastStartStatus keeps the failing status.
    EXPECT_EQ(pnp::lastStartStatus(), status::kInvalidDeviceState);
    EXPECT_TRUE(io::deviceInterfaces(kClass).empty());
}

TEST_F(IoManagerTest, OpenControlAndCloseGoThroughTheDriver)
{
    bus_->plug(mixer_);
    auto links = io::deviceInterfaces(kClass);
    ASSERT_EQ(links.size(), 1u);
    // The interface's symbolic link carries the device's vendor and product identifiers.
    EXPECT_NE(links[0].find(u"vid_3a71&pid_0018"), std::u16string::npos);
    takeLog();

    // The driver records the caller's first field as its process, which gLastProcess shows below.
    Caller caller{4242, 7, {}};
    io::FileRef file;
    ASSERT_EQ(io::openDeviceInterface(links[0], caller, file), status::kSuccess);
    EXPECT_EQ(takeLog(), (Log{"create"}));

    uint32_t value = 41;
    uint32_t reply = 0;
    // bytes starts at 99 to show that the call overwrites it with the transferred count.
    uint32_t bytes = 99;
    ASSERT_EQ(io::deviceIoControl(file, kQueued, &value, 4, &reply, 4, &bytes, caller), status::kSuccess);
    // The queued handler replies with the input plus one, so 41 becomes 42 in a 4-byte reply.
    EXPECT_EQ(reply, 42u);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(gLastProcess, 4242u);
    // The driver first sees the request in the caller's context, then forwards this code to its
    // queue.
    EXPECT_EQ(takeLog(), (Log{"in caller context", "queue"}));

    ASSERT_EQ(io::deviceIoControl(file, kDirect, &value, 4, &reply, 8, &bytes, caller), status::kSuccess);
    // This code is handled in the caller's context without reaching the queue, and an output
    // buffer larger than needed is accepted.
    EXPECT_EQ(takeLog(), (Log{"in caller context"}));

    // An output buffer shorter than the handler's minimum.
    EXPECT_EQ(io::deviceIoControl(file, kQueued, &value, 4, &reply, 2, &bytes, caller), status::kBufferTooSmall);
    // On failure the byte count is reset to 0.
    EXPECT_EQ(bytes, 0u);
    takeLog();

    ASSERT_EQ(io::closeFile(file), status::kSuccess);
    // Closing runs the file's cleanup before its close callback.
    EXPECT_EQ(takeLog(), (Log{"cleanup", "close"}));
    // After close the file reference is dead, so further calls and a second close both report
    // kInvalidHandle.
    EXPECT_EQ(io::deviceIoControl(file, kQueued, &value, 4, &reply, 4, &bytes, caller), status::kInvalidHandle);
    EXPECT_EQ(io::closeFile(file), status::kInvalidHandle);
}

TEST_F(IoManagerTest, RemovedDeviceIsDestroyedWhenItsLastFileCloses)
{
    uint32_t port = bus_->plug(mixer_);
    auto links = io::deviceInterfaces(kClass);
    io::FileRef file;
    ASSERT_EQ(io::openDeviceInterface(links[0], Caller{1, 1, {}}, file), status::kSuccess);
    takeLog();
    bus_->unplug(port);
    // While a file is still open, removal stops after release and destroy waits.
    EXPECT_EQ(takeLog(), (Log{"d0 exit", "surprise removal", "release"}));
    EXPECT_TRUE(io::deviceInterfaces(kClass).empty());
    io::FileRef second;
    // The link string is unchanged, but the removed device's interface no longer opens.
    EXPECT_NE(io::openDeviceInterface(links[0], Caller{1, 1, {}}, second), status::kSuccess);
    uint32_t value = 1, reply = 0, bytes = 0;
    // Until the handle is closed the driver still sees requests in the
    // caller's context, but its purged queue refuses them.
    EXPECT_EQ(io::deviceIoControl(file, kDirect, &value, 4, &reply, 4, &bytes, Caller{1, 1, {}}), status::kSuccess);
    EXPECT_EQ(io::deviceIoControl(file, kQueued, &value, 4, &reply, 4, &bytes, Caller{1, 1, {}}),
              status::kInvalidDeviceState);
    EXPECT_EQ(takeLog(), (Log{"in caller context", "in caller context"}));
    io::closeFile(file);
    // Closing the last file finishes the waiting removal with destroy.
    EXPECT_EQ(takeLog(), (Log{"cleanup", "close", "destroy"}));
}

TEST_F(IoManagerTest, QueueHandlersRunAtTheLevelTheirExecutionLevelAllows)
{
    struct Case {
        ExecutionLevel declared;
        Level handlerLevel;
        bool pagedPoolRefused;
    };
    // The device's default is dispatch-level execution.
    const Case cases[] = {{ExecutionLevel::InheritFromParent, Level::Dispatch, true},
                          {ExecutionLevel::Dispatch, Level::Dispatch, true},
                          {ExecutionLevel::Passive, Level::Passive, false}};
    // Each case plugs a new device, so the level set just before it is used, and unplugs it at the
    // end.
    for (const Case& c : cases) {
        gQueueLevel = c.declared;
        gPagedPoolRefused = false;
        uint32_t port = bus_->plug(mixer_);
        io::FileRef file;
        ASSERT_EQ(io::openDeviceInterface(io::deviceInterfaces(kClass)[0], Caller{}, file), status::kSuccess);
        uint32_t value = 1, reply = 0, bytes = 0;
        EXPECT_EQ(io::deviceIoControl(file, kQueued, &value, 4, &reply, 4, &bytes, Caller{}), status::kSuccess);
        EXPECT_EQ(gHandlerLevel, c.handlerLevel) << int(c.declared);
        // Paged pool is refused only in the cases whose handler runs at dispatch level.
        EXPECT_EQ(gPagedPoolRefused, c.pagedPoolRefused) << int(c.declared);
        io::closeFile(file);
        bus_->unplug(port);
    }
}

TEST_F(IoManagerTest, OnlyBufferedControlCodesAreAccepted)
{
    bus_->plug(mixer_);
    io::FileRef file;
    ASSERT_EQ(io::openDeviceInterface(io::deviceInterfaces(kClass)[0], Caller{}, file), status::kSuccess);
    uint32_t value = 0, bytes = 0;
    // The altered code is refused with kNotImplemented, while kQueued itself is accepted in the
    // tests above.
    EXPECT_EQ(io::deviceIoControl(file, kQueued | 2, &value, 4, &value, 4, &bytes, Caller{}),
              status::kNotImplemented);
    io::closeFile(file);
}

} // namespace
} // namespace kplat::testing
