/*
 * Creates and binds the ASIO driver object and answers the host's queries about it. Creation
 * allocates the zeroed playback area and the host-calls event. A class-identifier query picks the
 * device slot and opens its wrapper. init waits for the kernel handle and starts the streaming
 * thread. Queries read the mapped info record, the registry or the wrapper. The streaming thread
 * records its id so that stop, destruction and host calls can tell whether they run on it, and a
 * release made on that thread leaves the deletion to the thread. A rate change goes to the device
 * first, then asks the host for a reset.
 */
#include "classcomp/asio/aasio.h"

#include "classcomp/asio/buffer_samples.h"
#include "classcomp/asio/debug_log.h"
#include "classcomp/asio/device_api.h"
#include "classcomp/asio/device_slots.h"
#include "classcomp/asio/driver_threads.h"
#include "classcomp/asio/hi_lo.h"
#include "classcomp/asio/registry_settings.h"
#include "classcomp/asio/streaming_thread.h"
#include "classcomp/asio/transport.h"
#include "classcomp/kernel/asio_info.h"
#include "platform/win32/clock.h"
#include "platform/win32/handles.h"
#include "platform/win32/process.h"
#include "platform/win32/synch.h"
#include "platform/win32/threads.h"
#include "platform/win32/reg_key.h"
#include "platform/win32/text.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace orvo::asio {

namespace {

namespace k = orvo::kernel;

// init checks the kernel handle at most this many times, 100 ms apart: up to 300 ms in all.
constexpr int kInitHandleWaits = 3;
constexpr uint32_t kInitHandleWaitMs = 100;
// Largest difference, in Hz, between a host's rate and a listed rate that canSampleRate still
// accepts.
constexpr float kRateTolerance = 0.1f;
// The destructor waits this long for the streaming thread before it logs and then waits without
// limit.
constexpr uint32_t kThreadEndWaitMs = 500;

// The first query to flip this runs InitDeviceSlotTable; later queries see true and skip it.
std::atomic<bool> g_slotTableReady{false};

// UTF-16 text into a host's fixed narrow field, in the ANSI code page, cut
// to fit with its zero.
void copyAnsi(const char16_t* text, char* out, size_t outBytes)
{
    std::string narrow;
    // With length -1 the size query counts the terminating zero. A failed query or conversion
    // leaves the string empty, so the field gets just a zero.
    const int needed = w32::WideCharToMultiByte(w32::CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed > 0) {
        narrow.resize(size_t(needed));
        if (w32::WideCharToMultiByte(w32::CP_ACP, 0, text, -1, narrow.data(), needed, nullptr, nullptr) <= 0)
            narrow.clear();
    }
    // outBytes must be at least 1. A 40-byte name in a 32-byte field copies 31 bytes and then the
    // zero.
    const size_t n = std::min(std::strlen(narrow.c_str()), outBytes - 1);
    std::memcpy(out, narrow.c_str(), n);
    out[n] = 0;
}

} // namespace

CUnknown* AAsio::CreateInstance(com::IUnknown* outer, HRESULT* result)
{
    uLog(2, "Invoked AAsio::CreateInstance");
    auto* object = new (std::nothrow) AAsio(outer, result);
    // An object whose playback area could not be allocated is useless. It is deleted and the host
    // gets null, as it does when the allocation of the object itself fails.
    if (object && !object->fPlaybackBuffers) {
        delete object;
        return nullptr;
    }
    return object;
}

AAsio::AAsio(com::IUnknown* outer, HRESULT* result) : CUnknown(u"ORVOASIO", outer, result)
{
    uLog(2, "AAsio constructing");
    // Zero-filled, so the host's output halves start as silence.
    fPlaybackBuffers = static_cast<uint8_t*>(std::calloc(1, kPlaybackAreaBytes));
    // Manual reset: every stop waiting then wakes.
    fHostCallsEnded = w32::CreateEventW(nullptr, w32::TRUE, w32::FALSE, nullptr);
}

AAsio::~AAsio()
{
    uLog(2, "Starting disposing of AAsio instance");
    // Cleared before stop, so isStreamingWanted turns false and the streaming thread leaves its
    // loop.
    fInited = false;
    stop();
    if (fStreamingThread) {
        // Released on the streaming thread itself, the thread deletes the
        // object as its last act: nothing to wait for.
        if (!fReleasedOnStreamingThread.load()) {
            uLog(2, "Waiting for asio thread to complete...");
            if (w32::WaitForSingleObject(fStreamingThread, kThreadEndWaitMs) != w32::WAIT_OBJECT_0) {
                uLog(1, "Error, asio thread is still running");
                // It uses the playback area, the wrapper and the callbacks:
                // none of them goes before it has ended.
                w32::WaitForSingleObject(fStreamingThread, w32::kInfinite);
            }
        }
        w32::CloseHandle(fStreamingThread);
        fStreamingThread = nullptr;
    }
    // Only after the thread has ended: disposeBuffers also clears the callbacks and moves the
    // buffers generation on.
    disposeBuffers();
    std::free(fPlaybackBuffers);
    fPlaybackBuffers = nullptr;
    // The wrapper is closed last, since the streaming thread used it until it ended.
    if (fDevice)
        uOrvoAudioClose(fDeviceIndex, fDevice);
    fDevice = nullptr;
    if (fHostCallsEnded)
        w32::CloseHandle(fHostCallsEnded);
    fHostCallsEnded = nullptr;
    uLog(2, "Finished disposing of AAsio instance");
}

bool AAsio::onStreamingThread() const
{
    const uint32_t id = fStreamingThreadId.load();
    // An id of 0 means no thread or one that has ended. It never matches a real thread.
    return id != 0 && id == w32::GetCurrentThreadId();
}

bool AAsio::DeferDestruction()
{
    // On the streaming thread it returns true. streamingThreadEnded then reports the release, and
    // the thread deletes the object.
    if (!onStreamingThread())
        return false;
    // A host that answers the reset request inside the callback: the thread
    // is still inside the object. It leaves its loop and deletes it.
    uLog(2, "AAsio released on its streaming thread; it ends and disposes of the object");
    fInited = false;
    stop();
    // The host has let go: no callback reaches it any more.
    fCallbacks = nullptr;
    // With this cleared, the streaming thread leaves its block loop as it does after
    // disposeBuffers.
    fIsBufferSizeInited = false;
    fReleasedOnStreamingThread = true;
    return true;
}

void AAsio::streamingThreadStarted()
{
    // Must run on the thread before it calls the host, or enterHostCall treats its calls as a host
    // thread's and does not count them.
    fStreamingThreadId = w32::GetCurrentThreadId();
}

bool AAsio::streamingThreadEnded()
{
    // Cleared before the flag is read. timerOn then sees an ended thread as one with id 0 whose
    // handle is signalled.
    fStreamingThreadId = 0;
    return fReleasedOnStreamingThread.load();
}

bool AAsio::isStreamingWanted() const
{
    const DeviceSlot* slot = DeviceSlotAt(fDeviceIndex);
    // A slot that cannot be found counts as not stopping, so only fInited decides.
    return fInited.load() && !(slot && slot->stopping.load());
}

HRESULT AAsio::NonDelegatingQueryInterface(REFIID riid, void** object)
{
    if (!g_slotTableReady.exchange(true))
        InitDeviceSlotTable();
    uLog(2, "Invoked AAsio::NonDelegatingQueryInterface... ");
    const CFactoryTemplate* table = FactoryTemplates();
    // The index of the matching class identifier becomes the device slot index.
    for (size_t n = 0; n < kFactoryTemplateCount; ++n) {
        if (!com::IsEqualGUID(riid, *table[n].clsid))
            continue;
        // The interface is handed out first, and its result is returned whether the device opens
        // or not.
        const HRESULT handed = GetInterface(static_cast<IASIO*>(this), object);
        uLog(2, " ...found known CLSID match at index %d", int(n));
        fDeviceIndex = int32_t(n);
        // A repeated query opens the device again: the wrapper it replaces
        // is released, so each one opened is released exactly once.
        AudioDeviceInterfaceWrapper* previous = fDevice;
        // The new wrapper is opened before the old one is closed, so the slot is never left
        // without one.
        fDevice = uOrvoAudioOpen(fDeviceIndex);
        if (previous)
            uOrvoAudioClose(fDeviceIndex, previous);
        // Rate and block size are read only when the info record maps. No host is told, as none
        // has callbacks yet.
        if (fDevice && GetAsioInfo(fDeviceIndex, fDevice))
            ReadBufferSizeAndSampleRate(false);
        return handed;
    }
    uLog(2, " ...failed to find CLSID match");
    return CUnknown::NonDelegatingQueryInterface(riid, object);
}

ASIOBool AAsio::init(void* sysHandle)
{
    uLog(3, "AAsio init");
    if (!fDevice)
        fDevice = uOrvoAudioOpen(fDeviceIndex);
    if (!fDevice) {
        uLog(1, "Failing ASIO init, because no device handle.");
        return ASIOFalse;
    }
    // Each pass sleeps and then re-reads the info record, which can fill in the handle. The loop
    // stops early once the handle is valid.
    for (int i = 0; i < kInitHandleWaits && fDevice->handle == w32::INVALID_HANDLE_VALUE; ++i) {
        w32::Sleep(kInitHandleWaitMs);
        if (GetAsioInfo(fDeviceIndex, fDevice))
            break;
    }
    if (fDevice->handle == w32::INVALID_HANDLE_VALUE) {
        uLog(1, "Failing ASIO init, because no internal device handle.");
        return ASIOFalse;
    }
    // Set only after a valid handle, so streaming never starts against an invalid device.
    fInited = true;
    fSysHandle = sysHandle;
    // The kernel buffer length follows the registry setting on every init.
    uOrvoAudioSetKernelBufferMillisecs(fDeviceIndex, fDevice, int32_t(RegistryReadBufferSizeMillisecs(fDeviceIndex)));
    timerOn();
    return ASIOTrue;
}

void AAsio::timerOn()
{
    uLog(2, "AAsio::timerOn");
    // A handle with id 0 may also belong to a thread that has not started yet. Only a signalled
    // handle proves it has ended.
    if (fStreamingThread && fStreamingThreadId.load() == 0 &&
        w32::WaitForSingleObject(fStreamingThread, 0) == w32::WAIT_OBJECT_0) {
        // A thread that ended early leaves no handle behind: a new one starts.
        w32::CloseHandle(fStreamingThread);
        fStreamingThread = nullptr;
    }
    if (fStreamingThread)
        return;
    w32::DWORD id = 0;
    // Cleared before the start, so an id left by an earlier thread cannot match.
    fStreamingThreadId = 0;
    // Tracked: deleted on its own thread (deferred destruction), the object
    // count falls to 0 while the thread still runs the library's code.
    fStreamingThread = StartDriverThread(&AsioKernelStreamingThread, this, &id);
    if (!fStreamingThread)
        uLog(1, "Failed to create the ASIO streaming thread");
}

void AAsio::getDriverName(char* name)
{
    uLog(2, "Call to getDriverName");
    if (!name)
        return;
    std::u16string driverName;
    // When the registry has no name, this fixed name is reported.
    if (!uRegistryTryReadDriverName(fDeviceIndex, driverName))
        driverName = u"Orvo Device";
    copyAnsi(driverName.c_str(), name, kAsioDriverNameLength);
}

AsioLong AAsio::getDriverVersion()
{
    return 1;
}

void AAsio::getErrorMessage(char* string)
{
    if (string)
        std::strcpy(string, fErrorMessage);
}

ASIOError AAsio::getChannels(AsioLong* numInputChannels, AsioLong* numOutputChannels)
{
    MappingLease record = GetAsioInfo(fDeviceIndex, fDevice);
    const k::AsioInfo info(record.get());
    // Channels are reported only when both directions have some. Otherwise both outputs are zeroed
    // and the mode is refused.
    if (record && info.inputChannelCount() != 0 && info.outputChannelCount() != 0) {
        if (numInputChannels)
            *numInputChannels = AsioLong(info.inputChannelCount());
        if (numOutputChannels)
            *numOutputChannels = AsioLong(info.outputChannelCount());
        return ASE_OK;
    }
    uLog(2, "Refuse to report channels, due to non-open device");
    if (numInputChannels)
        *numInputChannels = 0;
    if (numOutputChannels)
        *numOutputChannels = 0;
    return ASE_InvalidMode;
}

ASIOError AAsio::getLatencies(AsioLong* inputLatency, AsioLong* outputLatency)
{
    // One block in and two out, e.g. 256 frames gives 256 and 512. Both are 0 until
    // ReadBufferSizeAndSampleRate has run.
    if (inputLatency)
        *inputLatency = AsioLong(fBlockFrames);
    if (outputLatency)
        *outputLatency = AsioLong(2 * fBlockFrames);
    return ASE_OK;
}

ASIOError AAsio::getBufferSize(AsioLong* minSize, AsioLong* maxSize, AsioLong* preferredSize, AsioLong* granularity)
{
    const AsioLong n = BufferSamplesForMillisecs(int32_t(RegistryReadBufferSizeMillisecs(fDeviceIndex)),
                                                 int32_t(uOrvoAudioGetSampleRate(fDeviceIndex, fDevice)));
    // One size only: minimum, maximum and preferred are equal, so the host can change the size
    // only through the registry setting.
    for (AsioLong* out : {minSize, maxSize, preferredSize})
        if (out)
            *out = n;
    if (granularity)
        *granularity = 1;
    return ASE_OK;
}

ASIOError AAsio::canSampleRate(ASIOSampleRate sampleRate)
{
    MappingLease record = GetAsioInfo(fDeviceIndex, fDevice);
    if (!record) {
        uLog(2, "Refuse sample rate check due to non-open device");
        return ASE_InvalidMode;
    }
    const k::AsioInfo info(record.get());
    // The count is clamped so that a bad count in the record cannot read past the rate table.
    const uint32_t count = std::min<uint32_t>(info.sampleRateCount(), k::asio_info::kMaxSampleRates);
    for (uint32_t i = 0; i < count; ++i) {
        // In single precision, as hosts have always seen it: 48000.1 is
        // refused (its double lies just inside 0.1 of 48000, its float not).
        if (std::fabs(float(info.sampleRateAt(i)) - float(sampleRate)) < kRateTolerance) {
            uLog(2, "canSampleRate for %.0f is OK", sampleRate);
            return ASE_OK;
        }
    }
    uLog(2, "canSampleRate REFUSED for %.0f", sampleRate);
    return ASE_NoClock;
}

ASIOError AAsio::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (sampleRate)
        *sampleRate = ASIOSampleRate(uOrvoAudioGetSampleRate(fDeviceIndex, fDevice));
    return ASE_OK;
}

ASIOError AAsio::setSampleRate(ASIOSampleRate sampleRate)
{
    const ASIOError can = canSampleRate(sampleRate);
    if (can != ASE_OK)
        return can;
    // Checked again, as the record may have been unmapped since canSampleRate.
    if (!GetAsioInfo(fDeviceIndex, fDevice))
        return ASE_NoClock;
    // An exact match is a no-op: no device call, no reset.
    if (ASIOSampleRate(uOrvoAudioGetSampleRate(fDeviceIndex, fDevice)) == sampleRate) {
        uLog(2, "setSampleRate: no change, already %.0f", sampleRate);
        return ASE_OK;
    }
    uLog(2, "setSampleRate: changing to %.0f", sampleRate);
    // Rounded to the nearest Hz, e.g. 44100.05 becomes 44100. Any nonzero result counts as
    // failure.
    if (uOrvoAudioSetSampleRate(fDeviceIndex, fDevice, uint32_t(sampleRate + 0.5)) != 0)
        return ASE_NoClock;
    // A reset is always asked for. The host's rate callback comes only while it is not running.
    requestReset();
    if (!fRunning)
        notifySampleRateChanged(sampleRate);
    return ASE_OK;
}

ASIOError AAsio::getClockSources(ASIOClockSource* clocks, AsioLong* numSources)
{
    // Fills one entry and reports exactly one source, whatever count the host passed in.
    if (clocks) {
        clocks->index = 0;
        clocks->associatedChannel = -1;
        clocks->associatedGroup = -1;
        clocks->isCurrentSource = ASIOTrue;
        std::strcpy(clocks->name, "Internal");
    }
    if (numSources)
        *numSources = 1;
    return ASE_OK;
}

ASIOError AAsio::setClockSource(AsioLong reference)
{
    if (reference != 0)
        return ASE_NotPresent;
    // Only source 0 exists. The change is flagged for the next bufferSwitchTimeInfo.
    fTimeInfoChanges.fetch_or(kClockSourceChanged);
    return ASE_OK;
}

ASIOError AAsio::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (tStamp)
        *tStamp = fSystemTime;
    // The double position is split into the 32-bit halves the host expects.
    if (sPos)
        *sPos = SplitAtTwoTo32<ASIOSamples>(fSamplePosition);
    return ASE_OK;
}

ASIOError AAsio::getChannelInfo(ASIOChannelInfo* info)
{
    if (!info)
        return ASE_InvalidParameter;
    MappingLease record = GetAsioInfo(fDeviceIndex, fDevice);
    const k::AsioInfo status(record.get());
    // Both directions must have channels, as in getChannels.
    if (!record || status.inputChannelCount() == 0 || status.outputChannelCount() == 0)
        return ASE_InvalidMode;
    const uint32_t count = info->isInput ? status.inputChannelCount() : status.outputChannelCount();
    if (info->channel < 0 || uint32_t(info->channel) >= count)
        return ASE_InvalidParameter;
    info->channelGroup = 0;
    // A nonzero format field means 32-bit float. Otherwise samples are 32-bit integers.
    info->type = status.sampleFormat() ? ASIOSTFloat32LSB : ASIOSTInt32LSB;
    const uint8_t* flags = info->isInput ? fInputChannelActive : fOutputChannelActive;
    // A channel past the flag arrays is reported inactive rather than read out of range.
    info->isActive = size_t(info->channel) < kMaxChannelsPerDirection ? flags[info->channel] : ASIOFalse;

    // The names lie one after another, each zero-terminated, within their area.
    const uint8_t* area = record.get() + (info->isInput ? k::asio_info::kInputChannelNamesOffset
                                                        : k::asio_info::kOutputChannelNamesOffset);
    const size_t chars = k::asio_info::kChannelNamesBytes / 2;
    size_t at = 0;
    // Counts terminators to reach the name, e.g. channel 2 of "L\0R\0C" skips two zeros and stops
    // at 'C'. A name area that ends early gives an empty name.
    for (AsioLong skipped = 0; skipped < info->channel && at < chars; ++at)
        if (k::loadU8(area + 2 * at) == 0 && k::loadU8(area + 2 * at + 1) == 0)
            ++skipped;
    std::u16string name;
    for (; at < chars; ++at) {
        // Each character is two bytes, low byte first.
        const char16_t c = char16_t(k::loadU8(area + 2 * at) | k::loadU8(area + 2 * at + 1) << 8);
        if (c == 0)
            break;
        name += c;
    }
    copyAnsi(name.c_str(), info->name, kAsioNameLength);
    return ASE_OK;
}

ASIOError AAsio::controlPanel()
{
    w32::CRegKey key;
    if (key.Open(w32::HKEY_LOCAL_MACHINE, u"Software\\Orvo\\Control Panel", w32::KEY_READ) != w32::ERROR_SUCCESS)
        return ASE_NotPresent;
    // CreateProcessW may write into its command line, so the path is read into a writable buffer.
    w32::WCHAR path[255] = {};
    w32::ULONG chars = 255;
    if (key.QueryStringValue(u"ControlPanelPath", path, &chars) != w32::ERROR_SUCCESS)
        return ASE_NotPresent;
    key.Close();
    w32::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.wShowWindow = 1;
    w32::PROCESS_INFORMATION process{};
    // The panel's handles are closed at once, and the driver never waits for it. A failed launch
    // still returns ASE_OK.
    if (w32::CreateProcessW(nullptr, path, nullptr, nullptr, w32::FALSE, 0, nullptr, nullptr, &startup, &process)) {
        w32::CloseHandle(process.hThread);
        w32::CloseHandle(process.hProcess);
    }
    return ASE_OK;
}

ASIOError AAsio::future(AsioLong selector, void* opt)
{
    (void)opt;
    // opt is never read. The time-code flag is read by callBufferSwitchTimeInfo.
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        fTimeCodeRead = true;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        fTimeCodeRead = false;
        return ASE_SUCCESS;
    // Input monitoring is not there: only what the driver does is claimed.
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}

void AAsio::ReadBufferSizeAndSampleRate(bool notify)
{
    const uint32_t previous = fSampleRate;
    fSampleRate = uOrvoAudioGetSampleRate(fDeviceIndex, fDevice);
    // The host is told only when asked and only when the rate really changed.
    if (notify && fSampleRate != previous)
        notifySampleRateChanged(ASIOSampleRate(fSampleRate));
    // The block size follows from the registry milliseconds and the new rate, so the two change
    // together.
    fBlockFrames = uint32_t(
        BufferSamplesForMillisecs(int32_t(RegistryReadBufferSizeMillisecs(fDeviceIndex)), int32_t(fSampleRate)));
    uLog(2, "ReadBufferSizeAndSampleRate: %d, %.0f", int(fBlockFrames), double(fSampleRate));
}

bool AAsio::requestReset()
{
    ASIOCallbacks* callbacks = enterHostCall();
    if (!callbacks) {
        // On the streaming thread a null result can mean the host is not running. Callbacks still
        // set tell that case apart.
        if (fCallbacks.load())
            uLog(2, "Reset not asked: the host has stopped");
        else
            uLog(1, "Reset attempted, but no callbacks of any kind");
        return false;
    }
    uLog(2, "Reset invoked [asioMessage=%d, bufferSwitch=%d, bufferSwitchTimeInfo=%d, sampleRateDidChange=%d]",
         callbacks->asioMessage != nullptr, callbacks->bufferSwitch != nullptr,
         callbacks->bufferSwitchTimeInfo != nullptr, callbacks->sampleRateDidChange != nullptr);
    // With no asioMessage nothing is sent, yet true is returned and the host call is still closed.
    if (callbacks->asioMessage)
        callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    leaveHostCall();
    return true;
}

void AAsio::notifySampleRateChanged(ASIOSampleRate rate)
{
    // The flag and the rate in the time info are set even when no callback can be made, so the
    // next bufferSwitchTimeInfo still carries them.
    fTimeInfoChanges.fetch_or(kSampleRateChanged);
    fAsioTime.timeInfo.sampleRate = rate;
    ASIOCallbacks* callbacks = enterHostCall();
    if (!callbacks)
        return;
    if (callbacks->sampleRateDidChange)
        callbacks->sampleRateDidChange(rate);
    leaveHostCall();
}

} // namespace orvo::asio
