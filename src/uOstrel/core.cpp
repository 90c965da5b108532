#include "uOstrel/core.h"

#include <algorithm>

namespace uOstrel::detail {

using namespace platform;

TOstrelCore::TOstrelCore(TOstrel* AComponent)
    : Component(AComponent),
      MainThread(GetCurrentThreadId()),
      Wake(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      Changed(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

TOstrelCore::~TOstrelCore() {
    CloseHandle(Wake);
    CloseHandle(Changed);
}

bool TOstrelCore::Enter() {
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Destroying.load(std::memory_order_relaxed)) return false;
    if (GetCurrentThreadId() != MainThread) Entered.push_back(GetCurrentThreadId());
    return true;
}

void TOstrelCore::Leave() {
    bool Waited;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (GetCurrentThreadId() == MainThread) return;
        auto It = std::find(Entered.begin(), Entered.end(), GetCurrentThreadId());
        if (It != Entered.end()) Entered.erase(It);
        Waited = Destroying.load(std::memory_order_relaxed);   // only a destruction waits for us
    }
    if (Waited) SetEvent(Changed);
}

void TOstrelCore::BeginDestruction() {
    std::lock_guard<std::mutex> Lock(Mutex);
    Destroying.store(true, std::memory_order_release);
}

void TOstrelCore::WaitForThreads() {
    // Bounded slices only so that a lost wake-up could not hang us; the loop ends when the last
    // thread that must be waited for has left.
    for (;;) {
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            const bool OnlyBlockedOnUs = std::all_of(Entered.begin(), Entered.end(), [this](uint32_t Id) {
                return std::find(InHandler.begin(), InHandler.end(), Id) != InHandler.end();
            });
            if (OnlyBlockedOnUs) return;
            ResetEvent(Changed);
        }
        // Handling sent messages releases a thread blocked in a synchronized call for us: the
        // dispatcher answers it without running the handler, since we are being destroyed.
        WaitForSingleObjectHandlingSent(Changed, 100);
    }
}

void TOstrelCore::HandlerStarted(uint32_t ACaller) {
    std::lock_guard<std::mutex> Lock(Mutex);
    InHandler.push_back(ACaller);
}

void TOstrelCore::HandlerEnded(uint32_t ACaller) {
    bool Waited;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        auto It = std::find(InHandler.begin(), InHandler.end(), ACaller);
        if (It != InHandler.end()) InHandler.erase(It);
        Waited = Destroying.load(std::memory_order_relaxed);
    }
    if (Waited) SetEvent(Changed);
}

}  // namespace uOstrel::detail
