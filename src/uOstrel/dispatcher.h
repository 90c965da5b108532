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

constexpr platform::UINT WM_SYNCDRAIN = 0x8FFC;   // lParam: the id of an inbox with work
constexpr platform::UINT WM_SYNCFREE = 0x8FFD;
constexpr platform::UINT WM_SYNCCLOSE = 0x8FFE;
constexpr platform::UINT WM_SYNCCALL = 0x8FFF;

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

/// Queues again a free that had to wait for the end of a worker's run.
void RequeueFree(TOstrel* AComponent);

/// The live components, so that a queued free of one destroyed meanwhile has no effect.
void RegisterLive(TOstrel* AComponent, TOstrelCore* ACore);
void UnregisterLive(TOstrel* AComponent);

}  // namespace uOstrel::detail
