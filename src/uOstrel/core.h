#pragma once
// State that a component shares with the threads working for it (status callbacks, the worker).
// It outlives the component for as long as any of those threads holds it, so that a thread coming
// back from a handler that deleted the component finds out without touching freed memory.

#include <ostrel/platform/windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace uOstrel {
class TOstrel;
}

namespace uOstrel::detail {

/// Raised by Synchronize on a thread whose handler destroyed the component: unwind without
/// touching the component. Caught at every thread top and entry point of the component; it is not
/// an error and never reaches the application.
struct EComponentGone {};

/// Thread safety: every member may be used from any thread; Mutex guards the two thread lists.
struct TOstrelCore {
    explicit TOstrelCore(TOstrel* AComponent);
    ~TOstrelCore();

    /// Enters the component on the calling (non-main) thread: false once destruction has begun.
    /// A thread that has entered may touch the component until it leaves; destruction waits for it,
    /// unless the thread is blocked in a synchronized call whose handler runs the destruction.
    bool Enter();
    void Leave();

    /// Destruction, step one: no thread enters from now on.
    void BeginDestruction();
    /// Waits, handling messages sent to this thread, until every thread that entered has left or
    /// waits for a handler that is running on this thread right now (that handler destroys us).
    void WaitForThreads();

    /// Marks the calling thread's synchronized call as running its handler on the main thread.
    void HandlerStarted(uint32_t ACaller);
    void HandlerEnded(uint32_t ACaller);

    TOstrel* const Component;                  // never dereferenced once Destroying is set
    /// The thread that made the component: its destruction runs there, so it never waits for
    /// itself, and entering from it records nothing.
    const uint32_t MainThread;
    std::atomic<bool> Destroying{false};
    std::atomic<bool> FreePosted{false};       // a WM_SYNCFREE is queued for this component
    platform::HANDLE Wake = nullptr;           // the worker's latched wake-up (auto-reset)

    /// Makes "a worker exists? wake it : start one" one step against the worker's end of run and
    /// against Stop. Never held while an event runs.
    std::mutex RunMutex;
    /// The worker is in its read loop: only then is a completion a read's, to wake it for. Any
    /// other completion is a send's and starts a new run (the previous one may still be ending).
    bool Reading = false;                      // guarded by RunMutex
    /// Runs from the status callback's decision to start them until their final step has ended.
    std::atomic<int> RunsActive{0};
    /// A queued free arrived while a run lasted: the run's end queues it again.
    std::atomic<bool> FreeAfterRun{false};

private:
    std::mutex Mutex;                          // guards Entered and InHandler
    std::vector<uint32_t> Entered;             // thread ids, one entry per Enter
    std::vector<uint32_t> InHandler;           // callers whose handler runs on the main thread
    platform::HANDLE Changed = nullptr;        // set whenever a thread leaves or a handler ends
};

/// Enters a core for the lifetime of the guard.
class TCoreEntry {
public:
    explicit TCoreEntry(const std::shared_ptr<TOstrelCore>& ACore) : FCore(ACore), FEntered(ACore->Enter()) {}
    ~TCoreEntry() {
        if (FEntered) FCore->Leave();
    }
    TCoreEntry(const TCoreEntry&) = delete;
    TCoreEntry& operator=(const TCoreEntry&) = delete;
    explicit operator bool() const { return FEntered; }

private:
    std::shared_ptr<TOstrelCore> FCore;
    bool FEntered;
};

}  // namespace uOstrel::detail
