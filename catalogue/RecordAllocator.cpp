/*
 * Hands out zeroed blocks, small ones from the C heap and those of 2 MB or more as 2 MB-aligned
 * anonymous mappings, and cuts such slabs into fixed-size cells. Each slab begins with a header
 * holding its free list, live count and bump count. Free finds a cell's slab by masking the
 * address down to 2 MB, so slabs must stay aligned. Slabs with room sit in a doubly linked partial
 * list that Allocate takes from.
 */
#include "catalogue/RecordAllocator.h"
#include "platform/SpinWait.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace catalogue {

// Zeroed memory of Bytes, aligned to 2 MB when that large; FreeLarge gives it back.
void *AllocateLarge(size_t Bytes) {
    if (Bytes < kHugePage)
        return std::calloc(1, Bytes);
    // Over-map, then trim to an aligned window.
    const size_t span = Bytes + kHugePage;
    void *raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    // Rounds base up to the next 2 MB boundary, e.g. 0x1F0000 gives 0x200000.
    const uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    const size_t length = (Bytes + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > base)
        ::munmap(raw, aligned - base);
    if (base + span > aligned + length)
        ::munmap(reinterpret_cast<void *>(aligned + length), base + span - (aligned + length));
    ::madvise(reinterpret_cast<void *>(aligned), length, MADV_HUGEPAGE); // advice only
    return reinterpret_cast<void *>(aligned);
}

void FreeLarge(void *P, size_t Bytes) {
    if (!P)
        return;
    // Bytes must match the allocation so the same branch and rounded length are used.
    if (Bytes < kHugePage)
        std::free(P);
    else
        ::munmap(P, (Bytes + kHugePage - 1) & ~(kHugePage - 1));
}

namespace {

struct TSpinLock {
    explicit TSpinLock(std::atomic_flag &F) : Flag(F) {
        // Spins on plain reads until the flag clears, then retries the exchange.
        while (Flag.test_and_set(std::memory_order_acquire))
            while (Flag.test(std::memory_order_relaxed))
                platform::SpinPause();
    }
    ~TSpinLock() { Flag.clear(std::memory_order_release); }
    std::atomic_flag &Flag;
};

} // namespace

void *TCellPool::Allocate() {
    TSpinLock lock(FLock);
    TSlab *s = FPartial;
    if (!s)
        s = NewSlab();
    void *cell;
    if (s->Free) {
        cell = s->Free;
        // A free cell's first word links to the next free cell.
        s->Free = *static_cast<void **>(cell);
    } else {
        cell = reinterpret_cast<char *>(s) + FirstCell() + size_t(s->Bumped) * FCell;
        ++s->Bumped;
    }
    ++s->Live;
    // A full slab leaves the partial list so Allocate never picks it.
    if (!s->Free && s->Bumped == Cells())
        Unlink(s);
    return cell;
}

void TCellPool::Free(void *P) {
    TSpinLock lock(FLock);
    auto *s = reinterpret_cast<TSlab *>(reinterpret_cast<uintptr_t>(P) & ~(kHugePage - 1));
    *static_cast<void **>(P) = s->Free;
    s->Free = P;
    --s->Live;
    if (!s->InPartial)
        Link(s);
    // An empty slab is unmapped unless it is the pool's only slab.
    if (s->Live == 0 && FSlabs > 1) {
        Unlink(s);
        --FSlabs;
        FreeLarge(s, kHugePage);
    }
}

TCellPool::TSlab *TCellPool::NewSlab() {
    auto *s = new (AllocateLarge(kHugePage)) TSlab;
    ++FSlabs;
    Link(s);
    return s;
}
void TCellPool::Link(TSlab *S) {
    S->Prev = nullptr;
    S->Next = FPartial;
    if (FPartial)
        FPartial->Prev = S;
    FPartial = S;
    S->InPartial = true;
}
void TCellPool::Unlink(TSlab *S) {
    // Tolerates slabs already off the list, such as full ones.
    if (!S->InPartial)
        return;
    (S->Prev ? S->Prev->Next : FPartial) = S->Next;
    if (S->Next)
        S->Next->Prev = S->Prev;
    S->Prev = S->Next = nullptr;
    S->InPartial = false;
}

} // namespace catalogue
