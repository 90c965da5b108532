#pragma once
// Busy-waiting, kept short: a waiter may spin a few microseconds before it sleeps, when the thing
// it waits for is likely to come sooner than a sleep and a wake-up would take.

#include <chrono>
#include <thread>

namespace common {

/// Tells the processor that this is a spin-wait loop (saves power and lets a sibling hyper-thread
/// run); a plain yield where the processor has no such hint.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    std::this_thread::yield();
#endif
}

/// Spins until ADone() holds or ABudget has passed; true when it held. No spin on a single
/// processor, where spinning only delays the thread it waits for.
template <typename F>
bool SpinUntil(F&& ADone, std::chrono::steady_clock::duration ABudget) {
    static const bool Multi = std::thread::hardware_concurrency() > 1;
    if (!Multi || ABudget <= std::chrono::steady_clock::duration::zero()) return ADone();
    const auto End = std::chrono::steady_clock::now() + ABudget;
    for (;;) {
        for (int I = 0; I < 64; ++I) {
            if (ADone()) return true;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= End) return ADone();
    }
}

}  // namespace common
