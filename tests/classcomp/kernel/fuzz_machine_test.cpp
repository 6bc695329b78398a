// The folder a kernel fuzz target's machine keeps its registry in goes when
// the run ends, however it ends, and one left by a run whose watcher was
// killed with it is removed by the next run of the target.

#include "fuzz_machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace orvo::kernel::testing {
namespace {

namespace fs = std::filesystem;

fs::path machineParent()
{
    return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// Names of this test process's own: other runs of the test may go on at once.
std::string targetName(pid_t owner) { return "fuzz-machine-test-" + std::to_string(owner); }

enum class End { Exit, Crash, Kill, GroupSignal };

// A run of a target: its machine is set up, then the run ends. All but an
// exit end it without its exit handlers.
[[noreturn]] void runTarget(End end)
{
    const std::string name = targetName(::getppid());
    if (end == End::GroupSignal)
        ::setpgid(0, 0); // a group of its own, as a run started at a terminal
    setUpFuzzMachine(name.c_str());
    const bool made = fs::is_directory(machineParent() / ("orvo-" + name + "-" + std::to_string(::getpid())));
    switch (end) {
    case End::Exit: std::exit(made ? 0 : 2);
    case End::Crash: ::_exit(made ? 0 : 2);
    case End::Kill: ::kill(::getpid(), made ? SIGKILL : SIGSEGV); break;
    case End::GroupSignal: ::kill(0, made ? SIGTERM : SIGSEGV); break;
    }
    ::_exit(3);
}

bool anyFolderOf(pid_t owner)
{
    const std::string prefix = "orvo-" + targetName(owner) + "-";
    for (const auto& entry : fs::directory_iterator(machineParent()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The watcher removes the folder once the run has ended: a moment later.
bool folderGoneWithin(pid_t owner, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (anyFolderOf(owner)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A death test's child runs the test's body again up to its own statement:
// the checks come after the last one.
TEST(FuzzMachineDeathTest, ItsFolderGoesWhenTheRunEndsHoweverItEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runTarget(End::Exit), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(anyFolderOf(::getpid())) << "an exit removes it before the run is over";
    EXPECT_EXIT(runTarget(End::Crash), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(folderGoneWithin(::getpid(), std::chrono::seconds(10))) << "crash";
    EXPECT_EXIT(runTarget(End::Kill), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(folderGoneWithin(::getpid(), std::chrono::seconds(10))) << "kill";
    EXPECT_EXIT(runTarget(End::GroupSignal), ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_TRUE(folderGoneWithin(::getpid(), std::chrono::seconds(10))) << "signal to the run's group";
}

// A run of the target in a child of this process, ended by an exit.
int runInChild()
{
    const pid_t run = ::fork();
    if (run == 0)
        runTarget(End::Exit);
    int status = 0;
    if (run < 0 || ::waitpid(run, &status, 0) != run)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FuzzMachineTest, TheNextRunRemovesAFolderLeftByARunThatIsGone)
{
    // A run and its watcher killed together leave their folder behind.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path left = machineParent() / ("orvo-" + targetName(::getpid()) + "-" + std::to_string(gone));
    fs::create_directories(left / "hive");
    std::ofstream(left / "hive" / "machine") << "left";

    EXPECT_EQ(runInChild(), 0);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(folderGoneWithin(::getpid(), std::chrono::seconds(10)));
    std::error_code error;
    fs::remove_all(left, error);
}

} // namespace
} // namespace orvo::kernel::testing
