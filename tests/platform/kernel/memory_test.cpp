/*
 * Tests the simulated kernel memory services: page lists (Mdl) that are allocated, mapped into
 * kernel and user views, unmapped and freed, plus tagged pool. Each mapping of a list is a
 * separate address over the same pages, so a write through one view shows in every other. A user
 * view belongs to the process that was current when it was made. Teardown must unmap every view,
 * then free the pages, then free the list; any other order throws StrictnessViolation.
 * KeptMemoryTest turns on reuse of freed pages and pool blocks and checks that reused memory comes
 * back zeroed and private, and that stale pointers still fault.
 */
#include "kernel_fixture.h"

#include "platform/kernel/exception.h"
#include "platform/kernel/memory.h"
#include "platform/object/address_space.h"
#include "platform/object/process.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The macro is defined when either GCC's macro or Clang's feature test reports AddressSanitizer,
// so the poison checks below compile only in sanitized builds.
#define ORVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_TEST_ASAN 1
#endif
#endif

namespace kplat::testing {
namespace {

class MemoryTest : public KernelFixture {};

TEST_F(MemoryTest, EveryMappingIsADistinctAddressOfTheSameMemory)
{
    // This asks for 11572 bytes with physical addresses up to 0xFFFFFFFF; only a minimum size is
    // checked, so the list may hold more.
    Mdl* mdl = allocatePagesForMdl(0, 0xFFFFFFFF, 0, 11572);
    ASSERT_NE(mdl, nullptr);
    EXPECT_GE(mdlByteCount(*mdl), 11572u);
    auto* system = static_cast<uint8_t*>(mapLockedPages(*mdl, AccessMode::Kernel, CacheType::Cached));
    auto* user1 = static_cast<uint8_t*>(mapLockedPages(*mdl, AccessMode::User, CacheType::Cached));
    auto* user2 = static_cast<uint8_t*>(mapLockedPages(*mdl, AccessMode::User, CacheType::Cached));
    ASSERT_TRUE(system && user1 && user2);
    EXPECT_NE(system, user1);
    EXPECT_NE(user1, user2);
    // User mappings live in a 32-bit address space.
    EXPECT_LT(reinterpret_cast<uintptr_t>(user1) + 11572, uintptr_t(1) << 32);
    // Fresh pages read as zero before anything is written.
    EXPECT_EQ(user1[11000], 0);
    system[11000] = 0x5A;
    EXPECT_EQ(user1[11000], 0x5A);
    user2[7] = 0x33;
    EXPECT_EQ(system[7], 0x33);
    // Each of the three views counts until it is unmapped.
    EXPECT_EQ(mdlMappingCount(*mdl), 3u);
    unmapLockedPages(user1, *mdl);
    unmapLockedPages(user2, *mdl);
    unmapLockedPages(system, *mdl);
    freePagesFromMdl(*mdl);
    freeMdl(mdl);
}

TEST_F(MemoryTest, AUserMappingIsUndoneInItsOwnProcess)
{
    Mdl* mdl = allocatePagesForMdl(0, 0xFFFFFFFF, 0, 4096);
    auto client = ob::Process::create();
    void* user = nullptr;
    {
        ob::ProcessScope scope(client);
        user = mapLockedPages(*mdl, AccessMode::User, CacheType::Cached);
        ASSERT_NE(user, nullptr);
    }
    // Outside the process that made it, the same address is refused rather than unmapped.
    EXPECT_THROW(unmapLockedPages(user, *mdl), StrictnessViolation);
    {
        ob::ProcessScope scope(client);
        unmapLockedPages(user, *mdl);
    }
    freePagesFromMdl(*mdl);
    freeMdl(mdl);
}

TEST_F(MemoryTest, FreeingMappedPagesOrUnknownAddressesIsCaught)
{
    Mdl* mdl = allocatePagesForMdl(0, 0xFFFFFFFF, 0, 4096);
    void* system = mapLockedPages(*mdl, AccessMode::Kernel, CacheType::Cached);
    int other = 0;
    // An address that is not a view of this list is refused.
    EXPECT_THROW(unmapLockedPages(&other, *mdl), StrictnessViolation);
    // Pages cannot be freed while any view of them remains.
    EXPECT_THROW(freePagesFromMdl(*mdl), StrictnessViolation);
    unmapLockedPages(system, *mdl);
    // The list itself cannot be freed while it still owns pages.
    EXPECT_THROW(freeMdl(mdl), StrictnessViolation);
    freePagesFromMdl(*mdl);
    freeMdl(mdl);
}

using MemoryDeathTest = MemoryTest;

TEST_F(MemoryDeathTest, AStaleUserPointerFaults)
{
    // The threadsafe style runs the test binary again for the child instead of forking the current
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If the write after unmapping does not crash, the child prints and exits with status 0, which
    // EXPECT_DEATH counts as a failure; the empty pattern accepts any output.
    EXPECT_DEATH(
        {
            Mdl* mdl = allocatePagesForMdl(0, 0xFFFFFFFF, 0, 8192);
            auto* user = static_cast<volatile uint8_t*>(mapLockedPages(*mdl, AccessMode::User, CacheType::Cached));
            user[100] = 1;
            unmapLockedPages(const_cast<uint8_t*>(user), *mdl);
            user[100] = 2; // must fault
            std::fprintf(stderr, "no fault\n");
            std::_Exit(0);
        },
        "");
}

TEST_F(MemoryTest, FaultsShortenPageListsAndFailPoolAndMappings)
{
    // While the fault is armed, a page list comes back short rather than null, and pool and kernel
    // mappings fail outright.
    armFault(FaultKind::Allocation, 0, 3);
    Mdl* shortList = allocatePagesForMdl(0, 0xFFFFFFFF, 0, 3 * 4096);
    ASSERT_NE(shortList, nullptr);
    EXPECT_LT(mdlByteCount(*shortList), 3u * 4096);
    EXPECT_EQ(allocatePool(PoolType::NonPaged, 64, poolTag("test")), nullptr);
    EXPECT_EQ(mapLockedPages(*shortList, AccessMode::Kernel, CacheType::Cached), nullptr);
    freePagesFromMdl(*shortList);
    freeMdl(shortList);
}

TEST_F(MemoryTest, PagesForAListAreAllocatedAtApcLevelAtMost)
{
    {
        ScopedLevel dispatch(Level::Dispatch);
        // Page lists may be allocated at APC level but not at dispatch level.
        EXPECT_THROW(allocatePagesForMdl(0, 0xFFFFFFFF, 0, 4096), StrictnessViolation);
    }
    ScopedLevel apc(Level::Apc);
    Mdl* mdl = allocatePagesForMdl(0, 0xFFFFFFFF, 0, 4096);
    ASSERT_NE(mdl, nullptr);
    freePagesFromMdl(*mdl);
    freeMdl(mdl);
}

TEST_F(MemoryTest, AUserMappingThatFailsRaisesAnException)
{
    Mdl* mdl = allocatePagesForMdl(0, 0xFFFFFFFF, 0, 4096);
    ASSERT_NE(mdl, nullptr);
    armFault(FaultKind::Allocation);
    // Without a guard, a failed user mapping throws instead of returning null, unlike the kernel
    // mapping in the fault test above.
    EXPECT_THROW(mapLockedPages(*mdl, AccessMode::User, CacheType::Cached), SehException);
    // Guarded, the caller gets the exception's code and nothing is mapped.
    armFault(FaultKind::Allocation);
    void* address = nullptr;
    // tryExcept turns the exception into its status; the assignment never runs, so address stays
    // null.
    EXPECT_EQ(tryExcept([&] { address = mapLockedPages(*mdl, AccessMode::User, CacheType::Cached); }),
              status::kInsufficientResources);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(mdlMappingCount(*mdl), 0u);
    // No fault is armed for this call, so the mapping succeeds; the failed call before it used up
    // the armed fault.
    EXPECT_EQ(tryExcept([&] { address = mapLockedPages(*mdl, AccessMode::User, CacheType::Cached); }),
              status::kSuccess);
    ASSERT_NE(address, nullptr);
    unmapLockedPages(address, *mdl);
    freePagesFromMdl(*mdl);
    freeMdl(mdl);
}

TEST_F(MemoryTest, PoolIsTrackedByTag)
{
    constexpr uint32_t tag = poolTag("uqdk");
    // The check is relative to the tag's current total, so blocks already held under this tag do
    // not matter.
    size_t before = poolBytesOutstanding(tag);
    void* block = allocatePool(PoolType::NonPaged, 1000, tag);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(poolBytesOutstanding(tag), before + 1000);
    freePool(block);
    EXPECT_EQ(poolBytesOutstanding(tag), before);
}

// Freed memory kept for reuse (a fuzz target's choice) stays as strict as
// fresh memory.
class KeptMemoryTest : public MemoryTest {
protected:
    // Turns on keeping freed memory with a size of 64 MiB (64 << 20); the destructor sets it back
    // to 0 so later tests get fresh memory.
    KeptMemoryTest() { keepFreedPages(size_t(64) << 20); }
    ~KeptMemoryTest() override { keepFreedPages(0); }

    static Mdl* mappedList(size_t bytes, uint8_t*& system)
    {
        Mdl* mdl = allocatePagesForMdl(0, 0xFFFFFFFF, 0, bytes);
        // If the list allocation fails, both the list and its view come back null.
        system = mdl ? static_cast<uint8_t*>(mapLockedPages(*mdl, AccessMode::Kernel, CacheType::Cached)) : nullptr;
        return mdl;
    }
    static void release(Mdl* mdl, uint8_t* system)
    {
        // Every view must go before the pages, and the pages before the list.
        unmapLockedPages(system, *mdl);
        freePagesFromMdl(*mdl);
        freeMdl(mdl);
    }
};

TEST_F(KeptMemoryTest, AListOfKeptPagesIsZeroAndItsOwn)
{
    constexpr size_t bytes = 5 * 4096 + 100;
    uint8_t* first = nullptr;
    Mdl* used = mappedList(bytes, first);
    ASSERT_NE(first, nullptr);
    // Every one of the 20580 bytes is dirtied, so a reuse that skipped zeroing would show 0xA5.
    std::memset(first, 0xA5, bytes);
    release(used, first);

    uint8_t *a = nullptr, *b = nullptr;
    Mdl* listA = mappedList(bytes, a);
    Mdl* listB = mappedList(bytes, b);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, first); // a new view: a stale pointer into the old one still faults
    std::vector<uint8_t> zero(bytes);
    EXPECT_EQ(std::memcmp(a, zero.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(b, zero.data(), bytes), 0);
    a[4096] = 1;
    // A write to the second page of one list does not reach the other, so the two lists got
    // separate pages.
    EXPECT_EQ(b[4096], 0);
    auto client = ob::Process::create();
    {
        ob::ProcessScope scope(client);
        auto* user = static_cast<uint8_t*>(mapLockedPages(*listA, AccessMode::User, CacheType::Cached));
        ASSERT_NE(user, nullptr);
        // A user view in another process sees the system view's write at the same offset.
        EXPECT_EQ(user[4096], 1);
        unmapLockedPages(user, *listA);
    }
    release(listA, a);
    release(listB, b);
}

TEST_F(KeptMemoryTest, AListKeepsItsContentsFromOneSystemViewToTheNext)
{
    constexpr size_t bytes = 6 * 4096;
    uint8_t* first = nullptr;
    Mdl* mdl = mappedList(bytes, first);
    ASSERT_NE(first, nullptr);
    for (size_t i = 0; i < bytes; ++i)
        first[i] = static_cast<uint8_t>(i * 7);
    // Only the view goes; the list keeps its pages and their contents.
    unmapLockedPages(first, *mdl);

    auto* second = static_cast<uint8_t*>(mapLockedPages(*mdl, AccessMode::Kernel, CacheType::Cached));
    auto* third = static_cast<uint8_t*>(mapLockedPages(*mdl, AccessMode::Kernel, CacheType::Cached));
    ASSERT_TRUE(second && third);
    EXPECT_NE(second, first);
    EXPECT_NE(third, first);
    EXPECT_NE(second, third);
    // A stride of 997 does not divide the 4096-byte page, so the samples land at different offsets
    // within each page.
    for (size_t i = 0; i < bytes; i += 997)
        ASSERT_EQ(second[i], static_cast<uint8_t>(i * 7)) << i;
    second[5000] = 0xEE;
    // Both live views share the pages.
    EXPECT_EQ(third[5000], 0xEE);
    unmapLockedPages(third, *mdl);
    release(mdl, second);

    uint8_t* next = nullptr;
    Mdl* again = mappedList(bytes, next);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next != first && next != second && next != third);
    std::vector<uint8_t> zero(bytes);
    // Once the list is freed, its pages come back zeroed to the next list, at an address none of
    // the old views used.
    EXPECT_EQ(std::memcmp(next, zero.data(), bytes), 0);
    release(again, next);
}

using KeptMemoryDeathTest = KeptMemoryTest;

// Kept pages move from view to view: the range a system view leaves still
// faults, before the list is freed and after its pages went to another.
TEST_F(KeptMemoryDeathTest, AStaleSystemPointerFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death check runs twice: once with the view only unmapped, and once after the whole list
    // is released and a new list takes kept pages.
    for (bool reuse : {false, true}) {
        EXPECT_DEATH(
            {
                uint8_t* system = nullptr;
                Mdl* mdl = mappedList(3 * 4096, system);
                auto* stale = static_cast<volatile uint8_t*>(system);
                stale[100] = 1;
                if (reuse) {
                    release(mdl, system);
                    uint8_t* other = nullptr;
                    mappedList(3 * 4096, other);
                } else {
                    unmapLockedPages(system, *mdl);
                }
                stale[100] = 2; // must fault
                std::fprintf(stderr, "no fault\n");
                std::_Exit(0);
            },
            "")
            << (reuse ? "after reuse" : "after unmapping");
    }
}

// A process of its own that keeps its view of the pages whatever it is told.
class ClingingSpace final : public ob::AddressSpace {
public:
    // Maps the shared object behind fd read-write, with MAP_32BIT keeping it in the first 2 GiB,
    // and remembers the address, or null if mmap failed.
    void* map(int fd, size_t bytes) override
    {
        void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, fd, 0);
        view = address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
        return view;
    }
    // Unmap requests are ignored, so the view stays mapped after the platform unmaps it.
    void unmap(void*, size_t) override {}
    uint8_t* view = nullptr;
};

TEST_F(KeptMemoryTest, PagesSentToAnotherProcessAreNotKept)
{
    constexpr size_t bytes = 4 * 4096;
    auto space = std::make_shared<ClingingSpace>();
    auto client = ob::Process::create();
    // The client's user views are made through ClingingSpace.
    client->setAddressSpace(space);
    uint8_t* system = nullptr;
    Mdl* sent = mappedList(bytes, system);
    {
        ob::ProcessScope scope(client);
        void* user = mapLockedPages(*sent, AccessMode::User, CacheType::Cached);
        ASSERT_NE(user, nullptr);
        unmapLockedPages(user, *sent);
    }
    release(sent, system);
    // The user view still exists after the list was released.
    ASSERT_NE(space->view, nullptr);

    uint8_t* next = nullptr;
    Mdl* later = mappedList(bytes, next);
    ASSERT_NE(next, nullptr);
    std::memset(next, 0x77, bytes);
    // If pages once mapped into that process were kept and handed on, the new list's 0x77 would
    // show through the old view.
    EXPECT_EQ(space->view[100], 0) << "another list's pages reached a process's old view";
    release(later, next);
    // The space never unmaps by itself, so the test does it.
    munmap(space->view, bytes);
}

TEST_F(KeptMemoryTest, AllocationFaultsStillFail)
{
    constexpr size_t bytes = 3 * 4096;
    uint8_t* system = nullptr;
    Mdl* mdl = mappedList(bytes, system);
    release(mdl, system);
    void* blocks[3];
    // Three 2 MiB blocks, all freed, leave kept pool memory that could serve the faulted request
    // below.
    for (void*& block : blocks)
        block = allocatePool(PoolType::NonPaged, size_t(2) << 20, poolTag("test"));
    for (void* block : blocks)
        freePool(block);

    // Even with kept pages and blocks on hand, armed faults still shorten the list and fail the
    // pool request.
    armFault(FaultKind::Allocation, 0, 2);
    Mdl* shortList = allocatePagesForMdl(0, 0xFFFFFFFF, 0, bytes);
    ASSERT_NE(shortList, nullptr);
    EXPECT_LT(mdlByteCount(*shortList), bytes);
    EXPECT_EQ(allocatePool(PoolType::NonPaged, size_t(2) << 20, poolTag("test")), nullptr);
    freePagesFromMdl(*shortList);
    freeMdl(shortList);
}

TEST_F(KeptMemoryTest, AKeptPoolBlockComesBackZeroAfterLaterOnesAndIsPoisonedMeanwhile)
{
    // The size is 2097275 bytes, that is 2 MiB plus 123.
    constexpr size_t bytes = (size_t(2) << 20) + 123;
    constexpr uint32_t tag = poolTag("keep");
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(static_cast<uint8_t*>(allocatePool(PoolType::NonPaged, bytes, tag)));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 0x5A, bytes);
    }
    for (uint8_t* block : blocks)
        freePool(block);
    // All three are freed, so nothing is counted under the tag.
    EXPECT_EQ(poolBytesOutstanding(tag), 0u);
#ifdef ORVO_TEST_ASAN
    // Under ASan the freed block is poisoned from its first byte to its last.
    EXPECT_TRUE(__asan_address_is_poisoned(blocks[0]));
    EXPECT_TRUE(__asan_address_is_poisoned(blocks[0] + bytes - 1));
#endif
    // Two later blocks of its size are kept after it: the oldest comes back.
    auto* again = static_cast<uint8_t*>(allocatePool(PoolType::NonPaged, bytes, tag));
    ASSERT_EQ(again, blocks[0]);
    // The reused block counts against its tag again.
    EXPECT_EQ(poolBytesOutstanding(tag), bytes);
    std::vector<uint8_t> zero(bytes);
    // It comes back zeroed, with no trace of the 0x5A fill.
    EXPECT_EQ(std::memcmp(again, zero.data(), bytes), 0);
    freePool(again);
#ifdef ORVO_TEST_ASAN
    // blocks[1] stays kept and poisoned after blocks[0] is handed out.
    EXPECT_TRUE(__asan_address_is_poisoned(blocks[1]));
#else
    // Without ASan, the pool still catches a second free of a block that was already freed.
    EXPECT_THROW(freePool(blocks[1]), StrictnessViolation); // freed twice
#endif
}

} // namespace
} // namespace kplat::testing
