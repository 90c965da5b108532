// A request's life against the scripted transport, where it used to go wrong: session changes and
// restarts in the middle of a run, self-freeing components whose handlers start again, resends
// that complete while the previous run still ends, prompts, oversized headers and wide counters.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_transport.h"

using namespace uOstrel;
using namespace ostrel_test;
using TRead = TFakeTransport::TRead;

namespace {

class Run : public TFakeTransportTest {};

// A body read is pending when the session changes: the run ends with OnRequestComplete, and a
// self-freeing component frees itself.
TEST_F(Run, ASessionChangeWhileAReadIsPendingEndsTheRun) {
    struct TCase { const char* Name; void (*Change)(TOstrel&); };
    const TCase Cases[] = {
        {"user agent", [](TOstrel& H) { H.SetUserAgent("other agent"); }},
        {"proxy", [](TOstrel& H) { H.SetProxy("127.0.0.1:9"); }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        for (bool SelfFreeing : {false, true}) {
            SCOPED_TRACE(SelfFreeing ? "self-freeing" : "kept");
            auto* Http = new TOstrel(nullptr);
            Http->SetFreeOnTerminate(SelfFreeing);
            int Completes = 0;
            Http->SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
            Fake.Reads = {TRead{TRead::Pending, "", 0}};
            ASSERT_TRUE(Http->Start());
            Fake.DeliverComplete(true);
            ASSERT_TRUE(PumpUntil([&] { return Fake.ReadParked(); }));
            C.Change(*Http);
            ASSERT_TRUE(PumpUntil([&] { return Completes == 1; }));
            Fake.JoinDeliveries();
            Drain();
            if (SelfFreeing) {
                EXPECT_EQ(0, detail::InstanceCount.load()) << "the component freed itself";
            } else {
                EXPECT_FALSE(TOstrelTestAccess::RunActive(*Http));
                delete Http;
            }
        }
    }
}

// A handler that starts again from OnRequestComplete after a failed run: what the old request
// left open is closed, so that exactly one request and one connection stay open.
TEST_F(Run, StartFromAHandlerAfterAFailureClosesWhatTheOldRequestLeftOpen) {
    TOstrel Http(nullptr);
    int Starts = 0;
    Http.SetOnRequestComplete([&](vcl::TObject* S) {
        if (Starts++ == 0) static_cast<TOstrel*>(S)->Start();
    });
    Fake.QueryError = 0;
    ASSERT_TRUE(Http.Start());
    // The completion carries an error: the run reports it and leaves the request open.
    transport::INTERNET_ASYNC_RESULT R{1, 12030};
    Fake.Deliver(transport::INTERNET_STATUS_REQUEST_COMPLETE, &R, sizeof R);
    ASSERT_TRUE(PumpUntil([&] { return Starts == 1; }));
    EXPECT_EQ(2u, Fake.OpenHandles()) << "the new request and its connection, nothing of the old";
    Http.Stop();
    EXPECT_EQ(0u, Fake.OpenHandles());
}

// A self-freeing component whose handler starts a new request from OnError (failed send) or
// OnRequestComplete (failed run): the new request is not closed and the component not freed until
// that request is over.
TEST_F(Run, ASelfFreeingComponentClosesOnlyTheFailedRunsRequest) {
    for (bool FromComplete : {false, true}) {
        SCOPED_TRACE(FromComplete ? "OnRequestComplete" : "OnError");
        auto* Http = new TOstrel(nullptr);
        Http->SetFreeOnTerminate(true);
        Http->SetRaiseExceptions(false);
        int Restarts = 0, Completes = 0;
        const vcl::TNotifyEvent Restart = [&](vcl::TObject* S) {
            if (Restarts++ == 0) static_cast<TOstrel*>(S)->Start();
        };
        if (FromComplete) Http->SetOnRequestComplete([&](vcl::TObject* S) {
            ++Completes;
            Restart(S);
        });
        else Http->SetOnError(Restart);
        ASSERT_TRUE(Http->Start());
        if (FromComplete) {
            transport::INTERNET_ASYNC_RESULT R{1, 12030};
            Fake.Deliver(transport::INTERNET_STATUS_REQUEST_COMPLETE, &R, sizeof R);
        } else {
            Fake.DeliverComplete(false, 12029);
        }
        ASSERT_EQ(1, Restarts);
        Fake.JoinDeliveries();
        Drain();
        ASSERT_EQ(1, detail::InstanceCount.load()) << "not freed in the middle of the new request";
        EXPECT_EQ(2u, Fake.OpenHandles()) << "the new request is open";
        // The new request ends normally: now the component goes.
        Fake.DeliverComplete(true);
        Fake.JoinDeliveries();
        Drain();
        EXPECT_EQ(0, detail::InstanceCount.load());
    }
}

// LastError reads 0 when OnRequestComplete follows a whole body, whether its last read completed
// at once or later; it stays 997 for a stop while a read was pending and delivered nothing.
TEST_F(Run, LastErrorIsZeroAfterAWholeBody) {
    struct TCase { const char* Name; std::vector<TRead> Reads; bool CompleteLater; uint32_t Expected; };
    const TCase Cases[] = {
        {"last read at once", {TRead{TRead::Data, "abc", 0}}, false, 0},
        {"last read later", {TRead{TRead::Data, "abc", 0}, TRead{TRead::Pending, "", 0}}, true, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        std::vector<uint32_t> Seen;
        Http.SetOnRequestComplete([&](vcl::TObject* S) { Seen.push_back(static_cast<TOstrel*>(S)->LastError()); });
        Fake.Reads = std::deque<TRead>(C.Reads.begin(), C.Reads.end());
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        if (C.CompleteLater) {
            ASSERT_TRUE(PumpUntil([&] { return Fake.ReadParked(); }));
            Fake.CompleteRead("");
        }
        ASSERT_TRUE(PumpUntil([&] { return !Seen.empty(); }));
        EXPECT_EQ(std::vector<uint32_t>{C.Expected}, Seen);
        EXPECT_EQ("abc", Http.Text());
    }
    // A stop while the read is pending and has delivered nothing.
    TOstrel Http(nullptr);
    std::vector<uint32_t> Seen;
    Http.SetOnRequestComplete([&](vcl::TObject* S) { Seen.push_back(static_cast<TOstrel*>(S)->LastError()); });
    Fake.Reads = {TRead{TRead::Pending, "", 0}};
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Fake.ReadParked(); }));
    Http.Stop();
    EXPECT_TRUE(Seen.empty()) << "Stop fires no event before it returns";
    ASSERT_TRUE(PumpUntil([&] { return !Seen.empty(); }));
    EXPECT_EQ(std::vector<uint32_t>{997}, Seen);
}

// A header block over the limit is never a success, whatever RaiseExceptions says.
TEST_F(Run, AnOversizedHeaderBlockIsNotReadAsASuccess) {
    for (bool Raise : {true, false}) {
        SCOPED_TRACE(Raise ? "raising" : "quiet");
        TOstrel Http(nullptr);
        Http.SetRaiseExceptions(Raise);
        std::vector<uint32_t> Seen;
        int Errors = 0;
        Http.SetOnError([&](vcl::TObject*) { ++Errors; });
        Http.SetOnRequestComplete([&](vcl::TObject* S) { Seen.push_back(static_cast<TOstrel*>(S)->LastError()); });
        Fake.HeaderBlock = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
        Fake.Reads = {TRead{TRead::Data, "body", 0}};
        const int ReadsBefore = Fake.Count("InternetReadFile");
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(PumpUntil([&] { return !Seen.empty(); }));
        EXPECT_EQ(std::vector<uint32_t>{122}, Seen);
        EXPECT_EQ(1, Errors);
        EXPECT_EQ(ReadsBefore, Fake.Count("InternetReadFile")) << "the body is not read";
        EXPECT_EQ("", Http.Text());
        Http.Stop();
        Fake.Reads.clear();
    }
}

// The resend's completion arrives while the ending run's OnRequestComplete handler pumps
// messages: the next run waits until that handler has returned.
TEST_F(Run, TheNextRunWaitsForTheEndingRunsFinalStep) {
    TOstrel Http(nullptr);
    Http.SetDefaultUi(false);
    Fake.StatusCodes = {401, 401, 200};
    std::vector<std::string> Trace;
    bool InComplete = false;
    Http.SetOnNeedAuth([&](vcl::TObject*) { Trace.push_back(InComplete ? "auth inside complete" : "auth"); });
    Http.SetOnRequestComplete([&](vcl::TObject* S) {
        Trace.push_back("complete " + std::to_string(static_cast<TOstrel*>(S)->LastError()));
        if (Trace.size() != 2) return;
        InComplete = true;
        Fake.DeliverComplete(true);   // pumps messages while the resend completes
        for (int I = 0; I < 20; ++I) vcl::Application->ProcessMessages();
        InComplete = false;
    });
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Trace.size() >= 4; }));
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Trace.size() >= 5; }));
    EXPECT_EQ((std::vector<std::string>{"auth", "complete 997", "auth", "complete 997", "complete 0"}), Trace);
}

// The credential prompt: a bad-handle answer gives up; destroying the component while the prompt
// waits for a person neither waits for it nor lets its answer touch anything.
TEST_F(Run, PromptAnswersAndDestructionDuringThePrompt) {
    {
        TOstrel Http(nullptr);
        std::vector<uint32_t> Errors;
        int Completes = 0;
        Http.SetOnError([&](vcl::TObject* S) { Errors.push_back(static_cast<TOstrel*>(S)->LastError()); });
        Http.SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
        Fake.StatusCodes = {401};
        Fake.DialogAnswers = {transport::ERROR_INVALID_HANDLE};
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(PumpUntil([&] { return !Errors.empty(); }));
        EXPECT_EQ(std::vector<uint32_t>{12017}, Errors);
        EXPECT_EQ(0, Completes);
        EXPECT_EQ(1, Fake.Sent) << "no resend";
    }
    std::atomic<bool> Asked{false}, Release{false};
    Fake.DialogHook = [&]() -> transport::DWORD {
        Asked = true;
        for (int I = 0; I < 5000 && !Release; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0x3000;   // "resend": must not reach the destroyed component
    };
    auto* Http = new TOstrel(nullptr);
    int Handlers = 0;
    Http->SetOnRequestComplete([&](vcl::TObject*) { ++Handlers; });
    Fake.StatusCodes = {401};
    ASSERT_TRUE(Http->Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Asked.load(); }));
    delete Http;   // returns at once although the person has not answered
    Release = true;
    const int SentBefore = Fake.Sent;
    ASSERT_TRUE(PumpUntil([&] { return detail::PromptThreadsRunning() == 0; }));
    Drain();
    EXPECT_EQ(0, Handlers);
    EXPECT_EQ(SentBefore, Fake.Sent);
    Fake.DialogHook = nullptr;
}

// Byte counters are wide: two responses of 3 GB count 6 GB.
TEST_F(Run, CountersDoNotWrapAt4GiB) {
    TOstrel Http(nullptr);
    ASSERT_TRUE(Http.Start());
    Fake.DeliverCount(transport::INTERNET_STATUS_RESPONSE_RECEIVED, 3000000000u);
    Fake.DeliverCount(transport::INTERNET_STATUS_RESPONSE_RECEIVED, 3000000000u);
    EXPECT_EQ(6000000000ull, Http.TotalReceived());
    Http.Stop();
}

// One item is one header line: a line break or a leading blank in an item would add header lines
// of its own. Start fails with 87 and nothing is sent.
TEST_F(Run, AHeaderItemCannotAddLinesOfItsOwn) {
    const char* Items[] = {"X-A: a\r\nX-B: 1", "X-A: a\nX-B: 1", "X-A: a\rX-B: 1", " folded", "\tfolded"};
    for (const char* Item : Items) {
        SCOPED_TRACE(Item);
        TOstrel Http(nullptr);
        Http.SetRaiseExceptions(false);
        Http.RequestHeaders()->Add("X-Fine: 1");
        Http.RequestHeaders()->Add(Item);
        const int SentBefore = Fake.Sent;
        EXPECT_FALSE(Http.Start());
        EXPECT_EQ(87u, Http.LastError());
        EXPECT_EQ(SentBefore, Fake.Sent) << "nothing is sent";
        Http.Stop();
    }
    TOstrel Http(nullptr);
    Http.RequestHeaders()->SetText("X-A: a\r\nX-B: 1\r\n");   // SetText is how several lines are given
    EXPECT_TRUE(Http.Start());
    EXPECT_EQ("X-A: a\r\nX-B: 1\r\n\r\n", Fake.Last("HttpSendRequestA")->Args[0]);
    Http.Stop();
}

TEST_F(Run, CredentialsWithLineBreaksOrNulAreRefusedAndTheOldValueKept) {
    TOstrel Http(nullptr);
    using TSetter = void (TOstrel::*)(const std::string&);
    using TGetter = std::string (TOstrel::*)() const;
    const std::pair<TSetter, TGetter> Properties[] = {
        {&TOstrel::SetUserName, &TOstrel::UserName},
        {&TOstrel::SetPassword, &TOstrel::Password},
        {&TOstrel::SetProxyUserName, &TOstrel::ProxyUserName},
        {&TOstrel::SetProxyPassword, &TOstrel::ProxyPassword},
    };
    for (const auto& [Set, Get] : Properties) {
        (Http.*Set)("old");
        for (const std::string& Bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
            EXPECT_THROW((Http.*Set)(Bad), vcl::Exception);
            EXPECT_EQ("old", (Http.*Get)());
        }
    }
}

}  // namespace

namespace {

// Whether a component counted itself for the dispatcher is decided at construction: a design-mode
// switch in between must not uncount it twice (the count would go below zero and every later
// handler would be dropped).
TEST_F(Run, TheDispatcherCountIsUndoneAsItWasDone) {
    {
        TOstrel Counted(nullptr);
        Counted.SetDesigning(true);
    }
    Drain();
    EXPECT_EQ(0, detail::InstanceCount.load());
    {
        TOstrel Designed(nullptr);
        Designed.SetDesigning(true);
        TOstrel Uncounted(&Designed);   // made in design mode: not counted
        Uncounted.SetDesigning(false);
    }
    Drain();
    EXPECT_EQ(0, detail::InstanceCount.load());
    TOstrel Http(nullptr);
    int Errors = 0;
    Http.SetOnError([&](vcl::TObject*) { ++Errors; });
    Http.SetLastError(12029);
    EXPECT_EQ(1, Errors) << "handlers still run";
}

// Once the owner's destruction has begun, the components it owns run no handler and queue no
// free, whichever thread asks.
TEST_F(Run, NothingRunsOnceTheOwnersDestructionHasBegun) {
    int Ran = 0;
    {
        vcl::TComponent Owner(nullptr);
        auto* Http = new TOstrel(&Owner);
        Http->SetOnError([&](vcl::TObject*) { ++Ran; });
        Owner.Destroying();
        EXPECT_EQ(detail::TSyncResult::NotRun, TOstrelTestAccess::Synchronize(*Http, [&](vcl::TObject*) { ++Ran; }));
        std::thread Other([&] {
            (void)detail::Synchronize(TOstrelTestAccess::Gate(*Http), Http, [&](vcl::TObject*) { ++Ran; });
        });
        Other.join();
        TOstrelTestAccess::PostFree(*Http);   // a free carried out later would free it twice
        Http->SetLastError(12029);
        Drain();
    }
    Drain();
    EXPECT_EQ(0, Ran);
}

}  // namespace
