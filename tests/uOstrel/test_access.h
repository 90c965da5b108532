#pragma once
// Reaches the component's private state for tests, and small helpers for running the main
// thread's message loop with a bound.

#include <ostrel/uOstrel.h>

#include <chrono>
#include <thread>
#include <functional>
#include <memory>

#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"

namespace uOstrel {

struct TOstrelTestAccess {
    static void Synchronize(TOstrel& C, const vcl::TNotifyEvent& M) { C.Synchronize(M); }
    static void PostFree(TOstrel& C) { C.PostFree(); }
    static std::shared_ptr<detail::TOstrelCore> Core(TOstrel& C) { return C.FCore; }
    static uint32_t RequestFlags(const TOstrel& C) { return C.FRequestFlags; }
    static void SetConnection(TOstrel& C, transport::HINTERNET H) { C.FConnection = H; }
    static void SetStatusCode(TOstrel& C, uint32_t V) { C.FStatusCode = V; }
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
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// Lets the dispatcher handle what is queued (a pending close, frees).
inline void Drain() {
    for (int I = 0; I < 10; ++I) vcl::Application->ProcessMessages();
}

}  // namespace ostrel_test
