#include "uOstrel/sync_gate.h"

#include <algorithm>

namespace uOstrel::detail {

using namespace platform;

TSyncGate::TSyncGate() : MainThread(GetCurrentThreadId()), FChanged(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

TSyncGate::~TSyncGate() { CloseHandle(FChanged); }

bool TSyncGate::Enter() {
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FClosed.load(std::memory_order_relaxed)) return false;
    if (GetCurrentThreadId() != MainThread) FEntered.push_back(GetCurrentThreadId());
    return true;
}

void TSyncGate::Leave() {
    bool Waited;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (GetCurrentThreadId() == MainThread) return;
        auto It = std::find(FEntered.begin(), FEntered.end(), GetCurrentThreadId());
        if (It != FEntered.end()) FEntered.erase(It);
        Waited = FClosed.load(std::memory_order_relaxed);   // only a destruction waits for us
    }
    if (Waited) SetEvent(FChanged);
}

void TSyncGate::Close() {
    std::lock_guard<std::mutex> Lock(FMutex);
    FClosed.store(true, std::memory_order_release);
}

void TSyncGate::WaitForThreads() {
    for (;;) {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            const bool OnlyBlockedOnUs = std::all_of(FEntered.begin(), FEntered.end(), [this](uint32_t Id) {
                return std::find(FInHandler.begin(), FInHandler.end(), Id) != FInHandler.end();
            });
            if (OnlyBlockedOnUs) return;
            ResetEvent(FChanged);
        }
        // Handling sent messages releases a thread blocked in a synchronized call for us: the
        // dispatcher answers it without running the handler, since we are being destroyed. The
        // slice only guards against a lost wake-up.
        WaitForSingleObjectHandlingSent(FChanged, 100);
    }
}

void TSyncGate::HandlerStarted(uint32_t ACaller) {
    std::lock_guard<std::mutex> Lock(FMutex);
    FInHandler.push_back(ACaller);
}

void TSyncGate::HandlerEnded(uint32_t ACaller) {
    bool Waited;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        auto It = std::find(FInHandler.begin(), FInHandler.end(), ACaller);
        if (It != FInHandler.end()) FInHandler.erase(It);
        Waited = FClosed.load(std::memory_order_relaxed);
    }
    if (Waited) SetEvent(FChanged);
}

}  // namespace uOstrel::detail
