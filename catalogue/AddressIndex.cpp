/*
 * Keeps the index as a linear-probing table over a power-of-two slot array: Mask picks the home
 * slot, and each slot keeps its 32-bit hash, so growing and probing never hash the text again.
 * Insert grows the table by doubling so it stays at most half full. Remove shifts later entries
 * back, so empty slots alone end every probe. Fresh slots come zeroed, so a null Item marks a free
 * slot.
 */
#include "catalogue/AddressIndex.h"
#include "catalogue/RecordAllocator.h"

#include <algorithm>

using catalogue::AllocateLarge;
using catalogue::FreeLarge;

TProxyCollection::TIndex::~TIndex() { FreeLarge(Slots, Capacity * sizeof(TSlot)); }

void TProxyCollection::TIndex::Reserve(size_t Count) {
    size_t cap = 16;
    // Twice the count, rounded up to a power of two: Count 20 gives cap 64.
    while (cap < Count * 2)
        cap <<= 1;
    if (cap > Capacity)
        Rehash(cap);
}

void TProxyCollection::TIndex::Rehash(size_t NewCapacity) {
    TSlot *old = Slots;
    const size_t oldCapacity = Capacity;
    Slots = static_cast<TSlot *>(AllocateLarge(NewCapacity * sizeof(TSlot))); // zeroed: all empty
    Capacity = NewCapacity;
    Mask = NewCapacity - 1;
    for (size_t i = 0; i < oldCapacity; ++i)
        if (old[i].Item)
            Place(old[i]);
    FreeLarge(old, oldCapacity * sizeof(TSlot));
}

void TProxyCollection::TIndex::Place(TSlot S) {
    size_t i = S.Hash & Mask;
    while (Slots[i].Item)
        i = (i + 1) & Mask;
    Slots[i] = S;
}

void TProxyCollection::TIndex::Insert(TProxtData *Item, uint32_t Hash) {
    // With Capacity 16 and Used 8, the ninth insert makes 18 > 16 and the table doubles to 32.
    if ((Used + 1) * 2 > Capacity)
        Rehash(Capacity ? Capacity * 2 : 16);
    Place(TSlot{Item, Hash});
    ++Used;
}

void TProxyCollection::TIndex::Remove(TProxtData *Item) {
    if (!Capacity)
        return;
    size_t i = HashOf(Item) & Mask;
    // Matches by pointer, so a duplicate key removes only this record's entry.
    while (Slots[i].Item != Item) {
        if (!Slots[i].Item)
            return; // not indexed: nothing to do
        i = (i + 1) & Mask;
    }
    size_t j = i;
    for (;;) {
        j = (j + 1) & Mask;
        if (!Slots[j].Item)
            break;
        const size_t k = Slots[j].Hash & Mask;
        // The entry at j may move to i unless its home k lies cyclically in (i, j].
        const bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
        if (!stays) {
            Slots[i] = Slots[j];
            i = j;
        }
    }
    Slots[i] = TSlot{};
    --Used;
}

void TProxyCollection::TIndex::Clear() {
    std::fill(Slots, Slots + Capacity, TSlot{});
    Used = 0;
}
