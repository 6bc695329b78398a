/*
 * Runs the device's isochronous stream. A periodic timer, under the stream lock, reconfigures and
 * prepares a stream when no transfer is in flight, then pumps read transfers from the transfer
 * slots in order. Each read completion de-interleaves the input packets into the per-channel
 * record ring and counts frames into blocks. At each completed block it erases ahead, turns over
 * the due block's mix and wakes the clients. It then sends an output transfer that plays the
 * clipped ring half a ring later and pumps the next reads, while write completions only record
 * their outcome. Context fields are shared under the stream lock, which is released around
 * configuration, frame-number queries and sends.
 */
#include "classcomp/kernel/stream_engine.h"

#include "classcomp/kernel/asio_info.h"
#include "classcomp/kernel/class_requests.h"
#include "classcomp/kernel/io_dispatch.h"
#include "classcomp/kernel/stream_buffers.h"
#include "classcomp/kernel/usb_config.h"
#include "platform/kernel/kernel_services.h"

#include <algorithm>
#include <cstring>

namespace orvo::kernel {

using namespace kplat;
using usb::IsochPacket;
using usb::IsochUrb;

namespace {

// Packets per 1 ms frame: a transfer of n frames carries n times this many packets, and a packet
// count divided by it gives the milliseconds a transfer covers.
constexpr uint32_t kFramePackets = usb::kPacketsPerFrame;

// A slot's URB lives in the per-slot buffer that CreateStreamRequests wrapped in preallocated
// memory; these only reinterpret it.
IsochUrb* InputUrb(DeviceContext* c, uint32_t slot) { return reinterpret_cast<IsochUrb*>(c->inputUrbs[slot]); }
IsochUrb* OutputUrb(DeviceContext* c, uint32_t slot) { return reinterpret_cast<IsochUrb*>(c->outputUrbs[slot]); }

// Sets each client's block event; increment 0 is used for wake-ups that are not a completed block
// (stop, reset), while CompleteBlock uses 8.
void WakeClients(DeviceContext* context, int32_t increment)
{
    for (uint32_t i = 0; i < context->clientCount; ++i)
        SetClientEvent(context->clients[i].blockEvent, increment);
}

uint32_t CountStartedClients(DeviceContext* context)
{
    uint32_t started = 0;
    for (uint32_t i = 0; i < context->clientCount; ++i)
        started += context->clients[i].started ? 1 : 0;
    return started;
}

// Blocks completed while one read transfer is processed: a second one in the same transfer sets a
// status bit, and none at all is counted as a read without a block.
struct BlockWork {
    uint32_t blocksCompleted = 0;
};

// Called once per whole block of frames in framesInBlock and keeps the remainder, so 300 frames
// against 256-frame blocks leave 44 for the next block. packetsLeft counts the transfer's packets
// from the current one on: more than one frame's worth means the block's last samples arrived over
// a millisecond before the clients are woken at the transfer's completion.
void CompleteBlock(DeviceContext* c, AsioInfo& info, BlockWork& work, uint32_t packetsLeft)
{
    if (work.blocksCompleted > 0)
        info.orStatusBits(asio_info::kStatusBitBlocksPerTransfer);
    c->framesInBlock -= c->runningBlockFrames;
    // Taken in one exchange: a client may add between a read and a clear.
    info.addSlipsTotal(info.takePendingSlips());
    if (!c->shortBlock && packetsLeft > kFramePackets)
        info.addLateBlocks();
    const uint64_t count = c->blockCount;
    const uint32_t d = c->ringBlocks;
    const size_t blockBytes = size_t(c->outputChannels) * c->blockBytesPerChannel;
    // Erasing clears the block five ahead of the count, e.g. count 14 with 10 ring blocks clears
    // block 9; when that is the last block, the block-sized area past the ring's end, which output
    // transfers read linearly into, is cleared too.
    if (info.eraseBuffers()) {
        uint32_t block = static_cast<uint32_t>((count + 5) % d);
        std::memset(c->clippedRing + size_t(block) * blockBytes, 0, blockBytes);
        if (block == d - 1)
            std::memset(c->clippedRing + size_t(d) * blockBytes, 0, blockBytes);
    }
    // The block now due is played: its sum and its counter (with the claim
    // of its conversion) start afresh, so nothing a late client adds reaches
    // the block's next cycle. The count goes first: an addition that starts
    // after it sees the block gone.
    const uint32_t due = static_cast<uint32_t>((count + 1) % d);
    // Example: count 9 with 10 ring blocks makes block 0 due and the count 10.
    c->blockCount = count + 1;
    info.setAsioBlockCount(count + 1);
    TurnOverMixedBlock(info, due, c->unclippedRing ? c->unclippedRing + size_t(due) * blockBytes : nullptr, blockBytes);
    if (c->clientCount) {
        Ticks t = queryInterruptTime();
        // A client's thread is kept boosted only while boosting is not switched off in the shared
        // block, the client registered a thread and the interrupt time has not passed the deadline
        // in its slot; each client's event is set with increment 8 either way.
        for (uint32_t i = 0; i < c->clientCount; ++i) {
            ClientEntry& client = c->clients[i];
            if (info.priorityBoostOff() == 0 && client.elevatedThread && t < info.clientDeadline(client.deadlineSlot))
                KeepClientThreadBoosted(client);
            SetClientEvent(client.blockEvent, 8);
        }
        // The wake-up time is published only when there were clients to wake.
        info.setLastBlockTime(t);
    }
    ++work.blocksCompleted;
}

} // namespace

// Clears a ring block's mix counter and sum unless a client is adding into it; then the in-flight
// bits stay and the turned-over bit is added. Example: a counter holding in-flight bits becomes
// those bits plus the turned-over bit and the sum is left alone; a counter with none becomes 0 and
// the sum is zeroed.
void TurnOverMixedBlock(AsioInfo& info, uint32_t ringBlock, uint8_t* sum, size_t blockBytes)
{
    auto counter = info.mixCounterRef(ringBlock);
    uint16_t seen = counter.load(std::memory_order_relaxed);
    uint16_t next;
    // compare_exchange_weak reloads seen when a client changed the counter meanwhile (or on a
    // spurious failure), so the decision is made on the value actually replaced.
    do {
        const uint16_t inFlight = seen & asio_info::kMixCounterInFlight;
        next = inFlight ? uint16_t(inFlight | asio_info::kMixCounterTurnedOver) : 0;
    } while (!counter.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    // Nobody in flight, and nobody starts adding into a block the count has
    // passed.
    if (next == 0 && sum)
        std::memset(sum, 0, blockBytes);
}

// Milliseconds from the tick count: ticks times the time increment per tick, divided by 10,000.
uint64_t GetTickCountMs() { return queryTickCount() * queryTimeIncrement() / 10'000; }

// Clearing streamPrepared makes the timer prepare afresh at its next idle tick; switching off
// wakes the clients with increment 0 so none stays waiting for a block.
void SetStreamingEnabled(DeviceContext* context, bool on)
{
    context->streamingEnabled = on ? 1 : 0;
    // Every switch starts the next stream afresh.
    context->streamPrepared = 0;
    if (context->asioInfo)
        AsioInfo(context->asioInfo).setIsStreamingEnabled(on ? 1 : 0);
    if (!on)
        WakeClients(context, 0);
}

// Runs under the stream lock from the timer, before the geometry is computed. Pending slips are
// taken and dropped, and the requested block size and rate are published to the shared block.
void ResetStreamState(DeviceContext* context)
{
    AsioInfo info(context->asioInfo);
    WakeClients(context, 0);
    context->blockCount = 0;
    info.setAsioBlockCount(0);
    info.takePendingSlips();
    context->nextInputStartFrame = 0;
    context->framesInBlock = 0;
    info.setBlockFrames(context->requestedBlockFrames);
    info.setSampleRate(context->requestedSampleRate);
    context->streamStartMs = GetTickCountMs();
    // The measured rate counts from the stream's start.
    context->totalFramesReceived = 0;
    context->totalMsReceived = 0;
}

// A new block size alone only restarts the stream; a new rate also reconfigures the device, e.g.
// 48000 to 96000 sets both flags, 256 to 512 frames sets only restart.
void MarkRestartIfChanged(DeviceContext* context)
{
    bool rateChanged = context->requestedSampleRate != context->runningSampleRate;
    if (rateChanged || context->requestedBlockFrames != context->runningBlockFrames)
        context->restart = 1;
    if (rateChanged)
        context->reconfigure = 1;
}

// timerBusy keeps a second tick out while this one has dropped the lock to configure the device.
void StreamTimerFunc(Timer& timer)
{
    Device& device = static_cast<Device&>(*timer.parent());
    DeviceContext* c = GetDeviceContext(device);
    c->streamLock->acquire();
    // A tick due when the device left D0 or began releasing (streaming
    // switched on by a set-up that raced with it) touches nothing.
    if (c->timerBusy || c->releasing || !c->inD0) {
        c->streamLock->release();
        return;
    }
    c->timerBusy = 1;
    // Preparing needs an idle stream: with no read or write in flight, framesQueued is back at 0,
    // as ComputeStreamGeometry requires.
    if (c->streamingEnabled && c->inputsInFlight == 0 && c->outputsInFlight == 0) {
        // A refused geometry stays refused, without a retry at each tick, until the rate, block
        // size or delay mode differs from what was refused.
        if (c->geometryRefused &&
            (c->requestedSampleRate != c->refusedSampleRate || c->requestedBlockFrames != c->refusedBlockFrames ||
             c->outputDelayMode != c->refusedDelayMode)) {
            // What was refused has changed: try again from a fresh configuration.
            c->geometryRefused = 0;
            c->restart = 1;
            c->reconfigure = 1;
        }
        if (c->restart) {
            if (c->reconfigure) {
                // The lock is dropped for configuration and request creation while timerBusy stays
                // set; on failure the flags are left as they were and this tick returns before the
                // re-arm below.
                c->streamLock->release();
                Status s = ConfigureDevice(device, true);
                if (succeeded(s))
                    s = CreateStreamRequests(c);
                c->streamLock->acquire();
                if (failed(s)) {
                    c->timerBusy = 0;
                    c->streamLock->release();
                    return;
                }
                c->reconfigure = 0;
            }
            c->restart = 0;
            c->streamPrepared = 0;
        }
        if (!c->geometryRefused && !c->streamPrepared) {
            // Once per stream start, not at every idle tick.
            if (c->clippedRing)
                std::memset(c->clippedRing, 0, kPlaybackBlockBytes);
            if (c->unclippedRing)
                std::memset(c->unclippedRing, 0, kPlaybackBlockBytes);
            // Counters are cleared for every possible ring block, before the new geometry (and so
            // the ring length) is known.
            for (size_t i = 0; i < asio_info::kMaxRingBlocks; ++i)
                AsioInfo(c->asioInfo).setMixCounter(i, 0);
            ResetStreamState(c);
            // A refusal records what was refused; streamPrepared stays 0 and no reads are pumped.
            if (ComputeStreamGeometry(c)) {
                c->streamPrepared = 1;
            } else {
                c->geometryRefused = 1;
                c->refusedSampleRate = c->requestedSampleRate;
                c->refusedBlockFrames = c->requestedBlockFrames;
                c->refusedDelayMode = c->outputDelayMode;
            }
        }
        if (c->streamPrepared)
            PumpReadUrbs(c);
    }
    // Re-armed under the lock: once D0 exit or release has switched
    // streaming off under it and stopped the timer, no tick arms it again.
    if (c->streamingEnabled && !c->releasing)
        timer.startRelative(msToTicks(c->inputsInFlight == 0 ? 1 : 10));
    c->timerBusy = 0;
    c->streamLock->release();
}

// Publishes the started-client count to both shared fields and returns it; the pump sends reads
// only when it is above 0.
uint32_t PublishStartedClients(DeviceContext* c)
{
    const uint32_t started = CountStartedClients(c);
    if (c->asioInfo) {
        AsioInfo(c->asioInfo).setStartedClientCount(started);
        AsioInfo(c->asioInfo).setStreamingClientCountCopy(started);
    }
    return started;
}

// Called with the stream lock held. The lock is released around each SendReadUrb, so pumping marks
// the pump running and read completions test it before pumping themselves.
uint32_t PumpReadUrbs(DeviceContext* c)
{
    if (c->pumping || c->restart)
        return 0;
    const uint32_t started = PublishStartedClients(c);
    uint32_t sent = 0;
    if (c->streamingEnabled && !c->restart) {
        if (started > 0) {
            c->pumping = 1;
            // Slots go out one after another from the one last sent (SendReadUrb
            // moves it on), as the out-of-order check expects.
            const uint32_t first = c->lastInputSlotSubmitted;
            // Example: with slot 3 sent last, slots 4, 5 and on (wrapping) are tried, stopping at
            // the first busy slot or once inFlightLimit reads are out.
            for (uint32_t k = 1; k <= kTransferSlots && c->inputsInFlight < c->inFlightLimit; ++k) {
                uint32_t slot = (first + k) % kTransferSlots;
                if (c->inputBusy[slot])
                    break;
                c->inputBusy[slot] = 1;
                c->streamLock->release();
                const bool started = SendReadUrb(c, slot);
                c->streamLock->acquire();
                sent += started ? 1 : 0;
            }
            c->pumping = 0;
            // The next idle stretch starts a fresh stream; reads the stack
            // refused at once started none, and the next tick tries again.
            if (sent)
                c->streamPrepared = 0;
        }
    } else if (!c->streamingEnabled) {
        // With streaming off, waiting clients are woken so none blocks on a stream that has
        // stopped.
        WakeClients(c, 0);
    }
    return sent;
}

// Called without the stream lock and takes it itself; the pump has already marked the slot busy.
bool SendReadUrb(DeviceContext* c, uint32_t slot)
{
    c->streamLock->acquire();
    // A fresh start (nextInputStartFrame 0 after a reset or a bad start frame) or too many failed
    // reads in a row re-anchor the schedule on the bus's current frame, fetched with the lock
    // released.
    bool resync = c->nextInputStartFrame == 0 || c->consecutiveInputFailures > kMaxConsecutiveFailuresBeforeResync;
    c->streamLock->release();
    uint32_t frameNow = 0;
    if (resync)
        c->usbDevice->retrieveCurrentFrameNumber(&frameNow);

    c->streamLock->acquire();
    AsioInfo info(c->asioInfo);
    if (resync)
        c->nextInputStartFrame = frameNow + kStartFramesAhead;
    // Frames of this read, aimed so the queued reads plus this one reach the next block boundary
    // plus a millisecond's samples, clamped to 1..kMaxFramesPerTransfer; a short block reads one
    // frame at a time. Example at 48000 Hz, 256-frame blocks, 100 frames in the block, 2 ms
    // queued: 96 + 100 = 196, boundary 256, f = (256 + 48 - 100 + 1) * 1000 / 48000 - 2 = 4 - 2 =
    // 2.
    uint32_t frames = 1;
    if (!c->shortBlock) {
        const int64_t r = c->runningSampleRate;
        const int64_t b = c->runningBlockFrames;
        const int64_t a = c->framesInBlock;
        const int64_t q = c->framesQueued;
        const int64_t boundary = ((q * r / 1000 + a) / b + 1) * b;
        const int64_t f = (boundary + r / 1000 - a + 1) * 1000 / r - q;
        frames = static_cast<uint32_t>(std::clamp<int64_t>(f, 1, kMaxFramesPerTransfer));
    }
    if (failed(BuildIsochUrb(c, slot, true, frames))) {
        // The request cannot carry a transfer now: the slot waits for the next pump.
        c->inputBusy[slot] = 0;
        info.addReadsFailed();
        c->streamLock->release();
        return false;
    }
    // The read is accounted before it is sent, since its completion can run as soon as it is sent;
    // the next read starts right after its last frame.
    const uint32_t start = c->nextInputStartFrame;
    InputUrb(c, slot)->startFrame = start;
    c->framesQueued += frames;
    ++c->inputsInFlight;
    c->nextInputStartFrame = start + frames;
    c->lastInputSlotSubmitted = slot;
    info.readTransferFramesRing().push(frames);
    c->streamLock->release();

    Request* request = c->inputRequests[slot];
    // A refused send is rolled back under the lock and the slot is freed for the next pump.
    if (!request->send(*c->lowerTarget, SendOptions{msToTicks(kTransferTimeoutMs)})) {
        SpinLockGuard guard(*c->streamLock);
        --c->inputsInFlight;
        c->framesQueued -= frames; // never queued: the geometry waits for this to drain
        c->inputBusy[slot] = 0;
        info.addReadsFailed();
        return false;
    }
    return true;
}

// Called under the stream lock; rebuilds the slot's URB for frames times the packets per frame.
// Input packets sit at strides of one input packet in the slot's part of the transfer pool: at
// 48000 Hz with 2 inputs a packet is (48000*8/1000/8/8 + 1)*8 = 56 bytes, so offsets 0, 56, 112,
// and 7 frames are pushed. An output URB gets its packets, buffer and start frame from
// ProcessReadUrb.
Status BuildIsochUrb(DeviceContext* c, uint32_t slot, bool input, uint32_t frames)
{
    Request* request = input ? c->inputRequests[slot] : c->outputRequests[slot];
    Memory* memory = input ? c->inputUrbMemory[slot] : c->outputUrbMemory[slot];
    usb::Pipe* pipe = input ? c->recordPipe : c->playbackPipe;
    if (!request || !memory || !pipe)
        return status::kInvalidDeviceState;
    request->reuse();
    const uint32_t packets = frames * kFramePackets;
    IsochUrb* urb = input ? InputUrb(c, slot) : OutputUrb(c, slot);
    std::memset(static_cast<void*>(urb), 0, usb::isochUrbSize(packets));
    urb->length = static_cast<uint16_t>(usb::isochUrbSize(packets));
    urb->function = usb::kUrbFunctionIsochTransfer;
    urb->pipe = pipe;
    urb->transferFlags = input ? usb::kTransferDirectionIn : 0;
    urb->numberOfPackets = packets;
    if (input) {
        const uint32_t packetBytes = InputPacketBytes(c->runningSampleRate, c->inputChannels);
        IsochPacket* p = urb->packets();
        for (uint32_t i = 0; i < packets; ++i)
            p[i].offset = i * packetBytes;
        urb->transferBuffer = c->transferPool + size_t(slot) * kTransferSlotBytes;
        urb->transferBufferLength = packets * packetBytes;
        AsioInfo(c->asioInfo).requestedPacketFramesRing().push(packetBytes / (c->inputChannels * 4));
    }
    Status s = pipe->formatRequestForUrb(*request, *memory, 0);
    if (failed(s))
        return s;
    request->setCompletionRoutine(input ? &OnReadUrbComplete : &OnWriteUrbComplete, c);
    return status::kSuccess;
}

// Holds the stream lock in two stretches around sending the matching output transfer, then pumps
// further reads.
void OnReadUrbComplete(Request& request, IoTarget& target, void* contextPointer)
{
    (void)target;
    auto* c = static_cast<DeviceContext*>(contextPointer);
    const uint32_t slot = request.contextAs<ReadRequestContext>()->slot;
    IsochUrb* urb = InputUrb(c, slot);
    const bool success = succeeded(request.status()) && !usb::usbd::isError(urb->status);
    bool outputBuilt = false;
    uint32_t outputStart = 0;
    uint32_t outputFrames = urb->numberOfPackets / kFramePackets;

    c->streamLock->acquire();
    AsioInfo info(c->asioInfo);
    // The out-of-order bit is set when the next slot completed before this one.
    if (c->lastCompletedInputSlot == (slot + 1) % kTransferSlots)
        info.orStatusBits(asio_info::kStatusBitOutOfOrder);
    --c->inputsInFlight;
    c->lastCompletedInputSlot = slot;
    c->lastInputStartFrame = urb->startFrame;
    // The read's frames leave the queue whatever its outcome; the output transfer covers as many
    // frames as the read.
    c->framesQueued -= outputFrames;

    if (success) {
        uint32_t mask = 0;
        bool anyZero = false;
        const IsochPacket* p = urb->packets();
        for (uint32_t i = 0; i < urb->numberOfPackets; ++i) {
            if (p[i].length == 0) {
                anyZero = true;
                info.addReadZeroLengthPackets();
                // Each zero-length packet is counted; the mask covers only the first 32 packets,
                // and the packet error kept is the last one seen.
                if (i < 32)
                    mask |= 1u << i;
                info.setReadPacketError(static_cast<uint32_t>(p[i].status));
            }
        }
        if (anyZero)
            info.setReadZeroLengthMask(mask);
    }

    if (c->streamingEnabled && success && !c->restart) {
        // An output is built only when the slot's previous output has completed; otherwise the
        // input is still processed, without output, and an output left with no bytes is not sent.
        if (!c->outputBusy[slot])
            outputBuilt = succeeded(BuildIsochUrb(c, slot, false, outputFrames));
        ProcessReadUrb(c, slot, c->streamingEnabled && !c->restart, outputBuilt);
        if (outputBuilt && OutputUrb(c, slot)->transferBufferLength == 0)
            outputBuilt = false;
        outputStart = OutputUrb(c, slot)->startFrame;
    } else {
        ++c->consecutiveInputFailures;
        // A bad start frame clears nextInputStartFrame so the next read re-anchors on the current
        // frame.
        if (!success && urb->status == usb::usbd::kBadStartFrame)
            c->nextInputStartFrame = 0;
        if (c->streamingEnabled) {
            info.setReadRequestError(static_cast<uint32_t>(request.status()));
            info.setReadUrbError(static_cast<uint32_t>(urb->status));
            info.setReadPacketError(static_cast<uint32_t>(urb->numberOfPackets ? urb->packets()[0].status : 0));
        }
        if (c->consecutiveInputFailures > kMaxConsecutiveFailures)
            c->streamingEnabled = 0; // the engine stops; clients are not woken
    }
    c->inputBusy[slot] = 0;
    // Counted in flight before the lock is dropped, so the timer does not prepare a stream under
    // it.
    if (outputBuilt) {
        c->outputBusy[slot] = 1;
        ++c->outputsInFlight;
    }
    if (success)
        info.addReadsCompleted();
    else
        info.addReadsFailed();
    c->streamLock->release();

    if (outputBuilt) {
        // Output transfers start far ahead with long half-ring times: the
        // time-out counts from their last frame.
        uint32_t now = 0;
        c->usbDevice->retrieveCurrentFrameNumber(&now);
        // Cast through int32 so a start frame behind the current one gives a negative lead, cut to
        // 0. Example: 100 frames ahead with 4 frames gives kTransferTimeoutMs + 104 ms.
        int64_t ahead = static_cast<int32_t>(outputStart - now);
        Ticks timeout = msToTicks(kTransferTimeoutMs + static_cast<uint64_t>(std::max<int64_t>(ahead, 0)) + outputFrames);
        if (!c->outputRequests[slot]->send(*c->lowerTarget, SendOptions{timeout})) {
            SpinLockGuard guard(*c->streamLock);
            c->outputBusy[slot] = 0;
            --c->outputsInFlight;
            info.addWritesFailed();
        }
    }

    c->streamLock->acquire();
    // Only when no pump is running, since a running pump has dropped the lock and goes on sending;
    // a changed rate or block size stops pumping until the timer restarts the stream.
    if (!c->pumping) {
        MarkRestartIfChanged(c);
        if (!c->restart)
            PumpReadUrbs(c);
    }
    c->streamLock->release();
}

// Under the stream lock. Copies one read's packets into the record ring, into the output ring for
// loopback and into the output URB's packets, and completes blocks; returns whether any completed.
bool ProcessReadUrb(DeviceContext* c, uint32_t slot, bool completeBlocks, bool fillOutput)
{
    AsioInfo info(c->asioInfo);
    c->consecutiveInputFailures = 0;
    const uint32_t inputs = c->inputChannels;
    const uint32_t outputs = c->outputChannels;
    const uint64_t B = c->blockBytesPerChannel;
    const uint32_t d = c->ringBlocks;
    const uint32_t r = c->runningSampleRate;
    const uint64_t ringBytes = uint64_t(d) * outputs * B;
    const uint64_t count = c->blockCount;

    // Each input channel has a region of two blocks whose current half alternates with (count - 1)
    // & 1: count 1 with 10 frames in the block writes at byte 40, count 0 or 2 in the second half.
    uint64_t recordPosition = ((((count - 1) & 1) * B) + uint64_t(c->framesInBlock) * 4) % (2 * B);
    // Output is interleaved, ring block j starting at j * outputs * B; the position is the due
    // block plus the frames so far, half a ring ahead. Example: 10 blocks, 2 outputs, B 1024,
    // count 3, 16 frames: ((4*1024 + 64)*2 + halfRingBytes) modulo 20480.
    uint64_t playbackPosition =
        ((((count + 1) % d) * B + uint64_t(c->framesInBlock) * 4) * outputs + c->halfRingBytes) % ringBytes;
    // An out-of-range position stops de-interleaving and makes the stream restart.
    if (c->halfRingBytes >= ringBytes || recordPosition >= 2 * B || playbackPosition >= ringBytes)
        c->restart = 1;

    IsochUrb* in = InputUrb(c, slot);
    IsochUrb* out = OutputUrb(c, slot);
    uint8_t* inputData = c->transferPool + size_t(slot) * kTransferSlotBytes;
    const bool loopback = info.kernelLoopback() != 0;
    // With loopback the input samples are written where the output transfer
    // reads, so more output than input channels cannot overrun the input.
    uint8_t* outputData = c->clippedRing + playbackPosition;
    const uint64_t playbackStart = playbackPosition;

    const uint32_t nominalFrames = r / 8000;
    const uint32_t packets = in->numberOfPackets;
    IsochPacket* ip = in->packets();
    IsochPacket* op = out->packets();
    uint64_t outputBytes = 0;
    uint64_t framesThisTransfer = 0;
    bool zeroSeen = false;
    bool plausible = false;
    BlockWork work;
    uint8_t* recordRegion = c->recordRing;
    const uint64_t regionBytes = 2 * B;

    for (uint32_t i = 0; i < packets; ++i) {
        uint32_t inputLength = ip[i].length;
        uint8_t* packetData = inputData + ip[i].offset;
        if (inputLength == 0) {
            // Counted as a nominal packet of silence.
            inputLength = nominalFrames * inputs * 4;
            std::memset(packetData, 0, inputLength);
            info.orStatusBits(asio_info::kStatusBitZeroLengthPacket);
            zeroSeen = true;
        }
        const uint32_t frames = inputLength / 4 / inputs;
        const uint32_t outputLength = inputs == outputs ? inputLength : static_cast<uint32_t>(uint64_t(inputLength) * outputs / inputs);
        // A transfer is plausible if any packet's frame count is on the side of 12 that matches
        // the rate: under 12 below 96000 Hz, 12 or more from it on. At a running 96000 Hz, 6-frame
        // packets from a device now at 48000 Hz all fail.
        if (frames == 0 || ((frames < 12) == (r < 96'000)))
            plausible = true;
        info.packetFramesRing().push(frames);
        if (fillOutput) {
            op[i].offset = static_cast<uint32_t>(outputBytes);
            op[i].length = outputLength;
        }
        // Loopback copies each frame's shared channels and zero-fills any extra output channels.
        if (loopback && fillOutput) {
            uint8_t* dst = outputData + outputBytes;
            for (uint32_t f = 0; f < frames; ++f) {
                const uint8_t* src = packetData + size_t(f) * inputs * 4;
                uint8_t* to = dst + size_t(f) * outputs * 4;
                uint32_t shared = std::min(inputs, outputs);
                std::memcpy(to, src, size_t(shared) * 4);
                if (outputs > shared)
                    std::memset(to + size_t(shared) * 4, 0, size_t(outputs - shared) * 4);
            }
        }
        outputBytes += outputLength;
        framesThisTransfer += frames;
        if (!c->restart) {
            // De-interleave into each channel's region, wrapping at its end.
            const uint8_t* src = packetData;
            for (uint32_t f = 0; f < frames; ++f) {
                for (uint32_t k = 0; k < inputs; ++k) {
                    std::memcpy(recordRegion + k * regionBytes + recordPosition, src, 4);
                    src += 4;
                }
                recordPosition += 4;
                if (recordPosition == regionBytes)
                    recordPosition = 0;
            }
        }
        // Blocks complete inside the packet loop, so packetsLeft shows where in the transfer each
        // one ended.
        if (completeBlocks) {
            c->framesInBlock += frames;
            while (c->framesInBlock >= c->runningBlockFrames)
                CompleteBlock(c, info, work, packets - i);
        }
    }
    if (!plausible) {
        // The device's rate changed under the stream.
        c->restart = 1;
        c->reconfigure = 1;
    }
    // Output reads linearly from the playback position; its start frame is the delay mode plus
    // halfRingMs plus the read's start frame, counted in 1 ms frames.
    if (fillOutput) {
        out->transferBuffer = outputData;
        out->transferBufferLength = static_cast<uint32_t>(outputBytes);
        out->startFrame = c->outputDelayMode + c->halfRingMs + in->startFrame;
    }
    // A transfer running past the ring's end publishes the excess; a nonzero excess still there
    // from before sets the not-taken bit.
    if (completeBlocks && playbackStart + outputBytes > ringBytes) {
        if (info.playbackOverrun() != 0)
            info.orStatusBits(asio_info::kStatusBitOverrunNotTaken);
        info.setPlaybackOverrun(static_cast<uint32_t>(playbackStart + outputBytes - ringBytes));
    }
    // The measured rate uses only transfers without empty packets: 480 frames over 10 ms gives
    // 48000.
    if (!zeroSeen) {
        c->totalFramesReceived += framesThisTransfer;
        c->totalMsReceived += packets / kFramePackets;
        if (c->totalMsReceived)
            info.setMeasuredSampleRate(static_cast<uint32_t>(c->totalFramesReceived * 1000 / c->totalMsReceived));
    }
    info.blockLeftoverRing().push(c->framesInBlock);
    info.readTransferSamplesRing().push(static_cast<uint32_t>(framesThisTransfer));
    // Counted only for normal blocks, where each read is sized to reach a boundary.
    if (!c->shortBlock && work.blocksCompleted == 0)
        info.addReadsWithoutBlock();
    info.setFramesInBlock(c->framesInBlock);
    info.setPendingReadFrames(c->framesQueued);
    return work.blocksCompleted > 0;
}

// Records packets with errors or no bytes and request failures, publishes shortBlock and
// halfRingMs, frees the slot's output and stamps the time; it pumps nothing.
void OnWriteUrbComplete(Request& request, IoTarget& target, void* contextPointer)
{
    (void)target;
    auto* c = static_cast<DeviceContext*>(contextPointer);
    const uint32_t slot = request.contextAs<WriteRequestContext>()->slot;
    IsochUrb* urb = OutputUrb(c, slot);
    const bool success = succeeded(request.status()) && !usb::usbd::isError(urb->status);
    SpinLockGuard guard(*c->streamLock);
    AsioInfo info(c->asioInfo);
    if (success) {
        const IsochPacket* p = urb->packets();
        for (uint32_t i = 0; i < urb->numberOfPackets; ++i) {
            if (usb::usbd::isError(p[i].status) || p[i].length == 0) {
                info.addWriteBadPackets();
                info.setWritePacketError(static_cast<uint32_t>(p[i].status));
            }
        }
    } else {
        info.setWriteRequestError(static_cast<uint32_t>(request.status()));
        info.setWriteUrbError(static_cast<uint32_t>(urb->status));
        info.setWritePacketError(static_cast<uint32_t>(urb->numberOfPackets ? urb->packets()[0].status : 0));
    }
    info.setShortBlockFlag(c->shortBlock);
    info.setHalfRingMs(c->halfRingMs);
    c->outputBusy[slot] = 0;
    --c->outputsInFlight;
    c->lastOutputCompletionMs = GetTickCountMs();
    if (success)
        info.addWritesCompleted();
    else
        info.addWritesFailed();
}

} // namespace orvo::kernel
