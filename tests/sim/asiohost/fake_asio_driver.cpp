// A stand-in ASIO driver library for the host's tests: it exports the
// in-process server's entry points, serves the 100 class identifiers with an
// object that answers the IASIO methods with fixed values, and streams from
// a thread of its own once started. Everything it is asked is appended, one
// line each, to the file named by ORVO_FAKE_ASIO_LOG; ORVO_FAKE_ASIO_RESET
// makes the first object ask for a reset after that many blocks.

#include "classcomp/asio/asio_interface.h"
#include "classcomp/common/class_ids.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef FAKE_WITH_UNIQUE_SYMBOL
// A GNU unique symbol (a static of an exported inline function) makes the
// library undeletable for the host's loader.
__attribute__((visibility("default"))) inline int& uniqueCounter()
{
    static int counter = 0;
    return counter;
}
#endif

namespace {

using namespace orvo::asio;

// Counts every live FakeDriver and Factory together. DllCanUnloadNow reports S_OK only at zero, so
// the library may be unmapped only after each driver and factory has been released.
std::atomic<int> g_objects{0};
// Counts drivers made while ORVO_FAKE_ASIO_RESET is set, so only the first such driver takes the
// reset setting.
std::atomic<int> g_createdObjects{0};
// Serialises appends from the host's thread and the stream thread, so their lines do not
// interleave.
std::mutex g_logMutex;

// Text of the calling thread's id, added to log lines so a test can tell which thread released the
// driver or asked for the reset.
std::string threadName()
{
    std::ostringstream s;
    s << std::this_thread::get_id();
    return s.str();
}

// Opens the log in append mode and closes it for each line, so every line is on disk at once and a
// test can read the file while the library is still loaded. With ORVO_FAKE_ASIO_LOG unset, nothing
// is written.
void note(const std::string& line)
{
    const char* path = std::getenv("ORVO_FAKE_ASIO_LOG");
    if (!path)
        return;
    std::lock_guard lock(g_logMutex);
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Compares field by field, the eight Data4 bytes with memcmp, since the platform's GUID and the
// table's ClassId are different types.
bool sameGuid(const com::GUID& a, const orvo::classcomp::ClassId& b)
{
    return a.Data1 == b.data1 && a.Data2 == b.data2 && a.Data3 == b.data3 && std::memcmp(a.Data4, b.data4, 8) == 0;
}

// Linear search of kClassIds. The index becomes the slot that the factory and driver carry and
// that "init slot N" reports; -1 means the identifier is not served.
int slotOf(const com::GUID& id)
{
    for (size_t i = 0; i < orvo::classcomp::kClassIds.size(); ++i)
        if (sameGuid(id, orvo::classcomp::kClassIds[i]))
            return static_cast<int>(i);
    return -1;
}

class FakeDriver final : public IASIO {
public:
    // The reset block is fixed once, at construction.
    explicit FakeDriver(int slot) : slot_(slot), resetAfter_(resetSetting()) { ++g_objects; }
    ~FakeDriver() { --g_objects; }

    com::HRESULT QueryInterface(com::REFIID, void** object) override
    {
        *object = nullptr;
        return com::E_NOINTERFACE;
    }
    w32::ULONG AddRef() override { return ++refs_; }
    // The count is logged before the object may be deleted. At zero the stream thread is joined
    // first, so it never calls back through a freed object.
    w32::ULONG Release() override
    {
        const w32::ULONG left = --refs_;
        note("Release " + std::to_string(left) + " on " + threadName());
        if (left == 0) {
            stopThread();
            delete this;
        }
        return left;
    }

    // The argument is ignored; init always succeeds and only records the slot.
    ASIOBool init(void*) override
    {
        note("init slot " + std::to_string(slot_));
        return ASIOTrue;
    }
    void getDriverName(char* name) override { std::strcpy(name, "Fake Mixer"); }
    AsioLong getDriverVersion() override { return 1; }
    void getErrorMessage(char* text) override { text[0] = 0; }
    // `start` returns once two blocks have been switched or the stream has ended, so a reset
    // request at block 0 or 1 does not leave it waiting for blocks that never come.
    ASIOError start() override
    {
        note("start");
        running_ = true;
        // Cleared before the thread starts, so the wait below counts only this run's blocks.
        switched_ = 0;
        thread_ = std::thread([this] { stream(); });
        // A host that keeps the driver for any time has two blocks to show,
        // however late a loaded machine runs this thread.
        for (int seen = switched_.load(); seen < 2; seen = switched_.load())
            switched_.wait(seen);
        return ASE_OK;
    }
    // Only ends and joins the stream thread; buffers and callbacks stay until disposeBuffers.
    ASIOError stop() override
    {
        note("stop");
        stopThread();
        return ASE_OK;
    }
    ASIOError getChannels(AsioLong* in, AsioLong* out) override
    {
        *in = 2;
        *out = 2;
        return ASE_OK;
    }
    // One block of input latency and two of output: 64 and 128 frames.
    ASIOError getLatencies(AsioLong* in, AsioLong* out) override
    {
        *in = kFrames;
        *out = 2 * kFrames;
        return ASE_OK;
    }
    ASIOError getBufferSize(AsioLong* min, AsioLong* max, AsioLong* preferred, AsioLong* granularity) override
    {
        *min = *max = *preferred = kFrames;
        *granularity = 1;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate rate) override { return rate == 48000 ? ASE_OK : ASE_NoClock; }
    ASIOError getSampleRate(ASIOSampleRate* rate) override
    {
        *rate = 48000;
        return ASE_OK;
    }
    // Accepts only 48000; any other rate returns ASE_NoClock and changes nothing.
    ASIOError setSampleRate(ASIOSampleRate rate) override { return canSampleRate(rate); }
    ASIOError getClockSources(ASIOClockSource*, AsioLong* n) override
    {
        *n = 0;
        return ASE_OK;
    }
    ASIOError setClockSource(AsioLong) override { return ASE_NotPresent; }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return ASE_OK; }
    // Only the sample type is filled in; the other fields keep what the host passed.
    ASIOError getChannelInfo(ASIOChannelInfo* info) override
    {
        info->type = ASIOSTInt32LSB;
        return ASE_OK;
    }
    // Each buffer info gets two halves of kFrames samples in one vector, with channel i, half h at
    // (i * 2 + h) * 64. Input halves hold (channelNum + 1) << 24 | (half * 64 + frame), so input
    // channel 0, half 1, frame 5 reads 0x01000045; output halves start at zero.
    ASIOError createBuffers(ASIOBufferInfo* infos, AsioLong count, AsioLong size, ASIOCallbacks* callbacks) override
    {
        note("createBuffers " + std::to_string(count) + " x " + std::to_string(size));
        memory_.assign(static_cast<size_t>(count) * 2 * kFrames, 0);
        for (AsioLong i = 0; i < count; ++i) {
            for (int half = 0; half < 2; ++half) {
                int32_t* p = &memory_[(static_cast<size_t>(i) * 2 + half) * kFrames];
                if (infos[i].isInput)
                    for (int f = 0; f < kFrames; ++f)
                        p[f] = (infos[i].channelNum + 1) << 24 | (half * kFrames + f);
                infos[i].buffers[half] = p;
            }
        }
        // The time-info question is asked once here. Its answer picks bufferSwitchTimeInfo or
        // bufferSwitch for every block the stream thread sends.
        callbacks_ = callbacks;
        timeInfo_ = callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
        return ASE_OK;
    }
    // Only drops the callbacks; the sample memory stays until the next createBuffers or deletion.
    ASIOError disposeBuffers() override
    {
        note("disposeBuffers");
        callbacks_ = nullptr;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(AsioLong, void*) override { return ASE_NotPresent; }
    // Only counted; streaming never waits for it.
    ASIOError outputReady() override
    {
        ++outputReadyCalls_;
        return ASE_OK;
    }

private:
    static constexpr int kFrames = 64;
    // Only the first driver created while ORVO_FAKE_ASIO_RESET is set gets its value, e.g. 3.
    // Every later driver gets -1, which no block index 0 to 19 equals, so it streams all its
    // blocks. With the variable unset, the counter is not touched.
    static int resetSetting()
    {
        const char* v = std::getenv("ORVO_FAKE_ASIO_RESET");
        return v && g_createdObjects.fetch_add(1) == 0 ? std::atoi(v) : -1;
    }

    // Whichever way streamBlocks ends, switched_ becomes kStreamEnded and waiters are woken, so
    // start's wait always ends.
    void stream()
    {
        streamBlocks();
        switched_ = kStreamEnded;
        switched_.notify_all();
    }
    void streamBlocks()
    {
        // At most 20 blocks, 1 ms apart, alternating buffer halves 0 and 1; clearing running_ ends
        // the loop before the next block.
        for (int block = 0; running_ && block < 20; ++block) {
            // With a setting of 3, blocks 0, 1 and 2 are switched and the request goes out in
            // place of block 3. The thread then ends without another switch.
            if (block == resetAfter_) {
                note("reset requested on " + threadName());
                callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
                return; // stalled, as the driver is after a reset request
            }
            if (timeInfo_) {
                ASIOTime time{};
                // Only the validity flags are set; positions and times stay zero.
                time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
                callbacks_->bufferSwitchTimeInfo(&time, block & 1, ASIOFalse);
            } else {
                callbacks_->bufferSwitch(block & 1, ASIOFalse);
            }
            // Counted after the host's callback returns; this count is what start waits on.
            ++switched_;
            switched_.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Called from stop and again from Release; the second call finds the thread already joined and
    // only clears the flag.
    void stopThread()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    const int slot_;
    const int resetAfter_;
    // Starts at zero; CreateInstance takes the first reference.
    std::atomic<w32::ULONG> refs_{0};
    std::atomic<bool> running_{false};
    // Far above the 20 blocks the stream can count, so it satisfies start's wait.
    static constexpr int kStreamEnded = 1 << 30;
    std::atomic<int> switched_{0};
    std::thread thread_;
    std::vector<int32_t> memory_;
    ASIOCallbacks* callbacks_ = nullptr;
    bool timeInfo_ = false;
    std::atomic<int> outputReadyCalls_{0};
};

// Counted in g_objects like a driver, so an unreleased factory also keeps DllCanUnloadNow at
// S_FALSE. Its Release writes no log line.
class Factory final : public com::IClassFactory {
public:
    explicit Factory(int slot) : slot_(slot) { ++g_objects; }
    ~Factory() { --g_objects; }
    com::HRESULT QueryInterface(com::REFIID, void** object) override
    {
        *object = nullptr;
        return com::E_NOINTERFACE;
    }
    w32::ULONG AddRef() override { return ++refs_; }
    w32::ULONG Release() override
    {
        const w32::ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    // The interface id must equal the class identifier this factory was made for. Any other id, or
    // an outer object, gets E_NOINTERFACE and no driver; the log line records which was asked
    // either way.
    com::HRESULT CreateInstance(com::IUnknown* outer, com::REFIID iid, void** object) override
    {
        *object = nullptr;
        const bool asked = slotOf(iid) == slot_;
        note(std::string("CreateInstance ") + (asked ? "with the class identifier" : "with another interface"));
        if (outer || !asked)
            return com::E_NOINTERFACE;
        // The new driver holds one reference, which passes to the caller.
        auto* driver = new FakeDriver(slot_);
        driver->AddRef();
        *object = static_cast<IASIO*>(driver);
        return com::S_OK;
    }
    // No lock count is kept; only live objects decide DllCanUnloadNow.
    com::HRESULT LockServer(w32::BOOL) override { return com::S_OK; }

private:
    const int slot_;
    w32::ULONG refs_ = 0;
};

// Its destructor runs when the library's statics are destroyed, writing the last log line,
// "unloaded".
struct UnloadLog {
    ~UnloadLog() { note("unloaded"); }
} g_unloadLog;

} // namespace

// The requested interface is logged but not checked. A class identifier in kClassIds gets a new
// factory holding one reference for the caller; any other gets CLASS_E_CLASSNOTAVAILABLE and
// nothing is created.
extern "C" __attribute__((visibility("default"))) com::HRESULT DllGetClassObject(com::REFCLSID clsid,
                                                                                  com::REFIID iid, void** object)
{
    *object = nullptr;
#ifdef FAKE_WITH_UNIQUE_SYMBOL
    ++uniqueCounter();
#endif
    note(std::string("DllGetClassObject ") + (iid == com::IID_IClassFactory ? "IClassFactory" : "other"));
    const int slot = slotOf(clsid);
    if (slot < 0)
        return com::CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory(slot);
    factory->AddRef();
    *object = static_cast<com::IClassFactory*>(factory);
    return com::S_OK;
}

extern "C" __attribute__((visibility("default"))) com::HRESULT DllCanUnloadNow()
{
    return g_objects.load() == 0 ? com::S_OK : com::S_FALSE;
}
