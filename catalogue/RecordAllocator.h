#pragma once
// The record allocator: large blocks for many small things. 2 MB aligned slabs that the kernel is
// asked to back with huge pages (one fault per 2 MB instead of per 4 KB, which on some virtual
// machines is most of the cost of a big parse), cut into fixed-size cells for the proxy records,
// and zeroed large blocks for the address index. No Qt: plain C++ and the system's mmap.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace catalogue {

constexpr size_t kHugePage = size_t(2) << 20;

/// Zeroed memory of Bytes, aligned to 2 MB when that large; FreeLarge gives it back.
void *AllocateLarge(size_t Bytes);
/// Gives back a block of AllocateLarge(Bytes) (null is fine).
void FreeLarge(void *P, size_t Bytes);

/// Fixed-size cells in 2 MB slabs. A slab keeps its own free list and live count; a slab that
/// empties goes back to the system unless it is the last one. Cells may be made and freed on any
/// thread, so a short spin lock guards the pool.
class TCellPool {
public:
    explicit TCellPool(size_t CellSize) : FCell((CellSize + 15) & ~size_t(15)) {}
    TCellPool(const TCellPool &) = delete;
    TCellPool &operator=(const TCellPool &) = delete;

    void *Allocate();
    void Free(void *P);

private:
    struct TSlab {
        TSlab *Prev = nullptr, *Next = nullptr;
        void *Free = nullptr;
        uint32_t Live = 0, Bumped = 0;
        bool InPartial = false;
    };

    size_t FirstCell() const { return (sizeof(TSlab) + 15) & ~size_t(15); }
    uint32_t Cells() const { return static_cast<uint32_t>((kHugePage - FirstCell()) / FCell); }
    TSlab *NewSlab();
    void Link(TSlab *S);
    void Unlink(TSlab *S);

    const size_t FCell;
    std::atomic_flag FLock = ATOMIC_FLAG_INIT;
    TSlab *FPartial = nullptr;
    size_t FSlabs = 0;
};

} // namespace catalogue
