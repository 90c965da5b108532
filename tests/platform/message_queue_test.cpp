// Sent and posted messages between real threads, and the queue's file descriptor.

#include <ostrel/platform/windows.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

using THandler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Each test window forwards to its own handler, so the tests share one class.
std::mutex HandlersLock;
// Guarded by HandlersLock. Each value points at the FHandler inside a live TTestWindow, so an
// entry must be erased before that object goes away, and the object must stay at its address.
std::map<HWND, THandler*> Handlers;

// Window procedure shared by the test windows: it looks up the handler for hWnd and forwards to
// it. A window with no entry, such as one still inside CreateWindowExA, gets the default handling.
LRESULT ForwardingProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    THandler* Handler = nullptr;
    {
        // The lock covers the lookup only. A handler may send another message to a test window,
        // which comes back through here on the same thread, and a std::mutex held across the call
        // would deadlock.
        std::lock_guard<std::mutex> Guard(HandlersLock);
        auto It = Handlers.find(hWnd);
        if (It != Handlers.end()) Handler = It->second;
    }
    return Handler ? (*Handler)(hWnd, Msg, wParam, lParam) : DefWindowProcA(hWnd, Msg, wParam, lParam);
}

const char* TestClass() {
    // The static initializer registers the class once, even when several threads create their
    // first window together; later calls just return the name.
    static const char* Name = [] {
        WNDCLASSA Class{};
        Class.lpfnWndProc = ForwardingProc;
        Class.hInstance = GetModuleHandleA(nullptr);
        Class.lpszClassName = "QueueTestWindow";
        RegisterClassA(&Class);
        return "QueueTestWindow";
    }();
    return Name;
}

/// A window of the calling thread with a handler of its own; destroyed by the same thread.
class TTestWindow {
public:
    // The handler is entered in the map only after CreateWindowExA returns, so it never sees
    // creation messages. That is why the logs in the tests can be compared with exact lists.
    explicit TTestWindow(THandler AHandler) : FHandler(std::move(AHandler)) {
        FHandle = CreateWindowExA(0, TestClass(), "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr),
                                  nullptr);
        std::lock_guard<std::mutex> Guard(HandlersLock);
        Handlers[FHandle] = &FHandler;
    }
    ~TTestWindow() { Destroy(); }
    HWND Handle() const { return FHandle; }
    void Destroy() {
        // Makes a second call do nothing: tests call Destroy() early and the destructor calls it
        // again.
        if (FDestroyed) return;
        FDestroyed = true;
        // The entry is still in the map here, so the handler receives WM_DESTROY. HandlersLock
        // must not be held yet, because ForwardingProc takes it during this call.
        DestroyWindow(FHandle);
        std::lock_guard<std::mutex> Guard(HandlersLock);
        Handlers.erase(FHandle);
    }

private:
    // Its address is stored in Handlers.
    THandler FHandler;
    HWND FHandle = nullptr;
    bool FDestroyed = false;
};

/// Handles the calling thread's messages until APredicate holds; false after AMilliseconds.
bool PumpUntil(const std::function<bool()>& APredicate, int AMilliseconds = 10000) {
    // Each round empties the queue, then tests the predicate, then the deadline, so a condition
    // met by the last messages still counts after the time is up. The short sleep is a poll,
    // because a predicate may change without any message arriving.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    for (;;) {
        MSG Msg;
        while (PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&Msg);
        if (APredicate()) return true;
        if (std::chrono::steady_clock::now() > Deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

/// Waits without handling messages.
bool WaitUntil(const std::function<bool()>& APredicate, int AMilliseconds = 10000) {
    // Unlike PumpUntil this makes no message call, so a thread that sends to a window of the
    // caller stays blocked for the whole wait. Several tests rely on that to hold a message in the
    // queue.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (!APredicate()) {
        if (std::chrono::steady_clock::now() > Deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// With the default of 0 it reports the state at this moment; a positive value waits up to that
// long. A timeout or a poll error gives false.
bool Readable(int AFd, int AMilliseconds = 0) {
    pollfd P{AFd, POLLIN, 0};
    return poll(&P, 1, AMilliseconds) == 1 && (P.revents & POLLIN);
}

/// A thread of the test, joined once it has finished; the waits for it are bounded.
class TTestThread {
public:
    // FDone is set as the thread's last step, after the body and the destruction of its locals.
    // Once Done() is true, a join returns promptly and what the body wrote can be read.
    explicit TTestThread(std::function<void()> ABody)
        : FThread([this, Body = std::move(ABody)] {
              Body();
              FDone.store(true);
          }) {}
    ~TTestThread() {
        // Not joinable means that PumpUntilDone or JoinWithin has already joined it.
        if (!FThread.joinable()) return;
        if (FDone.load()) {
            FThread.join();
        } else {
            // An unfinished thread fails the test instead of hanging it in join(). The detach is
            // needed because destroying a joinable std::thread ends the program.
            ADD_FAILURE() << "a test thread did not finish";
            FThread.detach();
        }
    }
    bool Done() const { return FDone.load(); }
    /// Handles this thread's messages until the test thread has finished, then joins it.
    bool PumpUntilDone(int AMilliseconds = 10000) {
        // For a thread that sends to this thread's windows: it cannot finish until its message is
        // handled, so a plain join would deadlock. After a timeout the thread is left unjoined and
        // the destructor reports it.
        if (!PumpUntil([this] { return Done(); }, AMilliseconds)) return false;
        FThread.join();
        return true;
    }
    /// Waits for the test thread without handling messages, then joins it.
    bool JoinWithin(int AMilliseconds = 10000) {
        // For a thread that needs nothing more from this one, or to prove that it finishes without
        // this one handling messages.
        if (!WaitUntil([this] { return Done(); }, AMilliseconds)) return false;
        FThread.join();
        return true;
    }

private:
    // Declared before FThread, because members are initialized in declaration order and the new
    // thread may set it at once.
    std::atomic<bool> FDone{false};
    std::thread FThread;
};

// Removes posted messages without dispatching them. The tests share one thread and its queue, so
// those that check the descriptor or exact messages first clear what an earlier test may have
// left.
void Drain() {
    MSG Msg;
    while (PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

}  // namespace

TEST(SendMessage, RunsOnTheOwnerThreadWhileTheSenderWaits) {
    std::atomic<bool> SenderReturned{false};
    DWORD RanOn = 0;
    bool ReturnedBeforeHandled = true;
    TTestWindow Window([&](HWND, UINT Msg, WPARAM wParam, LPARAM) -> LRESULT {
        if (Msg != WM_USER) return 0;
        RanOn = GetCurrentThreadId();
        // False here shows that the sender was still inside SendMessageA while the handler ran.
        ReturnedBeforeHandled = SenderReturned.load();
        return static_cast<LRESULT>(wParam) + 1;
    });
    LRESULT Result = 0;
    DWORD SenderId = 0;
    // Declared after Window, so it is destroyed first and the window outlives the thread that uses
    // it.
    TTestThread Sender([&] {
        SenderId = GetCurrentThreadId();
        Result = SendMessageA(Window.Handle(), WM_USER, 41, 0);
        SenderReturned.store(true);
    });
    ASSERT_TRUE(Sender.PumpUntilDone());
    // The handler adds 1 to wParam: 41 becomes 42.
    EXPECT_EQ(42, Result);
    EXPECT_EQ(GetCurrentThreadId(), RanOn);
    EXPECT_NE(SenderId, RanOn);
    EXPECT_FALSE(ReturnedBeforeHandled);
}

TEST(SendMessage, OnTheOwnThreadCallsDirectlyAndNests) {
    std::vector<std::string> Log;
    TTestWindow Window([&](HWND hWnd, UINT Msg, WPARAM wParam, LPARAM) -> LRESULT {
        if (Msg == WM_USER) {
            Log.push_back("outer begins");
            const LRESULT Inner = SendMessageA(hWnd, WM_USER + 1, wParam, 0);
            Log.push_back("outer ends");
            return Inner + 1;
        }
        if (Msg == WM_USER + 1) {
            Log.push_back("inner");
            return static_cast<LRESULT>(wParam) * 10;
        }
        return 0;
    });
    const int Fd = GetQueueFd();
    // The inner call returns 3 * 10 = 30 and the outer one adds 1, giving 31.
    EXPECT_EQ(31, SendMessageA(Window.Handle(), WM_USER, 3, 0));
    EXPECT_EQ((std::vector<std::string>{"outer begins", "inner", "outer ends"}), Log);
    EXPECT_FALSE(Readable(Fd));   // nothing went through the queue
}

TEST(SendMessage, SentMessagesGoBeforePostedOnesAndPostedKeepTheirOrder) {
    // The owner (this thread) lets the queue fill without handling anything: a sender posts P1..Pn
    // and then sends S; a prober learns that S is queued when the blocked sender answers the
    // probe, which it can only do while it waits inside SendMessageA.
    constexpr int PostCount = 200;
    std::vector<std::string> Log;
    TTestWindow Window([&](HWND, UINT Msg, WPARAM wParam, LPARAM) -> LRESULT {
        if (Msg == WM_USER) Log.push_back("P" + std::to_string(wParam));
        if (Msg == WM_USER + 1) Log.push_back("S");
        return 0;
    });
    std::atomic<HWND> SenderWindow{nullptr};
    DWORD ProbeRanOn = 0, SenderId = 0;
    TTestThread Sender([&] {
        SenderId = GetCurrentThreadId();
        TTestWindow Own([&](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
            // Only the probe is recorded, since this handler also receives other messages, such as
            // WM_DESTROY.
            if (Msg == WM_USER + 2) ProbeRanOn = GetCurrentThreadId();
            return 5;
        });
        // Published before the posting starts; the prober may send from now on, but it gets an
        // answer only once this thread blocks in SendMessageA below.
        SenderWindow.store(Own.Handle());
        for (int I = 1; I <= PostCount; ++I) PostMessageA(Window.Handle(), WM_USER, static_cast<WPARAM>(I), 0);
        SendMessageA(Window.Handle(), WM_USER + 1, 0, 0);
    });
    LRESULT ProbeResult = 0;
    TTestThread Prober([&] {
        if (WaitUntil([&] { return SenderWindow.load() != nullptr; }))
            ProbeResult = SendMessageA(SenderWindow.load(), WM_USER + 2, 0, 0);
    });
    // Joined without pumping, so the owner has handled nothing yet. The log must still be empty
    // although all 200 posts and S are queued.
    ASSERT_TRUE(Prober.JoinWithin());
    EXPECT_EQ(5, ProbeResult);
    EXPECT_TRUE(Log.empty());
    ASSERT_TRUE(Sender.PumpUntilDone());
    EXPECT_EQ(SenderId, ProbeRanOn);

    // S was queued last but comes out first; P1 to P200 follow in the order they were posted.
    std::vector<std::string> Expected{"S"};
    for (int I = 1; I <= PostCount; ++I) Expected.push_back("P" + std::to_string(I));
    EXPECT_EQ(Expected, Log);
}

TEST(SendMessage, BlockedSenderIsReleasedWithZeroWhenTheWindowIsDestroyed) {
    // The wait on the descriptor below must react to the sent message and not to a leftover.
    Drain();
    std::vector<UINT> Log;
    TTestWindow Window([&](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
        Log.push_back(Msg);
        // Answers everything with 99, so a result of 0 can only come from the release and not from
        // the handler.
        return 99;
    });
    const int Fd = GetQueueFd();
    LRESULT Result = -1;
    TTestThread Sender([&] { Result = SendMessageA(Window.Handle(), WM_USER, 0, 0); });
    ASSERT_TRUE(Readable(Fd, 10000));   // the sent message is queued and the sender waits
    Window.Destroy();
    ASSERT_TRUE(Sender.JoinWithin());
    EXPECT_EQ(0, Result);
    // WM_USER is missing from the log: the pending message was dropped, not delivered during the
    // destruction.
    EXPECT_EQ(std::vector<UINT>{WM_DESTROY}, Log);
    EXPECT_FALSE(Readable(Fd));
}

TEST(SendMessage, SenderIsReleasedWhenTheOwnerThreadEnds) {
    std::atomic<HWND> Target{nullptr};
    std::atomic<int> OwnerFd{-1};
    std::atomic<bool> Go{false};
    TTestThread Owner([&] {
        // Ends without destroying its window or handling anything: the window goes with the thread.
        HWND Own = CreateWindowExA(0, TestClass(), "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr),
                                   nullptr);
        // Stored before Target, so a thread that sees Target set can also read a valid descriptor.
        OwnerFd.store(GetQueueFd());
        Target.store(Own);
        // Keeps the owner alive without handling messages, so that the sent message is still
        // pending when the thread ends.
        WaitUntil([&] { return Go.load(); });
    });
    ASSERT_TRUE(WaitUntil([&] { return Target.load() != nullptr; }));
    LRESULT Result = -1;
    TTestThread Sender([&] { Result = SendMessageA(Target.load(), WM_USER, 0, 0); });
    // Shows that the message is queued before the owner is told to end; without this wait the send
    // might start only after the window is gone.
    EXPECT_TRUE(Readable(OwnerFd.load(), 10000));
    Go.store(true);
    ASSERT_TRUE(Owner.JoinWithin());
    ASSERT_TRUE(Sender.JoinWithin());
    EXPECT_EQ(0, Result);
    EXPECT_FALSE(IsWindow(Target.load()));
}

TEST(SendMessage, SenderHandlesWhatIsSentToItsOwnWindowsWhileItWaits) {
    // The classic cross-send: the owner's handler sends back to the blocked sender's window.
    std::atomic<HWND> SenderWindow{nullptr};
    TTestWindow Window([&](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
        if (Msg != WM_USER) return 0;
        // Runs on the owner while the first sender is blocked, and blocks in turn until that
        // sender's window has answered 10; 10 + 1 gives the 11 expected below.
        return SendMessageA(SenderWindow.load(), WM_USER + 1, 0, 0) + 1;
    });
    LRESULT Result = 0;
    DWORD SenderId = 0, BackRanOn = 0;
    TTestThread Sender([&] {
        SenderId = GetCurrentThreadId();
        TTestWindow Own([&](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
            BackRanOn = GetCurrentThreadId();
            return 10;
        });
        // Must come before the send, because the owner's handler reads it to find the window to
        // send back to.
        SenderWindow.store(Own.Handle());
        Result = SendMessageA(Window.Handle(), WM_USER, 0, 0);
    });
    ASSERT_TRUE(Sender.PumpUntilDone());
    EXPECT_EQ(11, Result);
    EXPECT_EQ(SenderId, BackRanOn);
}

TEST(SendMessage, ConcurrentSendersEachGetTheirOwnResult) {
    constexpr int SendsPerThread = 2000;
    constexpr int Threads = 3;
    TTestWindow Window([](HWND, UINT Msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return Msg == WM_USER ? static_cast<LRESULT>(wParam) * 3 + lParam : 0;
    });
    std::atomic<int> Wrong{0};
    std::atomic<int> Finished{0};
    std::vector<std::unique_ptr<TTestThread>> Senders;
    for (int T = 0; T < Threads; ++T) {
        Senders.push_back(std::make_unique<TTestThread>([&, T] {
            for (int I = 0; I < SendsPerThread; ++I) {
                const WPARAM W = static_cast<WPARAM>(T * 100000 + I);
                if (SendMessageA(Window.Handle(), WM_USER, W, T) != static_cast<LRESULT>(W) * 3 + T) ++Wrong;
            }
            ++Finished;
        }));
    }
    // Pumps for all the senders together, since each of them needs this thread. After the counter
    // reaches 3 no send is left, so the joins below need no pumping.
    ASSERT_TRUE(PumpUntil([&] { return Finished.load() == Threads; }, 60000));
    for (auto& S : Senders) EXPECT_TRUE(S->JoinWithin());
    EXPECT_EQ(0, Wrong.load());
}

TEST(SendMessage, ProcedureThatThrowsStillReleasesTheSender) {
    Drain();
    TTestWindow Window([](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
        // Throws for WM_USER only, so that WM_DESTROY passes normally when the window is
        // destroyed.
        if (Msg == WM_USER) throw std::runtime_error("handler failed");
        return 0;
    });
    const int Fd = GetQueueFd();
    LRESULT Result = -1;
    TTestThread Sender([&] { Result = SendMessageA(Window.Handle(), WM_USER, 0, 0); });
    ASSERT_TRUE(Readable(Fd, 10000));
    MSG Msg;
    // The sent message is handled inside PeekMessageA, so the exception comes out of that call on
    // the owner's thread, while the sender gets 0.
    EXPECT_THROW(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE), std::runtime_error);
    ASSERT_TRUE(Sender.JoinWithin());
    EXPECT_EQ(0, Result);
}

TEST(PostMessage, MessagesOfADestroyedWindowAreDropped) {
    Drain();
    std::vector<UINT> Log;
    TTestWindow Window([&](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
        Log.push_back(Msg);
        return 1;
    });
    ASSERT_TRUE(PostMessageA(Window.Handle(), WM_USER, 1, 0));
    ASSERT_TRUE(PostMessageA(Window.Handle(), WM_USER, 2, 0));
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP, 3, 0));
    MSG Taken;
    // Takes the first window message out of the queue but keeps it undispatched, to try it after
    // the window is gone.
    ASSERT_TRUE(PeekMessageA(&Taken, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(Window.Handle(), Taken.hwnd);
    Window.Destroy();

    // The second window message went with the window; the thread message stays.
    MSG Msg;
    ASSERT_TRUE(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(nullptr, Msg.hwnd);
    EXPECT_EQ(WM_APP, Msg.message);
    EXPECT_FALSE(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE));

    // A message taken before the destruction is stale now.
    EXPECT_EQ(0, DispatchMessageA(&Taken));
    EXPECT_EQ(std::vector<UINT>{WM_DESTROY}, Log);
    EXPECT_FALSE(PostMessageA(Window.Handle(), WM_USER, 0, 0));
}

TEST(PostMessage, DispatchIgnoresAWindowOfAnotherThread) {
    std::atomic<HWND> Foreign{nullptr};
    std::atomic<bool> Called{false}, Go{false};
    TTestThread Owner([&] {
        TTestWindow Own([&](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
            if (Msg == WM_USER) Called.store(true);
            return 1;
        });
        Foreign.store(Own.Handle());
        WaitUntil([&] { return Go.load(); });
    });
    ASSERT_TRUE(WaitUntil([&] { return Foreign.load() != nullptr; }));
    // Built by hand and never queued, so only the dispatch itself decides whether the foreign
    // window's procedure runs.
    const MSG Msg{Foreign.load(), WM_USER, 0, 0};
    EXPECT_EQ(0, DispatchMessageA(&Msg));
    Go.store(true);
    ASSERT_TRUE(Owner.JoinWithin());
    EXPECT_FALSE(Called.load());
}

TEST(PostMessage, ThreadMessagesAndQuit) {
    Drain();
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP, 1, 2));
    MSG Msg{};
    // PM_NOREMOVE leaves the message in place, so GetMessageA returns the same one next.
    EXPECT_TRUE(PeekMessageA(&Msg, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_EQ(TRUE, GetMessageA(&Msg, nullptr, 0, 0));
    EXPECT_EQ(nullptr, Msg.hwnd);
    EXPECT_EQ(WM_APP, Msg.message);
    EXPECT_EQ(1u, Msg.wParam);
    EXPECT_EQ(2, Msg.lParam);
    // A thread message has no window, so there is no procedure to call and the result is 0.
    EXPECT_EQ(0, DispatchMessageA(&Msg));

    PostQuitMessage(3);
    // GetMessageA reports WM_QUIT by returning FALSE, with the exit code in wParam.
    EXPECT_EQ(FALSE, GetMessageA(&Msg, nullptr, 0, 0));
    EXPECT_EQ(WM_QUIT, Msg.message);
    EXPECT_EQ(3u, Msg.wParam);

    // A thread that never used messages has no queue to post to.
    std::atomic<DWORD> QueuelessId{0};
    std::atomic<bool> Go{false};
    TTestThread Queueless([&] {
        QueuelessId.store(GetCurrentThreadId());
        // Keeps the thread alive during the post, so the refusal comes from the missing queue and
        // not from an ended thread.
        WaitUntil([&] { return Go.load(); });
    });
    ASSERT_TRUE(WaitUntil([&] { return QueuelessId.load() != 0; }));
    EXPECT_FALSE(PostThreadMessageA(QueuelessId.load(), WM_APP, 0, 0));
    Go.store(true);
    ASSERT_TRUE(Queueless.JoinWithin());
    EXPECT_FALSE(PostThreadMessageA(0, WM_APP, 0, 0));
}

TEST(PostMessage, PostsFromAnotherThreadWakeAWaitingGetMessage) {
    Drain();
    TTestWindow Window([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    TTestThread Poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // lets GetMessageA go to sleep first
        PostMessageA(Window.Handle(), WM_USER, 7, 0);
    });
    MSG Msg{};
    ASSERT_EQ(TRUE, GetMessageA(&Msg, nullptr, 0, 0));
    EXPECT_EQ(Window.Handle(), Msg.hwnd);
    EXPECT_EQ(7u, Msg.wParam);
    EXPECT_TRUE(Poster.JoinWithin());
}

TEST(WaitMessage, ReturnsOnceASentMessageHasBeenHandled) {
    Drain();
    std::atomic<int> Handled{0};
    TTestWindow Window([&](HWND, UINT Msg, WPARAM, LPARAM) -> LRESULT {
        if (Msg == WM_USER) ++Handled;
        return 4;
    });
    LRESULT Result = 0;
    TTestThread Sender([&] { Result = SendMessageA(Window.Handle(), WM_USER, 0, 0); });
    // Nothing is posted, so the call can return only because of the sent message, which it handles
    // itself; the count is checked before any peek.
    EXPECT_TRUE(WaitMessage());
    EXPECT_EQ(1, Handled.load());
    ASSERT_TRUE(Sender.JoinWithin());
    EXPECT_EQ(4, Result);

    // A posted message makes it return at once and stays queued.
    PostMessageA(Window.Handle(), WM_USER + 1, 0, 0);
    EXPECT_TRUE(WaitMessage());
    MSG Msg;
    EXPECT_TRUE(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(WM_USER + 1, Msg.message);
}

TEST(QueueMark, PeekBeforeTheMarkLeavesWhatCameAfterIt) {
    Drain();
    const int Fd = GetQueueFd();
    std::vector<WPARAM> Seen;
    TTestWindow Window([&](HWND W, UINT, WPARAM P, LPARAM) -> LRESULT {
        Seen.push_back(P);
        // Starting from 1 this posts 2 and then 3 and stops. The 7 sent later posts nothing.
        if (P < 3) PostMessageA(W, WM_USER, P + 1, 0);   // each message posts the next
        return 0;
    });
    PostMessageA(Window.Handle(), WM_USER, 1, 0);
    // Taken after message 1 is posted and before its handler posts 2, so the loop below ends after
    // 1 although 2 is already waiting.
    const uint64_t Mark = GetQueueMark();
    MSG Msg;
    while (PeekMessageBefore(&Msg, Mark, PM_REMOVE)) DispatchMessageA(&Msg);
    EXPECT_EQ(std::vector<WPARAM>{1}, Seen);
    EXPECT_TRUE(Readable(Fd)) << "the message posted meanwhile still waits";
    // A fresh mark lies after message 2, so the same call now finds it; PM_NOREMOVE leaves it for
    // the next loop.
    EXPECT_TRUE(PeekMessageBefore(&Msg, GetQueueMark(), PM_NOREMOVE));
    EXPECT_EQ(2u, Msg.wParam);

    // A message sent by another thread after the mark waits too, with its sender.
    while (PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&Msg);
    EXPECT_EQ((std::vector<WPARAM>{1, 2, 3}), Seen);
    ASSERT_FALSE(Readable(Fd));
    // Taken while the queue is empty, so the message sent next falls after it.
    const uint64_t Before = GetQueueMark();
    TTestThread Sender([&] { SendMessageA(Window.Handle(), WM_USER, 7, 0); });
    ASSERT_TRUE(Readable(Fd, 10000));
    // The old mark keeps the sent message from being handled as well: the handler has not seen 7
    // and the sender is still blocked.
    EXPECT_FALSE(PeekMessageBefore(&Msg, Before, PM_REMOVE));
    EXPECT_EQ((std::vector<WPARAM>{1, 2, 3}), Seen);
    EXPECT_FALSE(Sender.Done());
    EXPECT_FALSE(PeekMessageBefore(&Msg, GetQueueMark(), PM_REMOVE)) << "the sent one is handled, none is posted";
    EXPECT_EQ((std::vector<WPARAM>{1, 2, 3, 7}), Seen);
    ASSERT_TRUE(Sender.JoinWithin());
    EXPECT_FALSE(Readable(Fd));
}

TEST(QueueFd, IsReadableExactlyWhileMessagesWait) {
    Drain();
    const int Fd = GetQueueFd();
    ASSERT_GE(Fd, 0);
    // Repeated calls on one thread give the same descriptor, so a caller may keep it.
    EXPECT_EQ(Fd, GetQueueFd());
    EXPECT_FALSE(Readable(Fd));

    MSG Msg;
    PostThreadMessageA(GetCurrentThreadId(), WM_APP, 1, 0);
    PostThreadMessageA(GetCurrentThreadId(), WM_APP, 2, 0);
    EXPECT_TRUE(Readable(Fd));
    EXPECT_TRUE(PeekMessageA(&Msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(Readable(Fd));
    EXPECT_TRUE(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE));
    // One of the two messages is left, so taking a single message must not clear the descriptor.
    EXPECT_TRUE(Readable(Fd));
    EXPECT_TRUE(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(Readable(Fd));
    // A peek that finds nothing must leave the descriptor quiet too.
    EXPECT_FALSE(PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(Readable(Fd));

    // Sent messages count too, until they have been handled.
    TTestWindow Window([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    TTestThread Sender([&] { SendMessageA(Window.Handle(), WM_USER, 0, 0); });
    EXPECT_TRUE(Readable(Fd, 10000));
    ASSERT_TRUE(Sender.PumpUntilDone());
    EXPECT_FALSE(Readable(Fd));

    // Posted from another thread: readable until taken, then quiet again.
    TTestThread Poster([&] {
        for (int I = 0; I < 50; ++I) PostMessageA(Window.Handle(), WM_USER, 0, 0);
    });
    ASSERT_TRUE(Poster.JoinWithin());
    int Taken = 0;
    // Peeks only while the descriptor is readable, so one that goes quiet too early leaves the
    // count below 50. The limit of 100 leaves room to notice surplus messages.
    while (Readable(Fd) && Taken < 100) {
        if (PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) ++Taken;
    }
    EXPECT_EQ(50, Taken);
    EXPECT_FALSE(Readable(Fd));
}
