#include "uOstrel/dispatcher.h"

#include <ostrel/uOstrel.h>

#include <unistd.h>

#include <mutex>
#include <string>

#include "transport/main_loop.h"

namespace uOstrel::detail {

using namespace platform;

std::atomic<HWND> SyncWindow{nullptr};
std::atomic<int32_t> InstanceCount{0};
WNDCLASSA SyncWindowClass = {
    0, SyncWindowProc, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

namespace {

// The class name in use, and why the window could not be made. Written by whichever thread makes
// the window (the main thread), read by tests and reports.
std::mutex ClassMutex;
unsigned ClassNumber = 0;       // guarded by ClassMutex
std::string Failure;            // guarded by ClassMutex

// A free is carried out only for a component that still lives and asked for it: its inbox id is
// never reused, so a free that outlives its component finds nothing. The core decides the rest (a
// free waits for the component to be idle and for its handlers to return).
void CarryOutFree(uint64_t AInbox) {
    const std::shared_ptr<TInbox> Inbox = FindInbox(AInbox);
    const std::shared_ptr<TOstrelCore> Core = Inbox ? Inbox->Core.lock() : nullptr;
    if (Core && Core->TakeFree()) delete Core->Component;   // a destructor reports nothing
}

// Once a component, or its owner, has begun its destruction, no handler of it runs.
bool BeingDestroyed(vcl::TObject* ASender) {
    for (auto* C = dynamic_cast<vcl::TComponent*>(ASender); C; C = C->Owner())
        if (C->ComponentState().Contains(vcl::csDestroying)) return true;
    return false;
}

void RunCall(TSyncCall* ACall) noexcept {
    ACall->FSyncException = nullptr;
    // A call for a component being destroyed is answered without running its handler, so that
    // the thread waiting for it can go on and the destruction never waits for itself.
    if (ACall->Gate->Closed() || BeingDestroyed(ACall->Sender)) return;
    // Only a call from another thread can be waited for by a destruction.
    const bool Track = ACall->Caller != ACall->Gate->MainThread;
    if (Track) ACall->Gate->HandlerStarted(ACall->Caller);
    try {
        ACall->FSyncMethod(ACall->Sender);
    } catch (...) {
        ACall->FSyncException = std::current_exception();   // raised again on the firing thread
    }
    if (Track) ACall->Gate->HandlerEnded(ACall->Caller);
}

}  // namespace

TSyncResult Synchronize(const std::shared_ptr<TSyncGate>& AGate, vcl::TObject* ASender,
                        const vcl::TNotifyEvent& AMethod) {
    const HWND Window = SyncWindow.load(std::memory_order_acquire);
    if (!Window || BeingDestroyed(ASender) || !AGate->Enter()) return TSyncResult::NotRun;
    TSyncCall Call{AGate.get(), ASender, AMethod, nullptr, GetCurrentThreadId()};
    SendMessageA(Window, WM_SYNCCALL, 0, reinterpret_cast<LPARAM>(&Call));
    AGate->Leave();
    if (Call.FSyncException) std::rethrow_exception(Call.FSyncException);
    return AGate->Closed() ? TSyncResult::Gone : TSyncResult::Ran;
}

void PostFree(uint64_t AInbox) {
    if (HWND Window = SyncWindow.load()) PostMessageA(Window, WM_OSTREL_FREE, 0, static_cast<LPARAM>(AInbox));
}

std::string SyncWindowClassNameAt(unsigned ANumber) {
    return std::string(SyncWindowClassPrefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(ANumber);
}

unsigned SyncWindowClassNumber() {
    std::lock_guard<std::mutex> Lock(ClassMutex);
    return ClassNumber;
}

std::string SyncWindowFailure() {
    std::lock_guard<std::mutex> Lock(ClassMutex);
    return Failure;
}

HWND CreateSyncWindow() {
    const HINSTANCE Instance = GetModuleHandleA(nullptr);
    std::lock_guard<std::mutex> Lock(ClassMutex);
    // A window of a class that is not ours would swallow every message: a name that a program
    // has registered is passed over, never taken back from it.
    std::string Name;
    for (unsigned Attempt = 0;; ++Attempt, ++ClassNumber) {
        if (Attempt == SyncWindowClassAttempts) {
            Failure = "the dispatcher's window class cannot be registered: the names " +
                      SyncWindowClassNameAt(ClassNumber - Attempt) + " to " + Name + " belong to other classes";
            return nullptr;
        }
        Name = SyncWindowClassNameAt(ClassNumber);
        WNDCLASSA Registered{};
        if (GetClassInfoA(Instance, Name.c_str(), &Registered)) {
            if (Registered.lpfnWndProc == SyncWindowProc) break;   // ours, from an earlier window
            continue;
        }
        WNDCLASSA Class = SyncWindowClass;
        Class.hInstance = Instance;
        Class.lpszClassName = Name.c_str();
        if (RegisterClassA(&Class)) break;
        const DWORD Error = GetLastError();
        if (Error == ERROR_CLASS_ALREADY_EXISTS) continue;   // registered since we looked
        Failure = "the dispatcher's window class " + Name + " cannot be registered (error " + std::to_string(Error) + ")";
        return nullptr;
    }
    const HWND Window = CreateWindowExA(0, Name.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr, Instance, nullptr);
    if (!Window) {
        Failure = "the dispatcher's window cannot be created (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    Failure.clear();
    return Window;
}

void DestroySyncWindow(HWND AWindow) {
    // A component counted while this close was pending kept the window (see CountInstance): it
    // stays for as long as a counted component lives.
    if (InstanceCount.load() > 0 && SyncWindow.load() == AWindow) return;
    HWND Expected = AWindow;
    SyncWindow.compare_exchange_strong(Expected, nullptr);
    DestroyWindow(AWindow);
}

LRESULT SyncWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_OSTREL_FREE:
        CarryOutFree(static_cast<uint64_t>(lParam));
        return 0;
    case WM_OSTREL_DRAIN:
        DrainInbox(static_cast<uint64_t>(lParam));
        return 0;
    case WM_OSTREL_CLOSE:
        DestroySyncWindow(hWnd);
        return 0;
    case WM_SYNCCALL:
        RunCall(reinterpret_cast<TSyncCall*>(lParam));
        return 0;
    default:
        return DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
}

void CountInstance() {
    // While a close is pending the window is still there: keep using it instead of making a second
    // one, and the pending close leaves it alone (DestroySyncWindow).
    // A window that could not be made is tried again by the next component.
    if (SyncWindow.load() == nullptr) SyncWindow.store(CreateSyncWindow());
    InstanceCount.fetch_add(1);
    // The transport runs in this thread's message loop, where the events run: a status reaches
    // the inbox with no thread between. The real transport's, whatever the seam holds: it is the
    // process's engine, not a call of the component's.
    static bool Driving = false;
    if (!Driving && SyncWindow.load()) Driving = transport::RunOnThisThread();
}

void UncountInstance() { InstanceCount.fetch_sub(1); }

void QueueCloseIfLast() {
    if (InstanceCount.load() != 0) return;
    if (HWND Window = SyncWindow.load()) PostMessageA(Window, WM_OSTREL_CLOSE, 0, 0);
}

}  // namespace uOstrel::detail
