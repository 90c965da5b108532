// Threads, latched events and the waits on them.
//
// A HANDLE is a number from a counter that never goes back, looked up in a table, so that a closed
// or made-up handle fails with ERROR_INVALID_HANDLE instead of touching freed memory. A wait sleeps on
// the waiting thread's own queue wake-up counter, which the object wakes when it is signalled: one
// mechanism then serves the plain wait and the wait that also handles sent messages.

#include "platform/internal.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/handle_table.h"

namespace platform {
namespace detail {
namespace {

constexpr DWORD STILL_ACTIVE = 259;

enum class TObjectKind { Event, Thread };
enum class TJoinState { Joinable, Joined, Detached };

/// An event or a thread: something a wait can wait for.
struct TObject {
    explicit TObject(TObjectKind AKind) : FKind(AKind) {}
    const TObjectKind FKind;

    std::mutex FLock;               // guards the fields up to FWaiters
    bool FSignaled = false;
    bool FManualReset = true;       // a thread's end stays signalled
    DWORD FExitCode = STILL_ACTIVE; // threads: the start routine's result once FSignaled
    std::vector<TQueue*> FWaiters;  // the queues of the threads waiting now

    // Threads only: the pthread is joined or detached exactly once.
    pthread_t FThread{};
    std::mutex FJoinLock;           // guards FJoinState; held while joining
    TJoinState FJoinState = TJoinState::Joinable;
};

/// Never destroyed: handles may be closed by threads ending during exit. Numbers step by 16, so
/// that a value with any of the low four bits set is no handle.
common::THandleTable<TObject>& Table() {
    static auto* TheTable = new common::THandleTable<TObject>(16, 16);
    return *TheTable;
}

HANDLE AddHandle(std::shared_ptr<TObject> AObject) { return reinterpret_cast<HANDLE>(Table().Add(std::move(AObject))); }

std::shared_ptr<TObject> FindObject(HANDLE AHandle) {
    std::shared_ptr<TObject> Object = Table().Find(reinterpret_cast<uintptr_t>(AHandle));
    if (!Object) SetLastError(ERROR_INVALID_HANDLE);
    return Object;
}

std::shared_ptr<TObject> TakeObject(HANDLE AHandle) {
    std::shared_ptr<TObject> Object = Table().Take(reinterpret_cast<uintptr_t>(AHandle));
    if (!Object) SetLastError(ERROR_INVALID_HANDLE);
    return Object;
}

/// Marks the object signalled and wakes its waiters. Call with the object's Lock held.
void SignalLocked(TObject& AObject) {
    AObject.FSignaled = true;
    for (TQueue* Waiter : AObject.FWaiters) Wake(*Waiter);
}

/// True when the object is signalled; an auto-reset event is taken by the wait that sees it.
bool TryTakeLocked(TObject& AObject) {
    if (!AObject.FSignaled) return false;
    if (!AObject.FManualReset) AObject.FSignaled = false;
    return true;
}

/// Joins an ended thread, so that its stack is gone once a wait for it returns.
void JoinIfEnded(TObject& AObject) {
    std::lock_guard<std::mutex> Guard(AObject.FJoinLock);
    if (AObject.FJoinState != TJoinState::Joinable) return;
    pthread_join(AObject.FThread, nullptr);
    AObject.FJoinState = TJoinState::Joined;
}

thread_local DWORD ThreadId = 0;
std::atomic<DWORD> NextThreadId{1};

DWORD NewThreadId() { return NextThreadId.fetch_add(1, std::memory_order_relaxed); }

/// What glibc takes for static thread-local storage out of the stack size a thread asks for (much
/// under a sanitizer); added on top, so that the thread gets the stack it asked for.
size_t StaticTlsReserve(const pthread_attr_t* AAttributes) {
    using TGetMinStack = size_t (*)(const pthread_attr_t*);
    static const auto GetMinStack = reinterpret_cast<TGetMinStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
    if (!GetMinStack) return 0;
    const size_t Minimum = GetMinStack(AAttributes);
    const size_t Base = static_cast<size_t>(PTHREAD_STACK_MIN);
    return Minimum > Base ? Minimum - Base : 0;
}

struct TThreadStart {
    std::shared_ptr<TObject> FObject;
    LPTHREAD_START_ROUTINE FRoutine;
    void* FParameter;
    DWORD FId;
};

void* ThreadTop(void* AStart) {
    std::unique_ptr<TThreadStart> Start(static_cast<TThreadStart*>(AStart));
    ThreadId = Start->FId;
    const DWORD ExitCode = Start->FRoutine(Start->FParameter);
    // The queue ends before the handle signals: whoever waited for the thread finds its windows
    // and pending messages gone.
    EndThreadQueue();
    {
        std::lock_guard<std::mutex> Guard(Start->FObject->FLock);
        Start->FObject->FExitCode = ExitCode;
        SignalLocked(*Start->FObject);
    }
    return nullptr;
}

DWORD Wait(HANDLE AHandle, DWORD AMilliseconds, bool AHandleSent) {
    std::shared_ptr<TObject> Object = FindObject(AHandle);
    if (!Object) return WAIT_FAILED;
    const TClock::time_point Deadline =
        AMilliseconds == INFINITE ? NoDeadline : TClock::now() + std::chrono::milliseconds(AMilliseconds);
    TQueue& Me = CurrentQueue();
    {
        std::lock_guard<std::mutex> Guard(Object->FLock);
        Object->FWaiters.push_back(&Me);
    }
    DWORD Result;
    for (;;) {
        const uint32_t Seen = WakeCount(Me);
        {
            std::lock_guard<std::mutex> Guard(Object->FLock);
            if (TryTakeLocked(*Object)) {
                Result = WAIT_OBJECT_0;
                break;
            }
        }
        if (AHandleSent && HandleOneSent(Me)) continue;
        if (TClock::now() >= Deadline) {
            Result = WAIT_TIMEOUT;
            break;
        }
        WaitForWake(Me, Seen, Deadline);
    }
    {
        std::lock_guard<std::mutex> Guard(Object->FLock);
        auto It = std::find(Object->FWaiters.begin(), Object->FWaiters.end(), &Me);
        if (It != Object->FWaiters.end()) Object->FWaiters.erase(It);
    }
    if (Result == WAIT_OBJECT_0 && Object->FKind == TObjectKind::Thread) JoinIfEnded(*Object);
    return Result;
}

}  // namespace
}  // namespace detail

using detail::TObject;
using detail::TObjectKind;

DWORD GetCurrentThreadId() {
    if (detail::ThreadId == 0) detail::ThreadId = detail::NewThreadId();
    return detail::ThreadId;
}

HANDLE CreateThread(void* lpThreadAttributes, size_t dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto Object = std::make_shared<TObject>(TObjectKind::Thread);
    auto Start = std::make_unique<detail::TThreadStart>(
        detail::TThreadStart{Object, lpStartAddress, lpParameter, detail::NewThreadId()});
    const DWORD Id = Start->FId;

    pthread_attr_t Attributes;
    pthread_attr_init(&Attributes);
    if (dwStackSize > 0) {
        const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t Size = (dwStackSize + detail::StaticTlsReserve(&Attributes) + Page - 1) / Page * Page;
        Size = std::max(Size, static_cast<size_t>(PTHREAD_STACK_MIN));
        if (pthread_attr_setstacksize(&Attributes, Size) != 0) {
            pthread_attr_destroy(&Attributes);
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    const int Error = pthread_create(&Object->FThread, &Attributes, detail::ThreadTop, Start.get());
    pthread_attr_destroy(&Attributes);
    if (Error != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Start.release();   // the thread owns it now
    if (lpThreadId) *lpThreadId = Id;
    return detail::AddHandle(std::move(Object));
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
    std::shared_ptr<TObject> Object = detail::FindObject(hThread);
    if (!Object || Object->FKind != TObjectKind::Thread || !lpExitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> Guard(Object->FLock);
    *lpExitCode = Object->FExitCode;
    return TRUE;
}

HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, const char* lpName) {
    auto Object = std::make_shared<TObject>(TObjectKind::Event);
    Object->FManualReset = bManualReset != FALSE;
    Object->FSignaled = bInitialState != FALSE;
    return detail::AddHandle(std::move(Object));
}

namespace {
/// The event that AEvent names, or null with error 6 when it names none.
std::shared_ptr<TObject> FindEvent(HANDLE AEvent) {
    std::shared_ptr<TObject> Object = detail::FindObject(AEvent);
    if (Object && Object->FKind == TObjectKind::Event) return Object;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}
}  // namespace

BOOL SetEvent(HANDLE hEvent) {
    const std::shared_ptr<TObject> Object = FindEvent(hEvent);
    if (!Object) return FALSE;
    std::lock_guard<std::mutex> Guard(Object->FLock);
    detail::SignalLocked(*Object);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    const std::shared_ptr<TObject> Object = FindEvent(hEvent);
    if (!Object) return FALSE;
    std::lock_guard<std::mutex> Guard(Object->FLock);
    Object->FSignaled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return detail::Wait(hHandle, dwMilliseconds, false);
}

DWORD WaitForSingleObjectHandlingSent(HANDLE hHandle, DWORD dwMilliseconds) {
    return detail::Wait(hHandle, dwMilliseconds, true);
}

BOOL CloseHandle(HANDLE hObject) {
    std::shared_ptr<TObject> Object = detail::TakeObject(hObject);
    if (!Object) return FALSE;
    if (Object->FKind == TObjectKind::Thread) {
        // The thread runs on; an ended one is joined, a running one is left to end by itself.
        std::lock_guard<std::mutex> Guard(Object->FJoinLock);
        if (Object->FJoinState == detail::TJoinState::Joinable) {
            bool Ended;
            {
                std::lock_guard<std::mutex> StateGuard(Object->FLock);
                Ended = Object->FSignaled;
            }
            if (Ended) {
                pthread_join(Object->FThread, nullptr);
                Object->FJoinState = detail::TJoinState::Joined;
            } else {
                pthread_detach(Object->FThread);
                Object->FJoinState = detail::TJoinState::Detached;
            }
        }
    }
    return TRUE;
}

}  // namespace platform
