/*
 * Every WinINet entry point here fails at once, ignoring its arguments: NI sets
 * ERROR_CALL_NOT_IMPLEMENTED as the last error and hands back that call's own failure value.
 */
#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>
namespace transport {
namespace { template <typename R> R NI(R A) { platform::SetLastError(ERROR_CALL_NOT_IMPLEMENTED); return A; } }
HINTERNET InternetOpenA(const char*, DWORD, const char*, const char*, DWORD) { return NI<HINTERNET>(nullptr); }
// Null would read as success with no earlier callback, so failure needs this distinct value.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET, INTERNET_STATUS_CALLBACK) { return NI(INTERNET_INVALID_STATUS_CALLBACK); }
HINTERNET InternetConnectA(HINTERNET, const char*, INTERNET_PORT, const char*, const char*, DWORD, DWORD, DWORD_PTR) { return NI<HINTERNET>(nullptr); }
HINTERNET HttpOpenRequestA(HINTERNET, const char*, const char*, const char*, const char*, const char**, DWORD, DWORD_PTR) { return NI<HINTERNET>(nullptr); }
BOOL HttpSendRequestA(HINTERNET, const char*, DWORD, const void*, DWORD) { return NI(FALSE); }
BOOL HttpQueryInfoA(HINTERNET, DWORD, void*, DWORD*, DWORD*) { return NI(FALSE); }
// The byte count is left unwritten, so a caller must test the result before reading it.
BOOL InternetReadFile(HINTERNET, void*, DWORD, DWORD*) { return NI(FALSE); }
BOOL InternetSetOptionA(HINTERNET, DWORD, const void*, DWORD) { return NI(FALSE); }
BOOL InternetCloseHandle(HINTERNET) { return NI(FALSE); }
BOOL InternetGetLastResponseInfoA(DWORD*, char*, DWORD*) { return NI(FALSE); }
// The result is itself an error code: 0 would mean success, so it reports a cancelled dialog.
DWORD InternetErrorDlg(HWND, HINTERNET, DWORD, DWORD, void**) { return NI<DWORD>(ERROR_CANCELLED); }
// Leaves the last error untouched, unlike the calls above.
TCredentialPrompt SetCredentialPrompt(TCredentialPrompt, void*) { return nullptr; }
}
