// The folder a kernel fuzz target's machine keeps its registry in goes when
// the run ends, and a run that ended without its exit handlers (a crash)
// leaves one that the next run of the target removes.

#include "fuzz_machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvo::kernel::testing {
namespace {

namespace fs = std::filesystem;

fs::path machineParent()
{
    return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// Names of this test process's own: other runs of the test may go on at once.
std::string targetName(pid_t owner) { return "fuzz-machine-test-" + std::to_string(owner); }

// A run of a target: its machine is set up, then the process exits, or
// ends without its exit handlers as a crash does.
[[noreturn]] void runTarget(bool crash)
{
    const std::string name = targetName(::getppid());
    setUpFuzzMachine(name.c_str());
    const bool made = fs::is_directory(machineParent() / ("orvo-" + name + "-" + std::to_string(::getpid())));
    if (crash)
        ::_exit(made ? 0 : 2);
    std::exit(made ? 0 : 2);
}

bool anyFolderOf(pid_t owner)
{
    const std::string prefix = "orvo-" + targetName(owner) + "-";
    for (const auto& entry : fs::directory_iterator(machineParent()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// A death test's child runs the test's body again up to its own statement:
// the checks come after the last one.
TEST(FuzzMachineDeathTest, ItsFolderGoesWhenTheRunEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runTarget(false), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(anyFolderOf(::getpid()));
}

TEST(FuzzMachineDeathTest, TheNextRunRemovesTheFolderOfARunThatCrashed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runTarget(true), ::testing::ExitedWithCode(0), "");
    const bool left = anyFolderOf(::getpid());
    EXPECT_EXIT(runTarget(false), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(left);
    EXPECT_FALSE(anyFolderOf(::getpid()));
}

} // namespace
} // namespace orvo::kernel::testing
