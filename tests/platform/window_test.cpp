// Modules, the class registry and window lifetime.

#include <ostrel/platform/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

std::vector<UINT>* ProcLog = nullptr;   // set by a test that wants to see the messages
BOOL AliveDuringDestroy = FALSE;

LRESULT LoggingProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (ProcLog) ProcLog->push_back(Msg);
    if (Msg == WM_DESTROY) AliveDuringDestroy = IsWindow(hWnd);
    return 7;
}

LRESULT OtherProc(HWND, UINT, WPARAM, LPARAM) { return 9; }

WNDCLASSA MakeClass(const char* AName, WNDPROC AProc = LoggingProc, HINSTANCE AInstance = GetModuleHandleA(nullptr)) {
    WNDCLASSA Class{};
    Class.lpfnWndProc = AProc;
    Class.hInstance = AInstance;
    Class.lpszClassName = AName;
    return Class;
}

HWND CreateOf(const char* AClass, HINSTANCE AInstance = GetModuleHandleA(nullptr)) {
    return CreateWindowExA(0, AClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, AInstance, nullptr);
}

}  // namespace

TEST(Modules, OwnModuleAndTheTransportsTableHaveFixedHandles) {
    HINSTANCE Self = GetModuleHandleA(nullptr);
    HINSTANCE WinInet = GetModuleHandleA("wininet.dll");
    ASSERT_NE(nullptr, Self);
    ASSERT_NE(nullptr, WinInet);
    EXPECT_NE(Self, WinInet);
    EXPECT_EQ(Self, GetModuleHandleA(nullptr));
    EXPECT_EQ(WinInet, GetModuleHandleA("WinInet.DLL"));
    EXPECT_EQ(nullptr, GetModuleHandleA("kernel32.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleA(""));
}

TEST(ClassRegistry, DuplicateIsRefusedPerInstanceIgnoringCase) {
    WNDCLASSA Class = MakeClass("RegistryDup");
    ASSERT_NE(0, RegisterClassA(&Class));

    WNDCLASSA Upper = MakeClass("REGISTRYDUP", OtherProc);
    SetLastError(0);
    EXPECT_EQ(0, RegisterClassA(&Upper));
    EXPECT_EQ(ERROR_CLASS_ALREADY_EXISTS, GetLastError());

    // The same name under another module instance is another class.
    WNDCLASSA Elsewhere = MakeClass("RegistryDup", OtherProc, GetModuleHandleA("wininet.dll"));
    EXPECT_NE(0, RegisterClassA(&Elsewhere));

    WNDCLASSA Found{};
    ASSERT_TRUE(GetClassInfoA(GetModuleHandleA(nullptr), "registrydup", &Found));
    EXPECT_EQ(&LoggingProc, Found.lpfnWndProc);
    ASSERT_TRUE(GetClassInfoA(GetModuleHandleA("wininet.dll"), "RegistryDup", &Found));
    EXPECT_EQ(&OtherProc, Found.lpfnWndProc);

    EXPECT_TRUE(UnregisterClassA("RegistryDup", GetModuleHandleA(nullptr)));
    EXPECT_TRUE(UnregisterClassA("RegistryDup", GetModuleHandleA("wininet.dll")));
}

TEST(ClassRegistry, StoresItsOwnCopyOfTheName) {
    char Name[] = "RegistryCopy";
    WNDCLASSA Class = MakeClass(Name);
    ASSERT_NE(0, RegisterClassA(&Class));
    std::strcpy(Name, "Overwritten!");

    WNDCLASSA Found{};
    ASSERT_TRUE(GetClassInfoA(GetModuleHandleA(nullptr), "RegistryCopy", &Found));
    EXPECT_STREQ("RegistryCopy", Found.lpszClassName);
    EXPECT_NE(static_cast<const char*>(Name), Found.lpszClassName);
    EXPECT_EQ(GetModuleHandleA(nullptr), Found.hInstance);
    EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), "Overwritten!", &Found));
    EXPECT_TRUE(UnregisterClassA("RegistryCopy", GetModuleHandleA(nullptr)));
}

TEST(ClassRegistry, UnregisterFailsWhileWindowsLiveAndWhenAbsent) {
    HINSTANCE Self = GetModuleHandleA(nullptr);
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassA("RegistryNever", Self));
    EXPECT_EQ(ERROR_CLASS_DOES_NOT_EXIST, GetLastError());
    WNDCLASSA Found{};
    EXPECT_FALSE(GetClassInfoA(Self, "RegistryNever", &Found));

    WNDCLASSA Class = MakeClass("RegistryBusy");
    ASSERT_NE(0, RegisterClassA(&Class));
    HWND First = CreateOf("RegistryBusy");
    HWND Second = CreateOf("registrybusy");
    ASSERT_NE(nullptr, First);
    ASSERT_NE(nullptr, Second);

    SetLastError(0);
    EXPECT_FALSE(UnregisterClassA("RegistryBusy", Self));
    EXPECT_EQ(ERROR_CLASS_HAS_WINDOWS, GetLastError());
    EXPECT_TRUE(DestroyWindow(First));
    EXPECT_FALSE(UnregisterClassA("RegistryBusy", Self));
    EXPECT_TRUE(DestroyWindow(Second));
    EXPECT_TRUE(UnregisterClassA("RegistryBusy", Self));

    SetLastError(0);
    EXPECT_FALSE(UnregisterClassA("RegistryBusy", Self));
    EXPECT_EQ(ERROR_CLASS_DOES_NOT_EXIST, GetLastError());
}

TEST(ClassRegistry, ReRegisteredClassUsesItsNewProcedure) {
    HINSTANCE Self = GetModuleHandleA(nullptr);
    WNDCLASSA Class = MakeClass("RegistryAgain");
    ASSERT_NE(0, RegisterClassA(&Class));
    ASSERT_TRUE(UnregisterClassA("RegistryAgain", Self));
    WNDCLASSA Again = MakeClass("RegistryAgain", OtherProc);
    ASSERT_NE(0, RegisterClassA(&Again));

    WNDCLASSA Found{};
    ASSERT_TRUE(GetClassInfoA(Self, "RegistryAgain", &Found));
    EXPECT_EQ(&OtherProc, Found.lpfnWndProc);
    HWND Window = CreateOf("RegistryAgain");
    ASSERT_NE(nullptr, Window);
    EXPECT_EQ(9, SendMessageA(Window, WM_USER, 0, 0));
    EXPECT_TRUE(DestroyWindow(Window));
    EXPECT_TRUE(UnregisterClassA("RegistryAgain", Self));
}

TEST(ClassRegistry, RejectsIncompleteRecords) {
    struct TCase {
        const char* Name;
        WNDCLASSA Class;
    };
    const TCase Cases[] = {
        {"no class name", MakeClass(nullptr)},
        {"empty class name", MakeClass("")},
        {"no procedure", MakeClass("RegistryNoProc", nullptr)},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetLastError(0);
        EXPECT_EQ(0, RegisterClassA(&C.Class));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    EXPECT_EQ(0, RegisterClassA(nullptr));
}

TEST(Windows, CreationNeedsTheClassRegisteredForThatInstance) {
    WNDCLASSA Class = MakeClass("WindowsOwnClass");
    ASSERT_NE(0, RegisterClassA(&Class));
    struct TCase {
        const char* Name;
        const char* ClassName;
        HINSTANCE Instance;
    };
    const TCase Cases[] = {
        {"never registered", "WindowsNoSuchClass", GetModuleHandleA(nullptr)},
        {"registered for another instance", "WindowsOwnClass", GetModuleHandleA("wininet.dll")},
        {"no class name", nullptr, GetModuleHandleA(nullptr)},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateOf(C.ClassName, C.Instance));
        EXPECT_EQ(ERROR_CANNOT_FIND_WND_CLASS, GetLastError());
    }
    EXPECT_TRUE(UnregisterClassA("WindowsOwnClass", GetModuleHandleA(nullptr)));
}

TEST(Windows, DestroySendsWmDestroyThenTheHandleIsDeadForGood) {
    WNDCLASSA Class = MakeClass("WindowsDestroy");
    ASSERT_NE(0, RegisterClassA(&Class));
    std::vector<UINT> Log;
    ProcLog = &Log;
    HWND Window = CreateOf("WindowsDestroy");
    ASSERT_NE(nullptr, Window);
    EXPECT_TRUE(IsWindow(Window));
    EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(Window, nullptr));

    AliveDuringDestroy = FALSE;
    EXPECT_TRUE(DestroyWindow(Window));
    ProcLog = nullptr;
    EXPECT_EQ(std::vector<UINT>{WM_DESTROY}, Log);
    EXPECT_TRUE(AliveDuringDestroy);
    EXPECT_FALSE(IsWindow(Window));
    EXPECT_EQ(0u, GetWindowThreadProcessId(Window, nullptr));

    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(Window));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_EQ(0, SendMessageA(Window, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessageA(Window, WM_USER, 0, 0));

    // A later window never gets the old handle, so the old one stays dead.
    std::vector<HWND> Later;
    for (int I = 0; I < 100; ++I) {
        Later.push_back(CreateOf("WindowsDestroy"));
        EXPECT_NE(Window, Later.back());
    }
    EXPECT_FALSE(IsWindow(Window));
    for (HWND W : Later) EXPECT_TRUE(DestroyWindow(W));
    EXPECT_TRUE(UnregisterClassA("WindowsDestroy", GetModuleHandleA(nullptr)));
}

TEST(Windows, OnlyTheOwnerThreadDestroysItsWindow) {
    WNDCLASSA Class = MakeClass("WindowsOwner");
    ASSERT_NE(0, RegisterClassA(&Class));
    HWND Window = CreateOf("WindowsOwner");
    ASSERT_NE(nullptr, Window);

    BOOL Destroyed = TRUE;
    DWORD OwnerSeen = 0;
    std::thread Other([&] {
        Destroyed = DestroyWindow(Window);
        OwnerSeen = GetWindowThreadProcessId(Window, nullptr);
    });
    Other.join();
    EXPECT_FALSE(Destroyed);
    EXPECT_EQ(GetCurrentThreadId(), OwnerSeen);
    EXPECT_TRUE(IsWindow(Window));
    EXPECT_TRUE(DestroyWindow(Window));
    EXPECT_TRUE(UnregisterClassA("WindowsOwner", GetModuleHandleA(nullptr)));
}

TEST(Windows, WindowsOfAnEndedThreadAreGone) {
    WNDCLASSA Class = MakeClass("WindowsThreadEnd");
    ASSERT_NE(0, RegisterClassA(&Class));
    HWND Window = nullptr;
    std::thread Owner([&] { Window = CreateOf("WindowsThreadEnd"); });
    Owner.join();
    ASSERT_NE(nullptr, Window);
    EXPECT_FALSE(IsWindow(Window));
    EXPECT_EQ(0, SendMessageA(Window, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessageA(Window, WM_USER, 0, 0));
    EXPECT_TRUE(UnregisterClassA("WindowsThreadEnd", GetModuleHandleA(nullptr)));
}

TEST(Windows, DestroyInsideWmDestroyHappensOnce) {
    static int Destroys = 0;
    Destroys = 0;
    WNDCLASSA Class = MakeClass("WindowsReentrant", [](HWND hWnd, UINT Msg, WPARAM, LPARAM) -> LRESULT {
        if (Msg == WM_DESTROY) {
            ++Destroys;
            EXPECT_TRUE(DestroyWindow(hWnd));
        }
        return 0;
    });
    ASSERT_NE(0, RegisterClassA(&Class));
    HWND Window = CreateOf("WindowsReentrant");
    EXPECT_TRUE(DestroyWindow(Window));
    EXPECT_EQ(1, Destroys);
    EXPECT_FALSE(IsWindow(Window));
    EXPECT_TRUE(UnregisterClassA("WindowsReentrant", GetModuleHandleA(nullptr)));
}

TEST(Windows, DesktopIsAFixedWindow) {
    HWND Desktop = GetDesktopWindow();
    EXPECT_NE(nullptr, Desktop);
    EXPECT_EQ(Desktop, GetDesktopWindow());
    EXPECT_TRUE(IsWindow(Desktop));
    EXPECT_FALSE(IsWindow(nullptr));
    EXPECT_EQ(0, DefWindowProcA(Desktop, WM_USER, 1, 2));
}

TEST(Windows, EnumeratedPerThreadWithTheirClassNames) {
    WNDCLASSA Class = MakeClass("EnumeratedWindow");
    ASSERT_NE(0, RegisterClassA(&Class));
    const HWND First = CreateOf("enumeratedwindow");   // the name as registered, whatever case created it
    const HWND Second = CreateOf("EnumeratedWindow");
    std::vector<HWND> Mine;
    DWORD Elsewhere = 0;
    std::thread Other([&] {
        const HWND Theirs = CreateOf("EnumeratedWindow");
        Elsewhere = GetCurrentThreadId();
        std::vector<HWND> Seen;
        EnumThreadWindows(Elsewhere, [](HWND W, LPARAM L) {
            reinterpret_cast<std::vector<HWND>*>(L)->push_back(W);
            return BOOL(TRUE);
        }, reinterpret_cast<LPARAM>(&Seen));
        EXPECT_EQ(std::vector<HWND>{Theirs}, Seen);
        DestroyWindow(Theirs);
    });
    Other.join();
    EXPECT_TRUE(EnumThreadWindows(GetCurrentThreadId(), [](HWND W, LPARAM L) {
        reinterpret_cast<std::vector<HWND>*>(L)->push_back(W);
        return BOOL(TRUE);
    }, reinterpret_cast<LPARAM>(&Mine)));
    EXPECT_EQ((std::vector<HWND>{First, Second}), Mine);
    int Calls = 0;
    EXPECT_FALSE(EnumThreadWindows(GetCurrentThreadId(), [](HWND, LPARAM L) {
        ++*reinterpret_cast<int*>(L);
        return BOOL(FALSE);
    }, reinterpret_cast<LPARAM>(&Calls))) << "stopped early";
    EXPECT_EQ(1, Calls);
    EXPECT_FALSE(EnumThreadWindows(Elsewhere, [](HWND, LPARAM) { return BOOL(TRUE); }, 0)) << "no windows left";

    char Name[32];
    EXPECT_EQ(16, GetClassNameA(First, Name, sizeof Name));
    EXPECT_STREQ("EnumeratedWindow", Name);
    EXPECT_EQ(4, GetClassNameA(First, Name, 5));
    EXPECT_STREQ("Enum", Name);
    DestroyWindow(First);
    DestroyWindow(Second);
    EXPECT_EQ(0, GetClassNameA(First, Name, sizeof Name));
    EXPECT_TRUE(UnregisterClassA("EnumeratedWindow", GetModuleHandleA(nullptr)));
}
