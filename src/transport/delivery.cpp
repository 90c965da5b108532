#include "transport/delivery.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "transport/handles.h"

namespace transport::detail {

namespace {

using namespace std::chrono_literals;

/// The pool of delivery threads. It is never destroyed: a delivery thread may sit in a program's
/// callback at process exit, and must then find its pool still there.
class TDeliveryPool {
public:
    static TDeliveryPool& Instance() {
        static TDeliveryPool* Pool = new TDeliveryPool;
        return *Pool;
    }

    void Schedule(std::shared_ptr<TStrand> AStrand) {
        std::unique_lock Lock(FMutex);
        FReady.push_back(std::move(AStrand));
        FReadyCount.store(FReady.size(), std::memory_order_release);
        // Every ready strand needs a waiting thread; when none is left (all are running callbacks,
        // possibly blocked), add one, so that no strand waits behind another strand's callback.
        if (FWaiting >= FReady.size()) {
            Lock.unlock();
            FWake.notify_one();
            return;
        }
        if (FThreads >= MaxThreads) return;   // a running thread picks it up when it finishes
        ++FThreads;
        ++FWaiting;   // counts as waiting until it takes its first strand
        Lock.unlock();
        std::thread(&TDeliveryPool::Run, this, true).detach();
    }

private:
    static constexpr size_t MaxThreads = 4096;
    static constexpr size_t KeepThreads = 2;
    static constexpr auto IdleExit = 10s;
    static constexpr auto SpinFor = 50us;

    void Run(bool AStartsWaiting) {
        std::unique_lock Lock(FMutex);
        if (!AStartsWaiting) ++FWaiting;
        for (;;) {
            if (FReady.empty()) {
                // Statuses come in bursts: a short spin saves the sleep and wake-up between them.
                Lock.unlock();
                const auto SpinEnd = std::chrono::steady_clock::now() + SpinFor;
                while (FReadyCount.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < SpinEnd)
                    std::this_thread::yield();
                Lock.lock();
            }
            while (FReady.empty()) {
                if (FWake.wait_for(Lock, IdleExit) == std::cv_status::timeout && FReady.empty() &&
                    FThreads > KeepThreads) {
                    --FWaiting;
                    --FThreads;
                    return;
                }
            }
            std::shared_ptr<TStrand> Strand = std::move(FReady.front());
            FReady.pop_front();
            FReadyCount.store(FReady.size(), std::memory_order_release);
            --FWaiting;
            Lock.unlock();
            bool More = Strand->RunSome();
            Lock.lock();
            if (More) {
                FReady.push_back(std::move(Strand));   // behind the others, for fairness
                FReadyCount.store(FReady.size(), std::memory_order_release);
            }
            ++FWaiting;
        }
    }

    std::mutex FMutex;                 // guards everything below; taken by posters and delivery threads
    std::condition_variable FWake;
    std::deque<std::shared_ptr<TStrand>> FReady;
    size_t FThreads = 0;
    size_t FWaiting = 0;               // threads not running a strand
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

}  // namespace

void TStrand::Post(TStatusEvent&& AEvent) {
    {
        std::lock_guard Lock(FMutex);
        FQueue.push_back(std::move(AEvent));
        if (FScheduled) return;
        FScheduled = true;
    }
    TDeliveryPool::Instance().Schedule(shared_from_this());
}

bool TStrand::RunSome() {
    // A bounded batch, so that one busy session cannot keep a thread from the others forever.
    for (int Batch = 0; Batch < 256; ++Batch) {
        TStatusEvent Event;
        {
            std::lock_guard Lock(FMutex);
            if (FQueue.empty()) {
                FScheduled = false;
                return false;
            }
            Event = std::move(FQueue.front());
            FQueue.pop_front();
        }
        if (INTERNET_STATUS_CALLBACK Callback = this->Callback()) Deliver(Callback, Event);
    }
    return true;
}

}  // namespace transport::detail
