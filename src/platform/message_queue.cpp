// Per-thread message queues: sent and posted messages, the message loop calls and the queue's
// file descriptor.
//
// Each thread that uses messages (or waits) gets a queue on first use. A sent message from another
// thread is a record on the sender's stack, linked into the owner's queue; the sender sleeps on its
// own queue's wake-up counter until the owner has handled the record, and meanwhile handles what is
// sent to its own windows. A sender spins briefly before it sleeps on a futex, since a reply
// usually comes within microseconds. A message loop spins only right after serving a sent message
// (the next one usually follows at once); otherwise it sleeps on the futex, or, on a thread with a
// loop source (the transport's engine), in the source's own wait, which also covers the source's
// sockets and timers.

#include "platform/internal.h"
#include "platform/loop_source.h"

#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/spin.h"

namespace platform {
namespace detail {

/// A message sent from another thread, waiting for the owner thread to handle it.
struct TSentRecord {
    HWND FWindow = nullptr;
    UINT FMsg = 0;
    WPARAM FWParam = 0;
    LPARAM FLParam = 0;
    TWindowRecord* FTarget = nullptr;   // kept alive by the sender's reference while it waits
    std::shared_ptr<TQueue> FSender;    // woken when done; taken by whoever completes the record
    LRESULT FResult = 0;                // written before FDone is set
    std::atomic<bool> FDone{false};     // set once, by the owner thread or by a window's destruction
    TSentRecord* FNext = nullptr;       // guarded by the owner queue's FLock
    uint64_t FMark = 0;                 // the owner queue's FQueued when this was queued
};

/// A posted message with the place it took in its queue.
struct TPostedRecord {
    MSG FMsg;
    uint64_t FMark;
};

struct TQueue {
    explicit TQueue(DWORD AThreadId) : FThreadId(AThreadId) {}
    ~TQueue() {
        if (FFd >= 0) close(FFd);
        if (FLoopFd >= 0) close(FLoopFd);
        if (FWakeFd >= 0) close(FWakeFd);
    }

    /// Keeps the file descriptor readable exactly while something waits. Call with FLock held.
    void SyncFdLocked() {
        if (FFd < 0) return;
        const bool Want = FSentHead != nullptr || !FPosted.empty();
        if (Want == FFdReadable) return;
        uint64_t Value = 1;
        if (Want) {
            [[maybe_unused]] ssize_t N = write(FFd, &Value, sizeof Value);
        } else {
            [[maybe_unused]] ssize_t N = read(FFd, &Value, sizeof Value);
        }
        FFdReadable = Want;
    }

    void AppendSentLocked(TSentRecord* ARecord) {
        ARecord->FMark = FQueued++;
        if (FSentTail) FSentTail->FNext = ARecord; else FSentHead = ARecord;
        FSentTail = ARecord;
    }

    const DWORD FThreadId;
    std::shared_ptr<TQueue> FSelf;      // the thread's own reference, dropped when the thread ends

    std::mutex FLock;                   // guards everything below up to FWakeSeq
    TSentRecord* FSentHead = nullptr;   // sent messages in arrival order
    TSentRecord* FSentTail = nullptr;
    std::deque<TPostedRecord> FPosted;
    uint64_t FQueued = 0;               // messages sent or posted so far: each one's mark is its place
    bool FClosed = false;               // the thread has ended: nothing more is queued
    int FFd = -1;                       // eventfd, made on the first GetQueueFd
    bool FFdReadable = false;

    // Owner thread only (FWakeFd is written before any wait can announce it through FSleeping).
    int FLoopFd = -1;                   // epoll: FFd and the loop source's descriptor (GetQueueFd)
    TLoopSource* FSource = nullptr;     // work the loop does beside messages
    bool FSourceInLoopFd = false;
    TClock::time_point FSourceRan{};    // the source's last turn, for its turns between messages
    TClock::time_point FSentHandled{};  // when the owner last handled a message sent by another thread
    int FWakeFd = -1;                   // eventfd that wakes the source's wait (other threads write it)

    std::atomic<uint32_t> FWakeSeq{0};  // bumped by every wake-up; the futex word
    std::atomic<uint8_t> FSleeping{0};  // the owner is (about to be) asleep: NotAsleep, OnFutex, OnSource
    std::atomic<bool> FWakeFdSet{false};   // FWakeFd has been written since the owner last read it
};

constexpr uint8_t NotAsleep = 0, OnFutex = 1, OnSource = 2;

namespace {

/// Queues by thread id, for PostThreadMessageA. Never destroyed: threads may end during exit.
struct TQueueRegistry {
    std::mutex FLock;
    std::unordered_map<DWORD, std::shared_ptr<TQueue>> FQueues;
};

TQueueRegistry& Registry() {
    static TQueueRegistry* State = new TQueueRegistry;
    return *State;
}

std::shared_ptr<TQueue> FindQueue(DWORD AThreadId) {
    TQueueRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.FLock);
    auto It = R.FQueues.find(AThreadId);
    return It == R.FQueues.end() ? nullptr : It->second;
}

thread_local TQueue* ThreadQueue = nullptr;   // owned through ThreadQueue->FSelf

/// Ends the thread's queue when a thread not started by CreateThread ends.
struct TThreadExitHook {
    ~TThreadExitHook() { EndThreadQueue(); }
    bool FArmed = false;
};
thread_local TThreadExitHook ExitHook;

void Complete(TSentRecord* ARecord, LRESULT AResult) {
    // The record lives on the sender's stack and may be gone the moment FDone is seen.
    std::shared_ptr<TQueue> Sender = std::move(ARecord->FSender);
    ARecord->FResult = AResult;
    ARecord->FDone.store(true, std::memory_order_release);
    if (Sender) Wake(*Sender);
}

void CompleteAll(TSentRecord* AList) {
    while (AList) {
        TSentRecord* Next = AList->FNext;
        AList->FNext = nullptr;
        Complete(AList, 0);
        AList = Next;
    }
}

/// How long a waiter spins before it sleeps; none on a single processor, where spinning only
/// delays the thread it waits for.
const TClock::duration SpinBudget =
    std::thread::hardware_concurrency() > 1 ? std::chrono::microseconds(50) : TClock::duration::zero();
/// Between messages, a busy loop still gives its source a turn this often, so that sockets and
/// timers are served while messages keep coming.
constexpr TClock::duration SourceTurnEvery = std::chrono::microseconds(50);
/// A loop that has just handled a message sent by another thread spins this long before it sleeps:
/// that thread (a worker calling Synchronize in a loop) usually sends the next one within
/// microseconds, and a sleep and a wake-up on both sides cost more. After posted messages, or long
/// after the last sent one, a loop never spins.
const TClock::duration LoopSpinBudget =
    std::thread::hardware_concurrency() > 1 ? std::chrono::microseconds(250) : TClock::duration::zero();

bool PostTo(TQueue& AQueue, TWindowRecord* AWindow, const MSG& AMsg) {
    {
        std::lock_guard<std::mutex> Guard(AQueue.FLock);
        if (AQueue.FClosed || (AWindow && AWindow->FDead.load(std::memory_order_relaxed))) return false;
        AQueue.FPosted.push_back({AMsg, AQueue.FQueued++});
        AQueue.SyncFdLocked();
    }
    Wake(AQueue);
    return true;
}

/// Takes (or copies) the first posted message, if it was posted before ABefore; false when there is none.
bool TakePosted(TQueue& AQueue, MSG* AMsg, bool ARemove, uint64_t ABefore = UINT64_MAX) {
    std::lock_guard<std::mutex> Guard(AQueue.FLock);
    if (AQueue.FPosted.empty() || AQueue.FPosted.front().FMark >= ABefore) return false;
    *AMsg = AQueue.FPosted.front().FMsg;
    if (ARemove) {
        AQueue.FPosted.pop_front();
        AQueue.SyncFdLocked();
    }
    return true;
}

bool HasPosted(TQueue& AQueue) {
    std::lock_guard<std::mutex> Guard(AQueue.FLock);
    return !AQueue.FPosted.empty();
}

}  // namespace

TQueue& CurrentQueue() {
    if (!ThreadQueue) {
        auto Queue = std::make_shared<TQueue>(GetCurrentThreadId());
        Queue->FSelf = Queue;
        {
            TQueueRegistry& R = Registry();
            std::lock_guard<std::mutex> Guard(R.FLock);
            R.FQueues[Queue->FThreadId] = Queue;
        }
        ThreadQueue = Queue.get();
        ExitHook.FArmed = true;   // first use registers the hook's destructor for this thread
    }
    return *ThreadQueue;
}

const std::shared_ptr<TQueue>& CurrentQueueShared() { return CurrentQueue().FSelf; }

void EndThreadQueue() {
    if (!ThreadQueue) return;
    std::shared_ptr<TQueue> Queue = std::move(ThreadQueue->FSelf);
    ThreadQueue = nullptr;
    {
        TQueueRegistry& R = Registry();
        std::lock_guard<std::mutex> Guard(R.FLock);
        auto It = R.FQueues.find(Queue->FThreadId);
        if (It != R.FQueues.end() && It->second == Queue) R.FQueues.erase(It);
    }
    ForgetWindowsOfThread(Queue->FThreadId);
    TSentRecord* Pending;
    {
        std::lock_guard<std::mutex> Guard(Queue->FLock);
        Queue->FClosed = true;
        Pending = Queue->FSentHead;
        Queue->FSentHead = Queue->FSentTail = nullptr;
        Queue->FPosted.clear();
        if (Queue->FFd >= 0) close(Queue->FFd);
        Queue->FFd = -1;
        Queue->FFdReadable = false;
    }
    CompleteAll(Pending);
}

void DropWindow(TQueue& AQueue, TWindowRecord& AWindow) {
    TSentRecord* Released = nullptr;
    TSentRecord** ReleasedTail = &Released;
    {
        std::lock_guard<std::mutex> Guard(AQueue.FLock);
        AWindow.FDead.store(true, std::memory_order_relaxed);
        TSentRecord* Kept = nullptr;
        TSentRecord** KeptTail = &Kept;
        TSentRecord* Tail = nullptr;
        for (TSentRecord* R = AQueue.FSentHead; R;) {
            TSentRecord* Next = R->FNext;
            R->FNext = nullptr;
            if (R->FTarget == &AWindow) {
                *ReleasedTail = R;
                ReleasedTail = &R->FNext;
            } else {
                *KeptTail = R;
                KeptTail = &R->FNext;
                Tail = R;
            }
            R = Next;
        }
        AQueue.FSentHead = Kept;
        AQueue.FSentTail = Tail;
        std::erase_if(AQueue.FPosted, [&](const TPostedRecord& R) { return R.FMsg.hwnd == AWindow.FHandle; });
        AQueue.SyncFdLocked();
    }
    CompleteAll(Released);
}

bool HandleOneSent(TQueue& AQueue, uint64_t ABefore) {
    TSentRecord* Record;
    {
        std::lock_guard<std::mutex> Guard(AQueue.FLock);
        Record = AQueue.FSentHead;
        if (!Record || Record->FMark >= ABefore) return false;
        AQueue.FSentHead = Record->FNext;
        if (!AQueue.FSentHead) AQueue.FSentTail = nullptr;
        Record->FNext = nullptr;
        AQueue.SyncFdLocked();
    }
    AQueue.FSentHandled = TClock::now();
    LRESULT Result = 0;
    if (!Record->FTarget->FDead.load(std::memory_order_relaxed)) {
        try {
            Result = Record->FTarget->FProc(Record->FWindow, Record->FMsg, Record->FWParam, Record->FLParam);
        } catch (...) {
            Complete(Record, 0);   // the sender must not wait forever for a procedure that threw
            throw;
        }
    }
    Complete(Record, Result);
    return true;
}

uint32_t WakeCount(const TQueue& AQueue) { return AQueue.FWakeSeq.load(std::memory_order_acquire); }

void Wake(TQueue& AQueue) {
    // The counter before the flag, against WaitForWake's flag before the counter: one of the two
    // sees the other, so a wake-up is never lost between the check and the sleep.
    AQueue.FWakeSeq.fetch_add(1, std::memory_order_seq_cst);
    switch (AQueue.FSleeping.load(std::memory_order_seq_cst)) {
    case OnFutex:
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&AQueue.FWakeSeq), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
        break;
    case OnSource:
        if (!AQueue.FWakeFdSet.exchange(true, std::memory_order_acq_rel)) {
            const uint64_t One = 1;
            [[maybe_unused]] ssize_t N = write(AQueue.FWakeFd, &One, sizeof One);
        }
        break;
    default:
        break;
    }
}

namespace {
/// A loop's wait on a thread with a source: the source waits, for its own work and for FWakeFd,
/// and does what comes. Returns once woken, at the deadline, or spuriously.
void WaitOnSource(TQueue& AQueue, uint32_t ASeen, TClock::time_point ADeadline) {
    for (;;) {
        int TimeoutMs = -1;
        if (ADeadline != NoDeadline) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
            if (Left <= 0) return;
            TimeoutMs = static_cast<int>(std::min<long long>(Left, INT_MAX));
        }
        AQueue.FSleeping.store(OnSource, std::memory_order_seq_cst);
        if (AQueue.FWakeSeq.load(std::memory_order_seq_cst) == ASeen) AQueue.FSource->Wait(AQueue.FWakeFd, TimeoutMs);
        AQueue.FSleeping.store(NotAsleep, std::memory_order_seq_cst);
        AQueue.FSourceRan = TClock::now();
        if (AQueue.FWakeFdSet.exchange(false, std::memory_order_acq_rel)) {
            uint64_t Value;
            [[maybe_unused]] ssize_t N = read(AQueue.FWakeFd, &Value, sizeof Value);
        }
        if (AQueue.FWakeSeq.load(std::memory_order_acquire) != ASeen) return;
    }
}
}  // namespace

void GiveSourceATurn(TQueue& AQueue, bool AAlways) {
    if (!AQueue.FSource) return;
    const TClock::time_point Now = TClock::now();
    if (!AAlways && Now - AQueue.FSourceRan < SourceTurnEvery) return;
    AQueue.FSourceRan = Now;
    AQueue.FSource->RunDue();
}

void WaitForWake(TQueue& AQueue, uint32_t ASeen, TClock::time_point ADeadline, bool ALoop) {
    const TClock::time_point Now = TClock::now();
    // A loop spins only right after serving another thread's sent message (see LoopSpinBudget).
    const TClock::duration Budget =
        !ALoop ? SpinBudget : Now - AQueue.FSentHandled < LoopSpinBudget ? LoopSpinBudget : TClock::duration::zero();
    const TClock::duration Spin = ADeadline == NoDeadline ? Budget : std::min(Budget, ADeadline - Now);
    if (common::SpinUntil([&] { return AQueue.FWakeSeq.load(std::memory_order_acquire) != ASeen; }, Spin)) return;
    if (ALoop && AQueue.FSource) {
        WaitOnSource(AQueue, ASeen, ADeadline);
        return;
    }
    AQueue.FSleeping.store(OnFutex, std::memory_order_seq_cst);
    if (AQueue.FWakeSeq.load(std::memory_order_seq_cst) == ASeen) {
        timespec Timeout{};
        timespec* TimeoutArg = nullptr;
        bool Sleep = true;
        if (ADeadline != NoDeadline) {
            const auto Left = ADeadline - TClock::now();
            if (Left <= TClock::duration::zero()) {
                Sleep = false;
            } else {
                const auto Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Left).count();
                Timeout.tv_sec = static_cast<time_t>(Ns / 1000000000);
                Timeout.tv_nsec = static_cast<long>(Ns % 1000000000);
                TimeoutArg = &Timeout;
            }
        }
        if (Sleep)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&AQueue.FWakeSeq), FUTEX_WAIT_PRIVATE, ASeen, TimeoutArg,
                    nullptr, 0);
    }
    AQueue.FSleeping.store(NotAsleep, std::memory_order_relaxed);
    // Pairs with Wake's increment, so that what the waker wrote before waking is visible.
    (void)AQueue.FWakeSeq.load(std::memory_order_acquire);
}

}  // namespace detail

using detail::TQueue;

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<detail::TWindowRecord> Window = detail::FindWindow(hWnd);
    if (!Window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (Window->FOwnerThread == GetCurrentThreadId()) return Window->FProc(hWnd, Msg, wParam, lParam);

    TQueue& Me = detail::CurrentQueue();
    detail::TSentRecord Record;
    Record.FWindow = hWnd;
    Record.FMsg = Msg;
    Record.FWParam = wParam;
    Record.FLParam = lParam;
    Record.FTarget = Window.get();
    Record.FSender = Me.FSelf;
    TQueue& Owner = *Window->FQueue;
    {
        std::lock_guard<std::mutex> Guard(Owner.FLock);
        if (Owner.FClosed || Window->FDead.load(std::memory_order_relaxed)) return 0;
        Owner.AppendSentLocked(&Record);
        Owner.SyncFdLocked();
    }
    detail::Wake(Owner);
    for (;;) {
        const uint32_t Seen = detail::WakeCount(Me);
        if (Record.FDone.load(std::memory_order_acquire)) break;
        // Handling what is sent to our own windows lets the owner send back to us meanwhile.
        if (detail::HandleOneSent(Me)) continue;
        detail::WaitForWake(Me, Seen, detail::NoDeadline, false);
    }
    return Record.FResult;
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<detail::TWindowRecord> Window = detail::FindWindow(hWnd);
    if (!Window || !detail::PostTo(*Window->FQueue, Window.get(), MSG{hWnd, Msg, wParam, lParam})) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<TQueue> Queue = detail::FindQueue(idThread);
    if (!Queue || !detail::PostTo(*Queue, nullptr, MSG{nullptr, Msg, wParam, lParam})) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int nExitCode) {
    detail::PostTo(detail::CurrentQueue(), nullptr,
                   MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<intptr_t>(nExitCode)), 0});
}

BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    TQueue& Me = detail::CurrentQueue();
    for (;;) {
        const uint32_t Seen = detail::WakeCount(Me);
        if (detail::HandleOneSent(Me)) continue;
        detail::GiveSourceATurn(Me, false);
        if (detail::TakePosted(Me, lpMsg, true)) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        detail::WaitForWake(Me, Seen, detail::NoDeadline, true);
    }
}

BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    TQueue& Me = detail::CurrentQueue();
    while (detail::HandleOneSent(Me)) {
    }
    if (!lpMsg) return FALSE;
    return detail::TakePosted(Me, lpMsg, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

uint64_t GetQueueMark() {
    TQueue& Me = detail::CurrentQueue();
    std::lock_guard<std::mutex> Guard(Me.FLock);
    return Me.FQueued;
}

BOOL PeekMessageBefore(MSG* lpMsg, uint64_t uMark, UINT wRemoveMsg) {
    TQueue& Me = detail::CurrentQueue();
    while (detail::HandleOneSent(Me, uMark)) {
    }
    if (!lpMsg) return FALSE;
    return detail::TakePosted(Me, lpMsg, (wRemoveMsg & PM_REMOVE) != 0, uMark) ? TRUE : FALSE;
}

BOOL WaitMessage() {
    TQueue& Me = detail::CurrentQueue();
    for (;;) {
        const uint32_t Seen = detail::WakeCount(Me);
        if (detail::HandleOneSent(Me)) {
            while (detail::HandleOneSent(Me)) {
            }
            return TRUE;
        }
        detail::GiveSourceATurn(Me, false);
        if (detail::HasPosted(Me)) return TRUE;
        detail::WaitForWake(Me, Seen, detail::NoDeadline, true);
    }
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
    if (!lpMsg || !lpMsg->hwnd) return 0;
    std::shared_ptr<detail::TWindowRecord> Window = detail::FindWindow(lpMsg->hwnd);
    // A stale message (window destroyed, or its handle from another thread) is dropped.
    if (!Window || Window->FOwnerThread != GetCurrentThreadId() || Window->FDead.load(std::memory_order_relaxed))
        return 0;
    return Window->FProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

namespace detail {
namespace {
/// Adds the source's descriptor to the queue's descriptor, once both exist (owner thread).
void JoinSourceToLoopFd(TQueue& AQueue) {
    if (AQueue.FLoopFd < 0 || !AQueue.FSource || AQueue.FSourceInLoopFd) return;
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.fd = AQueue.FSource->Fd();
    if (Event.data.fd >= 0 && epoll_ctl(AQueue.FLoopFd, EPOLL_CTL_ADD, Event.data.fd, &Event) == 0)
        AQueue.FSourceInLoopFd = true;
}
}  // namespace
}  // namespace detail

int GetQueueFd() {
    TQueue& Me = detail::CurrentQueue();
    {
        std::lock_guard<std::mutex> Guard(Me.FLock);
        if (Me.FLoopFd < 0) {
            // One descriptor for the messages and the loop source's work: an epoll set of both.
            const int Events = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            const int Loop = Events >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
            epoll_event Event{};
            Event.events = EPOLLIN;
            Event.data.fd = Events;
            if (Loop < 0 || epoll_ctl(Loop, EPOLL_CTL_ADD, Events, &Event) != 0) {
                if (Events >= 0) close(Events);
                if (Loop >= 0) close(Loop);
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return -1;
            }
            Me.FFd = Events;
            Me.FLoopFd = Loop;
            Me.FFdReadable = false;
            Me.SyncFdLocked();
        }
    }
    detail::JoinSourceToLoopFd(Me);
    return Me.FLoopFd;
}

bool SetLoopSource(TLoopSource* ASource) {
    TQueue& Me = detail::CurrentQueue();
    if (ASource && Me.FWakeFd < 0) {
        Me.FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (Me.FWakeFd < 0) return false;
    }
    if (Me.FSource && Me.FSourceInLoopFd) epoll_ctl(Me.FLoopFd, EPOLL_CTL_DEL, Me.FSource->Fd(), nullptr);
    Me.FSourceInLoopFd = false;
    Me.FSource = ASource;
    detail::JoinSourceToLoopFd(Me);
    return true;
}

void RunLoopSource() { detail::GiveSourceATurn(detail::CurrentQueue(), true); }

}  // namespace platform
