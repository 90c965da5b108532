// Modules, window classes registered per module instance, and windows owned by threads.
//
// A window handle is a number from a counter that never goes back, so a destroyed window's handle
// never names a later window: IsWindow turns false for it and a message still carrying it is
// recognised as stale. Handles are never dereferenced; the records behind them are shared by the
// calls that use them.

#include "platform/internal.h"

#include <strings.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

struct TModule {
    const char* Name;
};

namespace detail {

struct TClassRecord {
    WNDCLASSA Class{};      // lpszClassName points at an interned copy of the name
    int WindowCount = 0;    // guarded by the window state's Lock
};

namespace {

TModule SelfModule{"ostrel"};
TModule WinInetModule{"wininet.dll"};

// The desktop is no window of ours: a fixed handle outside the counter's range of live windows.
const uintptr_t DesktopId = 1;
const uintptr_t HandleShift = 4;

std::string LowerCase(const char* AText) {
    std::string Result(AText);
    for (char& C : Result)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Result;
}

using TClassKey = std::pair<HINSTANCE, std::string>;   // (instance, lower-case name)

/// Never destroyed: windows and classes may be touched by threads ending during exit.
struct TWindowState {
    std::mutex Lock;   // guards everything below
    std::map<TClassKey, std::shared_ptr<TClassRecord>> Classes;
    std::unordered_map<uintptr_t, std::shared_ptr<TWindowRecord>> Windows;
    std::set<std::string> Names;   // interned class and menu names: GetClassInfoA hands them out
    uintptr_t NextWindowId = DesktopId + 1;
    ATOM NextAtom = 0xC000;
};

TWindowState& State() {
    static TWindowState* TheState = new TWindowState;
    return *TheState;
}

const char* InternLocked(TWindowState& AState, const char* AText) {
    if (!AText) return nullptr;
    return AState.Names.insert(AText).first->c_str();
}

uintptr_t IdOf(HWND AHandle) { return reinterpret_cast<uintptr_t>(AHandle) >> HandleShift; }

/// Takes a window out of the table and its class's count; false when it was not (or no longer) there.
bool UnlistWindow(TWindowRecord& AWindow) {
    TWindowState& S = State();
    std::lock_guard<std::mutex> Guard(S.Lock);
    if (S.Windows.erase(IdOf(AWindow.Handle)) == 0) return false;
    --AWindow.Class->WindowCount;
    return true;
}

}  // namespace

std::shared_ptr<TWindowRecord> FindWindow(HWND AHandle) {
    const uintptr_t Value = reinterpret_cast<uintptr_t>(AHandle);
    if (Value == 0 || (Value & ((uintptr_t{1} << HandleShift) - 1)) != 0) return nullptr;
    TWindowState& S = State();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Windows.find(IdOf(AHandle));
    return It == S.Windows.end() ? nullptr : It->second;
}

void ForgetWindowsOfThread(DWORD AThreadId) {
    std::vector<std::shared_ptr<TWindowRecord>> Gone;
    {
        TWindowState& S = State();
        std::lock_guard<std::mutex> Guard(S.Lock);
        for (auto It = S.Windows.begin(); It != S.Windows.end();) {
            if (It->second->OwnerThread == AThreadId) {
                --It->second->Class->WindowCount;
                Gone.push_back(std::move(It->second));
                It = S.Windows.erase(It);
            } else {
                ++It;
            }
        }
    }
    for (const auto& Window : Gone) DropWindow(*Window->Queue, *Window);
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
    std::lock_guard<std::mutex> Guard(S.Lock);
    detail::TClassKey Key{lpWndClass->hInstance, detail::LowerCase(lpWndClass->lpszClassName)};
    if (S.Classes.count(Key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto Record = std::make_shared<detail::TClassRecord>();
    Record->Class = *lpWndClass;
    Record->Class.lpszClassName = detail::InternLocked(S, lpWndClass->lpszClassName);
    Record->Class.lpszMenuName = detail::InternLocked(S, lpWndClass->lpszMenuName);
    S.Classes.emplace(std::move(Key), std::move(Record));
    const ATOM Atom = S.NextAtom;
    S.NextAtom = S.NextAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(S.NextAtom + 1);
    return Atom;
}

BOOL GetClassInfoA(HINSTANCE hInstance, const char* lpClassName, WNDCLASSA* lpWndClass) {
    if (!lpClassName || !lpWndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    detail::TWindowState& S = detail::State();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Classes.find({hInstance, detail::LowerCase(lpClassName)});
    if (It == S.Classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpWndClass = It->second->Class;
    return TRUE;
}

BOOL UnregisterClassA(const char* lpClassName, HINSTANCE hInstance) {
    if (!lpClassName) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    detail::TWindowState& S = detail::State();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Classes.find({hInstance, detail::LowerCase(lpClassName)});
    if (It == S.Classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (It->second->WindowCount > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    S.Classes.erase(It);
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
    Window->OwnerThread = GetCurrentThreadId();
    Window->Queue = Queue;
    detail::TWindowState& S = detail::State();
    std::lock_guard<std::mutex> Guard(S.Lock);
    auto It = S.Classes.find({hInstance, detail::LowerCase(lpClassName)});
    if (It == S.Classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const uintptr_t Id = S.NextWindowId++;
    Window->Handle = reinterpret_cast<HWND>(Id << detail::HandleShift);
    Window->Proc = It->second->Class.lpfnWndProc;
    Window->Class = It->second;
    ++It->second->WindowCount;
    S.Windows.emplace(Id, Window);
    return Window->Handle;
}

BOOL DestroyWindow(HWND hWnd) {
    std::shared_ptr<TWindowRecord> Window = detail::FindWindow(hWnd);
    if (!Window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (Window->OwnerThread != GetCurrentThreadId()) {
        SetLastError(5);   // access denied: only the owner thread destroys its window
        return FALSE;
    }
    if (Window->Destroying) return TRUE;   // destroyed again from inside its own WM_DESTROY
    Window->Destroying = true;
    struct TFinish {
        TWindowRecord& Window;
        ~TFinish() {
            if (detail::UnlistWindow(Window)) detail::DropWindow(*Window.Queue, Window);
        }
    } Finish{*Window};
    Window->Proc(hWnd, WM_DESTROY, 0, 0);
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
    return Window->OwnerThread;
}

HWND GetDesktopWindow() { return reinterpret_cast<HWND>(detail::DesktopId << detail::HandleShift); }

}  // namespace platform
