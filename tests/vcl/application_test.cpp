// The application's message loop: Run and Terminate across threads, ProcessMessages,
// HandleMessage and the message descriptor.

#include <ostrel/platform/windows.h>
#include <ostrel/vcl/forms.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace platform;

namespace {

constexpr UINT WM_TEST = WM_USER + 10;
constexpr UINT WM_TEST_TERMINATE = WM_USER + 11;
constexpr UINT WM_TEST_QUIT = WM_USER + 12;
constexpr UINT WM_TEST_REPOST = WM_USER + 13;   // posts itself again, as a drain giving others their turn

std::atomic<int> Handled{0};
std::atomic<DWORD> HandledOn{0};
int RepostsLeft = 0;   // bounds WM_TEST_REPOST, so that a loop that never returns shows as a failure

LRESULT TestProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_TEST:
        HandledOn = GetCurrentThreadId();
        ++Handled;
        return 1;
    case WM_TEST_TERMINATE:
        vcl::Application->Terminate();
        return 2;
    case WM_TEST_QUIT:
        PostQuitMessage(0);
        return 3;
    case WM_TEST_REPOST:
        ++Handled;
        if (RepostsLeft-- > 0) PostMessageA(hWnd, WM_TEST_REPOST, 0, 0);
        if (wParam) PostQuitMessage(0);
        return 4;
    default:
        return DefWindowProcA(hWnd, Msg, wParam, lParam);
    }
}

/// A window of the main (test) thread, destroyed with the fixture.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool Registered = [] {
            WNDCLASSA Class{};
            Class.lpfnWndProc = TestProc;
            Class.hInstance = GetModuleHandleA(nullptr);
            Class.lpszClassName = "ApplicationTestWindow";
            return RegisterClassA(&Class) != 0;
        }();
        ASSERT_TRUE(Registered);
        FWindow = CreateWindowExA(0, "ApplicationTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(nullptr, FWindow);
        vcl::Application->ProcessMessages();   // leftovers of earlier tests
        Handled = 0;
        HandledOn = 0;
    }
    void TearDown() override {
        DestroyWindow(FWindow);
        vcl::Application->ProcessMessages();
    }
    HWND FWindow = nullptr;
};

/// Ends a loop that would otherwise hang: after the bound it terminates and wakes the loop's thread.
class TWatchdog {
public:
    explicit TWatchdog(int AMilliseconds = 10000) : FLoopThread(GetCurrentThreadId()) {
        FThread = std::thread([this, AMilliseconds] {
            std::unique_lock<std::mutex> Lock(FLock);
            if (FCond.wait_for(Lock, std::chrono::milliseconds(AMilliseconds), [this] { return FStop; })) return;
            FFired = true;
            vcl::Application->Terminate();
            PostThreadMessageA(FLoopThread, WM_NULL, 0, 0);
        });
    }
    ~TWatchdog() {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FStop = true;
        }
        FCond.notify_all();
        FThread.join();
    }
    bool Fired() const { return FFired.load(); }

private:
    const DWORD FLoopThread;
    std::mutex FLock;
    std::condition_variable FCond;
    bool FStop = false;
    std::atomic<bool> FFired{false};
    std::thread FThread;
};

bool Readable(int AFd) {
    pollfd P{AFd, POLLIN, 0};
    return poll(&P, 1, 0) == 1;
}

}  // namespace

TEST_F(ApplicationTest, GlobalApplicationExists) {
    ASSERT_NE(nullptr, vcl::Application);
    EXPECT_EQ(nullptr, vcl::Application->Owner());
    EXPECT_FALSE(vcl::Application->Terminated());
}

TEST_F(ApplicationTest, RunHandlesMessagesUntilAnotherThreadTerminates) {
    LRESULT Result = 0;
    std::thread Worker([&] {
        Result = SendMessageA(FWindow, WM_TEST, 0, 0);   // handled by Run on this test's thread
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // lets Run go to sleep
        vcl::Application->Terminate();
    });
    {
        TWatchdog Watchdog;
        vcl::Application->Run();
        EXPECT_FALSE(Watchdog.Fired());
    }
    Worker.join();
    EXPECT_EQ(1, Result);
    EXPECT_EQ(1, Handled.load());
    EXPECT_EQ(GetCurrentThreadId(), HandledOn.load());
    EXPECT_FALSE(vcl::Application->Terminated());   // cleared, so that Run can run again
}

TEST_F(ApplicationTest, TerminateBeforeRunEndsItAtOnce) {
    vcl::Application->Terminate();
    EXPECT_TRUE(vcl::Application->Terminated());
    TWatchdog Watchdog;
    vcl::Application->Run();
    EXPECT_FALSE(Watchdog.Fired());
    EXPECT_FALSE(vcl::Application->Terminated());
}

TEST_F(ApplicationTest, RunCanRunAgain) {
    for (int Round = 0; Round < 3; ++Round) {
        SCOPED_TRACE(Round);
        std::thread Worker([&] {
            PostMessageA(FWindow, WM_TEST, 0, 0);
            SendMessageA(FWindow, WM_TEST, 0, 0);
            vcl::Application->Terminate();
        });
        TWatchdog Watchdog;
        vcl::Application->Run();
        Worker.join();
        EXPECT_FALSE(Watchdog.Fired());
    }
    vcl::Application->ProcessMessages();
    EXPECT_EQ(6, Handled.load());
}

TEST_F(ApplicationTest, TerminateInsideASentHandlerEndsRun) {
    // As an event handler run through a synchronized call does: nothing is posted afterwards.
    LRESULT Result = 0;
    std::thread Worker([&] { Result = SendMessageA(FWindow, WM_TEST_TERMINATE, 0, 0); });
    TWatchdog Watchdog;
    vcl::Application->Run();
    Worker.join();
    EXPECT_FALSE(Watchdog.Fired());
    EXPECT_EQ(2, Result);
}

TEST_F(ApplicationTest, QuitMessageEndsRun) {
    PostMessageA(FWindow, WM_TEST_QUIT, 0, 0);
    TWatchdog Watchdog;
    vcl::Application->Run();
    EXPECT_FALSE(Watchdog.Fired());
    EXPECT_FALSE(vcl::Application->Terminated());
}

TEST_F(ApplicationTest, ProcessMessagesHandlesEverythingWaitingAndReturns) {
    const int Fd = vcl::Application->MessageFd();
    EXPECT_EQ(GetQueueFd(), Fd);
    LRESULT Result = 0;
    std::thread Worker([&] { Result = SendMessageA(FWindow, WM_TEST, 0, 0); });
    pollfd P{Fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&P, 1, 10000));   // the sent message waits
    for (int I = 0; I < 3; ++I) PostMessageA(FWindow, WM_TEST, 0, 0);

    vcl::Application->ProcessMessages();
    Worker.join();
    EXPECT_EQ(4, Handled.load());
    EXPECT_EQ(1, Result);
    EXPECT_FALSE(Readable(Fd));
    vcl::Application->ProcessMessages();   // nothing waits: returns at once
    EXPECT_EQ(4, Handled.load());
}

TEST_F(ApplicationTest, ProcessMessagesLeavesWhatItsHandlersPostForTheNextCall) {
    // A handler that posts again would keep the call going for ever: a program's own poll loop
    // must come round. What was posted meanwhile waits, and the descriptor says so.
    const int Fd = vcl::Application->MessageFd();
    RepostsLeft = 100;
    PostMessageA(FWindow, WM_TEST_REPOST, 0, 0);
    PostMessageA(FWindow, WM_TEST, 0, 0);
    for (int Call = 1; Call <= 3; ++Call) {
        vcl::Application->ProcessMessages();
        EXPECT_EQ(Call == 1 ? 2 : Call + 1, Handled.load()) << "call " << Call;
        EXPECT_TRUE(Readable(Fd)) << "the message posted meanwhile waits";
    }

    // A quit posted by a handler terminates in the next call, like any other message.
    DestroyWindow(FWindow);
    vcl::Application->ProcessMessages();
    FWindow = CreateWindowExA(0, "ApplicationTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleA(nullptr), nullptr);
    PostMessageA(FWindow, WM_TEST_REPOST, 1, 0);
    vcl::Application->ProcessMessages();
    EXPECT_FALSE(vcl::Application->Terminated());
    vcl::Application->ProcessMessages();
    EXPECT_TRUE(vcl::Application->Terminated());
    DestroyWindow(FWindow);
    vcl::Application->ProcessMessages();
    EXPECT_FALSE(Readable(Fd));
    vcl::Application->Run();   // takes the request back
    EXPECT_FALSE(vcl::Application->Terminated());
}

TEST_F(ApplicationTest, HandleMessageWaitsForOneMessage) {
    std::thread Poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessageA(FWindow, WM_TEST, 0, 0);
    });
    {
        TWatchdog Watchdog;
        vcl::Application->HandleMessage();
        EXPECT_FALSE(Watchdog.Fired());
    }
    Poster.join();
    EXPECT_EQ(1, Handled.load());

    // A sent message counts as one: a loop waiting for a handler's effect comes round.
    std::thread Sender([&] { SendMessageA(FWindow, WM_TEST, 0, 0); });
    {
        TWatchdog Watchdog;
        while (Handled.load() < 2 && !Watchdog.Fired()) vcl::Application->HandleMessage();
        EXPECT_FALSE(Watchdog.Fired());
    }
    Sender.join();
    EXPECT_EQ(2, Handled.load());
}

TEST_F(ApplicationTest, TerminateWakesAnOwnLoopAroundHandleMessage) {
    std::thread Worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vcl::Application->Terminate();
    });
    TWatchdog Watchdog;
    while (!vcl::Application->Terminated()) vcl::Application->HandleMessage();
    Worker.join();
    EXPECT_FALSE(Watchdog.Fired());
    vcl::Application->Run();   // takes the request back
    EXPECT_FALSE(vcl::Application->Terminated());
}

TEST_F(ApplicationTest, MessageFdPollsReadableWhileMessagesWait) {
    const int Fd = vcl::Application->MessageFd();
    ASSERT_GE(Fd, 0);
    EXPECT_FALSE(Readable(Fd));
    PostMessageA(FWindow, WM_TEST, 0, 0);
    EXPECT_TRUE(Readable(Fd));
    vcl::Application->ProcessMessages();
    EXPECT_FALSE(Readable(Fd));
    EXPECT_EQ(1, Handled.load());
}
