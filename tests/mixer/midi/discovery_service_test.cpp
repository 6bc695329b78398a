// Discovery, reception and the senders of the device service over the
// simulated MIDI bus, against the simulated mixer.
#include "mixer/midi/midi_service.h"
#include "eventually.h"
#include "paced_clock.h"

#include "sim/midi/midi_bus.h"
#include "sim/mixer/midi_mixer_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace Orvo;
using orvo::sim::MidiBus;
using orvo::sim::MidiMixer;
using orvo::sim::MidiMixerConfig;
using orvo::sim::MidiMixerOnBus;
using Bytes = std::vector<uint8_t>;

using orvo::testing::eventually;

namespace {

MidiMixerConfig mixerConfig(uint32_t serial, const std::string& portName = "", bool twoPorts = false)
{
    MidiMixerConfig c;
    c.serialNumber = serial;
    c.portName = portName;
    c.twoPorts = twoPorts;
    return c;
}

// What the listeners heard.
struct Heard {
    // The state and identity are copied at delivery, so later checks never read the record itself;
    // the device address is kept only for comparing events with each other or with a record
    // fetched earlier.
    struct DeviceEvent {
        MidiDevice* device;
        uint8_t state;
        DeviceIdentity identity;
    };
    std::mutex mutex;
    std::vector<DeviceEvent> devices;
    std::vector<Bytes> sysex;
    std::vector<std::tuple<uint8_t, int, uint8_t, short>> channel;
    std::function<void(Midi*, MidiPortPair*, const Bytes&)> onSysEx; // reacts on the service thread

    // Registered with the Heard object as its context pointer, and it may run on a thread other
    // than the test's, so each write to the shared vectors takes the mutex.
    static void device(Midi*, MidiDevice* d, void* self)
    {
        auto* h = static_cast<Heard*>(self);
        std::lock_guard lock(h->mutex);
        // A removed record is deleted after the listeners: keep no reference but the address.
        h->devices.push_back({d, d->state, d->descriptor.identity()});
    }
    // Replies that do not carry kMixerSysExId are ignored entirely: they are neither recorded nor
    // passed to onSysEx.
    static void sysEx(Midi* m, MidiPortPair* pair, uint32_t id, const uint8_t* p, int n, void* self)
    {
        auto* h = static_cast<Heard*>(self);
        if (id != kMixerSysExId)
            return;
        const Bytes payload(p, p + n);
        // The reaction is copied while the mutex is held and called after it is released. The lock
        // then covers only the bookkeeping, and a reaction that sends further messages never runs
        // while this listener holds its own mutex.
        std::function<void(Midi*, MidiPortPair*, const Bytes&)> react;
        {
            std::lock_guard lock(h->mutex);
            h->sysex.push_back(payload);
            react = h->onSysEx;
        }
        if (react)
            react(m, pair, payload);
    }
    // Each channel message is stored as a (channel, type, first data byte, second data byte)
    // tuple. The settings test compares the whole list, in order, against the values it expects.
    static void channelMessage(Midi*, MidiPortPair*, uint8_t ch, int type, uint8_t d1, short d2, void* self)
    {
        auto* h = static_cast<Heard*>(self);
        std::lock_guard lock(h->mutex);
        h->channel.emplace_back(ch, type, d1, d2);
    }
    // The count is read under the lock because the polling loop in eventually runs on the test
    // thread while the listeners keep writing.
    size_t sysexCount()
    {
        std::lock_guard lock(mutex);
        return sysex.size();
    }
    size_t deviceEvents()
    {
        std::lock_guard lock(mutex);
        return devices.size();
    }
    // Moving the vector out empties it, so each rescan returns only the events that arrived since
    // the previous take.
    std::vector<DeviceEvent> takeDevices()
    {
        std::lock_guard lock(mutex);
        return std::move(devices);
    }
    std::vector<Bytes> takeSysEx()
    {
        std::lock_guard lock(mutex);
        return std::move(sysex);
    }
};

class Discovery : public ::testing::Test {
protected:
    orvo::testing::PacedClock paced; // first made, last gone
    void SetUp() override
    {
        bus.setPortsChangedHook(nullptr); // the tests ask for each rescan themselves
        // The factory is set before the instance is fetched. TearDown undoes this in reverse
        // order, destroying the instance before clearing the factory, so every test starts with a
        // fresh instance over this fixture's bus.
        Midi::SetPortFactory(&bus);
        midi = Midi::GetInstance();
        // The listeners point at heard, which is a fixture member. TearDown destroys the instance
        // before the fixture's members go, so no callback can reach heard after it is gone.
        midi->AddDeviceListener(&Heard::device, &heard);
        midi->AddSysExListener(&Heard::sysEx, &heard);
        midi->AddMessageListener(&Heard::channelMessage, &heard);
    }
    void TearDown() override
    {
        Midi::DestroyInstance();
        Midi::SetPortFactory(nullptr);
    }
    // One rescan, and the device events it brings.
    std::vector<Heard::DeviceEvent> rescan(size_t expectedEvents)
    {
        midi->RequestRescan(true);
        // If the expected number of events never arrives, the streamed value names that number in
        // the failure. With zero expected, the condition holds at once and only the pause below
        // waits.
        EXPECT_TRUE(eventually([&] { return heard.deviceEvents() >= expectedEvents; })) << expectedEvents;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // nothing more is coming
        // Emptying the record here makes the next rescan count its own events from zero.
        return heard.takeDevices();
    }

    MidiBus bus;
    Heard heard;
    Midi* midi = nullptr;
};

TEST_F(Discovery, PlugUnplugReplugOneMixer)
{
    MidiMixer mixer(mixerConfig(123456789));
    MidiMixerOnBus attached(bus, mixer);
    auto events = rescan(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, kDeviceApplication);
    // The identity combines the USB id, the serial number and the port letter; a single-port mixer
    // answers as port 'A'.
    EXPECT_EQ(events[0].identity, (DeviceIdentity{kUsbIdFirstModel, 123456789, 'A'}));
    ASSERT_EQ(midi->DeviceCount(), 1u);
    MidiDevice* d = midi->DeviceAt(0);
    EXPECT_EQ(d->descriptor.versionText(), "1.0.5");
    EXPECT_EQ(d->descriptor.name(), "QX1600");
    // portPair is read with load() because it can change while other threads are running.
    EXPECT_EQ(d->portPair.load()->inputName, "QX1600");

    // Once the mixer is unplugged, its removal arrives with the same address as the record above.
    // Afterwards the count is zero, because the record is deleted once the listeners have run.
    mixer.setPlugged(false);
    events = rescan(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].device, d);
    EXPECT_EQ(events[0].state, kDeviceRemoved);
    EXPECT_EQ(midi->DeviceCount(), 0u);

    mixer.setPlugged(true);
    events = rescan(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, kDeviceApplication);
    EXPECT_EQ(midi->DeviceCount(), 1u);
}

TEST_F(Discovery, UnplugOneOfTwoMixers)
{
    MidiMixer first(mixerConfig(1));
    MidiMixer second(mixerConfig(2, "2- QX1600"));
    MidiMixerOnBus a(bus, first);
    MidiMixerOnBus b(bus, second);
    EXPECT_EQ(rescan(2).size(), 2u);
    // The record order is not assumed here, so whichever of the first two records has serial 2 is
    // used as the template for the lookup.
    MidiDevice* stays = midi->FindDevice(midi->DeviceAt(0)->descriptor.serialNumber() == 2 ? midi->DeviceAt(0)->descriptor
                                                                                             : midi->DeviceAt(1)->descriptor);
    ASSERT_NE(stays, nullptr);
    ASSERT_EQ(stays->descriptor.serialNumber(), 2u);

    first.setPlugged(false); // the second mixer's ports move down one index
    const auto events = rescan(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].identity.serialNumber, 1u);
    EXPECT_EQ(events[0].state, kDeviceRemoved);
    ASSERT_EQ(midi->DeviceCount(), 1u);
    EXPECT_EQ(midi->DeviceAt(0), stays);
    EXPECT_EQ(stays->state, kDeviceApplication);
    // The remaining mixer keeps the same record, and its pair now has input index 0 instead of 1.
    EXPECT_EQ(stays->portPair.load()->inputIndex, 0u);

    first.setPlugged(true);
    EXPECT_EQ(rescan(1).size(), 1u);
    EXPECT_EQ(midi->DeviceCount(), 2u);
}

TEST_F(Discovery, BothPortsOfOneMixerAreTwoDevices)
{
    MidiMixer mixer(mixerConfig(7, "", true));
    MidiMixerOnBus attached(bus, mixer);
    const auto events = rescan(2);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(midi->DeviceCount(), 2u);
    MidiDevice* a = midi->DeviceAt(0);
    MidiDevice* b = midi->DeviceAt(1);
    EXPECT_EQ(a->descriptor.portLetter(), 'A');
    EXPECT_EQ(b->descriptor.portLetter(), 'B');
    EXPECT_EQ(a->descriptor.serialNumber(), b->descriptor.serialNumber());
    // The two ports of one mixer share a serial number but get separate port pairs. The second
    // port's input is named with a trailing " B".
    EXPECT_NE(a->portPair, b->portPair);
    EXPECT_EQ(b->portPair.load()->inputName, "QX1600 B");

    mixer.setPortPlugged(1, false); // the other computer's cable comes out
    const auto gone = rescan(1);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].identity.portLetter, 'B');
    EXPECT_EQ(midi->DeviceCount(), 1u);
}

TEST_F(Discovery, SilentExcludedAndLateMixers)
{
    MidiMixer silent(mixerConfig(1, "Silent"));
    silent.setSilent(true);
    // The mixer built from this config is expected below to receive no query at all, so its port
    // is never probed.
    MidiMixerConfig other = mixerConfig(2, "my korva-tan");
    MidiMixer excluded(other);
    MidiMixer late(mixerConfig(3, "Late"));
    // Its answers are delayed long enough that several queries go out before the first reply is
    // seen.
    late.setReplyDelay(250);
    MidiMixerOnBus s(bus, silent), e(bus, excluded), l(bus, late);
    // The late mixer's queries once the count the probe watches has changed
    // (a query is taken as it is sent). The probe may send one more before
    // it looks at the count, then three more.
    std::atomic<unsigned> whenFound{0};
    // The watcher polls until the first record appears, then notes how many queries the late mixer
    // had received by that moment. This gives the upper bound checked below.
    std::jthread watch([&](std::stop_token stop) {
        while (!stop.stop_requested() && midi->DeviceCount() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        whenFound = late.queriesSeen(0);
    });
    const auto events = rescan(1);
    watch.join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].identity.serialNumber, 3u);
    // A mixer that never answers receives the probe's full ten queries.
    EXPECT_EQ(silent.queriesSeen(0), 10u);
    EXPECT_EQ(excluded.queriesSeen(0), 0u);
    // Found after its first answer came in: three more queries, not the rest
    // of ten. (How many go before the answer is seen is the machine's load on
    // the paced clock; the exact timing is ProbeTest's.)
    EXPECT_GE(late.queriesSeen(0), 4u);
    // For example, if the watcher saw two queries when the record appeared, the late mixer may
    // have received at most six in total.
    EXPECT_LE(late.queriesSeen(0), whenFound.load() + 4);
}

TEST_F(Discovery, RestartedIntoItsBootloaderByOtherMeans)
{
    MidiMixer mixer(mixerConfig(11));
    MidiMixerOnBus attached(bus, mixer);
    rescan(1);
    MidiDevice* d = midi->DeviceAt(0);
    // The mixer restarts: its ports go, and come back from the bootloader.
    mixer.setPlugged(false);
    mixer.setBootloaderRunning(true);
    // The events from the rescan that sees the ports gone are taken and ignored.
    rescan(1);
    mixer.setPlugged(true);
    auto events = rescan(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, kDeviceBootloader); // no update of ours runs: not "updating"
    // Back in the application: the same record.
    ASSERT_EQ(midi->DeviceCount(), 1u);
    // The record is read again here, because the one fetched before the restart may since have
    // been removed. The check that follows is that the application answer reuses the record that
    // was in its bootloader.
    d = midi->DeviceAt(0);
    mixer.setBootloaderRunning(false);
    midi->Pairs().replace({}); // the next scan sees a changed list, as after a re-enumeration
    events = rescan(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].device, d);
    EXPECT_EQ(events[0].state, kDeviceApplication);
}

TEST_F(Discovery, MalformedDescriptorsMakeNoRecord)
{
    MidiMixer shortOne(mixerConfig(1, "Short"));
    shortOne.setMalformed(MidiMixer::Malformed::ShortDescriptor);
    MidiMixer broken(mixerConfig(2, "Broken"));
    broken.setMalformed(MidiMixer::Malformed::BrokenFrame);
    MidiMixerOnBus a(bus, shortOne), b(bus, broken);
    EXPECT_TRUE(rescan(0).empty());
    EXPECT_EQ(midi->DeviceCount(), 0u);
    // A too-short descriptor is not taken as an answer: the mixer receives all ten queries, just
    // as a silent one does.
    EXPECT_EQ(shortOne.queriesSeen(0), 10u);
}

TEST_F(Discovery, OwnRepliesOnlyWhileTheFlagIsSet)
{
    MidiMixer mixer(mixerConfig(5));
    MidiMixerOnBus attached(bus, mixer);
    // The single pair is installed by hand, without a rescan, so no device record exists and no
    // probing is running.
    PortPairList::Pairs pairs;
    pairs.push_back(std::make_unique<MidiPortPair>(MidiPortPair{0, "QX1600", 0, "QX1600"}));
    midi->Pairs().replace(std::move(pairs));
    MidiPortPair* pair = midi->PortPairAt(0);

    // Flag clear: the descriptor reaches the SysEx listeners and makes no record.
    const uint8_t query = 'p';
    ASSERT_TRUE(midi->SendSysEx(pair, kMixerSysExId, &query, 1));
    ASSERT_TRUE(eventually([&] { return heard.sysexCount() > 0; }));
    auto got = heard.takeSysEx();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 56u);
    EXPECT_EQ(got[0][0], 'q');
    // The descriptor was received outside any probe, so it reached the SysEx listeners and created
    // no record.
    EXPECT_EQ(midi->DeviceCount(), 0u);

    // Flag set: the settings reply is dropped.
    midi->Protocol().setActive(true);
    const uint8_t ask = 0x07;
    ASSERT_TRUE(midi->SendSysEx(pair, kMixerSysExId, &ask, 1));
    // A fixed wait is used because the check is that nothing arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(heard.takeSysEx().empty());
    midi->Protocol().setActive(false);
    ASSERT_TRUE(midi->SendSysEx(pair, kMixerSysExId, &ask, 1));
    ASSERT_TRUE(eventually([&] { return heard.sysexCount() > 0; }));
    EXPECT_EQ(heard.takeSysEx().at(0), (Bytes{0x08, 1}));
}

TEST_F(Discovery, SettingsReadReturnsEveryValue)
{
    MidiMixerConfig c = mixerConfig(9);
    // Channel 4 is expected both in the 0x08 reply and in every control change that carries a
    // value.
    c.channel = 4;
    MidiMixer mixer(c);
    // Setting one parameter makes sure the values reply holds at least one known key and value.
    mixer.setParameter('O', 99);
    MidiMixerOnBus attached(bus, mixer);
    rescan(1);
    MidiPortPair* pair = midi->DeviceAt(0)->portPair;
    // As the model does: 07, and 05 from the listener once 08 ch is in.
    heard.onSysEx = [](Midi* m, MidiPortPair* p, const Bytes& payload) {
        // The listener reacts only to a 0x08 reply of at least two bytes, and each time sends the
        // one-byte 0x05 request on the same pair.
        if (payload.size() >= 2 && payload[0] == 0x08) {
            const uint8_t values = 0x05;
            m->SendSysEx(p, kMixerSysExId, &values, 1);
        }
    };
    ASSERT_TRUE(midi->OpenDevice(pair));
    const uint8_t ask = 0x07;
    ASSERT_TRUE(midi->SendSysEx(pair, kMixerSysExId, &ask, 1));
    // A final {0x06} payload is taken as the end of the exchange, after which the channel messages
    // are compared.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(heard.mutex);
        return !heard.sysex.empty() && heard.sysex.back() == Bytes{0x06};
    }));
    // The lock stays held until the end of the test, so reading both vectors cannot race with a
    // late listener call.
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.sysex.front(), (Bytes{0x08, 4}));
    std::vector<std::tuple<uint8_t, int, uint8_t, short>> expected;
    // The expected list follows the mixer's own parameter order, with each key as the controller
    // number and its value as data. The comparison is therefore sensitive to order as well as to
    // content.
    for (const auto& [key, value] : mixer.parameters())
        expected.emplace_back(4, MIDI_CONTROL_CHANGE, key, value);
    EXPECT_EQ(heard.channel, expected);
}

// The 27 senders, each producing exactly its bytes on the wire.
struct Wire {
    std::mutex mutex;
    Bytes bytes;
    // Called from each output port's callback, which may run on a thread other than the test's, so
    // every access takes the mutex.
    void add(const uint8_t* p, size_t n)
    {
        std::lock_guard lock(mutex);
        bytes.insert(bytes.end(), p, p + n);
    }
    Bytes take()
    {
        std::lock_guard lock(mutex);
        return std::move(bytes);
    }
    size_t size()
    {
        std::lock_guard lock(mutex);
        return bytes.size();
    }
};

class Senders : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.setPortsChangedHook(nullptr);
        for (int i = 0; i < 2; ++i) {
            const std::string name = i == 0 ? "Mixer" : "Other";
            bus.addInputPort(name);
            // i is captured by value, so the output named "Mixer" writes to wire[0] and the one
            // named "Other" to wire[1].
            bus.addOutputPort(name, [this, i](const uint8_t* p, size_t n) { wire[i].add(p, n); });
        }
        Midi::SetPortFactory(&bus);
        midi = Midi::GetInstance();
        PortPairList::Pairs pairs;
        // Both pairs are installed directly, with no discovery, so the senders have valid targets
        // without any mixer being on the bus.
        pairs.push_back(std::make_unique<MidiPortPair>(MidiPortPair{0, "Mixer", 0, "Mixer"}));
        pairs.push_back(std::make_unique<MidiPortPair>(MidiPortPair{1, "Other", 1, "Other"}));
        midi->Pairs().replace(std::move(pairs));
        pair = midi->PortPairAt(0);
        other = midi->PortPairAt(1);
    }
    void TearDown() override
    {
        Midi::DestroyInstance();
        Midi::SetPortFactory(nullptr);
    }
    Bytes sent(size_t port, size_t count)
    {
        // After the expected byte count has arrived, a short pause lets any extra bytes land too.
        // Returning them all means an over-long message fails the equality check.
        EXPECT_TRUE(eventually([&] { return wire[port].size() >= count; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return wire[port].take();
    }

    MidiBus bus;
    Wire wire[2];
    Midi* midi = nullptr;
    MidiPortPair* pair = nullptr;
    MidiPortPair* other = nullptr;
};

struct SenderCase {
    const char* name;
    std::function<bool(Midi*, MidiPortPair*)> send;
    Bytes bytes;
};

TEST_F(Senders, EachSendsExactlyItsBytes)
{
    // The SysEx case expects the frame F0, then the three id bytes 00 00 4E, then this payload
    // unchanged, then F7.
    const uint8_t payload[] = {0x0B, 0x03};
    // Channels 1 to 16 become the low nibble 0 to 15: NoteOn on 16 gives 0x9F. Data bytes keep
    // only their low seven bits: velocity 0x85 gives 0x05, and song 0x85 gives 0x05. Pitch bend
    // 8192 splits into a low seven-bit byte 0x00 and a high byte 8192 >> 7 = 0x40. Song position
    // 0x1234 gives 0x34 (its low seven bits) and 0x1234 >> 7 = 0x24. Time code (3, 0x1A) puts 3 in
    // the high nibble and 0xA in the low nibble, giving 0x3A. LocalControl with 5 goes out as 127.
    const std::vector<SenderCase> table{
        {"NoteOff", [](Midi* m, MidiPortPair* p) { return m->SendNoteOff(p, 1, 60, 0x85); }, {0x80, 60, 0x05}},
        {"NoteOn", [](Midi* m, MidiPortPair* p) { return m->SendNoteOn(p, 16, 61, 100); }, {0x9F, 61, 100}},
        {"KeyPressure", [](Midi* m, MidiPortPair* p) { return m->SendKeyPressure(p, 3, 62, 7); }, {0xA2, 62, 7}},
        {"ControlChange", [](Midi* m, MidiPortPair* p) { return m->SendControlChange(p, 2, 'O', 99); },
         {0xB1, 'O', 99}},
        {"ControlChange 121 goes as 113", [](Midi* m, MidiPortPair* p) { return m->SendControlChange(p, 1, 121, 1); },
         {0xB0, 113, 1}},
        {"ProgramChange", [](Midi* m, MidiPortPair* p) { return m->SendProgramChange(p, 5, 9); }, {0xC4, 9}},
        {"ChannelPressure", [](Midi* m, MidiPortPair* p) { return m->SendChannelPressure(p, 6, 0x7F); }, {0xD5, 0x7F}},
        {"PitchBend centre", [](Midi* m, MidiPortPair* p) { return m->SendPitchBend(p, 1, 8192); },
         {0xE0, 0x00, 0x40}},
        {"PitchBend top", [](Midi* m, MidiPortPair* p) { return m->SendPitchBend(p, 2, 16383); }, {0xE1, 0x7F, 0x7F}},
        {"AllSoundOff", [](Midi* m, MidiPortPair* p) { return m->SendAllSoundOff(p, 1); }, {0xB0, 120, 0}},
        {"ResetAllControllers", [](Midi* m, MidiPortPair* p) { return m->SendResetAllControllers(p, 1); },
         {0xB0, 121, 0}},
        {"LocalControl on", [](Midi* m, MidiPortPair* p) { return m->SendLocalControl(p, 1, 5); }, {0xB0, 122, 127}},
        {"LocalControl off", [](Midi* m, MidiPortPair* p) { return m->SendLocalControl(p, 1, 0); }, {0xB0, 122, 0}},
        {"AllNotesOff", [](Midi* m, MidiPortPair* p) { return m->SendAllNotesOff(p, 4); }, {0xB3, 123, 0}},
        {"OmniOff", [](Midi* m, MidiPortPair* p) { return m->SendOmniOff(p, 1); }, {0xB0, 124, 0}},
        {"OmniOn", [](Midi* m, MidiPortPair* p) { return m->SendOmniOn(p, 1); }, {0xB0, 125, 0}},
        {"MonoOn", [](Midi* m, MidiPortPair* p) { return m->SendMonoOn(p, 1, 4); }, {0xB0, 126, 4}},
        {"PolyOn", [](Midi* m, MidiPortPair* p) { return m->SendPolyOn(p, 1); }, {0xB0, 127, 0}},
        {"SysEx", [&](Midi* m, MidiPortPair* p) { return m->SendSysEx(p, kMixerSysExId, payload, 2); },
         {0xF0, 0x00, 0x00, 0x4E, 0x0B, 0x03, 0xF7}},
        {"TimeCode", [](Midi* m, MidiPortPair* p) { return m->SendTimeCode(p, 3, 0x1A); }, {0xF1, 0x3A}},
        {"SongPosition", [](Midi* m, MidiPortPair* p) { return m->SendSongPosition(p, 0x1234); }, {0xF2, 0x34, 0x24}},
        {"SongSelect", [](Midi* m, MidiPortPair* p) { return m->SendSongSelect(p, 0x85); }, {0xF3, 0x05}},
        {"TuneRequest", [](Midi* m, MidiPortPair* p) { return m->SendTuneRequest(p); }, {0xF6}},
        {"Clock", [](Midi* m, MidiPortPair* p) { return m->SendClock(p); }, {0xF8}},
        {"Start", [](Midi* m, MidiPortPair* p) { return m->SendStart(p); }, {0xFA}},
        {"Continue", [](Midi* m, MidiPortPair* p) { return m->SendContinue(p); }, {0xFB}},
        {"Stop", [](Midi* m, MidiPortPair* p) { return m->SendStop(p); }, {0xFC}},
        {"ActiveSensing", [](Midi* m, MidiPortPair* p) { return m->SendActiveSensing(p); }, {0xFE}},
        {"Reset", [](Midi* m, MidiPortPair* p) { return m->SendReset(p); }, {0xFF}},
        {"Message by type", [](Midi* m, MidiPortPair* p) { return m->SendMessage(p, 2, MIDI_CONTROL_CHANGE, 7, 64); },
         {0xB1, 7, 64}},
        {"Message pitch bend", [](Midi* m, MidiPortPair* p) { return m->SendMessage(p, 1, MIDI_PITCH_BEND, 0, 0); },
         {0xE0, 0x00, 0x00}},
    };
    // Each case is drained before the next one is sent, so the bytes of consecutive messages
    // cannot run together in the comparison.
    for (const auto& c : table) {
        ASSERT_TRUE(c.send(midi, pair)) << c.name;
        EXPECT_EQ(sent(0, c.bytes.size()), c.bytes) << c.name;
    }
    // Every case targeted the first pair, so the second port must have received nothing.
    EXPECT_TRUE(wire[1].take().empty());
}

TEST_F(Senders, RefusalsQueueNothing)
{
    MidiPortPair stranger{0, "Mixer", 0, "Mixer"}; // equal fields, but not in the pair list
    EXPECT_FALSE(midi->SendNoteOn(&stranger, 1, 60, 1));
    EXPECT_FALSE(midi->SendControlChange(nullptr, 1, 1, 1));
    // None of the sends above succeeded, and none of them opened a pair.
    EXPECT_EQ(midi->OpenPair(), nullptr);
    // Message types 25 and -1 are both refused, and the call returns false.
    EXPECT_FALSE(midi->SendMessage(pair, 1, 25, 1, 1));
    EXPECT_FALSE(midi->SendMessage(pair, 1, -1, 1, 1));
    EXPECT_TRUE(midi->SendSysEx(pair, kMixerSysExId, nullptr, 0)); // empty: nothing queued
    EXPECT_FALSE(midi->SendSysEx(pair, kMixerSysExId, nullptr, -1));
    // A fixed wait is used here because the check is that nothing reaches the wire.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(wire[0].take().empty());
}

TEST_F(Senders, EachTargetBecomesTheOpenPairInTurn)
{
    // Each successful send makes its target the open pair. Switching back and forth checks that no
    // bytes were written to the pair that was open before.
    ASSERT_TRUE(midi->SendNoteOn(pair, 1, 1, 1));
    EXPECT_EQ(midi->OpenPair(), pair);
    ASSERT_TRUE(midi->SendNoteOn(other, 1, 2, 2));
    EXPECT_EQ(midi->OpenPair(), other);
    ASSERT_TRUE(midi->SendNoteOn(pair, 1, 3, 3));
    EXPECT_EQ(midi->OpenPair(), pair);
    // Nothing crossed to the wrong port on the way.
    EXPECT_EQ(sent(0, 6), (Bytes{0x90, 1, 1, 0x90, 3, 3}));
    EXPECT_EQ(sent(1, 3), (Bytes{0x90, 2, 2}));
}

} // namespace

// The service's discovery steps by their own names: exclusion, park, probe
// (which finds the parked record again) and prune.
TEST_F(Discovery, DiscoveryStepsOfTheService)
{
    MidiMixer mixer(mixerConfig(11, "QX1600"));
    MidiMixerOnBus attached(bus, mixer);
    // A second, non-mixer port pair is added; its output has no byte callback.
    bus.addInputPort("ZK42 pad");
    bus.addOutputPort("ZK42 pad", nullptr);
    rescan(1);
    ASSERT_EQ(midi->PortPairCount(), 2u);
    // A null pair is refused, the mixer's pair is allowed, and the added pad's pair is refused.
    EXPECT_FALSE(Midi::IsPortPairAllowed(nullptr));
    EXPECT_TRUE(Midi::IsPortPairAllowed(midi->PortPairAt(0)));
    EXPECT_FALSE(Midi::IsPortPairAllowed(midi->PortPairAt(1)));
    ASSERT_EQ(midi->DeviceCount(), 1u);
    MidiDevice* d = midi->DeviceAt(0);
    MidiPortPair* pair = d->portPair;

    // Forgetting the device removes it from the device count without deleting the record; it stays
    // parked, as the directory does.
    midi->ForgetDevice(d);
    EXPECT_EQ(midi->DeviceCount(), 0u);
    {
        common::threads::CMutexGuard exclusive(Midi::locks().exclusive); // as a scan holds it
        midi->Protocol().setActive(true);
        // Probing the same pair while the scan's locks and flag are held finds the parked record
        // again instead of creating a new one.
        EXPECT_TRUE(midi->ProbePortPair(pair, 10)); // as a scan probes
        midi->Protocol().setActive(false);
    }
    ASSERT_EQ(midi->DeviceCount(), 1u);
    EXPECT_EQ(midi->DeviceAt(0), d); // the parked record, found again
    // With the only record just found again, pruning returns false.
    EXPECT_FALSE(midi->PruneDevices());
}
