#include "platform/kernel/memory.h"

#include "platform/kernel/exception.h"
#include "platform/kernel/fault.h"
#include "platform/kernel/level.h"
#include "platform/object/address_space.h"
#include "platform/object/process.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kplat {

namespace {

struct PoolHeader {
    uint64_t magic;
    uint64_t bytes;
    uint32_t tag;
    uint32_t type;
};
constexpr uint64_t kPoolMagic = 0x6C6F6F70'6C61746BULL;
constexpr uint64_t kFreedMagic = 0x64656572'66726565ULL;

std::mutex gPoolMutex;
std::map<uint32_t, size_t> gPoolByTag;

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t roundToPages(size_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }

// Unmapped ranges stay reserved (inaccessible) until this much is held.
// Oldest first from gQuarantineHead; a vector, not a deque, so that holding
// a range allocates nothing once the list has grown (a fuzz target's leak
// check reruns every input that allocates more blocks than it frees).
constexpr size_t kQuarantineLimit = size_t(256) << 20;
std::mutex gQuarantineMutex;
std::vector<std::pair<void*, size_t>> gQuarantine;
size_t gQuarantineHead = 0;
size_t gQuarantined = 0;

void quarantine(void* address, size_t bytes)
{
    void* reserved = mmap(address, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        munmap(address, bytes);
        return;
    }
    std::lock_guard lock(gQuarantineMutex);
    gQuarantine.emplace_back(address, bytes);
    gQuarantined += bytes;
    while (gQuarantined > kQuarantineLimit) {
        auto [oldAddress, oldBytes] = gQuarantine[gQuarantineHead++];
        gQuarantined -= oldBytes;
        munmap(oldAddress, oldBytes);
    }
    // Released entries are dropped in bulk, once they are half of the list.
    if (gQuarantineHead * 2 > gQuarantine.size()) {
        gQuarantine.erase(gQuarantine.begin(), gQuarantine.begin() + static_cast<ptrdiff_t>(gQuarantineHead));
        gQuarantineHead = 0;
    }
}

// Freed memory kept for reuse (keepFreedPages), at most gKeepLimit bytes:
// page lists' memfds with a view of their own to zero them through, and
// large pool blocks, by size, oldest first (vectors, as the quarantine).
struct KeptPages {
    size_t bytes;
    int fd;
    void* view;
};
constexpr size_t kKeptBlockMin = size_t(1) << 20;
std::mutex gKeptMutex;
size_t gKeepLimit = 0;
size_t gKept = 0;
std::vector<KeptPages> gKeptPages;
std::vector<std::pair<size_t, PoolHeader*>> gKeptBlocks;

bool reserveKept(size_t bytes)
{
    std::lock_guard lock(gKeptMutex);
    if (gKept + bytes > gKeepLimit)
        return false;
    gKept += bytes;
    return true;
}

KeptPages takeKeptPages(size_t bytes)
{
    std::lock_guard lock(gKeptMutex);
    for (auto it = gKeptPages.begin(); it != gKeptPages.end(); ++it) {
        if (it->bytes != bytes)
            continue;
        KeptPages kept = *it;
        gKeptPages.erase(it);
        gKept -= bytes;
        return kept;
    }
    return {0, -1, nullptr};
}

// Zeroes a freed list's pages and keeps them; false when there is no room.
bool keepPages(int fd, void* view, size_t bytes)
{
    if (!reserveKept(bytes))
        return false;
    if (!view) {
        view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            std::lock_guard lock(gKeptMutex);
            gKept -= bytes;
            return false;
        }
    }
    std::memset(view, 0, bytes);
    std::lock_guard lock(gKeptMutex);
    gKeptPages.push_back({bytes, fd, view});
    return true;
}

// A freed block is handed out again only after two later ones of its size,
// so that it stays poisoned for a while, as the sanitizer's own quarantine
// would keep it.
constexpr size_t kKeptBlockDelay = 2;

PoolHeader* takeKeptBlock(size_t bytes)
{
    PoolHeader* header = nullptr;
    {
        std::lock_guard lock(gKeptMutex);
        const auto count = std::count_if(gKeptBlocks.begin(), gKeptBlocks.end(),
                                         [bytes](const auto& kept) { return kept.first == bytes; });
        for (auto it = gKeptBlocks.begin(); size_t(count) > kKeptBlockDelay && it != gKeptBlocks.end(); ++it) {
            if (it->first != bytes)
                continue;
            header = it->second;
            gKeptBlocks.erase(it);
            gKept -= bytes;
            break;
        }
    }
    if (header)
        ASAN_UNPOISON_MEMORY_REGION(header, bytes);
    return header;
}

// Keeps a freed pool block, poisoned while kept, so that a stale pointer
// into it is still caught; its pages are given back, so that it reads as
// zero when it is handed out again, as a block fresh from the system does.
bool keepBlock(PoolHeader* header, size_t bytes)
{
    if (!reserveKept(bytes))
        return false;
    const auto begin = reinterpret_cast<uintptr_t>(header);
    const uintptr_t pagesBegin = (begin + pageSize() - 1) / pageSize() * pageSize();
    const uintptr_t pagesEnd = (begin + bytes) / pageSize() * pageSize();
    // At least a megabyte: whole pages lie between its ends.
    std::memset(header, 0, pagesBegin - begin);
    madvise(reinterpret_cast<void*>(pagesBegin), pagesEnd - pagesBegin, MADV_DONTNEED);
    std::memset(reinterpret_cast<void*>(pagesEnd), 0, begin + bytes - pagesEnd);
    ASAN_POISON_MEMORY_REGION(header, bytes);
    std::lock_guard lock(gKeptMutex);
    gKeptBlocks.emplace_back(bytes, header);
    return true;
}

bool keeping()
{
    std::lock_guard lock(gKeptMutex);
    return gKeepLimit > 0;
}

// Moves a view's pages, present as they are, to a new address reserved for
// them, so that they need not be faulted in again there. With `holdOld` the
// old range stays mapped but empty until it is reserved in turn, so that no
// other mapping can land where a stale pointer may still reach. Null when
// the system cannot.
void* moveView(void* view, size_t bytes, bool holdOld)
{
    void* target = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (target == MAP_FAILED)
        return nullptr;
    const int flags = MREMAP_MAYMOVE | MREMAP_FIXED | (holdOld ? MREMAP_DONTUNMAP : 0);
    void* moved = mremap(view, bytes, bytes, flags, target);
    if (moved == MAP_FAILED) {
        munmap(target, bytes);
        return nullptr;
    }
    return moved;
}

} // namespace

void keepFreedPages(size_t bytes)
{
    std::lock_guard lock(gKeptMutex);
    gKeepLimit = bytes;
    while (gKept > gKeepLimit && !gKeptPages.empty()) {
        const KeptPages& kept = gKeptPages.front();
        gKept -= kept.bytes;
        munmap(kept.view, kept.bytes);
        close(kept.fd);
        gKeptPages.erase(gKeptPages.begin());
    }
    while (gKept > gKeepLimit && !gKeptBlocks.empty()) {
        auto [blockBytes, header] = gKeptBlocks.front();
        gKept -= blockBytes;
        ASAN_UNPOISON_MEMORY_REGION(header, blockBytes);
        std::free(header);
        gKeptBlocks.erase(gKeptBlocks.begin());
    }
}

void* allocatePool(PoolType type, size_t bytes, uint32_t tag)
{
    requireAtMost(type == PoolType::Paged ? Level::Apc : Level::Dispatch, "paged pool allocation");
    if (consumeFault(FaultKind::Allocation))
        return nullptr;
    const size_t blockBytes = sizeof(PoolHeader) + (bytes ? bytes : 1);
    auto* header = bytes >= kKeptBlockMin ? takeKeptBlock(blockBytes) : nullptr;
    if (!header)
        header = static_cast<PoolHeader*>(std::malloc(blockBytes));
    if (!header)
        return nullptr;
    *header = {kPoolMagic, bytes, tag, static_cast<uint32_t>(type)};
    std::lock_guard lock(gPoolMutex);
    gPoolByTag[tag] += bytes;
    return header + 1;
}

void freePool(void* block)
{
    if (!block)
        violation("freeing a null pool block");
    auto* header = static_cast<PoolHeader*>(block) - 1;
    if (header->magic != kPoolMagic)
        violation("freeing a pool block that is not allocated");
    requireAtMost(header->type == static_cast<uint32_t>(PoolType::Paged) ? Level::Apc : Level::Dispatch,
                  "freeing pool");
    header->magic = kFreedMagic;
    {
        std::lock_guard lock(gPoolMutex);
        gPoolByTag[header->tag] -= header->bytes;
    }
    const size_t blockBytes = sizeof(PoolHeader) + (header->bytes ? header->bytes : 1);
    if (header->bytes < kKeptBlockMin || !keepBlock(header, blockBytes))
        std::free(header);
}

size_t poolBytesOutstanding(uint32_t tag)
{
    std::lock_guard lock(gPoolMutex);
    auto it = gPoolByTag.find(tag);
    return it == gPoolByTag.end() ? 0 : it->second;
}

Memory::Memory(const ObjectAttributes& attributes, void* buffer, size_t bytes, bool owned)
    : Object(attributes, nullptr), buffer_(buffer), size_(bytes), owned_(owned)
{
}

Status Memory::create(const ObjectAttributes& attributes, PoolType type, uint32_t tag, size_t bytes, Memory** out)
{
    *out = nullptr;
    void* buffer = allocatePool(type, bytes, tag);
    if (!buffer)
        return status::kInsufficientResources;
    auto* memory = new Memory(attributes, buffer, bytes, true);
    if (!memory->valid()) {
        memory->deleteObject();
        return status::kInsufficientResources;
    }
    *out = memory;
    return status::kSuccess;
}

Status Memory::createPreallocated(const ObjectAttributes& attributes, void* buffer, size_t bytes, Memory** out)
{
    *out = nullptr;
    if (!buffer || bytes == 0)
        return status::kInvalidParameter;
    if (consumeFault(FaultKind::Allocation))
        return status::kInsufficientResources;
    *out = new Memory(attributes, buffer, bytes, false);
    return status::kSuccess;
}

void Memory::teardown()
{
    if (owned_)
        freePool(buffer_);
    buffer_ = nullptr;
}

class Mdl {
public:
    int fd = -1;
    void* keptView = nullptr; // kept pages' own view (keepFreedPages)
    bool sentAway = false;    // the memfd went to a process of its own: never kept
    size_t byteCount = 0;
    size_t mappedBytes = 0;
    bool pagesFreed = false;
    struct Mapping {
        AccessMode mode;
        std::shared_ptr<ob::AddressSpace> space; // a process of its own: mapped there
    };
    // By address and process (0 for system space): two processes may see
    // their views at one address.
    std::map<std::pair<void*, uint32_t>, Mapping> mappings;
};

namespace {
std::mutex gMdlMutex;
std::map<uint32_t, size_t> gUserViews; // by process id, under gMdlMutex
}

Mdl* allocatePagesForMdl(uint64_t lowAddress, uint64_t highAddress, uint64_t skipBytes, size_t totalBytes)
{
    requireAtMost(Level::Apc, "page allocation for a page list");
    (void)skipBytes;
    if (highAddress < lowAddress || totalBytes == 0)
        return nullptr;
    size_t bytes = totalBytes;
    if (consumeFault(FaultKind::Allocation)) {
        size_t pages = roundToPages(totalBytes) / pageSize();
        if (pages <= 1)
            return nullptr;
        bytes = (pages - 1) * pageSize();
    }
    const KeptPages kept = takeKeptPages(roundToPages(bytes));
    int fd = kept.fd;
    if (fd < 0) {
        fd = memfd_create("kplat-pages", MFD_CLOEXEC);
        if (fd < 0)
            return nullptr;
        if (ftruncate(fd, static_cast<off_t>(roundToPages(bytes))) != 0) {
            close(fd);
            return nullptr;
        }
    }
    auto* mdl = new Mdl;
    mdl->fd = fd;
    mdl->keptView = kept.view;
    mdl->byteCount = bytes;
    mdl->mappedBytes = roundToPages(bytes);
    return mdl;
}

size_t mdlByteCount(const Mdl& mdl) { return mdl.byteCount; }

int mdlFileDescriptor(const Mdl& mdl) { return mdl.fd; }

void freePagesFromMdl(Mdl& mdl)
{
    int fd = -1;
    void* view = nullptr;
    bool sentAway = false;
    {
        std::lock_guard lock(gMdlMutex);
        if (mdl.pagesFreed)
            violation("freeing the pages of a page list twice");
        if (!mdl.mappings.empty())
            violation("freeing pages that are still mapped");
        fd = std::exchange(mdl.fd, -1);
        view = std::exchange(mdl.keptView, nullptr);
        sentAway = mdl.sentAway;
        mdl.pagesFreed = true;
    }
    if (!sentAway && keepPages(fd, view, mdl.mappedBytes))
        return;
    if (view)
        munmap(view, mdl.mappedBytes);
    close(fd);
}

void freeMdl(Mdl* mdl)
{
    if (!mdl)
        violation("freeing a null page list");
    {
        std::lock_guard lock(gMdlMutex);
        if (!mdl->pagesFreed)
            violation("freeing a page list whose pages are still allocated");
    }
    delete mdl;
}

void* mapLockedPages(Mdl& mdl, AccessMode mode, CacheType cache)
{
    (void)cache;
    if (mode == AccessMode::User)
        requireAtMost(Level::Apc, "mapping pages into a process");
    else
        requireAtMost(Level::Dispatch, "mapping pages into system space");
    // A user mapping that cannot be made raises; a system one returns null.
    auto fail = [mode]() -> void* {
        if (mode == AccessMode::User)
            throw SehException(status::kInsufficientResources);
        return nullptr;
    };
    if (consumeFault(FaultKind::Allocation))
        return fail();
    if (mode == AccessMode::User && ob::Process::current().terminated())
        return fail();
    std::unique_lock lock(gMdlMutex);
    if (mdl.pagesFreed)
        violation("mapping a page list whose pages were freed");
    const uint32_t processId = mode == AccessMode::User ? ob::Process::current().id() : 0;
    std::shared_ptr<ob::AddressSpace> space =
        mode == AccessMode::User ? ob::Process::current().addressSpace() : nullptr;
    void* address = nullptr;
    if (space) {
        // The process maps the memfd itself; its answer is bounded in time,
        // and the list's pages stay while the lock is let go.
        const int fd = mdl.fd;
        const size_t bytes = mdl.mappedBytes;
        mdl.sentAway = true; // its view there may outlive what it is told
        lock.unlock();
        address = space->map(fd, bytes);
        if (!address || reinterpret_cast<uintptr_t>(address) % pageSize() != 0 ||
            reinterpret_cast<uintptr_t>(address) + bytes > (uintptr_t(1) << 32))
            return fail();
        lock.lock();
        if (!mdl.mappings.emplace(std::pair(address, processId), Mdl::Mapping{mode, space}).second) {
            lock.unlock();
            space->unmap(address, bytes);
            return fail();
        }
        ++gUserViews[processId];
        return address;
    }
    // A kept list's own view, its pages present, becomes its first system
    // view at a new address.
    if (mode == AccessMode::Kernel && mdl.keptView) {
        address = moveView(mdl.keptView, mdl.mappedBytes, false);
        if (address) {
            mdl.keptView = nullptr;
            mdl.mappings.emplace(std::pair(address, processId), Mdl::Mapping{mode, nullptr});
            return address;
        }
    }
    int flags = MAP_SHARED;
#ifdef MAP_32BIT
    if (mode == AccessMode::User)
        flags |= MAP_32BIT;
#endif
    address = mmap(nullptr, mdl.mappedBytes, PROT_READ | PROT_WRITE, flags, mdl.fd, 0);
    if (address == MAP_FAILED) {
        lock.unlock();
        return fail();
    }
    if (mode == AccessMode::User && reinterpret_cast<uintptr_t>(address) + mdl.mappedBytes > (uintptr_t(1) << 32)) {
        munmap(address, mdl.mappedBytes);
        lock.unlock();
        return fail();
    }
#ifdef MADV_POPULATE_WRITE
    // The real call hands out resident pages, and a system view is written
    // whole at once (zeroed): its pages are made writable in one call here,
    // not one fault at a time.
    if (mode == AccessMode::Kernel)
        madvise(address, mdl.mappedBytes, MADV_POPULATE_WRITE);
#endif
    mdl.mappings.emplace(std::pair(address, processId), Mdl::Mapping{mode, nullptr});
    if (mode == AccessMode::User)
        ++gUserViews[processId];
    return address;
}

void unmapLockedPages(void* address, Mdl& mdl)
{
    std::unique_lock lock(gMdlMutex);
    // A view of the current process first: a client process's addresses are
    // its own and may equal a system address here.
    auto it = mdl.mappings.find(std::pair(address, ob::Process::current().id()));
    if (it == mdl.mappings.end()) {
        it = mdl.mappings.find(std::pair(address, uint32_t(0)));
        if (it == mdl.mappings.end()) {
            // A user mapping is undone in the context of the process it is in.
            for (const auto& [key, mapping] : mdl.mappings)
                if (key.first == address)
                    violation("unmapping a user mapping from another process");
            violation("unmapping an address that is no mapping of this page list");
        }
    }
    if (it->second.mode == AccessMode::User) {
        requireAtMost(Level::Apc, "unmapping pages from a process");
        if (--gUserViews[it->first.second] == 0)
            gUserViews.erase(it->first.second);
    }
    std::shared_ptr<ob::AddressSpace> space = std::move(it->second.space);
    const bool system = it->second.mode == AccessMode::Kernel;
    mdl.mappings.erase(it);
    size_t bytes = mdl.mappedBytes;
    // A system view's pages, present, go on as the list's own view, to be
    // zeroed and kept when it is freed; the range they leave is reserved
    // all the same.
    if (system && !mdl.keptView && !mdl.sentAway && keeping())
        mdl.keptView = moveView(address, bytes, true);
    lock.unlock();
    if (space)
        space->unmap(address, bytes);
    else
        quarantine(address, bytes);
}

size_t mdlMappingCount(const Mdl& mdl)
{
    std::lock_guard lock(gMdlMutex);
    return mdl.mappings.size();
}

size_t userViewCount(uint32_t processId)
{
    std::lock_guard lock(gMdlMutex);
    auto it = gUserViews.find(processId);
    return it == gUserViews.end() ? 0 : it->second;
}

} // namespace kplat
