// A program that includes C headers defining platform names as macros before the library's
// public headers. That it compiles is the check; running it makes one component and frees it.
#include <glib.h>
#ifdef OSTREL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

// What other C libraries and Windows compatibility headers define.
#define BOOL int
#define DWORD unsigned long
#define UINT unsigned
#define HANDLE void*
#define HWND void*
#define INFINITE (-1)
#define ERROR_SUCCESS 0L
#define ERROR_IO_PENDING 997L

#include <ostrel/uOstrel.h>
#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>

#include <cstdio>

int main() {
    gboolean Flag = TRUE;   // glib's macro is back after the headers
    auto* Http = new TOstrel(nullptr);
    const bool Defaults = Http->Method() == "GET" && Http->ConnectTimeout() == 60000;
    delete Http;
    std::printf("%s\n", Defaults && Flag ? "ok" : "wrong defaults");
    return Defaults && Flag ? 0 : 1;
}
