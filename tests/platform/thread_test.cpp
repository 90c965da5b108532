// Threads, events and waits, including the wait that handles sent messages.

#include <ostrel/platform/windows.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace platform;

namespace {

constexpr DWORD StillActive = 259;
constexpr DWORD Bounded = 10000;   // ms: long enough never to trip on a loaded machine

/// Runs a std::function on a platform thread.
DWORD RunFunction(void* AParameter) {
    auto* Body = static_cast<std::function<DWORD()>*>(AParameter);
    return (*Body)();
}

HANDLE Start(std::function<DWORD()>* ABody, size_t AStackSize = 0, DWORD* AThreadId = nullptr) {
    return CreateThread(nullptr, AStackSize, RunFunction, ABody, 0, AThreadId);
}

HWND ThreadTestWindow(WNDPROC AProc) {
    static const char* Name = [] {
        WNDCLASSA Class{};
        Class.lpfnWndProc = DefWindowProcA;
        Class.hInstance = GetModuleHandleA(nullptr);
        Class.lpszClassName = "ThreadTestWindow";
        RegisterClassA(&Class);
        return "ThreadTestWindow";
    }();
    // Each test brings its own procedure: swap the registration while no window of it lives.
    UnregisterClassA(Name, GetModuleHandleA(nullptr));
    WNDCLASSA Class{};
    Class.lpfnWndProc = AProc;
    Class.hInstance = GetModuleHandleA(nullptr);
    Class.lpszClassName = Name;
    RegisterClassA(&Class);
    return CreateWindowExA(0, Name, "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

}  // namespace

TEST(Threads, IdsAreSmallUniqueAndKnownToTheCreator) {
    const DWORD Own = GetCurrentThreadId();
    EXPECT_NE(0u, Own);
    EXPECT_EQ(Own, GetCurrentThreadId());

    constexpr int Count = 8;
    std::vector<DWORD> Seen(Count), Given(Count);
    std::vector<std::function<DWORD()>> Bodies;
    Bodies.reserve(Count);
    std::vector<HANDLE> Handles;
    for (int I = 0; I < Count; ++I) {
        Bodies.push_back([&Seen, I] {
            Seen[I] = GetCurrentThreadId();
            return 0u;
        });
        Handles.push_back(Start(&Bodies.back(), 0, &Given[I]));
        ASSERT_NE(nullptr, Handles.back());
    }
    for (HANDLE H : Handles) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(H, Bounded));
        EXPECT_TRUE(CloseHandle(H));
    }
    std::set<DWORD> Unique(Seen.begin(), Seen.end());
    Unique.insert(Own);
    EXPECT_EQ(static_cast<size_t>(Count + 1), Unique.size());
    EXPECT_EQ(Given, Seen);
    EXPECT_EQ(0u, Unique.count(0));
}

TEST(Threads, HandleSignalsTheEndToEveryWaiterAndKeepsTheExitCode) {
    HANDLE Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::function<DWORD()> Body = [&] {
        WaitForSingleObject(Release, Bounded);
        return 1234u;
    };
    HANDLE Thread = Start(&Body);
    ASSERT_NE(nullptr, Thread);

    DWORD Code = 0;
    ASSERT_TRUE(GetExitCodeThread(Thread, &Code));
    EXPECT_EQ(StillActive, Code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(Thread, 0));

    std::vector<DWORD> Results(3, WAIT_FAILED);
    std::vector<std::thread> Waiters;
    for (DWORD& R : Results) Waiters.emplace_back([&R, Thread] { R = WaitForSingleObject(Thread, Bounded); });
    SetEvent(Release);
    for (std::thread& W : Waiters) W.join();
    for (DWORD R : Results) EXPECT_EQ(WAIT_OBJECT_0, R);

    // Ended stays signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(Thread, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObjectHandlingSent(Thread, Bounded));
    ASSERT_TRUE(GetExitCodeThread(Thread, &Code));
    EXPECT_EQ(1234u, Code);
    EXPECT_TRUE(CloseHandle(Thread));
    EXPECT_TRUE(CloseHandle(Release));
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
    HANDLE Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE Finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::function<DWORD()> Body = [&] {
        WaitForSingleObject(Release, Bounded);
        SetEvent(Finished);
        return 0u;
    };
    HANDLE Thread = Start(&Body);
    ASSERT_NE(nullptr, Thread);
    EXPECT_TRUE(CloseHandle(Thread));
    SetEvent(Release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(Finished, Bounded));

    // Closing a thread that has already ended works too.
    std::function<DWORD()> Quick = [] { return 0u; };
    HANDLE Ended = Start(&Quick);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(Ended, Bounded));
    EXPECT_TRUE(CloseHandle(Ended));
    CloseHandle(Finished);
    CloseHandle(Release);
}

TEST(Threads, StackIsAtLeastTheRequestedSize) {
    struct TCase {
        const char* Name;
        size_t Requested;
        size_t Touched;
    };
    const TCase Cases[] = {
        {"2 MiB, touching 1 MiB", 2u << 20, 1u << 20},
        {"odd size is rounded up", (1u << 20) + 1, 768u << 10},
        {"tiny size gets the minimum", 1, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        size_t Actual = 0;
        std::function<DWORD()> Body = [&] {
            pthread_attr_t Attributes;
            if (pthread_getattr_np(pthread_self(), &Attributes) == 0) {
                pthread_attr_getstacksize(&Attributes, &Actual);
                pthread_attr_destroy(&Attributes);
            }
            if (C.Touched > 0) {
                // Writing the whole stack area proves the stack is that large.
                volatile char* Area = static_cast<volatile char*>(__builtin_alloca(C.Touched));
                for (size_t I = 0; I < C.Touched; I += 512) Area[I] = static_cast<char>(I);
                return static_cast<DWORD>(Area[(C.Touched - 1) / 512 * 512] + 1);
            }
            return 1u;
        };
        HANDLE Thread = Start(&Body, C.Requested);
        ASSERT_NE(nullptr, Thread);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(Thread, Bounded));
        EXPECT_GE(Actual, std::max<size_t>(C.Requested, static_cast<size_t>(PTHREAD_STACK_MIN)));
        CloseHandle(Thread);
    }
}

TEST(Events, LatchAndResetAsTheirKindSays) {
    struct TCase {
        const char* Name;
        BOOL ManualReset;
        BOOL Initial;
        bool SetFirst;
        DWORD FirstWait;
        DWORD SecondWait;
    };
    const TCase Cases[] = {
        {"auto-reset set before the wait is taken once", FALSE, FALSE, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"auto-reset created set is taken once", FALSE, TRUE, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"manual-reset stays set", TRUE, FALSE, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"manual-reset created set stays set", TRUE, TRUE, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"never set times out", TRUE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        HANDLE Event = CreateEventA(nullptr, C.ManualReset, C.Initial, nullptr);
        ASSERT_NE(nullptr, Event);
        if (C.SetFirst) {
            EXPECT_TRUE(SetEvent(Event));
        }
        EXPECT_EQ(C.FirstWait, WaitForSingleObject(Event, 0));
        EXPECT_EQ(C.SecondWait, WaitForSingleObject(Event, 20));
        EXPECT_TRUE(ResetEvent(Event));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(Event, 0));
        EXPECT_TRUE(CloseHandle(Event));
    }
}

TEST(Events, SetReleasesAWaiterOnAnotherThread) {
    HANDLE Event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> Result{WAIT_FAILED};
    std::thread Waiter([&] { Result = WaitForSingleObject(Event, INFINITE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));   // most likely asleep by now
    EXPECT_TRUE(SetEvent(Event));
    Waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, Result.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(Event, 0));   // taken by that wait
    CloseHandle(Event);
}

TEST(Events, AutoResetReleasesExactlyOneOfTwoWaiters) {
    HANDLE Event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> Released{0}, TimedOut{0};
    std::vector<std::thread> Waiters;
    for (int I = 0; I < 2; ++I)
        Waiters.emplace_back([&] {
            const DWORD R = WaitForSingleObject(Event, 500);
            if (R == WAIT_OBJECT_0) ++Released;
            if (R == WAIT_TIMEOUT) ++TimedOut;
        });
    SetEvent(Event);
    for (std::thread& W : Waiters) W.join();
    EXPECT_EQ(1, Released.load());
    EXPECT_EQ(1, TimedOut.load());
    CloseHandle(Event);
}

TEST(Handles, StaleOrWrongHandlesFailCleanly) {
    HANDLE Event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(Event));
    struct TCase {
        const char* Name;
        HANDLE Handle;
    };
    const TCase Cases[] = {{"closed", Event}, {"null", nullptr}, {"made up", reinterpret_cast<HANDLE>(0x12345)}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(C.Handle, 0));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        EXPECT_FALSE(SetEvent(C.Handle));
        EXPECT_FALSE(CloseHandle(C.Handle));
        DWORD Code;
        EXPECT_FALSE(GetExitCodeThread(C.Handle, &Code));
    }
    std::function<DWORD()> Quick = [] { return 0u; };
    HANDLE Thread = Start(&Quick);
    EXPECT_FALSE(SetEvent(Thread));
    EXPECT_FALSE(ResetEvent(Thread));
    WaitForSingleObject(Thread, Bounded);
    CloseHandle(Thread);
}

namespace {
std::atomic<DWORD> SentRanOn{0};
std::atomic<int> SentCount{0};
LRESULT CountingProc(HWND, UINT Msg, WPARAM, LPARAM) {
    if (Msg == WM_USER) {
        SentRanOn = GetCurrentThreadId();
        ++SentCount;
        return 21;
    }
    return 0;
}
}  // namespace

TEST(WaitHandlingSent, HandlesASendFromTheThreadItWaitsFor) {
    // A plain wait here would deadlock: the thread waited for is blocked sending to the waiter.
    HWND Window = ThreadTestWindow(CountingProc);
    ASSERT_NE(nullptr, Window);
    SentCount = 0;
    PostMessageA(Window, WM_USER + 5, 0, 0);
    LRESULT Result = 0;
    std::function<DWORD()> Body = [&] {
        Result = SendMessageA(Window, WM_USER, 0, 0);
        return 0u;
    };
    HANDLE Thread = Start(&Body);
    ASSERT_NE(nullptr, Thread);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObjectHandlingSent(Thread, Bounded));
    EXPECT_EQ(21, Result);
    EXPECT_EQ(1, SentCount.load());
    EXPECT_EQ(GetCurrentThreadId(), SentRanOn.load());

    // The posted message stayed queued.
    MSG Msg;
    ASSERT_TRUE(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(WM_USER + 5, Msg.message);
    CloseHandle(Thread);
    DestroyWindow(Window);
}

TEST(WaitHandlingSent, TimesOutAndHandlesWhatIsAlreadySent) {
    HWND Window = ThreadTestWindow(CountingProc);
    SentCount = 0;
    HANDLE Never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObjectHandlingSent(Never, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObjectHandlingSent(Never, 20));

    std::atomic<bool> Sent{false};
    std::thread Sender([&] {
        SendMessageA(Window, WM_USER, 0, 0);
        Sent = true;
    });
    for (int I = 0; I < 1000 && !Sent.load(); ++I) WaitForSingleObjectHandlingSent(Never, 10);
    Sender.join();
    EXPECT_EQ(1, SentCount.load());
    CloseHandle(Never);
    DestroyWindow(Window);
}
