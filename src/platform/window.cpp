// Modules, window classes registered per module instance, and windows owned by threads.
//
// A window handle is a number from a counter that never goes back, so a destroyed window's handle
// never names a later window: IsWindow turns false for it and a message still carrying it is
// recognised as stale. Handles are never dereferenced; the records behind them are shared by the
// calls that use them.

#include "platform/internal.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/handle_table.h"
#include "common/text.h"

namespace platform {

struct TModule {
    const char* FName;
};

namespace detail {

struct TClassRecord {
    WNDCLASSA FClass{};     // lpszClassName points at an interned copy of the name
    int FWindowCount = 0;   // guarded by the window state's FLock
};

namespace {

TModule SelfModule{"ostrel"};
TModule WinInetModule{"wininet.dll"};

// The desktop is no window of ours: a fixed handle outside the counter's range of live windows.
const uintptr_t DesktopId = 1;
const uintptr_t HandleShift = 4;


using TClassKey = std::pair<HINSTANCE, std::string>;   // (instance, lower-case name)

/// Never destroyed: windows and classes may be touched by threads ending during exit.
struct TWindowState {
    std::mutex FLock;   // guards everything below
    std::map<TClassKey, std::shared_ptr<TClassRecord>> FClasses;
    std::unordered_map<uintptr_t, std::shared_ptr<TWindowRecord>> FWindows;
    std::set<std::string> FNames;   // interned class and menu names: GetClassInfoA hands them out
    uintptr_t FNextWindowId = DesktopId + 1;
    ATOM FNextAtom = 0xC000;
};

TWindowState& State() {
    static TWindowState* TheState = new TWindowState;
    return *TheState;
}

const char* InternLocked(TWindowState& AState, const char* AText) {
    if (!AText) return nullptr;
    return AState.FNames.insert(AText).first->c_str();
}

uintptr_t IdOf(HWND AHandle) { return reinterpret_cast<uintptr_t>(AHandle) >> HandleShift; }

/// Takes a window out of the table and its class's count; false when it was not (or no longer) there.
bool UnlistWindow(TWindowRecord& AWindow) {
    TWindowState& S = State();
    std::lock_guard<std::mutex> Guard(S.FLock);
    if (S.FWindows.erase(IdOf(AWindow.FHandle)) == 0) return false;
    common::ShrinkAfterBurst(S.FWindows);
    --AWindow.FClass->FWindowCount;
    return true;
}

}  // namespace

std::shared_ptr<TWindowRecord> FindWindow(HWND AHandle) {
    const uintptr_t Value = reinterpret_cast<uintptr_t>(AHandle);
    if (Value == 0 || (Value & ((uintptr_t{1} << HandleShift) - 1)) != 0) return nullptr;
    TWindowState& S = State();
    std::lock_guard<std::mutex> Guard(S.FLock);
    auto It = S.FWindows.find(IdOf(AHandle));
    return It == S.FWindows.end() ? nullptr : It->second;
}

void ForgetWindowsOfThread(DWORD AThreadId) {
    std::vector<std::shared_ptr<TWindowRecord>> Gone;
    {
        TWindowState& S = State();
        std::lock_guard<std::mutex> Guard(S.FLock);
        for (auto It = S.FWindows.begin(); It != S.FWindows.end();) {
            if (It->second->FOwnerThread == AThreadId) {
                --It->second->FClass->FWindowCount;
                Gone.push_back(std::move(It->second));
                It = S.FWindows.erase(It);
            } else {
                ++It;
            }
        }
    }
    for (const auto& Window : Gone) DropWindow(*Window->FQueue, *Window);
}

}  // namespace detail

using detail::TWindowRecord;

HINSTANCE GetModuleHandleA(const char* lpModuleName) {
    if (!lpModuleName) return &detail::SelfModule;
    if (strcasecmp(lpModuleName, "wininet.dll") == 0 || strcasecmp(lpModuleName, "wininet") == 0)
        return &detail::WinInetModule;
    SetLastError(126);   // the module is not loaded
    return nullptr;
}

ATOM RegisterClassA(const WNDCLASSA* lpWndClass) {
    if (!lpWndClass || !lpWndClass->lpszClassName || !*lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    detail::TWindowState& S = detail::State();
    std::lock_guard<std::mutex> Guard(S.FLock);
    detail::TClassKey Key{lpWndClass->hInstance, ::common::LowerAscii(lpWndClass->lpszClassName)};
    if (S.FClasses.count(Key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto Record = std::make_shared<detail::TClassRecord>();
    Record->FClass = *lpWndClass;
    Record->FClass.lpszClassName = detail::InternLocked(S, lpWndClass->lpszClassName);
    Record->FClass.lpszMenuName = detail::InternLocked(S, lpWndClass->lpszMenuName);
    S.FClasses.emplace(std::move(Key), std::move(Record));
    const ATOM Atom = S.FNextAtom;
    S.FNextAtom = S.FNextAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(S.FNextAtom + 1);
    return Atom;
}

namespace {
/// The class registered under AName (names compare without ASCII case), with the state's lock held
/// by the caller; the end of the table, with AMissing as the thread's error, when there is none.
auto FindClassLocked(detail::TWindowState& S, HINSTANCE AInstance, const char* AName, DWORD AMissing) {
    auto It = S.FClasses.find({AInstance, ::common::LowerAscii(AName)});
    if (It == S.FClasses.end()) SetLastError(AMissing);
    return It;
}
}  // namespace

BOOL GetClassInfoA(HINSTANCE hInstance, const char* lpClassName, WNDCLASSA* lpWndClass) {
    if (!lpClassName || !lpWndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    detail::TWindowState& S = detail::State();
    std::lock_guard<std::mutex> Guard(S.FLock);
    auto It = FindClassLocked(S, hInstance, lpClassName, ERROR_CLASS_DOES_NOT_EXIST);
    if (It == S.FClasses.end()) return FALSE;
    *lpWndClass = It->second->FClass;
    return TRUE;
}

BOOL UnregisterClassA(const char* lpClassName, HINSTANCE hInstance) {
    if (!lpClassName) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    detail::TWindowState& S = detail::State();
    std::lock_guard<std::mutex> Guard(S.FLock);
    auto It = FindClassLocked(S, hInstance, lpClassName, ERROR_CLASS_DOES_NOT_EXIST);
    if (It == S.FClasses.end()) return FALSE;
    if (It->second->FWindowCount > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    S.FClasses.erase(It);
    return TRUE;
}

HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, void* hMenu, HINSTANCE hInstance, void* lpParam) {
    if (!lpClassName) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const std::shared_ptr<detail::TQueue>& Queue = detail::CurrentQueueShared();
    auto Window = std::make_shared<TWindowRecord>();
    Window->FOwnerThread = GetCurrentThreadId();
    Window->FQueue = Queue;
    detail::TWindowState& S = detail::State();
    std::lock_guard<std::mutex> Guard(S.FLock);
    auto It = FindClassLocked(S, hInstance, lpClassName, ERROR_CANNOT_FIND_WND_CLASS);
    if (It == S.FClasses.end()) return nullptr;
    const uintptr_t Id = S.FNextWindowId++;
    Window->FHandle = reinterpret_cast<HWND>(Id << detail::HandleShift);
    Window->FProc = It->second->FClass.lpfnWndProc;
    Window->FClass = It->second;
    ++It->second->FWindowCount;
    S.FWindows.emplace(Id, Window);
    return Window->FHandle;
}

BOOL DestroyWindow(HWND hWnd) {
    std::shared_ptr<TWindowRecord> Window = detail::FindWindow(hWnd);
    if (!Window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (Window->FOwnerThread != GetCurrentThreadId()) {
        SetLastError(5);   // access denied: only the owner thread destroys its window
        return FALSE;
    }
    if (Window->FDestroying) return TRUE;   // destroyed again from inside its own WM_DESTROY
    Window->FDestroying = true;
    struct TFinish {
        TWindowRecord& Window;
        ~TFinish() {
            if (detail::UnlistWindow(Window)) detail::DropWindow(*Window.FQueue, Window);
        }
    } Finish{*Window};
    Window->FProc(hWnd, WM_DESTROY, 0, 0);
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    if (hWnd == GetDesktopWindow()) return TRUE;
    return detail::FindWindow(hWnd) ? TRUE : FALSE;
}

LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) { return 0; }

DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
    std::shared_ptr<TWindowRecord> Window = detail::FindWindow(hWnd);
    if (!Window) {
        if (lpdwProcessId) *lpdwProcessId = hWnd == GetDesktopWindow() ? static_cast<DWORD>(getpid()) : 0;
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(getpid());
    return Window->FOwnerThread;
}

BOOL EnumThreadWindows(DWORD dwThreadId, WNDENUMPROC lpfn, LPARAM lParam) {
    if (!lpfn) return FALSE;
    std::vector<std::pair<uintptr_t, HWND>> Windows;   // in creation order, taken outside the lock
    {
        detail::TWindowState& S = detail::State();
        std::lock_guard<std::mutex> Guard(S.FLock);
        for (const auto& [Id, Window] : S.FWindows)
            if (Window->FOwnerThread == dwThreadId) Windows.emplace_back(Id, Window->FHandle);
    }
    std::sort(Windows.begin(), Windows.end());
    for (const auto& Window : Windows)
        if (!lpfn(Window.second, lParam)) return FALSE;
    return Windows.empty() ? FALSE : TRUE;
}

int GetClassNameA(HWND hWnd, char* lpClassName, int nMaxCount) {
    std::shared_ptr<TWindowRecord> Window = detail::FindWindow(hWnd);
    if (!Window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!lpClassName || nMaxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string Name = Window->FClass->FClass.lpszClassName;
    const size_t Length = std::min(Name.size(), static_cast<size_t>(nMaxCount - 1));
    Name.copy(lpClassName, Length);
    lpClassName[Length] = '\0';
    return static_cast<int>(Length);
}

HWND GetDesktopWindow() { return reinterpret_cast<HWND>(detail::DesktopId << detail::HandleShift); }

}  // namespace platform
