#pragma once
// The dispatcher: one hidden window on the main thread for all live components. It drains the
// components' inboxes, runs handlers sent to it by any thread (Synchronize), frees components
// that asked to be released, and closes itself once the last counted component is gone.

#include <ostrel/platform/windows.h>
#include <ostrel/vcl/classes.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "uOstrel/core.h"
#include "uOstrel/sync_gate.h"

namespace uOstrel::detail {

constexpr platform::UINT WM_OSTREL_DRAIN = 0x8FFC;   // lParam: the id of an inbox with work
constexpr platform::UINT WM_OSTREL_FREE = 0x8FFD;    // lParam: the id of the inbox of a component to free
constexpr platform::UINT WM_OSTREL_CLOSE = 0x8FFE;   // the last counted component is gone
constexpr platform::UINT WM_SYNCCALL = 0x8FFF;       // lParam: a TSyncCall (Synchronize)

/// The dispatcher's window class is named "TOstrelWindow-<pid>-<n>": no program's own class
/// clashes with it, and a name a program has taken anyway is passed over for the next n.
constexpr const char* SyncWindowClassPrefix = "TOstrelWindow";
/// How many names CreateSyncWindow tries before it gives up.
constexpr unsigned SyncWindowClassAttempts = 8;
/// The name of number ANumber.
std::string SyncWindowClassNameAt(unsigned ANumber);
/// The number of the name in use (or to be tried next).
unsigned SyncWindowClassNumber();
/// Why the last CreateSyncWindow failed; empty after one that succeeded.
std::string SyncWindowFailure();

// Written on the main thread only, read by any thread.
extern std::atomic<platform::HWND> SyncWindow;
extern std::atomic<int32_t> InstanceCount;
extern platform::WNDCLASSA SyncWindowClass;

/// One call of Synchronize: lives on the caller's stack while the caller waits.
struct TSyncCall {
    TSyncGate* Gate;                            // the caller holds it alive
    vcl::TObject* Sender;
    vcl::TNotifyEvent FSyncMethod;              // a copy: the handler may unassign or delete its own event
    std::exception_ptr FSyncException;
    uint32_t Caller;                            // the thread waiting for this call
};

/// Registers the class (once per process, again when a program took its name) and creates the
/// window; nullptr when either fails, with the reason in SyncWindowFailure.
platform::HWND CreateSyncWindow();
void DestroySyncWindow(platform::HWND AWindow);
platform::LRESULT SyncWindowProc(platform::HWND hWnd, platform::UINT uMsg, platform::WPARAM wParam,
                                 platform::LPARAM lParam);

/// Construction and destruction of a component outside design mode. Counting makes the window
/// when there is none (also after an earlier attempt failed).
void CountInstance();
void UncountInstance();
void QueueCloseIfLast();

/// What became of a synchronized call.
enum class TSyncResult : uint8_t {
    Ran,       // the handler ran (its exception, if any, has been raised again instead)
    NotRun,    // no handler runs: no dispatcher window, or the component is being destroyed
    Gone,      // the handler destroyed the component: do not touch it again
};

/// Runs AMethod on the main thread while the calling thread waits; the handler's exception is
/// raised again here. Any thread; AGate must be the component's and stay held by the caller.
[[nodiscard]] TSyncResult Synchronize(const std::shared_ptr<TSyncGate>& AGate, vcl::TObject* ASender,
                                      const vcl::TNotifyEvent& AMethod);

/// Queues the free of the component whose inbox is AInbox (FreeOnTerminate); a free that outlives
/// its component finds nothing.
void PostFree(uint64_t AInbox);

}  // namespace uOstrel::detail
