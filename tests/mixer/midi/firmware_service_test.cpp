// Firmware update and flash-parameter write through the device service, end
// to end over the simulated MIDI bus against the simulated mixer, on a paced
// virtual clock; one update also runs in real time.

#include <gtest/gtest.h>
#include "eventually.h"
#include "paced_clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mixer/midi/embedded_image.h"
#include "mixer/midi/midi_service.h"
#include "sim/midi/midi_bus.h"
#include "sim/mixer/midi_bootloader.h"
#include "sim/mixer/midi_mixer_bus.h"

using namespace Orvo;
using orvo::sim::MidiBus;
using orvo::sim::MidiMixer;
using orvo::sim::MidiMixerConfig;
using orvo::sim::MidiMixerFirmware;
using orvo::sim::MidiMixerOnBus;

namespace {

// Every unqualified eventually() in this file comes here, so found() and the event checks all
// share one limit of 10000.
template <class P>
bool eventually(P pred)
{
    return orvo::testing::eventually(pred, 10000); // an update takes a while
}

// Collects what the service reports to its listeners. The callbacks can run on the service thread,
// so every read in a test takes the mutex first.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<int, int>> progress;
    std::vector<uint8_t> states; // device events seen, by state
    // Keeps each (percent, error) pair in arrival order. The update test expects the last pair to
    // be {100, 0} and the percentages before it to rise strictly.
    static void onProgress(Midi*, MidiDevice*, uint8_t percent, int error, void* self)
    {
        auto* r = static_cast<Recorder*>(self);
        std::lock_guard lock(r->mutex);
        r->progress.emplace_back(percent, error);
    }
    // Keeps only the state the device had when the event came, not the pointer, which may be gone
    // by the time the test reads it.
    static void onDevice(Midi*, MidiDevice* d, void* self)
    {
        auto* r = static_cast<Recorder*>(self);
        std::lock_guard lock(r->mutex);
        r->states.push_back(d->state);
    }
};

// Version 1.0.4 build 10, which discovery reports as 0x0100040A: 0x01, 0x00, 0x04 and 0x0A (10),
// one per byte.
MidiMixerConfig oldFirmware()
{
    MidiMixerConfig c;
    c.firmwareMajor = 1;
    c.firmwareMinor = 0;
    c.firmwarePatch = 4;
    c.firmwareBuild = 10;
    return c;
}

class FirmwareService : public testing::Test {
protected:
    // Passing true leaves paced null, so the test runs on the real clock. Only
    // FirmwareServiceRealTime does this.
    explicit FirmwareService(bool realTime = false)
        : paced(realTime ? nullptr : std::make_unique<orvo::testing::PacedClock>())
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(loadEmbeddedImage(image));
        // A restart of the mixer changes the bus ports, and the hook passes that on as a device
        // change. It does so only while a service instance exists, so changes before GetInstance
        // or after DestroyInstance go nowhere.
        bus.setPortsChangedHook([] {
            if (Midi* m = Midi::Instance())
                Midi::OnDeviceChange(m);
        });
        attached = std::make_unique<MidiMixerOnBus>(bus, mixer);
        // The factory has to be set before GetInstance so that the service is built on the
        // simulated bus. TearDown sets it back to null, which selects the RtMidi adapter.
        Midi::SetPortFactory(&bus);
        midi = Midi::GetInstance();
        midi->AddUpdateListener(&Recorder::onProgress, &rec);
        midi->AddDeviceListener(&Recorder::onDevice, &rec);
    }
    void TearDown() override
    {
        // Teardown runs in this order: wait for the simulated firmware to go idle, destroy the
        // service, restore the factory, and only then take the mixer off the bus.
        firmware.waitIdle();
        Midi::DestroyInstance();
        Midi::SetPortFactory(nullptr);
        attached.reset();
    }

    // The one device with this version and state, once discovery has it.
    MidiDevice* found(uint32_t version, uint8_t state)
    {
        MidiDevice* hit = nullptr;
        // Each poll rescans and accepts a device only when exactly one is listed. For example,
        // while the old record and the new one are both present the count is 2, so the poll keeps
        // going.
        eventually([&] {
            midi->RequestRescan(true);
            hit = midi->DeviceCount() == 1 ? midi->DeviceAt(0) : nullptr;
            return hit && hit->state == state && hit->descriptor.firmwareVersion() == version;
        });
        // The condition is tested again after the wait, so a hit with the wrong state or version
        // at the time-out still gives null.
        return hit && hit->state == state && hit->descriptor.firmwareVersion() == version ? hit : nullptr;
    }

    std::unique_ptr<orvo::testing::PacedClock> paced; // first made, last gone
    // Finds the mixer with its old firmware and updates it: the result, and
    // what the service printed.
    std::pair<int, std::string> updateOldMixer()
    {
        // 0x0100040A is the version that oldFirmware() gives the mixer.
        MidiDevice* d = found(0x0100040Au, kDeviceApplication);
        if (d == nullptr)
            return {-1, "the mixer was not found"};
        // Stdout is captured so that whatever the service printed can go with a failing result.
        testing::internal::CaptureStdout();
        const int result = midi->UpdateFirmware(d, image, false);
        return {result, testing::internal::GetCapturedStdout()};
    }

    OBinFileBuffer image;
    MidiBus bus;
    MidiMixer mixer{oldFirmware()};
    // Declared after mixer, so it is built from a mixer that already exists. Members are built in
    // declaration order.
    MidiMixerFirmware firmware{mixer, 200};
    std::unique_ptr<MidiMixerOnBus> attached;
    Midi* midi = nullptr;
    Recorder rec;
};

class FirmwareServiceRealTime : public FirmwareService {
protected:
    FirmwareServiceRealTime() : FirmwareService(true) {}
};

} // namespace

// The whole update, bootloader restart included, on the real clock.
TEST_F(FirmwareServiceRealTime, UpdatesARunningMixerThroughItsBootloader)
{
    const auto [result, out] = updateOldMixer();
    ASSERT_EQ(result, 0) << out;
    EXPECT_EQ(firmware.bootloader().regionVersion(0), 0x0100055Eu);
    EXPECT_NE(found(0x0100055Eu, kDeviceApplication), nullptr);
}

TEST_F(FirmwareService, UpdatesARunningMixerThroughItsBootloader)
{
    const auto [result, out] = updateOldMixer();
    ASSERT_EQ(result, 0) << out;
    // The running application is asked to restart into its bootloader exactly once.
    EXPECT_EQ(firmware.enterRequests(), 1u);
    EXPECT_EQ(firmware.bootloader().regionVersion(0), 0x0100055Eu);
    // Both regions must carry the image's version, not just the first one.
    EXPECT_EQ(firmware.bootloader().regionVersion(1), 0x0100055Eu);
    {
        std::lock_guard lock(rec.mutex);
        ASSERT_FALSE(rec.progress.empty());
        EXPECT_EQ(rec.progress.back(), (std::pair<int, int>{100, 0}));
        // The loop stops one short of the end, so the last entry, {100, 0}, is never compared with
        // the one before it. A final 100 that repeats the previous percentage therefore still
        // passes.
        for (size_t i = 1; i + 1 < rec.progress.size(); ++i)
            EXPECT_GT(rec.progress[i].first, rec.progress[i - 1].first);
    }
    // The old record went; the mixer is found again with its new firmware.
    EXPECT_NE(found(0x0100055Eu, kDeviceApplication), nullptr);
    // Once the update is over, no device is left addressed and the protocol is idle.
    EXPECT_EQ(midi->Protocol().addressedA(), OwnProtocol::kNoDevice);
    EXPECT_FALSE(midi->Protocol().active());
    // Device events reach the listeners from the service thread after the
    // lists have changed: the old record's removal may come after the new
    // record is found.
    auto seen = [&](uint8_t state) {
        return eventually([&] {
            std::lock_guard lock(rec.mutex);
            return std::find(rec.states.begin(), rec.states.end(), state) != rec.states.end();
        });
    };
    EXPECT_TRUE(seen(kDeviceUpdating));
    EXPECT_TRUE(seen(kDeviceRemoved));
}

TEST_F(FirmwareService, MixerAlreadyInItsBootloaderGetsNoRestart)
{
    mixer.setBootloaderRunning(true);
    // 0x0000040A & 0x00FFFFFF leaves 0x0000040A. Discovery has to list the mixer in its bootloader
    // state with that version.
    MidiDevice* d = found(0x0000040Au & 0x00FFFFFFu, kDeviceBootloader);
    ASSERT_NE(d, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(midi->UpdateFirmware(d, image, false), 0);
    testing::internal::GetCapturedStdout();
    // The mixer is already in its bootloader, so the service sends no request to enter it.
    EXPECT_EQ(firmware.enterRequests(), 0u);
    EXPECT_NE(found(0x0100055Eu, kDeviceApplication), nullptr);
}

TEST_F(FirmwareService, RescansDuringTheUpdateNeitherDeadlockNorBreakIt)
{
    MidiDevice* d = found(0x0100040Au, kDeviceApplication);
    ASSERT_NE(d, nullptr);
    std::atomic<bool> done{false};
    // Rescans every 20 ms for the whole update. The atomic flag stops the thread, and it is joined
    // before any check so it never outlives the test's locals.
    std::thread rescans([&] {
        while (!done) {
            midi->RequestRescan(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    testing::internal::CaptureStdout();
    const int result = midi->UpdateFirmware(d, image, false);
    testing::internal::GetCapturedStdout();
    done = true;
    rescans.join();
    EXPECT_EQ(result, 0);
    EXPECT_NE(found(0x0100055Eu, kDeviceApplication), nullptr);
}

TEST_F(FirmwareService, MixerThatNeverComesBack)
{
    MidiDevice* d = found(0x0100040Au, kDeviceApplication);
    ASSERT_NE(d, nullptr);
    // After the restart request the mixer's ports never come back.
    firmware.setComesBack(false);
    testing::internal::CaptureStdout();
    const uint32_t start = w32::GetTickCount();
    // The service gives up with result 2 after waiting at least 18000 ticks, and the failed device
    // leaves the list.
    EXPECT_EQ(midi->UpdateFirmware(d, image, false), 2);
    const uint32_t took = w32::GetTickCount() - start;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("OMIDI: FAILED Device did not come back after entering bootloader 0x3a710018:"),
              std::string::npos)
        << out;
    EXPECT_GE(took, 18000u);
    EXPECT_EQ(midi->DeviceCount(), 0u);
    EXPECT_FALSE(midi->Protocol().active());
    // The removal arrives on the service thread, so the test polls until it is the last event
    // recorded.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(rec.mutex);
        return !rec.states.empty() && rec.states.back() == kDeviceRemoved;
    }));
}

TEST_F(FirmwareService, InvalidDeviceRecord)
{
    // A default-built record that discovery never produced. Both calls refuse it, print a failure,
    // and send nothing to the mixer.
    MidiDevice stranger;
    testing::internal::CaptureStdout();
    EXPECT_EQ(midi->UpdateFirmware(&stranger, image, false), 2);
    EXPECT_FALSE(midi->WriteOFlashParam(&stranger, 3, 1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("OMIDI: FAILED! UpdateFirmware() Invalid device object?\r\n"), std::string::npos);
    EXPECT_NE(out.find("OMIDI: FAILED! WriteOFlashParam() Invalid device object?\r\n"), std::string::npos);
    EXPECT_EQ(firmware.enterRequests(), 0u);
}

TEST_F(FirmwareService, FlashParameterWrite)
{
    MidiDevice* d = found(0x0100040Au, kDeviceApplication);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(midi->WriteOFlashParam3(d, 0x12345678u));
    EXPECT_EQ(firmware.flashWrites(), (std::vector<MidiMixerFirmware::FlashWrite>{{3, 0x12345678u}}));

    // From here the mixer leaves step 3 unacknowledged. The write is still recorded, so the count
    // reaches 2, and the service fails with the UNLOCK1 message and leaves the protocol idle.
    firmware.setMissingAck(3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(midi->WriteOFlashParam4(d, 7));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "OMIDI: OFLASH FAILED device did not ACK after PROTO_OFLASH_PARAM_CMD_UNLOCK1\r\n");
    EXPECT_EQ(firmware.flashWrites().size(), 2u); // written, but never acknowledged
    EXPECT_EQ(midi->Protocol().addressedA(), OwnProtocol::kNoDevice);
    EXPECT_FALSE(midi->Protocol().active());

    // With step 1 unacknowledged the sequence stops early, and no further write is recorded.
    firmware.setMissingAck(1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(midi->WriteOFlashParam3(d, 9));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(firmware.flashWrites().size(), 2u); // step 3 never sent
}
