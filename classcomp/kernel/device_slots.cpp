/*
 * Keeps the driver-wide slot table, zeroed and given its lock at driver entry, and hands out slots
 * under that lock. The device-add and release callbacks take and free slots; the class identifier
 * each slot maps to comes from the shared class-identifier list.
 */
#include "classcomp/kernel/device_slots.h"

#include <cstring>

namespace orvo::kernel {

namespace {
DriverTables gTables;
kplat::SpinLock* gSlotLock = nullptr;

// Runs when the lock is destroyed with its parent driver, so later lookups see null.
void onSlotLockGone(kplat::Object&) { gSlotLock = nullptr; }
} // namespace

DriverTables& GetDriverTables() { return gTables; }

kplat::SpinLock* GetSlotLock() { return gSlotLock; }

kplat::Status InitDeviceSlots(kplat::Object& driver)
{
    std::memset(&gTables, 0, sizeof gTables);
    kplat::ObjectAttributes attributes;
    attributes.parent = &driver;
    attributes.destroy = &onSlotLockGone;
    return kplat::SpinLock::create(attributes, &gSlotLock);
}

uint32_t TakeFreeSlot()
{
    kplat::SpinLockGuard guard(*gSlotLock);
    // Linear scan picks the lowest free slot: with slots 0 and 1 held, slot 2 is returned.
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (gTables.slotInUse[slot] == 0) {
            gTables.slotInUse[slot] = 1;
            return slot;
        }
    }
    return kNoSlot;
}

bool TakeSlot(uint32_t slot)
{
    // Out-of-range values, kNoSlot included, are refused before the lock is taken.
    if (slot >= kSlotCount)
        return false;
    kplat::SpinLockGuard guard(*gSlotLock);
    if (gTables.slotInUse[slot])
        return false;
    gTables.slotInUse[slot] = 1;
    return true;
}

void FreeSlot(uint32_t slot)
{
    if (slot >= kSlotCount)
        return;
    kplat::SpinLockGuard guard(*gSlotLock);
    gTables.slotInUse[slot] = 0;
}

uint32_t SlotsInUse()
{
    kplat::SpinLockGuard guard(*gSlotLock);
    uint32_t n = 0;
    for (uint8_t used : gTables.slotInUse)
        n += used;
    return n;
}

kplat::Guid ClassIdForSlot(uint32_t slot)
{
    // Precondition: slot must be below kSlotCount, as nothing here checks it.
    const classcomp::ClassId& id = classcomp::kClassIds[slot];
    kplat::Guid guid;
    guid.data1 = id.data1;
    guid.data2 = id.data2;
    guid.data3 = id.data3;
    std::memcpy(guid.data4.data(), id.data4, 8);
    return guid;
}

} // namespace orvo::kernel
