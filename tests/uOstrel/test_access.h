#pragma once
// Reaches the component's private state for tests, and small helpers for running the main
// thread's message loop with a bound.

#include <ostrel/uOstrel.h>

#include <poll.h>

#include <chrono>
#include <thread>
#include <functional>
#include <memory>

#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"

namespace uOstrel {

struct TOstrelTestAccess {
    static detail::TOstrelCore& CoreOf(const TOstrel& C) { return *C.FCore; }
    static detail::TSyncResult Synchronize(TOstrel& C, const vcl::TNotifyEvent& M) {
        const std::shared_ptr<detail::TSyncGate> Gate = CoreOf(C).Gate;
        return detail::Synchronize(Gate, &C, M);
    }
    static void PostFree(TOstrel& C) { CoreOf(C).RequestFree(); }
    static std::shared_ptr<detail::TOstrelCore> Core(TOstrel& C) { return CoreOf(C).shared_from_this(); }
    static std::shared_ptr<detail::TSyncGate> Gate(TOstrel& C) { return CoreOf(C).Gate; }
    static uint32_t RequestFlags(const TOstrel& C) { return CoreOf(C).FRequestFlags; }
    static void SetConnection(TOstrel& C, transport::HINTERNET H) { CoreOf(C).FConnection = H; }
    static void SetStatusCode(TOstrel& C, uint32_t V) { CoreOf(C).FStatusCode = V; }
    static detail::TRequestState State(TOstrel& C) { return CoreOf(C).State(); }
    static void SetRequestStream(TOstrel& C, std::unique_ptr<vcl::TMemoryStream> S) {
        CoreOf(C).FRequestStream = std::move(S);
    }
    /// A run goes on: it is between its steps, or something for it waits in its inbox.
    static bool RunActive(TOstrel& C) {
        detail::TOstrelCore& Core = CoreOf(C);
        {
            std::lock_guard<std::mutex> Lock(Core.Inbox->Mutex);
            if (!Core.Inbox->Items.empty()) return true;
        }
        using S = detail::TRequestState;
        const S State = Core.State();
        return State == S::Checking || State == S::Authenticating || State == S::Reading || State == S::Finishing ||
               State == S::ReadingCache;
    }
};

}  // namespace uOstrel

namespace ostrel_test {

/// Handles the main thread's messages until APredicate holds or ATimeout passes; returns whether
/// it held.
inline bool PumpUntil(const std::function<bool()>& APredicate,
                      std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) {
    const auto Deadline = std::chrono::steady_clock::now() + ATimeout;
    while (!APredicate()) {
        if (std::chrono::steady_clock::now() > Deadline) return false;
        vcl::Application->ProcessMessages();
        // Waits as a program's own loop does: on the loop's descriptor, which also wakes for the
        // transport's sockets and timers, so that a transfer goes on as fast as its socket lets it.
        pollfd Fd{vcl::Application->MessageFd(), POLLIN, 0};
        if (Fd.fd < 0 || poll(&Fd, 1, 1) < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// Lets the dispatcher handle what is queued (a pending close, frees).
inline void Drain() {
    for (int I = 0; I < 10; ++I) vcl::Application->ProcessMessages();
}

}  // namespace ostrel_test
