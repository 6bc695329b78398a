// The plain kernel client in processes of its own beside the machine
// process: streaming, a client killed while it streams, and the owner rule
// between real processes.

#include "tests/sim/machine/machine_process.h"

#include "platform/com/guid_string.h"
#include "platform/win32/machine_wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using orvo::test::ChildProcess;
using orvo::test::clientLine;
using orvo::test::MachineProcess;
using State = MachineProcess::State;

struct Streamed {
    unsigned long long blocks = 0, wakeups = 0, resets = 0;
    long long lost = -1;
};

Streamed parse(const std::string& line)
{
    Streamed s;
    std::sscanf(line.c_str(), "client blocks=%llu wakeups=%llu lost=%lld resets=%llu", &s.blocks, &s.wakeups, &s.lost,
                &s.resets);
    return s;
}

struct KernelClientProcess : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(machine.ready());
        interface = machine.plug();
        ASSERT_FALSE(interface.empty());
    }
    std::unique_ptr<ChildProcess> client(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--interface", interface});
        return machine.client(KERNEL_CLIENT_PROGRAM, args);
    }
    MachineProcess machine;
    std::string interface;
};

TEST_F(KernelClientProcess, StreamsThroughItsOwnMappingsAndLeavesNothingBehind)
{
    auto c = client({"--seconds", "1.5", "--block", "256"});
    const std::string registered = clientLine(*c, "client registered");
    ASSERT_FALSE(registered.empty());
    unsigned slot = 99, record = 0;
    std::sscanf(registered.c_str(), "client registered slot=%u record=0x%X", &slot, &record);
    EXPECT_EQ(slot, 0u);
    EXPECT_NE(record, 0u); // an address in the client, below 4 GiB
    const Streamed s = parse(clientLine(*c, "client blocks="));
    c->wait(); // a fresh stream's first blocks may miss their frames on a loaded machine
    // 1.5 s at 48 kHz in 256-frame blocks: about 280 blocks.
    EXPECT_GT(s.blocks, 200u);
    EXPECT_GT(s.wakeups, 100u);
    EXPECT_EQ(s.resets, 0u);
    const State after = machine.waitFor([](const State& st) { return st.processes == 0 && st.connections == 0; });
    EXPECT_EQ(after.processes, 0u);
    EXPECT_EQ(after.connections, 0u);
    EXPECT_EQ(after.clients, 0u);
}

TEST_F(KernelClientProcess, KilledClientIsDisposedAndTheOtherStreamsOn)
{
    // The first client's set-up allocates the stream buffers, which stay.
    auto first = client({"--seconds", "0.3"});
    ASSERT_FALSE(clientLine(*first, "client registered").empty());
    first->wait();
    // The machine closes a gone client's connections after its process has
    // ended, and one the client opened as it ended may hold a descriptor
    // before it is counted: the baseline is a quiet state that holds.
    const auto quiet = [](const State& st) { return st.processes == 0 && st.connections == 0; };
    State baseline = machine.waitFor(quiet);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const State again = machine.waitFor(quiet);
        if (again == baseline)
            break;
        baseline = again;
    }
    ASSERT_EQ(baseline.connections, 0u);
    ASSERT_EQ(baseline.clients, 0u);

    auto steady = client({"--seconds", "6"});
    ASSERT_FALSE(clientLine(*steady, "client registered").empty());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto victim = client({"--seconds", "30"});
        ASSERT_FALSE(clientLine(*victim, "client registered").empty());
        EXPECT_EQ(machine.state().clients, 2u);
        victim->signal(SIGKILL);
        victim->wait();
        const State s = machine.waitFor([](const State& st) { return st.processes == 1 && st.clients == 1; });
        EXPECT_EQ(s.processes, 1u);
        EXPECT_EQ(s.clients, 1u);
    }
    const Streamed s = parse(clientLine(*steady, "client blocks="));
    steady->wait();
    // The other client streamed on: 6 s of 256-frame blocks at 48 kHz are
    // 1,125. (A machine loaded by other real-time work can make the stream
    // lose frames and restart whoever dies, so loss itself is not held here.)
    EXPECT_GT(s.blocks, 900u) << "lost " << s.lost << " frames, " << s.resets << " resets";
    // Client table, views, descriptors and memfds as before the clients came
    // (the owner may have changed hands meanwhile: the rule allows that).
    auto settled = [&](State st) {
        st.owner = baseline.owner;
        return st;
    };
    // A loaded machine may take seconds to take up the last client's end;
    // what a dead client left behind never goes.
    const State after = machine.waitFor([&](const State& st) { return settled(st) == baseline; }, 20000);
    EXPECT_EQ(settled(after), baseline);
}

TEST_F(KernelClientProcess, OwnerRuleBetweenRealProcesses)
{
    auto rate = [&](const char* hz) {
        auto c = client({"--set-rate", hz});
        const std::string line = clientLine(*c, "rate ");
        c->wait();
        return line;
    };
    // The owner registers a client at 44.1 kHz and then says nothing.
    auto owner = client({"--rate", "44100", "--stall", "30", "--seconds", "1"});
    ASSERT_FALSE(clientLine(*owner, "client registered").empty());
    EXPECT_EQ(rate("48000"), "rate 48000 refused"); // the owner was just heard
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(rate("48000"), "rate 48000 refused"); // silent, but it holds a client
    EXPECT_EQ(rate("44100"), "rate 44100 ok");       // the rate in force needs no ownership

    owner->signal(SIGKILL);
    owner->wait();
    machine.waitFor([](const State& st) { return st.processes == 0 && st.clients == 0; });
    // Silent for 2,000 ms counts from the last refusal, which saw the owner.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(rate("48000"), "rate 48000 ok");
}

namespace wire = w32::wire;

// A connection of this test process, made by hand.
int connectRaw(const std::string& path, bool hello)
{
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    wire::Message m;
    m.kind = wire::Kind::Hello;
    m.a = static_cast<uint32_t>(syscall(SYS_gettid));
    if (hello && !wire::send(s, m))
        return -1;
    return s;
}

// True when the machine closes `s` within `ms` (what it sent meanwhile is read and dropped).
bool closedWithin(int s, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[wire::kMaxMessage + 1];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 50};
        if (poll(&p, 1, 50) == 1 && recv(s, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

std::optional<wire::Message> request(int s, const wire::Message& m)
{
    if (!wire::send(s, m))
        return std::nullopt;
    return wire::receive(s, nullptr);
}

TEST_F(KernelClientProcess, MisbehavingPeersAreCutOffAndOthersStreamOn)
{
    auto steady = client({"--seconds", "8"});
    ASSERT_FALSE(clientLine(*steady, "client registered").empty());
    const size_t connections = machine.state().connections;

    // Says nothing at all.
    const int silent = connectRaw(machine.socketPath(), false);
    // Sends bytes that are no message.
    const int garbage = connectRaw(machine.socketPath(), true);
    ASSERT_EQ(send(garbage, "\x05\x00\x00", 3, 0), 3);
    // Stops in the middle of a request: asked to map the status record, it never answers.
    const int stalled = connectRaw(machine.socketPath(), true);
    wire::Message m;
    m.kind = wire::Kind::EnumInterfaces;
    w32::GUID g;
    const std::u16string text(interface.begin(), interface.end());
    ASSERT_EQ(com::CLSIDFromString(text.c_str(), &g), 0);
    std::memcpy(m.guid, &g.Data1, 4);
    std::memcpy(m.guid + 4, &g.Data2, 2);
    std::memcpy(m.guid + 6, &g.Data3, 2);
    std::memcpy(m.guid + 8, g.Data4, 8);
    std::optional<wire::Message> r = request(stalled, m);
    ASSERT_TRUE(r);
    std::optional<std::vector<std::u16string>> paths = wire::decodePaths(r->data);
    ASSERT_TRUE(paths && paths->size() == 1);
    m = {};
    m.kind = wire::Kind::Open;
    m.a = 0xC0000000;
    m.text = paths->front();
    r = request(stalled, m);
    ASSERT_TRUE(r && r->a == 1);
    m = {};
    m.kind = wire::Kind::IoControl;
    m.a = r->c;
    m.b = 0x220014; // the status record's address: a mapping into the caller
    m.c = 8;
    int fd = -1;
    ASSERT_TRUE(wire::send(stalled, m));
    r = wire::receive(stalled, &fd);
    ASSERT_TRUE(r && r->kind == wire::Kind::Map);
    EXPECT_GE(fd, 0);
    close(fd);
    // Never reads what it asked for, and keeps asking: the machine's replies
    // back up until a send of it times out.
    const int deaf = connectRaw(machine.socketPath(), true);
    m = {};
    m.kind = wire::Kind::EnumInterfaces;
    const std::vector<uint8_t> bytes = wire::encode(m);
    bool refused = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !refused && std::chrono::steady_clock::now() < end;) {
        if (send(deaf, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            refused = errno != EAGAIN;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(refused);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the silent peer's time is up too
    EXPECT_TRUE(closedWithin(garbage, 1000));
    EXPECT_TRUE(closedWithin(silent, 4000));
    EXPECT_TRUE(closedWithin(stalled, 4000));
    EXPECT_TRUE(closedWithin(deaf, 4000));
    EXPECT_EQ(machine.waitFor([&](const State& st) { return st.connections == connections; }).connections,
              connections);
    for (int s : {silent, garbage, stalled, deaf})
        close(s);
    const Streamed s = parse(clientLine(*steady, "client blocks="));
    steady->wait();
    // The client streamed on: 8 s of 256-frame blocks at 48 kHz are 1,500.
    // A stalled machine would have cost it seconds; a machine loaded by other
    // real-time work may make it lose a few blocks, which is not held here.
    EXPECT_GT(s.blocks, 1200u) << "lost " << s.lost << " frames, " << s.resets << " resets";
}

} // namespace
