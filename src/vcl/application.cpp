// The application's message loop over the calling thread's message queue.

#include <ostrel/platform/windows.h>
#include <ostrel/vcl/forms.h>

#include "platform/loop_source.h"

namespace vcl {

namespace {

/// Handles one posted message (a quit request terminates the application); false when none waits.
/// AMark: only a message queued before it (GetQueueMark) is taken.
bool HandleOnePosted(TApplication& AApplication, uint64_t AMark = UINT64_MAX) {
    platform::MSG Msg;
    if (!platform::PeekMessageBefore(&Msg, AMark, platform::PM_REMOVE)) return false;
    if (Msg.message == platform::WM_QUIT)
        AApplication.Terminate();
    else
        platform::DispatchMessageA(&Msg);
    return true;
}

/// Records the calling thread as the one whose loop Terminate wakes; true when it was not yet.
/// Its queue is made first, so that the wake-up can always be posted to it.
bool BindLoopThread(std::atomic<uint32_t>& AThreadId) {
    const uint32_t Me = platform::GetCurrentThreadId();
    if (AThreadId.load() == Me) return false;
    platform::MSG Msg;
    platform::PeekMessageA(&Msg, nullptr, 0, 0, platform::PM_NOREMOVE);
    AThreadId.store(Me);
    return true;
}

}  // namespace

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

void TApplication::Run() {
    BindLoopThread(FMainThreadId);
    // HandleMessage returns after sent messages too, so a Terminate from a synchronized handler
    // ends the loop without waiting for a posted message.
    while (!FTerminated.load()) HandleMessage();
    FTerminated.store(false);
}

void TApplication::Terminate() {
    FTerminated.store(true);
    // Terminated is stored before the loop's thread is read, against the loop storing its thread
    // before reading Terminated: either the loop sees the request, or the wake-up reaches it. A
    // wake-up that finds no loop waiting is an empty thread message, dropped by the next loop.
    const uint32_t LoopThread = FMainThreadId.load();
    if (LoopThread != 0 && LoopThread != platform::GetCurrentThreadId())
        platform::PostThreadMessageA(LoopThread, platform::WM_NULL, 0, 0);
}

bool TApplication::Terminated() const { return FTerminated.load(); }

void TApplication::ProcessMessages() {
    // Only what waits now: what the handlers post or are sent meanwhile (a drain that posts itself
    // again after each turn) waits for the next call, so that a program's own loop comes round.
    // So does what the loop source's turn posts (the transport's statuses, when it runs here).
    const uint64_t Mark = platform::GetQueueMark();
    platform::RunLoopSource();
    while (HandleOnePosted(*this, Mark)) {
    }
}

void TApplication::HandleMessage() {
    // A Terminate that came before this thread was recorded had no loop to wake: do not wait.
    if (BindLoopThread(FMainThreadId) && FTerminated.load()) return;
    platform::WaitMessage();
    HandleOnePosted(*this);
}

int TApplication::MessageFd() const { return platform::GetQueueFd(); }

// Created at static initialisation and never destroyed: threads may still deliver messages while
// the program exits.
TApplication* Application = new TApplication(nullptr);

}  // namespace vcl
