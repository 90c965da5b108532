// The application's message loop over the calling thread's message queue.

#include <ostrel/platform/windows.h>
#include <ostrel/vcl/forms.h>

namespace vcl {

namespace {

/// Handles one posted message (a quit request terminates the application); false when none waits.
bool HandleOnePosted(TApplication& AApplication) {
    platform::MSG Msg;
    if (!platform::PeekMessageA(&Msg, nullptr, 0, 0, platform::PM_REMOVE)) return false;
    if (Msg.message == platform::WM_QUIT)
        AApplication.Terminate();
    else
        platform::DispatchMessageA(&Msg);
    return true;
}

}  // namespace

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

void TApplication::Run() {
    // The queue must exist before the thread is published, so that Terminate's wake-up can be posted.
    platform::MSG Msg;
    platform::PeekMessageA(&Msg, nullptr, 0, 0, platform::PM_NOREMOVE);
    FMainThreadId.store(platform::GetCurrentThreadId());
    // HandleMessage returns after sent messages too, so a Terminate from a synchronized handler
    // ends the loop without waiting for a posted message.
    while (!FTerminated.load()) HandleMessage();
    FMainThreadId.store(0);
    FTerminated.store(false);
}

void TApplication::Terminate() {
    FTerminated.store(true);
    // Terminated is stored before the loop's thread is read, against Run storing its thread before
    // reading Terminated: either Run sees the request, or the wake-up reaches its thread.
    const uint32_t LoopThread = FMainThreadId.load();
    if (LoopThread != 0 && LoopThread != platform::GetCurrentThreadId())
        platform::PostThreadMessageA(LoopThread, platform::WM_NULL, 0, 0);
}

bool TApplication::Terminated() const { return FTerminated.load(); }

void TApplication::ProcessMessages() {
    while (HandleOnePosted(*this)) {
    }
}

void TApplication::HandleMessage() {
    platform::WaitMessage();
    HandleOnePosted(*this);
}

int TApplication::MessageFd() const { return platform::GetQueueFd(); }

// Created at static initialisation and never destroyed: threads may still deliver messages while
// the program exits.
TApplication* Application = new TApplication(nullptr);

}  // namespace vcl
