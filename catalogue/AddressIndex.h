#pragma once
// The address index: an open-addressing set of record pointers keyed by (address text, port).
// It holds the records themselves, so it survives moves and sorts, and a duplicate key (possible
// with NoDuplicates off, or through Add) is simply a second entry. The lookups are inline: the
// parse asks once a line and prefetches the slot ahead.

#include "catalogue/Marlo.Common.ProxyList.h"
#include "platform/Prefetch.h"

#include <QString>
#include <cstddef>
#include <cstdint>

namespace catalogue {

template <typename C> inline uint64_t KeyHash(const C *P, qsizetype N, int Port) {
    uint64_t h = 0xcbf29ce484222325ULL ^ (static_cast<uint64_t>(static_cast<uint32_t>(Port)) * 0x9E3779B97F4A7C15ULL);
    for (qsizetype i = 0; i < N; ++i) {
        h ^= static_cast<uint16_t>(P[i]);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
}

template <typename C> inline bool SameText(const QString &S, const C *P, qsizetype N) {
    if (S.size() != N)
        return false;
    const char16_t *s = reinterpret_cast<const char16_t *>(S.utf16());
    for (qsizetype i = 0; i < N; ++i)
        if (s[i] != static_cast<char16_t>(P[i]))
            return false;
    return true;
}

} // namespace catalogue

struct TProxyCollection::TIndex {
    struct TSlot {
        TProxtData *Item = nullptr;
        uint32_t Hash = 0;
    };
    TSlot *Slots = nullptr; // Capacity slots, a power of two (or none)
    size_t Capacity = 0;
    size_t Used = 0;
    size_t Mask = 0;

    TIndex() = default;
    TIndex(const TIndex &) = delete;
    TIndex &operator=(const TIndex &) = delete;
    ~TIndex();

    static uint32_t HashOf(const TProxtData *Item) {
        return static_cast<uint32_t>(
            catalogue::KeyHash(reinterpret_cast<const char16_t *>(Item->FIP.utf16()), Item->FIP.size(), Item->FPort));
    }

    void Reserve(size_t Count);
    void Rehash(size_t NewCapacity);
    void Place(TSlot S);
    void Insert(TProxtData *Item) { Insert(Item, HashOf(Item)); }
    void Insert(TProxtData *Item, uint32_t Hash);

    // Backward-shift deletion keeps every probe chain without holes.
    void Remove(TProxtData *Item);

    template <typename C> bool Contains(const C *P, qsizetype N, int Port, uint32_t Hash) const {
        if (!Capacity)
            return false;
        for (size_t i = Hash & Mask; Slots[i].Item; i = (i + 1) & Mask) {
            const TSlot &s = Slots[i];
            if (s.Hash == Hash && s.Item->FPort == Port && catalogue::SameText(s.Item->FIP, P, N))
                return true;
        }
        return false;
    }

    void Prefetch(uint32_t Hash) const {
        if (Capacity)
            platform::PrefetchRead(&Slots[Hash & Mask]);
    }

    void Clear();
};
