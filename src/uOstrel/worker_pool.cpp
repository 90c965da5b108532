#include "uOstrel/worker_pool.h"

#include <ostrel/platform/windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace uOstrel::detail {

namespace {

constexpr size_t WorkerStackSize = 512 * 1024;   // the worker's deepest path includes the credential prompt
constexpr platform::DWORD IdleMilliseconds = 2000;
// Runs mostly wait for the main thread, which serves one handler at a time: beyond this many
// threads, more would only wait in line there, at a stack each. Later runs queue for a thread.
constexpr size_t MaxThreads = 64;
constexpr auto SpinTime = std::chrono::microseconds(300);

struct TJob {
    TWorkerProc Proc = nullptr;
    void* Parameter = nullptr;
};

struct TPoolThread {
    platform::HANDLE Wake = platform::CreateEventA(nullptr, platform::FALSE, platform::FALSE, nullptr);
    platform::DWORD Id = 0;
    TJob Job;                          // the next run; written under the pool's mutex before Wake is set
    std::atomic<bool> Handed{false};   // set after Wake, for a thread that spins instead of sleeping
};

struct TPool {
    std::atomic<bool> Spinning{false};   // one parked thread at a time may spin
    std::mutex Mutex;                 // guards everything below
    std::vector<TPoolThread*> Idle;
    std::deque<TJob> Waiting;         // runs that found every thread busy, in order
    size_t Threads = 0;
};

TPool& Pool() {
    static auto* P = new TPool;   // never destroyed: parked threads outlive main
    return *P;
}

platform::DWORD PoolThreadProc(void* AParameter) {
    auto* Self = static_cast<TPoolThread*>(AParameter);
    TPool& P = Pool();
    for (;;) {
        TJob Job;
        {
            std::lock_guard<std::mutex> Lock(P.Mutex);
            Self->Id = platform::GetCurrentThreadId();
            Job = std::exchange(Self->Job, TJob{});
        }
        while (Job.Proc) {
            Job.Proc(Job.Parameter);
            std::lock_guard<std::mutex> Lock(P.Mutex);
            if (P.Waiting.empty()) {
                Job = {};
                P.Idle.push_back(Self);
            } else {
                Job = P.Waiting.front();
                P.Waiting.pop_front();
            }
        }
        // Requests often follow one another closely (a handler starting the next): one parked
        // thread watches for a while before it sleeps, so the hand-over costs no wake-up.
        if (!P.Spinning.exchange(true)) {
            const auto Until = std::chrono::steady_clock::now() + SpinTime;
            while (!Self->Handed.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < Until)
                __builtin_ia32_pause();
            P.Spinning.store(false);
        }
        const bool Woken = platform::WaitForSingleObject(Self->Wake, IdleMilliseconds) == platform::WAIT_OBJECT_0;
        Self->Handed.store(false, std::memory_order_relaxed);
        if (Woken) continue;
        // Idle for long enough: leave, unless a run was handed over just now.
        {
            std::lock_guard<std::mutex> Lock(P.Mutex);
            auto It = std::find(P.Idle.begin(), P.Idle.end(), Self);
            if (It != P.Idle.end()) {
                P.Idle.erase(It);
                --P.Threads;
                break;
            }
        }
        platform::WaitForSingleObject(Self->Wake, platform::INFINITE);   // the handed-over run's wake
    }
    platform::CloseHandle(Self->Wake);
    delete Self;
    return 0;
}

}  // namespace

bool RunOnWorkerThread(TWorkerProc AProc, void* AParameter, unsigned* AThreadId) {
    TPool& P = Pool();
    {
        std::lock_guard<std::mutex> Lock(P.Mutex);
        if (!P.Idle.empty()) {
            TPoolThread* Parked = P.Idle.back();
            P.Idle.pop_back();
            Parked->Job = {AProc, AParameter};
            if (AThreadId) *AThreadId = Parked->Id;
            platform::SetEvent(Parked->Wake);
            Parked->Handed.store(true, std::memory_order_release);
            return true;
        }
        if (P.Threads >= MaxThreads) {
            P.Waiting.push_back({AProc, AParameter});
            if (AThreadId) *AThreadId = 0;
            return true;
        }
        ++P.Threads;
    }
    auto* Fresh = new TPoolThread;
    Fresh->Job = {AProc, AParameter};
    platform::DWORD Id = 0;
    platform::HANDLE Thread = platform::CreateThread(nullptr, WorkerStackSize, &PoolThreadProc, Fresh, 0, &Id);
    if (!Thread) {
        platform::CloseHandle(Fresh->Wake);
        delete Fresh;
        std::lock_guard<std::mutex> Lock(P.Mutex);
        --P.Threads;
        return false;
    }
    platform::CloseHandle(Thread);   // the thread runs on; nobody waits for it by its handle
    if (AThreadId) *AThreadId = Id;
    return true;
}

}  // namespace uOstrel::detail
