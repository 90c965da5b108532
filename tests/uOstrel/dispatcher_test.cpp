// The dispatcher: handlers run on the main thread for any firing thread, exceptions come back,
// components share one window, frees are queued, and destruction never waits for itself.
#include <gtest/gtest.h>

#include <ostrel/transport/wininet.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/http_server.h"
#include "test_access.h"

using namespace uOstrel;
using namespace uOstrel::detail;
using ostrel_test::Drain;
using ostrel_test::PumpUntil;

namespace {

class EHandlerFailed : public vcl::Exception {
public:
    using vcl::Exception::Exception;
};

// Holds a component's gate for its lifetime, as a thread that works for the component would.
class TGateEntry {
public:
    explicit TGateEntry(std::shared_ptr<TSyncGate> AGate) : FGate(std::move(AGate)), FEntered(FGate->Enter()) {}
    ~TGateEntry() {
        if (FEntered) FGate->Leave();
    }
    explicit operator bool() const { return FEntered; }

private:
    std::shared_ptr<TSyncGate> FGate;
    bool FEntered;
};

// How another thread fires a handler for a component: it holds the gate, so that it may find out
// that the component is gone without touching it.
enum class TFireResult { Ran, Raised, Gone, NotEntered };

TFireResult FireFromThread(TOstrel& AComponent, const vcl::TNotifyEvent& AMethod, std::string* AMessage = nullptr,
                           std::shared_ptr<TSyncGate> AGate = nullptr) {
    const std::shared_ptr<TSyncGate> Gate = AGate ? AGate : TOstrelTestAccess::Gate(AComponent);
    try {
        switch (Synchronize(Gate, &AComponent, AMethod)) {
        case TSyncResult::Ran: return TFireResult::Ran;
        case TSyncResult::Gone: return TFireResult::Gone;
        case TSyncResult::NotRun: return TFireResult::NotEntered;
        }
    } catch (const EHandlerFailed& E) {
        if (AMessage) *AMessage = E.Message();
        return TFireResult::Raised;
    }
    return TFireResult::NotEntered;
}

class Dispatcher : public ::testing::Test {
protected:
    void TearDown() override {
        Drain();
        EXPECT_EQ(0, InstanceCount.load());
        EXPECT_EQ(nullptr, SyncWindow.load()) << "the last component's destruction closes the window";
    }
};

TEST_F(Dispatcher, AHandlerFiredFromAnotherThreadRunsOnTheMainThreadWhileTheThreadWaits) {
    TOstrel Http(nullptr);
    const auto MainThread = std::this_thread::get_id();
    std::atomic<bool> Ran{false};
    std::thread::id RanOn;
    vcl::TObject* SenderSeen = nullptr;
    std::atomic<bool> Done{false};
    TFireResult Result{};
    std::thread Firing([&] {
        Result = FireFromThread(Http, [&](vcl::TObject* Sender) {
            RanOn = std::this_thread::get_id();
            SenderSeen = Sender;
            Ran = true;
        });
        EXPECT_TRUE(Ran) << "the call returns only after the handler has run";
        Done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return Done.load(); }));
    Firing.join();
    EXPECT_EQ(TFireResult::Ran, Result);
    EXPECT_EQ(MainThread, RanOn);
    EXPECT_EQ(&Http, SenderSeen);
}

TEST_F(Dispatcher, OnTheMainThreadTheHandlerRunsAtOnceAndNestedCallsWork) {
    TOstrel Http(nullptr);
    std::vector<std::string> Trace;
    (void)TOstrelTestAccess::Synchronize(Http, [&](vcl::TObject*) {
        Trace.push_back("outer begins");
        (void)TOstrelTestAccess::Synchronize(Http, [&](vcl::TObject*) { Trace.push_back("inner"); });
        try {
            (void)TOstrelTestAccess::Synchronize(Http, [](vcl::TObject*) { throw EHandlerFailed("inner failed"); });
        } catch (const EHandlerFailed& E) {
            Trace.push_back(E.Message());
        }
        Trace.push_back("outer ends");
    });
    EXPECT_EQ((std::vector<std::string>{"outer begins", "inner", "inner failed", "outer ends"}), Trace);
}

TEST_F(Dispatcher, TheHandlersExceptionReachesTheFiringThreadAsTheSameObject) {
    TOstrel Http(nullptr);
    const EHandlerFailed* Thrown = nullptr;
    const EHandlerFailed* Caught = nullptr;
    std::string Message;
    std::atomic<bool> Done{false};
    std::thread Firing([&] {
        try {
            (void)TOstrelTestAccess::Synchronize(Http, [&](vcl::TObject*) {
                EHandlerFailed E("handler says no");
                try {
                    throw E;
                } catch (const EHandlerFailed& Inner) {
                    Thrown = &Inner;
                    throw;
                }
            });
        } catch (const EHandlerFailed& E) {
            Caught = &E;
            Message = E.Message();
        }
        // A later call works as before.
        EXPECT_EQ(TFireResult::Ran, FireFromThread(Http, [](vcl::TObject*) {}));
        Done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return Done.load(); }));
    Firing.join();
    EXPECT_EQ("handler says no", Message);
    EXPECT_NE(nullptr, Caught);
    EXPECT_EQ(Thrown, Caught) << "the very object the handler raised";
}

TEST_F(Dispatcher, ThreadsFiringAtOnceEachGetTheirOwnResult) {
    TOstrel Http(nullptr);
    constexpr int Threads = 4, Calls = 200;
    std::atomic<int> Finished{0};
    std::atomic<int> HandlersRunning{0};
    std::atomic<bool> Overlap{false};
    std::vector<int> Mismatches(Threads, 0);
    std::vector<std::thread> Pool;
    for (int T = 0; T < Threads; ++T) {
        Pool.emplace_back([&, T] {
            for (int I = 0; I < Calls; ++I) {
                const bool Raise = (I + T) % 3 == 0;
                const std::string Expected = std::to_string(T) + "/" + std::to_string(I);
                std::string Got;
                const TFireResult R = FireFromThread(Http, [&, Raise](vcl::TObject*) {
                    if (HandlersRunning.fetch_add(1) != 0) Overlap = true;
                    HandlersRunning.fetch_sub(1);
                    if (Raise) throw EHandlerFailed(Expected);
                }, &Got);
                if (R != (Raise ? TFireResult::Raised : TFireResult::Ran) || (Raise && Got != Expected)) ++Mismatches[T];
            }
            ++Finished;
        });
    }
    EXPECT_TRUE(PumpUntil([&] { return Finished.load() == Threads; }, std::chrono::seconds(30)));
    for (auto& T : Pool) T.join();
    EXPECT_FALSE(Overlap) << "handlers run one after the other";
    for (int T = 0; T < Threads; ++T) EXPECT_EQ(0, Mismatches[T]) << "thread " << T;
}

TEST_F(Dispatcher, DestroyingAComponentReleasesTheCallsThatWaitForItWithoutRunningThem) {
    auto* Http = new TOstrel(nullptr);
    std::atomic<bool> Waiting{false};
    std::atomic<int> HandlersRun{0};
    TFireResult Result{};
    const std::shared_ptr<TSyncGate> Gate = TOstrelTestAccess::Gate(*Http);   // taken while the component lives
    std::thread Firing([&] {
        Waiting = true;
        // The main thread is not handling messages: this call waits until the destruction.
        Result = FireFromThread(*Http, [&](vcl::TObject*) { ++HandlersRun; }, nullptr, Gate);
    });
    while (!Waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));   // let the call reach the queue
    delete Http;                                                  // waits for the entered thread
    Firing.join();
    EXPECT_EQ(0, HandlersRun.load());
    EXPECT_TRUE(Result == TFireResult::Gone || Result == TFireResult::NotEntered);
}

TEST_F(Dispatcher, AHandlerMayDeleteItsComponentWhicheverThreadFiredIt) {
    // Fired by another thread (a prompt or a status callback): the thread learns that the
    // component is gone instead of touching it, and the destructor does not wait for it.
    {
        auto* Http = new TOstrel(nullptr);
        std::atomic<bool> Done{false};
        TFireResult Result{};
        std::thread Firing([&] {
            Result = FireFromThread(*Http, [&](vcl::TObject* Sender) { delete static_cast<TOstrel*>(Sender); });
            Done = true;
        });
        EXPECT_TRUE(PumpUntil([&] { return Done.load(); }));
        Firing.join();
        EXPECT_EQ(TFireResult::Gone, Result);
    }
    // Fired on the main thread itself.
    {
        auto* Http = new TOstrel(nullptr);
        const TSyncResult Result =
            TOstrelTestAccess::Synchronize(*Http, [](vcl::TObject* Sender) { delete static_cast<TOstrel*>(Sender); });
        EXPECT_EQ(TSyncResult::Gone, Result);
    }
}

TEST_F(Dispatcher, DestructionInsideOneThreadsHandlerStillWaitsForAnotherThread) {
    auto* Http = new TOstrel(nullptr);
    std::atomic<bool> SecondEntered{false}, ReleaseSecond{false}, SecondLeft{false};
    std::atomic<bool> FirstDone{false};
    TFireResult FirstResult{};
    // The second thread holds the component (as a prompt thread does) without a call.
    std::thread Second([&] {
        TGateEntry Entry(TOstrelTestAccess::Gate(*Http));
        SecondEntered = true;
        while (!ReleaseSecond) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SecondLeft = true;
    });
    while (!SecondEntered) std::this_thread::yield();
    std::thread First([&] {
        FirstResult = FireFromThread(*Http, [&](vcl::TObject* Sender) {
            std::thread Releaser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ReleaseSecond = true;
            });
            delete static_cast<TOstrel*>(Sender);
            EXPECT_TRUE(SecondLeft) << "the destructor waited for the thread that had entered";
            Releaser.join();
        });
        FirstDone = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return FirstDone.load(); }));
    First.join();
    Second.join();
    EXPECT_EQ(TFireResult::Gone, FirstResult);
}

TEST_F(Dispatcher, ComponentsShareOneWindowWhichTheLastOneClosesOnItsOwnThread) {
    auto* A = new TOstrel(nullptr);
    const platform::HWND Window = SyncWindow.load();
    ASSERT_NE(nullptr, Window);
    EXPECT_EQ(platform::GetCurrentThreadId(), platform::GetWindowThreadProcessId(Window, nullptr));
    auto* B = new TOstrel(nullptr);
    EXPECT_EQ(Window, SyncWindow.load());
    EXPECT_EQ(2, InstanceCount.load());
    delete A;
    Drain();
    EXPECT_TRUE(platform::IsWindow(Window));
    delete B;
    EXPECT_TRUE(platform::IsWindow(Window)) << "the close is queued, not done by the destructor";
    Drain();
    EXPECT_FALSE(platform::IsWindow(Window));
    EXPECT_EQ(nullptr, SyncWindow.load());

    // The next component makes a new window under the registration that is still there.
    platform::WNDCLASSA Class{};
    ASSERT_TRUE(platform::GetClassInfoA(platform::GetModuleHandleA(nullptr),
                                        SyncWindowClassNameAt(SyncWindowClassNumber()).c_str(), &Class));
    EXPECT_EQ(&SyncWindowProc, Class.lpfnWndProc);
    TOstrel C(nullptr);
    EXPECT_NE(nullptr, SyncWindow.load());
    EXPECT_TRUE(platform::IsWindow(SyncWindow.load()));
}

TEST_F(Dispatcher, AComponentCountedWhileTheCloseIsPendingKeepsAWorkingDispatcher) {
    delete new TOstrel(nullptr);   // posts the close
    auto* Http = new TOstrel(nullptr);
    Drain();                       // the close arrives now
    ASSERT_NE(nullptr, SyncWindow.load());
    EXPECT_TRUE(platform::IsWindow(SyncWindow.load()));
    std::atomic<bool> Done{false};
    TFireResult Result{};
    std::thread Firing([&] {
        Result = FireFromThread(*Http, [](vcl::TObject*) {});
        Done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return Done.load(); }));
    Firing.join();
    EXPECT_EQ(TFireResult::Ran, Result);
    delete Http;
}

platform::LRESULT OtherProc(platform::HWND W, platform::UINT M, platform::WPARAM P, platform::LPARAM L) {
    return platform::DefWindowProcA(W, M, P, L);
}

// A class and a window of the program's own, under a name it chose.
class TProgramWindow {
public:
    explicit TProgramWindow(const std::string& AClassName) : FClassName(AClassName) {
        platform::WNDCLASSA Class{};
        Class.lpfnWndProc = OtherProc;
        Class.hInstance = platform::GetModuleHandleA(nullptr);
        Class.lpszClassName = FClassName.c_str();
        EXPECT_NE(0, platform::RegisterClassA(&Class)) << FClassName;
        FHandle = platform::CreateWindowExA(0, FClassName.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                            platform::GetModuleHandleA(nullptr), nullptr);
        EXPECT_NE(nullptr, FHandle);
    }
    ~TProgramWindow() {
        platform::DestroyWindow(FHandle);
        platform::UnregisterClassA(FClassName.c_str(), platform::GetModuleHandleA(nullptr));
    }
    /// The class still is the program's.
    bool Intact() const {
        platform::WNDCLASSA Class{};
        return platform::GetClassInfoA(platform::GetModuleHandleA(nullptr), FClassName.c_str(), &Class) &&
               Class.lpfnWndProc == &OtherProc && platform::IsWindow(FHandle);
    }

private:
    std::string FClassName;
    platform::HWND FHandle = nullptr;
};

// Runs a request to the server's /hi to its end; false when it did not end.
bool RunsARequest(TOstrel& AHttp, peers::THttpServer& AServer) {
    bool Complete = false;
    AHttp.SetOnRequestComplete([&](vcl::TObject*) { Complete = true; });
    AHttp.SetURL(AServer.Url("/hi"));
    if (!AHttp.Start()) return false;
    const bool Ended = PumpUntil([&] { return Complete; }, std::chrono::seconds(10));
    AHttp.SetOnRequestComplete(nullptr);
    return Ended && AHttp.Text() == "hi";
}

TEST_F(Dispatcher, AProgramsWindowClassOfTheSameNameLeavesTheDispatcherWorking) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/hi", [](const httplib::Request&, httplib::Response& R) { R.set_content("hi", "text/plain"); });
    });
    Drain();
    // The name the dispatcher used before, and the one it uses now: a program registered it while
    // no component lived (when the dispatcher has no window, its class can go).
    const platform::HINSTANCE Instance = platform::GetModuleHandleA(nullptr);
    const std::string Ours = SyncWindowClassNameAt(SyncWindowClassNumber());
    platform::UnregisterClassA(Ours.c_str(), Instance);
    TProgramWindow Former("TOstrelWindow");
    TProgramWindow Taken(Ours);
    {
        TOstrel Http(nullptr);
        EXPECT_NE(Ours, SyncWindowClassNameAt(SyncWindowClassNumber()));
        EXPECT_TRUE(RunsARequest(Http, Server));
        int Ran = 0;
        (void)TOstrelTestAccess::Synchronize(Http, [&](vcl::TObject*) { ++Ran; });
        EXPECT_EQ(1, Ran);
    }
    EXPECT_TRUE(Former.Intact());
    EXPECT_TRUE(Taken.Intact());
}

TEST_F(Dispatcher, WithoutAWindowStartFailsAndSaysWhy) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/hi", [](const httplib::Request&, httplib::Response& R) { R.set_content("hi", "text/plain"); });
    });
    Drain();
    // Every name the dispatcher would try is a program's.
    const platform::HINSTANCE Instance = platform::GetModuleHandleA(nullptr);
    const unsigned First = SyncWindowClassNumber();
    platform::UnregisterClassA(SyncWindowClassNameAt(First).c_str(), Instance);
    std::vector<std::unique_ptr<TProgramWindow>> Taken;
    for (unsigned I = 0; I < SyncWindowClassAttempts; ++I)
        Taken.push_back(std::make_unique<TProgramWindow>(SyncWindowClassNameAt(First + I)));
    auto Http = std::make_unique<TOstrel>(nullptr);
    EXPECT_EQ(nullptr, SyncWindow.load());
    EXPECT_NE(std::string::npos, SyncWindowFailure().find("belong to other classes")) << SyncWindowFailure();
    bool Events = false;
    Http->SetOnStateChange([&](vcl::TObject*) { Events = true; });
    Http->SetURL(Server.Url("/hi"));
    try {
        Http->Start();
        ADD_FAILURE() << "Start did not fail";
    } catch (const vcl::Exception& E) {
        EXPECT_EQ("The component cannot run requests: " + SyncWindowFailure(), E.Message());
    }
    EXPECT_EQ(transport::ERROR_INTERNET_INTERNAL_ERROR, Http->LastError());
    Http->SetRaiseExceptions(false);
    EXPECT_FALSE(Http->Start());
    EXPECT_EQ(transport::ERROR_INTERNET_INTERNAL_ERROR, Http->LastError());
    Drain();
    EXPECT_FALSE(Events);
    for (const auto& Program : Taken) EXPECT_TRUE(Program->Intact());

    // Once the names are free, the next component makes the window, and both run requests.
    Taken.clear();
    TOstrel Next(nullptr);
    ASSERT_NE(nullptr, SyncWindow.load());
    EXPECT_EQ("", SyncWindowFailure());
    EXPECT_TRUE(RunsARequest(Next, Server));
    EXPECT_TRUE(RunsARequest(*Http, Server));
    Http.reset();
}

TEST_F(Dispatcher, DesignModeComponentsMakeNoWindowAndRunNoHandlers) {
    vcl::TComponent Form(nullptr);
    Form.SetDesigning(true);
    auto* Http = new TOstrel(&Form);
    EXPECT_TRUE(Http->ComponentState().Contains(vcl::csDesigning));
    EXPECT_EQ(0, InstanceCount.load());
    EXPECT_EQ(nullptr, SyncWindow.load());
    int Ran = 0;
    (void)TOstrelTestAccess::Synchronize(*Http, [&](vcl::TObject*) { ++Ran; });
    TOstrelTestAccess::PostFree(*Http);
    EXPECT_EQ(0, Ran);
    delete Http;
    EXPECT_EQ(0, InstanceCount.load());
}

TEST_F(Dispatcher, AQueuedFreeDeletesTheComponentLaterOnTheMainThread) {
    vcl::TComponent Owner(nullptr);
    auto* Http = new TOstrel(&Owner);
    TOstrelTestAccess::PostFree(*Http);
    EXPECT_EQ(1, Owner.ComponentCount()) << "nothing is freed before the message is handled";
    Drain();
    EXPECT_EQ(0, Owner.ComponentCount());
}

TEST_F(Dispatcher, AQueuedFreeOfAComponentDestroyedMeanwhileHasNoEffect) {
    vcl::TComponent Owner(nullptr);
    auto* Http = new TOstrel(&Owner);
    TOstrelTestAccess::PostFree(*Http);
    delete Http;
    // A new component may take the same address; the stale free must not touch it.
    auto* Next = new TOstrel(&Owner);
    Drain();
    EXPECT_EQ(1, Owner.ComponentCount());
    EXPECT_EQ(Next, Owner.Components(0));
    delete Next;
}

TEST_F(Dispatcher, SynchronizeAndPostFreeDoNothingOnceDestructionHasBegun) {
    int Ran = 0;
    bool Posted = false;
    {
        TOstrel Http(nullptr);
        Http.SetOnError([&](vcl::TObject* Sender) {
            ++Ran;
        });
        vcl::TComponent* Watcher = new vcl::TComponent(&Http);   // owned: freed by the base destructor
        (void)Watcher;
        Http.Destroying();
        (void)TOstrelTestAccess::Synchronize(Http, [&](vcl::TObject*) { ++Ran; });
        TOstrelTestAccess::PostFree(Http);   // a free carried out here would free a stack object
        Drain();
        Http.SetLastError(12029);
    }
    EXPECT_EQ(0, Ran);
    (void)Posted;
}

TEST_F(Dispatcher, SetLastErrorFiresOnErrorForRealFailuresOnly) {
    TOstrel Http(nullptr);
    std::vector<uint32_t> Seen;
    Http.SetOnError([&](vcl::TObject* Sender) { Seen.push_back(static_cast<TOstrel*>(Sender)->LastError()); });
    for (uint32_t Code : {0u, 997u, 12029u, 0u, 6u}) Http.SetLastError(Code);
    EXPECT_EQ((std::vector<uint32_t>{12029, 6}), Seen);
    EXPECT_EQ(6u, Http.LastError());
}

}  // namespace
