#pragma once
/// The operating-system services the framework and the component need: window classes, hidden
/// windows owned by a thread, per-thread message queues with sent and posted messages, threads,
/// latched events and the calling thread's last error code.
///
/// Thread safety: every function may be called from any thread. A window belongs to the thread that
/// created it; its window procedure only ever runs on that thread.

#include <cstddef>
#include <cstdint>

#include <ostrel/export.h>

// C headers (glib, X11 and many others) define some of these names as macros: inside this
// header they mean ours, and an includer's macros come back at its end.
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#pragma push_macro("BOOL")
#pragma push_macro("UINT")
#pragma push_macro("DWORD")
#pragma push_macro("ATOM")
#pragma push_macro("WPARAM")
#pragma push_macro("LPARAM")
#pragma push_macro("LRESULT")
#pragma push_macro("HWND")
#pragma push_macro("HINSTANCE")
#pragma push_macro("HANDLE")
#pragma push_macro("MSG")
#pragma push_macro("INFINITE")
#pragma push_macro("WAIT_OBJECT_0")
#pragma push_macro("WAIT_TIMEOUT")
#pragma push_macro("WAIT_FAILED")
#pragma push_macro("ERROR_SUCCESS")
#pragma push_macro("ERROR_INVALID_HANDLE")
#pragma push_macro("ERROR_INVALID_PARAMETER")
#pragma push_macro("ERROR_NOT_ENOUGH_MEMORY")
#undef TRUE
#undef FALSE
#undef BOOL
#undef UINT
#undef DWORD
#undef ATOM
#undef WPARAM
#undef LPARAM
#undef LRESULT
#undef HWND
#undef HINSTANCE
#undef HANDLE
#undef MSG
#undef INFINITE
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WAIT_FAILED
#undef ERROR_SUCCESS
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_PARAMETER
#undef ERROR_NOT_ENOUGH_MEMORY

namespace platform {

///@{
/// The integer types of the desktop API's interface.
using BOOL = int32_t;
using UINT = uint32_t;
using DWORD = uint32_t;
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
///@}

///@{
/// BOOL's values.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
///@}

struct TWindow;                 // opaque
using HWND = TWindow*;   ///< A window; handles are never dereferenced by callers.
struct TModule;
using HINSTANCE = TModule*;   ///< A module: this library's, or the transport's message table.
struct TKernelObject;
using HANDLE = TKernelObject*;   ///< A thread or an event.

/// A window procedure: handles one message for its window.
using WNDPROC = LRESULT (*)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

/// A window class, as RegisterClassA takes it.
struct WNDCLASSA {
    UINT style;   ///< Kept with the class (GetClassInfoA returns it); not used.
    WNDPROC lpfnWndProc;   ///< The windows' procedure.
    int cbClsExtra;   ///< Kept with the class (GetClassInfoA returns it); not used.
    int cbWndExtra;   ///< Kept with the class (GetClassInfoA returns it); not used.
    HINSTANCE hInstance;   ///< The module the class belongs to.
    void* hIcon;   ///< Kept with the class (GetClassInfoA returns it); not used.
    void* hCursor;   ///< Kept with the class (GetClassInfoA returns it); not used.
    void* hbrBackground;   ///< Kept with the class (GetClassInfoA returns it); not used.
    const char* lpszMenuName;   ///< Kept with the class (GetClassInfoA returns it); not used.
    const char* lpszClassName;   ///< The class's name.
};

/// A queued message.
struct MSG {
    HWND hwnd;   ///< Its window: nullptr for a thread message
    UINT message;   ///< Its number.
    WPARAM wParam;   ///< Its first parameter.
    LPARAM lParam;   ///< Its second parameter.
};

///@{
/// A message number: WM_USER and WM_APP begin the ranges a program numbers its own messages from.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
///@}

///@{
/// Whether PeekMessageA takes the message it finds.
constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;
///@}

///@{
/// A wait's timeout that never ends, and a wait's results.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
///@}

///@{
/// An error code, as GetLastError reports it.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
///@}

// ---- Modules -------------------------------------------------------------------------------------

/// nullptr names this library's own module; "wininet.dll" (any case) names the transport's message
/// table. Any other name gives nullptr.
OSTREL_API HINSTANCE GetModuleHandleA(const char* lpModuleName);

// ---- Window classes, per module instance ---------------------------------------------------------

/// Registers a class under (hInstance, lpszClassName); 0 when that pair is already registered.
OSTREL_API ATOM RegisterClassA(const WNDCLASSA* lpWndClass);
/// Non-zero when the class is registered for the instance, with the record filled in.
OSTREL_API BOOL GetClassInfoA(HINSTANCE hInstance, const char* lpClassName, WNDCLASSA* lpWndClass);
/// Fails while windows of the class exist.
OSTREL_API BOOL UnregisterClassA(const char* lpClassName, HINSTANCE hInstance);

// ---- Windows -------------------------------------------------------------------------------------

/// Creates a window of a registered class, owned by the calling thread; nullptr when the class is
/// not registered for hInstance.
OSTREL_API HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName, DWORD dwStyle, int X, int Y,
                                int nWidth, int nHeight, HWND hWndParent, void* hMenu, HINSTANCE hInstance, void* lpParam);
/// Destroys a window of the calling thread. Messages still queued for it are dropped, and every
/// thread waiting in SendMessageA for it is released with result 0.
OSTREL_API BOOL DestroyWindow(HWND hWnd);
/// Whether hWnd is a window that has not been destroyed.
OSTREL_API BOOL IsWindow(HWND hWnd);
/// The default handling of a message: 0.
OSTREL_API LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
/// The identifier of the thread that owns the window, 0 for none.
OSTREL_API DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);
/// Never null; a parent for dialogs.
OSTREL_API HWND GetDesktopWindow();
/// EnumThreadWindows's callback: FALSE stops the enumeration.
using WNDENUMPROC = BOOL (*)(HWND hWnd, LPARAM lParam);
/// Calls lpfn for each window of the thread until it returns FALSE; FALSE when it stopped early
/// or the thread has no windows.
OSTREL_API BOOL EnumThreadWindows(DWORD dwThreadId, WNDENUMPROC lpfn, LPARAM lParam);
/// Copies the window's class name (cut to nMaxCount - 1 characters); its length, 0 for no window.
OSTREL_API int GetClassNameA(HWND hWnd, char* lpClassName, int nMaxCount);

// ---- Messages ------------------------------------------------------------------------------------

/// Runs the window procedure: directly when called on the window's thread, otherwise by queueing
/// the message to that thread and waiting until it has been handled there (or the window is
/// destroyed, giving 0). While it waits, the calling thread handles messages sent to its own windows.
OSTREL_API LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
/// Queues the message for the window's thread and returns at once; FALSE for no such window.
OSTREL_API BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
/// Queues a message with no window for a thread; FALSE when that thread has no queue yet.
OSTREL_API BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
/// Posts WM_QUIT to the calling thread.
OSTREL_API void PostQuitMessage(int nExitCode);

/// Waits for a posted message of the calling thread, handling sent messages while it waits.
/// Returns FALSE for WM_QUIT, TRUE otherwise. The filter arguments are accepted and ignored (0).
OSTREL_API BOOL GetMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
/// Handles the sent messages waiting, then takes (PM_REMOVE) or looks at the first posted message;
/// FALSE when there is none. Never waits.
OSTREL_API BOOL PeekMessageA(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
/// Calls the window procedure of lpMsg->hwnd; a message for a destroyed window is dropped (0).
OSTREL_API LRESULT DispatchMessageA(const MSG* lpMsg);
/// Waits until the calling thread has a message: handles the sent messages waiting and returns
/// once it has handled at least one, or once a posted message is queued (which stays queued).
OSTREL_API BOOL WaitMessage();

/// A mark in the calling thread's queue: it follows every message sent or posted to the thread so
/// far. Not in the Windows API.
OSTREL_API uint64_t GetQueueMark();
/// PeekMessageA restricted to what was queued before uMark (GetQueueMark): handles the sent
/// messages waiting from before the mark, then takes or looks at the first posted message if it
/// is from before the mark. A loop over it handles what was waiting when it began and then
/// returns, however much its handlers send or post meanwhile. Not in the Windows API.
OSTREL_API BOOL PeekMessageBefore(MSG* lpMsg, uint64_t uMark, UINT wRemoveMsg);

/// A file descriptor that polls readable while the calling thread has sent or posted messages
/// waiting, or while the transport running in its loop has work. Stays valid as long as the
/// thread lives.
OSTREL_API int GetQueueFd();

// ---- Threads and events --------------------------------------------------------------------------

/// A thread's function; its result is the thread's exit code.
using LPTHREAD_START_ROUTINE = DWORD (*)(void* lpParameter);

/// The calling thread's identifier, never 0.
OSTREL_API DWORD GetCurrentThreadId();
/// Starts a thread with at least dwStackSize bytes of stack (0: the default). The handle signals
/// when the thread has ended; close it with CloseHandle (the thread runs on regardless).
OSTREL_API HANDLE CreateThread(void* lpThreadAttributes, size_t dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                               void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId);
/// Reads the thread's exit code into lpExitCode.
OSTREL_API BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);

/// A latched event: a SetEvent given before the wait is not lost. An auto-reset event
/// (bManualReset FALSE) is taken by the one wait it releases.
OSTREL_API HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, const char* lpName);
///@{
/// Sets the event (releasing its waits) or clears it.
OSTREL_API BOOL SetEvent(HANDLE hEvent);
OSTREL_API BOOL ResetEvent(HANDLE hEvent);
///@}

/// Waits for a thread to end or an event to be set; WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
OSTREL_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
/// The same wait, handling messages sent to the calling thread's windows meanwhile (posted
/// messages stay queued), so that a thread blocked in SendMessageA towards this one can go on.
OSTREL_API DWORD WaitForSingleObjectHandlingSent(HANDLE hHandle, DWORD dwMilliseconds);
/// Closes a thread or event handle.
OSTREL_API BOOL CloseHandle(HANDLE hObject);

// ---- Last error ----------------------------------------------------------------------------------

///@{
/// The calling thread's last error code, as the failed call left it.
OSTREL_API DWORD GetLastError();
OSTREL_API void SetLastError(DWORD dwErrCode);
///@}

}  // namespace platform

#pragma pop_macro("TRUE")
#pragma pop_macro("FALSE")
#pragma pop_macro("BOOL")
#pragma pop_macro("UINT")
#pragma pop_macro("DWORD")
#pragma pop_macro("ATOM")
#pragma pop_macro("WPARAM")
#pragma pop_macro("LPARAM")
#pragma pop_macro("LRESULT")
#pragma pop_macro("HWND")
#pragma pop_macro("HINSTANCE")
#pragma pop_macro("HANDLE")
#pragma pop_macro("MSG")
#pragma pop_macro("INFINITE")
#pragma pop_macro("WAIT_OBJECT_0")
#pragma pop_macro("WAIT_TIMEOUT")
#pragma pop_macro("WAIT_FAILED")
#pragma pop_macro("ERROR_SUCCESS")
#pragma pop_macro("ERROR_INVALID_HANDLE")
#pragma pop_macro("ERROR_INVALID_PARAMETER")
#pragma pop_macro("ERROR_NOT_ENOUGH_MEMORY")
