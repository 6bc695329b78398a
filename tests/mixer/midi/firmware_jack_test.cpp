// One firmware update end to end over real MIDI: a simulated mixer with its
// firmware side on virtual ports of the JACK server (scripts/with-jack), found
// and updated by the device service through its RtMidi adapter. The mixer's
// restarts take its ports away and bring them back, as a real one does.
#include "mixer/midi/embedded_image.h"
#include "mixer/midi/midi_service.h"
#include "mixer/midi/rtmidi_output_keeper.h"
#include "mixer/midi/rtmidi_port_close.h"
#include "sim/mixer/midi_bootloader.h"
#include "sim/mixer/midi_mixer.h"

#include "../../sim/mixer/child_process.h"

#include <RtMidi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Orvo;

namespace {

// One mixer port on a pair of JACK virtual ports, opened while plugged.
class JackPort {
public:
    JackPort(orvo::sim::MidiMixer& mixer, unsigned port) : mixer_(mixer), port_(port) {}

    void plug(bool on)
    {
        // The input goes first and without the lock: its callback may be
        // waiting for the lock to answer, and closing the input waits for it.
        in_.reset();
        std::lock_guard lock(mutex_);
        out_.reset();
        if (!on)
            return;
        const std::string name = mixer_.inputName(port_);
        in_ = RtMidiInPtr(new RtMidiIn(RtMidi::UNIX_JACK, name, 100));
        in_->ignoreTypes(false, true, true);
        in_->setCallback(&JackPort::onInput, this);
        out_ = makeKeptRtMidiOut(RtMidi::UNIX_JACK, name);
        out_->openVirtualPort("MIDI");
        in_->openVirtualPort("MIDI");
    }
    void send(const uint8_t* bytes, size_t n)
    {
        std::lock_guard lock(mutex_);
        if (out_)
            out_->sendMessage(bytes, n);
    }

private:
    static void onInput(double, std::vector<unsigned char>* message, void* self)
    {
        auto* p = static_cast<JackPort*>(self);
        if (!message->empty())
            p->mixer_.receive(p->port_, message->data(), message->size());
    }

    orvo::sim::MidiMixer& mixer_;
    const unsigned port_;
    std::mutex mutex_;
    RtMidiInPtr in_;
    KeptRtMidiOut out_;
};

MidiDevice* findSerial(Midi* midi, uint32_t serial, uint32_t version)
{
    for (size_t i = 0; i < midi->DeviceCount(); ++i) {
        MidiDevice* d = midi->DeviceAt(i);
        if (d && d->descriptor.serialNumber() == serial && d->descriptor.firmwareVersion() == version &&
            d->state == kDeviceApplication)
            return d;
    }
    return nullptr;
}

// Rescans until the mixer answers with `version`: a restarted mixer's ports
// come back only after its restart time and the server's client set-up, which
// a loaded machine can stretch to seconds.
MidiDevice* rescanFor(Midi* midi, uint32_t serial, uint32_t version)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MidiDevice* d = nullptr;
    while (d == nullptr && std::chrono::steady_clock::now() < deadline) {
        midi->RequestRescan(true);
        d = findSerial(midi, serial, version);
        if (d == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return d;
}

TEST(FirmwareOverJack, UpdatesTheSimulatedMixerThroughItsBootloader)
{
    if (std::getenv("JACK_DEFAULT_SERVER") == nullptr)
        GTEST_SKIP() << "needs a JACK server (scripts/with-jack)";
    OBinFileBuffer image;
    ASSERT_TRUE(loadEmbeddedImage(image));
    orvo::sim::MidiMixerConfig config;
    config.serialNumber = 5151;
    config.portName = "FwJack";
    config.firmwareMajor = 1;
    config.firmwareMinor = 0;
    config.firmwarePatch = 4;
    config.firmwareBuild = 10;
    orvo::sim::MidiMixer mixer(config);
    JackPort port(mixer, 0);
    mixer.setSink(0, [&](const uint8_t* b, size_t n) { port.send(b, n); });
    mixer.setPlugHook([&](unsigned, bool on) { port.plug(on); });
    orvo::sim::MidiMixerFirmware firmware(mixer, 300);
    port.plug(true);

    setenv("ORVO_MIDI_API", "jack", 1);
    Midi::SetPortFactory(nullptr); // the RtMidi adapter
    Midi* midi = Midi::GetInstance();
    MidiDevice* d = rescanFor(midi, 5151, 0x0100040Au);
    ASSERT_NE(d, nullptr) << "the simulated mixer was not found";

    // The restart request goes out right after the pair opens and the pair
    // closes right after it; on a heavily loaded server that connection can
    // still miss its cycle and the request is lost before the mixer hears
    // it. The update then fails as it should, and is tried again as a user
    // would.
    int result = -1;
    std::string out;
    for (int attempt = 0; attempt < 3; ++attempt) {
        testing::internal::CaptureStdout();
        result = midi->UpdateFirmware(d, image, false);
        out = testing::internal::GetCapturedStdout();
        if (firmware.enterRequests() > 0)
            break;
        d = rescanFor(midi, 5151, 0x0100040Au);
        ASSERT_NE(d, nullptr) << "the mixer that missed its restart request was not found again";
    }
    EXPECT_EQ(result, 0) << out;
    EXPECT_EQ(firmware.enterRequests(), 1u);
    EXPECT_EQ(firmware.bootloader().regionVersion(0), 0x0100055Eu);
    EXPECT_NE(rescanFor(midi, 5151, 0x0100055Eu), nullptr) << "not found again with its new firmware";
    firmware.waitIdle();
    Midi::DestroyInstance();
    mixer.setPlugHook(nullptr);
    port.plug(false);
}

// The simulated mixer program carries the same bootloader half: an old
// firmware is updated through the device service and found again with the
// image's version.
TEST(FirmwareOverJack, UpdatesTheSimulatedMixerProgram)
{
    if (std::getenv("JACK_DEFAULT_SERVER") == nullptr)
        GTEST_SKIP() << "needs a JACK server (scripts/with-jack)";
    OBinFileBuffer image;
    ASSERT_TRUE(loadEmbeddedImage(image));
    orvo::test::ChildProcess program({ORVO_SIM_MIXER_PATH, "--model", "1", "--serial", "5252", "--version",
                                      "1.0.4.10", "--name", "FwProgram"});
    ASSERT_TRUE(program.running());
    // Its JACK clients come up only as the server takes them, which a loaded
    // machine can hold up for seconds (a client that another test's process
    // left behind stalls a synchronous server for its 5 s time-out).
    ASSERT_EQ(program.readLine(30000).rfind("ready", 0), 0u);

    setenv("ORVO_MIDI_API", "jack", 1);
    Midi::SetPortFactory(nullptr); // the RtMidi adapter
    Midi* midi = Midi::GetInstance();
    MidiDevice* d = rescanFor(midi, 5252, 0x0100040Au);
    ASSERT_NE(d, nullptr) << "the simulated mixer program was not found";
    // As above: a restart request lost on a loaded server is tried again.
    int result = -1;
    std::string out;
    for (int attempt = 0; attempt < 3 && result != 0; ++attempt) {
        testing::internal::CaptureStdout();
        result = midi->UpdateFirmware(d, image, false);
        out = testing::internal::GetCapturedStdout();
        if (result != 0) {
            d = rescanFor(midi, 5252, 0x0100040Au);
            ASSERT_NE(d, nullptr) << out;
        }
    }
    EXPECT_EQ(result, 0) << out;
    EXPECT_NE(rescanFor(midi, 5252, 0x0100055Eu), nullptr) << "not found again with its new firmware";
    Midi::DestroyInstance();
    program.send("quit");
}

} // namespace
