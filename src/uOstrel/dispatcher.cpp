#include "uOstrel/dispatcher.h"

#include <ostrel/uOstrel.h>

#include <mutex>
#include <unordered_map>

namespace uOstrel::detail {

using namespace platform;

std::atomic<HWND> SyncWindow{nullptr};
std::atomic<int32_t> InstanceCount{0};
WNDCLASSA SyncWindowClass = {
    0, SyncWindowProc, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, SyncWindowClassName,
};

namespace {

// The components alive now, with their cores. Written by construction and destruction, read by
// the dispatcher when a queued free arrives; the mutex makes it safe whatever thread does either.
std::mutex LiveMutex;
std::unordered_map<TOstrel*, TOstrelCore*>& Live() {
    static auto* Map = new std::unordered_map<TOstrel*, TOstrelCore*>;
    return *Map;
}

// A free is carried out only for a component that still lives and asked for it: the same address
// may meanwhile belong to a new component, which has not.
// A free that arrives while a worker's run lasts waits for the run's end (which queues it
// again), so that a component that frees itself always delivers its OnRequestComplete first.
bool TakeQueuedFree(TOstrel* AComponent) {
    std::lock_guard<std::mutex> Lock(LiveMutex);
    auto It = Live().find(AComponent);
    if (It == Live().end()) return false;
    TOstrelCore* Core = It->second;
    if (!Core->FreePosted.load()) return false;
    std::lock_guard<std::mutex> RunLock(Core->RunMutex);
    if (Core->RunsActive.load() > 0) {
        Core->FreeAfterRun = true;
        return false;
    }
    Core->FreePosted = false;
    return true;
}

void RunCall(TSyncCall* ACall) noexcept {
    ACall->FSyncException = nullptr;
    // A call for a component being destroyed is answered without running its handler, so that
    // the thread waiting for it can go on and the destruction never waits for itself.
    if (ACall->Core->Destroying.load(std::memory_order_acquire)) return;
    // Only a call from another thread can be waited for by a destruction.
    const bool Track = ACall->Caller != ACall->Core->MainThread;
    if (Track) ACall->Core->HandlerStarted(ACall->Caller);
    try {
        ACall->FSyncMethod(ACall->Sender);
    } catch (...) {
        ACall->FSyncException = std::current_exception();   // raised again on the firing thread
    }
    if (Track) ACall->Core->HandlerEnded(ACall->Caller);
}

}  // namespace

void RequeueFree(TOstrel* AComponent) {
    if (HWND Window = SyncWindow.load()) PostMessageA(Window, WM_SYNCFREE, 0, reinterpret_cast<LPARAM>(AComponent));
}

void RegisterLive(TOstrel* AComponent, TOstrelCore* ACore) {
    std::lock_guard<std::mutex> Lock(LiveMutex);
    Live()[AComponent] = ACore;
}

void UnregisterLive(TOstrel* AComponent) {
    std::lock_guard<std::mutex> Lock(LiveMutex);
    Live().erase(AComponent);
}

HWND CreateSyncWindow() {
    const HINSTANCE Instance = GetModuleHandleA(nullptr);
    SyncWindowClass.hInstance = Instance;
    WNDCLASSA Registered{};
    if (GetClassInfoA(Instance, SyncWindowClassName, &Registered)) {
        if (Registered.lpfnWndProc != SyncWindowProc) {
            UnregisterClassA(SyncWindowClassName, Instance);
            RegisterClassA(&SyncWindowClass);
        }
    } else {
        RegisterClassA(&SyncWindowClass);
    }
    return CreateWindowExA(0, SyncWindowClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, Instance, nullptr);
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
    case WM_SYNCFREE: {
        auto* Component = reinterpret_cast<TOstrel*>(lParam);
        if (TakeQueuedFree(Component)) delete Component;   // a destructor reports nothing
        return 0;
    }
    case WM_SYNCCLOSE:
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
    if (InstanceCount.load() == 0 && SyncWindow.load() == nullptr) SyncWindow.store(CreateSyncWindow());
    InstanceCount.fetch_add(1);
}

void UncountInstance() { InstanceCount.fetch_sub(1); }

void QueueCloseIfLast() {
    if (InstanceCount.load() != 0) return;
    if (HWND Window = SyncWindow.load()) PostMessageA(Window, WM_SYNCCLOSE, 0, 0);
}

}  // namespace uOstrel::detail
