#pragma once
// What the platform's three parts (windows, message queues, threads and waits) share with each
// other. Nothing here is visible to the library's users.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <ostrel/platform/windows.h>

namespace platform::detail {

using TClock = std::chrono::steady_clock;
/// A wait without a deadline.
constexpr TClock::time_point NoDeadline = TClock::time_point::max();

struct TQueue;
struct TClassRecord;

/// One live window. Handles are plain numbers that are never reused; the record is shared by
/// every call that currently uses the window, so a window destroyed meanwhile is never freed under
/// a caller's feet.
struct TWindowRecord {
    HWND FHandle = nullptr;
    WNDPROC FProc = nullptr;
    DWORD FOwnerThread = 0;
    std::shared_ptr<TQueue> FQueue;         // the owner thread's queue
    std::shared_ptr<TClassRecord> FClass;   // counts this window while it lives
    std::atomic<bool> FDead{false};         // set by the owner thread under FQueue's lock
    bool FDestroying = false;               // owner thread only: DestroyWindow has begun
};

// ---- window.cpp ----------------------------------------------------------------------------------

/// The live window behind a handle; nullptr for a destroyed or unknown one.
std::shared_ptr<TWindowRecord> FindWindow(HWND AHandle);
/// Forgets every window of a thread that is ending: their messages are dropped and their senders
/// released, as if each had been destroyed.
void ForgetWindowsOfThread(DWORD AThreadId);

// ---- message_queue.cpp ---------------------------------------------------------------------------

/// The calling thread's queue, created on first use; it lives until the thread ends.
TQueue& CurrentQueue();
const std::shared_ptr<TQueue>& CurrentQueueShared();
/// Ends the calling thread's queue now (rather than at thread-local teardown): queued messages are
/// dropped, threads sending to it are released, and its windows are forgotten.
void EndThreadQueue();

/// Marks a window dead in its owner's queue: its queued messages go, its senders get 0.
void DropWindow(TQueue& AQueue, TWindowRecord& AWindow);

/// Handles the first message sent to the queue's thread, if any was queued before the mark ABefore
/// (see GetQueueMark); true when one was handled. Called only on the queue's own thread.
bool HandleOneSent(TQueue& AQueue, uint64_t ABefore = UINT64_MAX);

/// The queue's wake-up counter: read it before checking what a wait waits for, then pass it to
/// WaitForWake, so that a wake-up given between the check and the sleep is not lost.
uint32_t WakeCount(const TQueue& AQueue);
/// Wakes the queue's thread from WaitForWake.
void Wake(TQueue& AQueue);
/// Returns when the queue has been woken since ASeen was read, or at the deadline (or spuriously).
/// Spins briefly before it sleeps, since a reply usually comes within microseconds.
/// ALoop: the wait of a message loop (GetMessageA, WaitMessage), which does not spin, and which
/// waits in the thread's loop source when it has one, doing the source's work meanwhile.
void WaitForWake(TQueue& AQueue, uint32_t ASeen, TClock::time_point ADeadline, bool ALoop = false);
/// Gives the thread's loop source a turn (RunDue): always, or when its last one is a while ago.
/// Owner thread only.
void GiveSourceATurn(TQueue& AQueue, bool AAlways);

}  // namespace platform::detail
