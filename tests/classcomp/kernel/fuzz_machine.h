#pragma once
// The machine a kernel fuzz target runs on: the virtual clock and a registry
// of its own with the keys the driver writes under. A target whose registry
// nothing outside its process reads keeps it in its memory only; otherwise
// every value the driver writes rewrites a hive file, so the registry lives
// in a folder on the machine's memory file system where there is one, and
// goes when the run ends, however it ends.

#include "platform/kernel/clock.h"
#include "platform/kernel/memory.h"
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvo::kernel::testing {

// Folders of earlier runs of the target whose process is gone (a run and its
// watcher both killed).
inline void removeEndedFuzzMachines(const std::filesystem::path& parent, const std::string& prefix)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        const std::string pid = name.substr(std::min(prefix.size(), name.size()));
        if (name.rfind(prefix, 0) != 0 || pid.empty() || pid.size() > 9 ||
            pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno == EPERM)
            continue;
        std::filesystem::remove_all(entry.path(), error);
    }
}

// A crash, a signal or a kill ends a run without its exit handlers: a
// process of its own waits until the run has ended, whichever way, and
// removes its folder. It holds nothing of the run's but the read end of a
// pipe whose write end only the run holds, and a signal to the run's
// process group (an interrupt at the terminal) leaves it waiting.
inline void removeWhenEnded(const std::filesystem::path& folder)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    // Held off until the watcher ignores them: one sent at once must not
    // end it first.
    sigset_t groupSignals, before;
    sigemptyset(&groupSignals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&groupSignals, sig);
    ::sigprocmask(SIG_BLOCK, &groupSignals, &before);
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        ::dup2(ends[0], 0);
        ::close_range(1, ~0u, 0);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            ::signal(sig, SIG_IGN);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        char byte;
        while (::read(0, &byte, 1) < 0 && errno == EINTR) {
        }
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        ::_exit(0);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(ends[0]);
    if (watcher < 0)
        ::close(ends[1]);
    // Otherwise the write end stays open until the run ends.
}

// The machine's registry in a folder of the run's own.
inline void useRegistryFolder(const char* name)
{
    const std::filesystem::path shm("/dev/shm");
    const auto parent = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    const std::string prefix = std::string("orvo-") + name + "-";
    removeEndedFuzzMachines(parent, prefix);
    static std::filesystem::path root;
    root = parent / (prefix + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    removeWhenEnded(root);
    reg::Registry::setMachineRoot(root);
    // libFuzzer ends a run with exit(): the folder goes with it.
    static bool removeAtExit = std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }) == 0;
    (void)removeAtExit;
}

enum class FuzzRegistry {
    InFolder, // hive files in a folder of the run's own
    InMemory, // this process's only: no file is written for a value
};

inline void setUpFuzzMachine(const char* name, FuzzRegistry where = FuzzRegistry::InFolder)
{
    kplat::kernelClock().useVirtual(0);
    // A fresh device's 19 MB of stream buffers come from memory kept from
    // the devices before it rather than made and faulted in anew.
    kplat::keepFreedPages(size_t(64) << 20);
    if (where == FuzzRegistry::InMemory)
        reg::Registry::keepMachineInMemory();
    else
        useRegistryFolder(name);
    reg::Registry& registry = reg::Registry::machine();
    for (const char16_t* path : {u"Software\\ASIO", u"Software\\Classes\\CLSID"}) {
        reg::KeyRef key;
        registry.create(registry.hiveRoot(reg::Hive::LocalMachine), path, false, key);
    }
}

} // namespace orvo::kernel::testing
