#pragma once
// A pause inside a spin-wait loop, told to the processor so that the core waits politely.

namespace platform {

/// One round of a busy wait: x86's PAUSE, AArch64's YIELD; elsewhere only a compiler barrier.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

} // namespace platform
