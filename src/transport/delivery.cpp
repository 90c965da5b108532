#include "transport/delivery.h"

#include <chrono>
#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "transport/handles.h"

#include "common/spin.h"

namespace transport::detail {

namespace {

using namespace std::chrono_literals;

thread_local bool InDeliveryThread = false;

/// The pool of delivery threads. It is never destroyed: a delivery thread may sit in a program's
/// callback at process exit, and must then find its pool still there.
///
/// Growth: a callback that returns quickly frees its thread soon, so a strand that waits behind
/// busy threads is served in a moment; only when no thread has taken a strand for StuckFor while
/// strands wait (every thread sits in a callback that blocks) does the watcher thread add a few.
/// A thousand sessions whose callbacks return at once are served by a few threads, not a thousand.
class TDeliveryPool {
public:
    static TDeliveryPool& Instance() {
        static TDeliveryPool* Pool = new TDeliveryPool;
        return *Pool;
    }

    void Schedule(std::shared_ptr<TStrand> AStrand) {
        std::unique_lock Lock(FMutex);
        FReady.push_back(std::move(AStrand));
        ScheduledLocked(Lock);
    }

    /// Schedules several at once (their order kept).
    void Schedule(std::vector<std::shared_ptr<TStrand>>& AStrands) {
        if (AStrands.empty()) return;
        std::unique_lock Lock(FMutex);
        for (std::shared_ptr<TStrand>& Strand : AStrands) FReady.push_back(std::move(Strand));
        AStrands.clear();
        ScheduledLocked(Lock);
    }

private:
    void ScheduledLocked(std::unique_lock<std::mutex>& Lock) {
        FReadyCount.store(FReady.size(), std::memory_order_release);
        // A spinning thread sees a strand without help; a sleeping one needs a wake-up, one for
        // each strand beyond what the spinners take, as many as there are sleepers.
        const size_t Sleeping = FIdle - FSpinning;
        const size_t Wakes = FReady.size() > FSpinning ? std::min(Sleeping, FReady.size() - FSpinning) : 0;
        // More strands than free threads: the first few threads come on demand; beyond them the
        // watcher decides whether the busy ones are merely busy or blocked.
        while (FReady.size() > FIdle && FThreads < KeepThreads) StartThreadLocked();
        if (FReady.size() > FIdle && !FWatching) {
            FWatching = true;
            FWatch.notify_one();
        }
        Lock.unlock();
        if (Wakes == 1) FWake.notify_one();
        else if (Wakes > 1) FWake.notify_all();
    }

    static constexpr size_t MaxThreads = 4096;
    static constexpr size_t KeepThreads = 2;
    static constexpr size_t MaxSpinning = 1;   // one thread spinning catches the next burst; more only burn CPU
    static constexpr auto IdleExit = 10s;
    static constexpr auto SpinFor = 50us;
    static constexpr auto StuckFor = 1ms;
    static constexpr size_t GrowBy = 4;

    TDeliveryPool() { std::thread(&TDeliveryPool::Watch, this).detach(); }

    void StartThreadLocked() {
        ++FThreads;
        ++FIdle;   // counts as idle until it takes its first strand
        std::thread(&TDeliveryPool::Run, this).detach();
    }

    /// The watcher: while strands wait, adds threads whenever no strand has been taken for
    /// StuckFor (every thread sits in a callback that does not return).
    void Watch() {
        std::unique_lock Lock(FMutex);
        for (;;) {
            if (!FWatching) {
                FWatch.wait(Lock);
                continue;
            }
            const uint64_t Taken = FTaken;
            FWatch.wait_for(Lock, StuckFor);
            if (FReady.empty()) {
                FWatching = false;   // the next backlog starts the watch again
                continue;
            }
            if (FTaken != Taken) continue;   // threads move on: busy, not blocked
            // A few at a time: each new thread takes one strand, and blocked ones may return soon.
            for (size_t Add = std::min(FReady.size(), GrowBy); Add > 0 && FThreads < MaxThreads; --Add)
                StartThreadLocked();
        }
    }

    void Run() {
        InDeliveryThread = true;
        std::unique_lock Lock(FMutex);
        for (;;) {
            if (FReady.empty() && FSpinning < MaxSpinning) {
                // Statuses come in bursts: a short spin saves the sleep and wake-up between them.
                ++FSpinning;
                Lock.unlock();
                common::SpinUntil([this] { return FReadyCount.load(std::memory_order_acquire) != 0; }, SpinFor);
                Lock.lock();
                --FSpinning;
            }
            while (FReady.empty()) {
                if (FWake.wait_for(Lock, IdleExit) == std::cv_status::timeout && FReady.empty() &&
                    FThreads > KeepThreads) {
                    --FIdle;
                    --FThreads;
                    return;
                }
            }
            std::shared_ptr<TStrand> Strand = std::move(FReady.front());
            FReady.pop_front();
            FReadyCount.store(FReady.size(), std::memory_order_release);
            --FIdle;
            ++FTaken;
            Lock.unlock();
            const bool More = Strand->RunSome();
            if (!More) Strand.reset();   // may be the last owner: destroyed outside the lock
            Lock.lock();
            if (More) {
                FReady.push_back(std::move(Strand));   // behind the others, for fairness
                FReadyCount.store(FReady.size(), std::memory_order_release);
            }
            ++FIdle;
        }
    }

    std::mutex FMutex;                 // guards everything below; taken by posters, delivery threads, the watcher
    std::condition_variable FWake;     // delivery threads wait here for strands
    std::condition_variable FWatch;    // the watcher waits here
    std::deque<std::shared_ptr<TStrand>> FReady;
    size_t FThreads = 0;
    size_t FIdle = 0;                  // threads not running a strand (spinning, sleeping or just started)
    size_t FSpinning = 0;              // idle threads spinning instead of sleeping
    uint64_t FTaken = 0;               // strands taken from FReady so far: the watcher's sign of progress
    bool FWatching = false;            // the watcher is timing a backlog that no thread is free for
    std::atomic<size_t> FReadyCount{0};   // FReady.size(), for the spin without the mutex
};

void Deliver(const INTERNET_STATUS_CALLBACK ACallback, TStatusEvent& AEvent) {
    void* Info = nullptr;
    DWORD Length = 0;
    switch (AEvent.Form) {
    case TStatusEvent::TForm::None:
        break;
    case TStatusEvent::TForm::Text:
        Info = AEvent.Text.data();
        Length = static_cast<DWORD>(AEvent.Text.size() + 1);
        break;
    case TStatusEvent::TForm::Number:
        Info = &AEvent.Number;
        Length = sizeof(DWORD);
        break;
    case TStatusEvent::TForm::Result:
        Info = &AEvent.Result;
        Length = sizeof(INTERNET_ASYNC_RESULT);
        // A failed operation's details are the extended error of the thread that learns of it.
        if (AEvent.Result.dwResult == 0) SetResponseInfo(AEvent.Result.dwError, AEvent.Text);
        break;
    }
    try {
        ACallback(AEvent.Handle, AEvent.Context, AEvent.Status, Info, Length);
    } catch (...) {
        // The callback is a C function pointer; nothing may unwind into the delivery thread.
    }
}

/// A status queue taken from a strand for delivery; one per delivery thread, reused. Queues swap
/// with it, so a quiet strand holds room for a few statuses and allocates nothing per status.
thread_local std::vector<TStatusEvent> Batch;
constexpr size_t KeepQueue = 16;   // statuses' room a queue keeps after a burst

}  // namespace

bool OnDeliveryThread() { return InDeliveryThread; }

/// The strands a TDeliveryBatch holds back on this thread; null while none is alive.
thread_local std::vector<std::shared_ptr<TStrand>>* HeldBack = nullptr;
constexpr size_t HoldAtMost = 64;   // strands held before they are handed over anyway

TDeliveryBatch::TDeliveryBatch() {
    static thread_local std::vector<std::shared_ptr<TStrand>> Strands;
    HeldBack = &Strands;
}

TDeliveryBatch::~TDeliveryBatch() {
    Flush();
    HeldBack = nullptr;
}

void TDeliveryBatch::Flush() {
    if (!HeldBack || HeldBack->empty()) return;
    // A status 100 may have handed a strand over meanwhile; those are skipped.
    std::vector<std::shared_ptr<TStrand>> Due;
    Due.reserve(HeldBack->size());
    for (std::shared_ptr<TStrand>& Strand : *HeldBack) {
        std::lock_guard Lock(Strand->FMutex);
        if (!Strand->FHeldBack) continue;
        Strand->FHeldBack = false;
        Due.push_back(std::move(Strand));
    }
    HeldBack->clear();
    TDeliveryPool::Instance().Schedule(Due);
}

void TStrand::Post(TStatusEvent&& AEvent) {
    if (FDirect.load(std::memory_order_acquire)) {
        bool Queued;
        {
            std::lock_guard Lock(FMutex);
            Queued = FScheduled;   // statuses from before the switch go first, in order
        }
        if (!Queued) {
            if (INTERNET_STATUS_CALLBACK Callback = AEvent.Callback ? AEvent.Callback->Get() : nullptr)
                Deliver(Callback, AEvent);
            return;
        }
    }
    // A program may wait for a 100 (a pending send or read): it never waits behind a batch.
    const bool Urgent = AEvent.Status == INTERNET_STATUS_REQUEST_COMPLETE || !HeldBack;
    {
        std::lock_guard Lock(FMutex);
        FQueue.push_back(std::move(AEvent));
        if (FScheduled && !(FHeldBack && Urgent)) return;
        FScheduled = true;
        FHeldBack = !Urgent;
    }
    if (Urgent) {
        TDeliveryPool::Instance().Schedule(shared_from_this());
        return;
    }
    HeldBack->push_back(shared_from_this());
    if (HeldBack->size() >= HoldAtMost) TDeliveryBatch::Flush();
}

bool TStrand::RunSome() {
    // A bounded number of rounds, so that one busy session cannot keep a thread from the others
    // forever. Each round takes everything queued so far at once.
    for (int Round = 0; Round < 8; ++Round) {
        {
            std::lock_guard Lock(FMutex);
            if (FQueue.empty()) {
                FScheduled = false;
                // A strand that once had a burst keeps no large queue for good.
                if (FQueue.capacity() > KeepQueue) std::vector<TStatusEvent>().swap(FQueue);
                return false;
            }
            Batch.swap(FQueue);
        }
        // The callback is read at each delivery, so that setting it applies to statuses queued.
        for (TStatusEvent& Event : Batch)
            if (INTERNET_STATUS_CALLBACK Callback = Event.Callback ? Event.Callback->Get() : nullptr)
                Deliver(Callback, Event);
        Batch.clear();
        if (Batch.capacity() > KeepQueue) std::vector<TStatusEvent>().swap(Batch);
    }
    return true;
}

}  // namespace transport::detail
