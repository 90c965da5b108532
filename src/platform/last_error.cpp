#include <ostrel/platform/windows.h>

namespace platform {

namespace {
thread_local DWORD LastError = 0;   // each thread has its own, as the callers expect
}

DWORD GetLastError() { return LastError; }
void SetLastError(DWORD dwErrCode) { LastError = dwErrCode; }

}  // namespace platform
