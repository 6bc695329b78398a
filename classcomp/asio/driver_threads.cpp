#include "classcomp/asio/driver_threads.h"

#include "platform/win32/clock.h"
#include "platform/win32/handles.h"
#include "platform/win32/synch.h"

#include <mutex>

namespace orvo::asio {

namespace {

// A fixed table (nothing to destroy when the library goes): every monitor
// slot, a streaming thread per object and a statistics thread per streaming
// thread fit many times over.
constexpr size_t kMaxThreads = 1024;

// A handle is a value of the process that started the thread: it is only
// ever looked at there. (A library is loaded once per process; where one
// copy serves several processes, each sees only its own threads, and a
// handle value of one process is never taken for another's.)
struct DriverThread {
    w32::HANDLE handle;
    w32::DWORD process;
};

std::mutex g_lock;
DriverThread g_threads[kMaxThreads] = {};
size_t g_count = 0;

// Under g_lock: forgets the calling process's threads that have ended. A
// handle it cannot wait on (closed with its process) counts as ended; it is
// not closed, since its value is no handle any more.
void pruneLocked()
{
    const w32::DWORD process = w32::GetCurrentProcessId();
    size_t kept = 0;
    for (size_t i = 0; i < g_count; ++i) {
        const w32::DWORD state =
            g_threads[i].process == process ? w32::WaitForSingleObject(g_threads[i].handle, 0) : w32::WAIT_TIMEOUT;
        if (state == w32::WAIT_TIMEOUT)
            g_threads[kept++] = g_threads[i];
        else if (state == w32::WAIT_OBJECT_0)
            w32::CloseHandle(g_threads[i].handle);
    }
    for (size_t i = kept; i < g_count; ++i)
        g_threads[i] = DriverThread{};
    g_count = kept;
}

// Under g_lock, after pruneLocked: a thread of the calling process still
// running, or null.
w32::HANDLE runningLocked()
{
    const w32::DWORD process = w32::GetCurrentProcessId();
    for (size_t i = 0; i < g_count; ++i)
        if (g_threads[i].process == process)
            return g_threads[i].handle;
    return nullptr;
}

} // namespace

w32::HANDLE StartDriverThread(w32::LPTHREAD_START_ROUTINE start, w32::LPVOID parameter, w32::DWORD* threadId)
{
    std::lock_guard lock(g_lock);
    pruneLocked();
    if (g_count == kMaxThreads)
        return nullptr;
    w32::HANDLE own = nullptr;
    w32::HANDLE thread = w32::CreateThread(nullptr, 0, start, parameter, 0, threadId);
    if (!thread)
        return nullptr;
    if (!w32::DuplicateHandle(w32::GetCurrentProcess(), thread, w32::GetCurrentProcess(), &own, 0, w32::FALSE,
                              w32::DUPLICATE_SAME_ACCESS)) {
        // Not trackable: the caller still gets a running thread and must
        // wait for it itself. Never happens short of running out of handles.
        return thread;
    }
    g_threads[g_count++] = DriverThread{own, w32::GetCurrentProcessId()};
    return thread;
}

bool DriverThreadsRunning()
{
    std::lock_guard lock(g_lock);
    pruneLocked();
    return runningLocked() != nullptr;
}

bool WaitForDriverThreads(uint32_t ms)
{
    const uint32_t start = w32::GetTickCount();
    for (;;) {
        w32::HANDLE thread = nullptr;
        {
            std::lock_guard lock(g_lock);
            pruneLocked();
            thread = runningLocked();
            if (!thread)
                return true;
        }
        const uint32_t spent = w32::GetTickCount() - start;
        if (spent >= ms)
            return false;
        // The table's lock is not held while waiting: an ending thread may
        // start nothing, but a monitor's clean-up must never wait on us.
        if (w32::WaitForSingleObject(thread, ms - spent) == w32::WAIT_TIMEOUT)
            return false;
    }
}

} // namespace orvo::asio
