#pragma once
// The bookkeeping behind Synchronize, the dispatcher's service for threads other than the main
// one: a thread passes the gate before it asks the main thread to run a handler for a component,
// and the component's destruction waits until every such thread has left, answering their calls
// without running them. The component's own events do not use it: they run on the main thread.

#include <ostrel/platform/windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace uOstrel::detail {

/// Thread safety: every member may be used from any thread; Mutex guards the two thread lists.
class TSyncGate {
public:
    TSyncGate();
    ~TSyncGate();
    TSyncGate(const TSyncGate&) = delete;
    TSyncGate& operator=(const TSyncGate&) = delete;

    /// Passes the gate on the calling thread: false once it is closed.
    bool Enter();
    void Leave();
    /// Destruction, step one: no thread enters from now on.
    void Close();
    bool Closed() const { return FClosed.load(std::memory_order_acquire); }
    /// Waits, handling messages sent to this thread, until every thread that entered has left or
    /// waits for a handler that is running on this thread right now (that handler destroys us).
    void WaitForThreads();
    /// Marks the calling thread's synchronized call as running its handler on the main thread.
    void HandlerStarted(uint32_t ACaller);
    void HandlerEnded(uint32_t ACaller);

    /// The thread that made the component: its destruction runs there.
    const uint32_t MainThread;

private:
    std::atomic<bool> FClosed{false};
    std::mutex FMutex;                       // guards the two lists
    std::vector<uint32_t> FEntered;          // thread ids, one entry per Enter
    std::vector<uint32_t> FInHandler;        // callers whose handler runs on the main thread
    platform::HANDLE FChanged = nullptr;     // set whenever a thread leaves or a handler ends
};

}  // namespace uOstrel::detail
