#include "classcomp/kernel/stream_buffers.h"

#include "classcomp/kernel/asio_info.h"
#include "platform/kernel/level.h"
#include "platform/kernel/spin_lock.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvo::kernel {

using namespace kplat;

Status AllocateMappedBlock(size_t bytes, uint8_t*& mapping, Mdl*& mdl)
{
    Mdl* pages = allocatePagesForMdl(0, 0xFFFFFFFF, 0, bytes);
    if (!pages)
        return status::kInsufficientResources;
    mdl = pages;
    uint8_t* address = nullptr;
    if (mdlByteCount(*pages) >= bytes)
        address = static_cast<uint8_t*>(mapLockedPages(*pages, AccessMode::Kernel, CacheType::Cached));
    if (!address) {
        FreeMappedBlock(address, mdl);
        return status::kInsufficientResources;
    }
    std::memset(address, 0, bytes);
    mapping = address;
    return status::kSuccess;
}

namespace {

struct StreamBlocks {
    uint8_t* transferPool = nullptr;
    uint8_t* recordRing = nullptr;
    Mdl* recordRingMdl = nullptr;
    uint8_t* clippedRing = nullptr;
    Mdl* clippedRingMdl = nullptr;
    uint8_t* unclippedRing = nullptr;
    Mdl* unclippedRingMdl = nullptr;
};

void FreeStreamBlocks(StreamBlocks& b)
{
    if (b.transferPool)
        freePool(b.transferPool);
    b.transferPool = nullptr;
    FreeMappedBlock(b.recordRing, b.recordRingMdl);
    FreeMappedBlock(b.clippedRing, b.clippedRingMdl);
    FreeMappedBlock(b.unclippedRing, b.unclippedRingMdl);
}

} // namespace

uint32_t InputPacketBytes(uint32_t rate, uint32_t inputChannels)
{
    uint64_t frameBytes = uint64_t(inputChannels) * 4;
    if (frameBytes == 0)
        return 0;
    return static_cast<uint32_t>(((uint64_t(rate) * frameBytes / 1000) / 8 / frameBytes + 1) * frameBytes);
}

void FreeMappedBlock(uint8_t*& mapping, Mdl*& mdl)
{
    if (mdl) {
        if (mapping)
            unmapLockedPages(mapping, *mdl);
        freePagesFromMdl(*mdl);
        freeMdl(mdl);
    }
    mapping = nullptr;
    mdl = nullptr;
}

// Pages for a list may only be had below dispatch level, and 19 MB of
// allocation and zeroing have no place under a spin lock: the blocks are
// made at passive level and published under the stream lock. Two first
// set-ups at once may both allocate; only the first to publish keeps its
// blocks, the other frees its own.
Status AllocateStreamBuffers(DeviceContext* context)
{
    requirePassive("allocating the stream buffers");
    {
        SpinLockGuard guard(*context->streamLock);
        if (context->transferPool)
            return status::kSuccess;
    }
    StreamBlocks b;
    b.transferPool = static_cast<uint8_t*>(allocatePool(PoolType::NonPaged, kTransferPoolBytes, kPoolTag));
    if (!b.transferPool || failed(AllocateMappedBlock(kRecordRingBytes, b.recordRing, b.recordRingMdl)) ||
        failed(AllocateMappedBlock(kPlaybackBlockBytes, b.clippedRing, b.clippedRingMdl)) ||
        failed(AllocateMappedBlock(kPlaybackBlockBytes, b.unclippedRing, b.unclippedRingMdl))) {
        FreeStreamBlocks(b);
        return status::kInsufficientResources;
    }
    {
        SpinLockGuard guard(*context->streamLock);
        if (!context->transferPool) {
            context->transferPool = std::exchange(b.transferPool, nullptr);
            context->recordRing = std::exchange(b.recordRing, nullptr);
            context->recordRingMdl = std::exchange(b.recordRingMdl, nullptr);
            context->clippedRing = std::exchange(b.clippedRing, nullptr);
            context->clippedRingMdl = std::exchange(b.clippedRingMdl, nullptr);
            context->unclippedRing = std::exchange(b.unclippedRing, nullptr);
            context->unclippedRingMdl = std::exchange(b.unclippedRingMdl, nullptr);
        }
    }
    FreeStreamBlocks(b); // what another set-up published first made these spare
    return status::kSuccess;
}

Status CreateStreamRequests(DeviceContext* context)
{
    for (uint32_t slot = 0; slot < kTransferSlots; ++slot) {
        for (int output = 0; output < 2; ++output) {
            Request*& request = output ? context->outputRequests[slot] : context->inputRequests[slot];
            Memory*& memory = output ? context->outputUrbMemory[slot] : context->inputUrbMemory[slot];
            uint8_t* urb = output ? context->outputUrbs[slot] : context->inputUrbs[slot];
            if (!request) {
                ObjectAttributes attributes = output ? attributesWithContext<WriteRequestContext>()
                                                     : attributesWithContext<ReadRequestContext>();
                attributes.parent = context->usbDevice;
                Status s = Request::create(attributes, &request);
                if (failed(s))
                    return s;
                if (output)
                    request->contextAs<WriteRequestContext>()->slot = slot;
                else
                    request->contextAs<ReadRequestContext>()->slot = slot;
            }
            if (!memory) {
                ObjectAttributes attributes;
                attributes.parent = request;
                Status s = Memory::createPreallocated(attributes, urb, kUrbBytes, &memory);
                if (failed(s))
                    return s;
            }
        }
    }
    return status::kSuccess;
}

namespace {

struct Geometry {
    bool ok = false;
    uint32_t refusedBits = 0; // status bits a refusal sets
    uint32_t shortBlock = 0, ringBlocks = 0, halfRingMs = 0, halfRingFrames = 0, halfRingBytes = 0;
};

// Only computes: a refused geometry changes nothing that clients read.
Geometry EvaluateGeometry(const DeviceContext* context, uint64_t r, uint64_t b)
{
    Geometry g;
    if (r == 0 || b == 0)
        return g;
    // Channel counts divide below; a device without them cannot stream.
    const uint64_t outputs = context->outputChannels;
    const uint64_t inputs = context->inputChannels;
    if (outputs == 0 || inputs == 0)
        return g;

    // A block shorter than one microframe's samples would set every client's
    // event several times per microframe at dispatch level.
    if (b < r / 8000)
        return g;

    const uint64_t framesPerMs = std::max<uint64_t>(r / 1000, 1);
    g.shortBlock = (b / framesPerMs < 2) ? 1 : 0;

    const uint64_t blockBytes = b * 4;
    const uint64_t d = std::clamp<uint64_t>(2'640'000 / outputs / blockBytes, kRingBlocksMin, kRingBlocksMax);
    g.ringBlocks = static_cast<uint32_t>(d);

    const uint64_t ringBytes = d * outputs * blockBytes;
    if (ringBytes > kPlaybackRingLimit) {
        g.refusedBits = asio_info::kStatusBitRingTooLarge;
        return g;
    }
    // The record ring holds two blocks per input channel.
    if (inputs * 2 * blockBytes > kRecordRingLimit)
        return g;
    // Output transfers read linearly past the ring's end, and erasing clears
    // the block after it: both must stay inside the playback block.
    const uint64_t packetBytes = InputPacketBytes(static_cast<uint32_t>(r), static_cast<uint32_t>(inputs));
    const uint64_t longestInput = uint64_t(kMaxFramesPerTransfer) * kPacketsPerFrameForGeometry * packetBytes;
    const uint64_t longestOutput = longestInput / inputs * outputs;
    if (ringBytes + std::max(longestOutput, outputs * blockBytes) > kPlaybackBlockBytes)
        return g;
    if (longestInput > kTransferSlotBytes)
        return g;

    const uint64_t h = (b * d * 1000 / r) / 2;
    // Output transfers leave h ms after their input: at 0 ms they would
    // start in a frame that has already begun, and every one fails.
    if (h == 0)
        return g;
    g.halfRingMs = static_cast<uint32_t>(h);
    g.halfRingFrames = static_cast<uint32_t>(r * h / 1000);
    g.halfRingBytes = static_cast<uint32_t>(uint64_t(g.halfRingFrames) * outputs * 4);
    if (ringBytes / 2 < g.halfRingBytes) {
        g.refusedBits = asio_info::kStatusBitHalfRingTooShort;
        return g;
    }
    g.ok = true;
    return g;
}

} // namespace

bool StreamGeometryServes(const DeviceContext* context, uint32_t rate, uint32_t blockFrames)
{
    return EvaluateGeometry(context, rate, blockFrames).ok;
}

bool ComputeStreamGeometry(DeviceContext* context)
{
    if (context->framesQueued != 0)
        return false;
    const uint32_t r = context->requestedSampleRate;
    const uint32_t b = context->requestedBlockFrames;
    const Geometry g = EvaluateGeometry(context, r, b);
    AsioInfo info(context->asioInfo);
    if (!g.ok) {
        if (g.refusedBits)
            info.orStatusBits(g.refusedBits);
        return false;
    }
    context->runningBlockFrames = b;
    context->blockBytesPerChannel = b * 4;
    context->runningSampleRate = r;
    context->shortBlock = g.shortBlock;
    context->ringBlocks = g.ringBlocks;
    info.setRingBlocks(g.ringBlocks);
    context->halfRingMs = g.halfRingMs;
    context->halfRingFrames = g.halfRingFrames;
    context->halfRingBytes = g.halfRingBytes;
    context->inFlightLimit = 4;
    return true;
}

} // namespace orvo::kernel
