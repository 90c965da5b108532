// Statuses and the run's steps, played through the scripted transport: the exact
// sequences of a request's life, its challenges, its body, its stops and its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_transport.h"

using namespace uOstrel;
using namespace ostrel_test;
using TRead = TFakeTransport::TRead;

namespace {

// A test here starts a TOstrel on the fake transport, hands it statuses, completions or read
// results by hand, pumps messages until a condition holds, and compares what was recorded. A
// delivered completion starts a run, which queries the status and then reads the body, resends or
// gives up. Events and Completions are shared by the whole test, so a test that uses several
// components clears them between cases. The fake also lives for the whole test, and its call
// counts keep growing, so later cases compare against a baseline taken first.
class Steps : public TFakeTransportTest {
protected:
    // Records the events of a component by name, in order; the main thread is the only writer.
    void Watch(TOstrel& AHttp) {
        // Builds one recorder per event name. For RequestComplete it also copies LastError and
        // StatusCode at that moment, because both can change afterwards: a challenge that is
        // resent completes with 997, while the component may end up at 12017.
        auto On = [this](const char* AName) {
            return vcl::TNotifyEvent([this, AName](vcl::TObject* S) {
                auto* H = static_cast<TOstrel*>(S);
                Events.push_back(AName);
                if (std::string(AName) == "RequestComplete") {
                    Completions.push_back({H->LastError(), H->StatusCode()});
                }
            });
        };
        // An event holds one handler, so a test that calls a SetOn method after Watch replaces the
        // recorder. That event then no longer appears in Events unless the new handler adds it
        // itself.
        AHttp.SetOnResolvingName(On("ResolvingName"));
        AHttp.SetOnNameResolved(On("NameResolved"));
        AHttp.SetOnConnectingToServer(On("ConnectingToServer"));
        AHttp.SetOnConnectedToServer(On("ConnectedToServer"));
        AHttp.SetOnSendingRequest(On("SendingRequest"));
        AHttp.SetOnRequestSent(On("RequestSent"));
        AHttp.SetOnReceivingResponse(On("ReceivingResponse"));
        AHttp.SetOnResponseReceived(On("ResponseReceived"));
        AHttp.SetOnClosingConnection(On("ClosingConnection"));
        AHttp.SetOnConnectionClosed(On("ConnectionClosed"));
        AHttp.SetOnRedirect(On("Redirect"));
        AHttp.SetOnIntermediateResponse(On("IntermediateResponse"));
        AHttp.SetOnStateChange(On("StateChange"));
        AHttp.SetOnNeedAuth(On("NeedAuth"));
        AHttp.SetOnNeedProxyAuth(On("NeedProxyAuth"));
        AHttp.SetOnDataAvailable(On("DataAvailable"));
        AHttp.SetOnRequestComplete(On("RequestComplete"));
        AHttp.SetOnError(On("Error"));
    }
    int CountOf(const std::string& AName) const { return static_cast<int>(std::count(Events.begin(), Events.end(), AName)); }
    bool WaitFor(const std::string& AName, int ATimes = 1) {
        // Counts from the last Events.clear() and accepts more than ATimes, so it returns at once
        // if the event has already been recorded. Tests that need an exact number check CountOf
        // afterwards.
        return PumpUntil([&] { return CountOf(AName) >= ATimes; });
    }
    // Waits until the component has no run any more (its run's final step has ended).
    static bool WaitIdle(TOstrel& AHttp) {
        // Idle does not mean the request is over: after a resend the component has no run until
        // the next completion is delivered. OnRequestComplete fires inside the final step, so
        // seeing that event is not enough to know the run has ended.
        return PumpUntil([&] { return !TOstrelTestAccess::RunActive(AHttp); });
    }

    std::vector<std::string> Events;
    struct TCompletion { uint32_t LastError, StatusCode; };
    // One entry per OnRequestComplete, in order. A run that gives up with 12017 adds none.
    std::vector<TCompletion> Completions;
};

// Plays one request's statuses in order without completing it, so no run starts and the values
// come from the statuses alone.
TEST_F(Steps, EveryStatusStoresItsValueBeforeItsEventFires) {
    TOstrel Http(nullptr);
    Watch(Http);
    std::string AddressSeenAtConnected;
    // Replaces the recorder, which is why ConnectedToServer is missing from the expected list. The
    // address is read inside the handler to prove it was stored before the event fired.
    Http.SetOnConnectedToServer([&](vcl::TObject* S) { AddressSeenAtConnected = static_cast<TOstrel*>(S)->ServerAddress(); });
    ASSERT_TRUE(Http.Start());
    Fake.Deliver(transport::INTERNET_STATUS_RESOLVING_NAME);
    // The three addresses differ so that the one seen in the handler shows which status wrote it
    // last: .3 means the connected status had already been stored.
    Fake.DeliverText(transport::INTERNET_STATUS_NAME_RESOLVED, "127.0.0.1");
    Fake.DeliverText(transport::INTERNET_STATUS_CONNECTING_TO_SERVER, "127.0.0.2");
    Fake.DeliverText(transport::INTERNET_STATUS_CONNECTED_TO_SERVER, "127.0.0.3");
    Fake.Deliver(transport::INTERNET_STATUS_SENDING_REQUEST);
    Fake.DeliverCount(transport::INTERNET_STATUS_REQUEST_SENT, 321);
    Fake.Deliver(transport::INTERNET_STATUS_HANDLE_CREATED);
    Fake.Deliver(transport::INTERNET_STATUS_INTERMEDIATE_RESPONSE);
    Fake.Deliver(transport::INTERNET_STATUS_RECEIVING_RESPONSE);
    Fake.DeliverCount(transport::INTERNET_STATUS_RESPONSE_RECEIVED, 100);
    // BytesReceived holds the latest count and TotalReceived the sum: after 100 and 250 they are
    // 250 and 100 + 250 = 350.
    Fake.DeliverCount(transport::INTERNET_STATUS_RESPONSE_RECEIVED, 250);
    Fake.DeliverText(transport::INTERNET_STATUS_REDIRECT, "http://127.0.0.1/next");
    Fake.Deliver(transport::INTERNET_STATUS_STATE_CHANGE);
    Fake.Deliver(transport::INTERNET_STATUS_CLOSING_CONNECTION);
    Fake.Deliver(transport::INTERNET_STATUS_CONNECTION_CLOSED);
    EXPECT_EQ((std::vector<std::string>{"ResolvingName", "NameResolved", "ConnectingToServer", "SendingRequest",
                                        "RequestSent", "IntermediateResponse", "ReceivingResponse", "ResponseReceived",
                                        "ResponseReceived", "Redirect", "StateChange", "ClosingConnection",
                                        "ConnectionClosed"}),
              Events) << "status 60 fires nothing; OnConnectedToServer has its own handler here";
    EXPECT_EQ("127.0.0.3", AddressSeenAtConnected);
    EXPECT_EQ(321u, Http.BytesSent());
    EXPECT_EQ(250u, Http.BytesReceived());
    EXPECT_EQ(350u, Http.TotalReceived());
    EXPECT_EQ("http://127.0.0.1/next", Http.RedirectURL());
    Http.Stop();
}

// The handler throws out of the event, yet the delivery returns normally and the 100 bytes are
// already counted, since the value is stored before the handler is called.
TEST_F(Steps, AHandlersExceptionEndsItsStatusAfterTheValuesWereStored) {
    TOstrel Http(nullptr);
    Http.SetOnResponseReceived([](vcl::TObject*) { throw vcl::Exception("handler failed"); });
    ASSERT_TRUE(Http.Start());
    Fake.DeliverCount(transport::INTERNET_STATUS_RESPONSE_RECEIVED, 100);
    EXPECT_EQ(100u, Http.TotalReceived());
    Http.Stop();
}

// Covers both ways a read can finish, at once or later, in a single body, and checks that
// position, size and total stay in step across them.
TEST_F(Steps, ABodyArrivesInChunksAndTheRunEndsWithOnRequestComplete) {
    TOstrel Http(nullptr);
    Watch(Http);
    std::vector<std::pair<int32_t, uint32_t>> Chunks;   // position, size
    std::vector<uint32_t> Totals;
    Http.SetOnDataAvailable([&](vcl::TObject* S) {
        auto* H = static_cast<TOstrel*>(S);
        // ChunkPosition is where the chunk begins and TotalRead already includes it: the second
        // chunk reports position 16384, size 16384 and total 32768.
        Chunks.push_back({H->ChunkPosition(), H->ChunkSize()});
        Totals.push_back(H->TotalRead());
    });
    Fake.HeaderBlock = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n";
    const std::string Full(16384, 'a');
    // The script is a full chunk, a read that stays pending, four bytes, then an empty read, which
    // marks the end of the body. The pending entry carries no data because the test supplies it
    // through CompleteRead, giving 16384 + 16384 + 4 = 32772 bytes.
    Fake.Reads = {TRead{TRead::Data, Full, 0}, TRead{TRead::Pending, "", 0}, TRead{TRead::Data, "tail", 0}, TRead{TRead::Data, "", 0}};
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    // The read must be parked before it can be completed, so the test pumps until the run has got
    // that far.
    ASSERT_TRUE(PumpUntil([&] { return Fake.ReadParked(); }));
    Fake.CompleteRead(std::string(16384, 'b'));
    ASSERT_TRUE(WaitFor("RequestComplete"));
    ASSERT_TRUE(WaitIdle(Http));
    EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{0, 16384}, {16384, 16384}, {32768, 4}}), Chunks);
    EXPECT_EQ((std::vector<uint32_t>{16384, 32768, 32772}), Totals);
    EXPECT_EQ(32772, Http.ResponseStream()->Size());
    EXPECT_EQ(200u, Http.StatusCode());
    EXPECT_EQ((std::vector<std::string>{"HTTP/1.1 200 OK", "A: 1", "B: 2"}),
              (std::vector<std::string>{Http.ResponseHeaders()->Strings(0), Http.ResponseHeaders()->Strings(1),
                                        Http.ResponseHeaders()->Strings(2)}));
    // The blank line that ends the header block is not counted, so the status line and two fields
    // make three.
    EXPECT_EQ(3, Http.ResponseHeaders()->Count());
    ASSERT_EQ(1u, Completions.size());
    EXPECT_EQ(0u, Completions[0].LastError) << "the final zero read returned at once";
    EXPECT_EQ(0, CountOf("Error"));
    EXPECT_GE(Fake.Count("InternetCloseHandle"), 2) << "the run closes the request and the connection";
}

// With no reads scripted the body is empty. The closing zero read counts as the end and not as a
// chunk, so OnRequestComplete comes without any OnDataAvailable before it.
TEST_F(Steps, AnEmptyBodyFiresNoDataEvent) {
    TOstrel Http(nullptr);
    Watch(Http);
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(WaitFor("RequestComplete"));
    EXPECT_EQ(0, CountOf("DataAvailable"));
    EXPECT_EQ(0u, Http.TotalRead());
}

// A failure before any run exists is reported by OnError alone. OnRequestComplete belongs to a
// run, so it does not fire, and the absence of HttpQueryInfoA calls shows that no run began.
TEST_F(Steps, AFailedSendCompletionRecordsTheErrorAndStartsNoRun) {
    TOstrel Http(nullptr);
    Watch(Http);
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(false, 12029);
    EXPECT_EQ(12029u, Http.LastError());
    EXPECT_EQ(std::vector<std::string>{"Error"}, Events);
    EXPECT_EQ(0, Fake.Count("HttpQueryInfoA"));
    // 0 and 997 are not errors.
    Events.clear();
    // The same component can start again straight after the failed send, with no Stop in between.
    ASSERT_TRUE(Http.Start());
    // 997 is ERROR_IO_PENDING. It is still stored in LastError, but OnError stays silent.
    Fake.DeliverComplete(false, 997);
    EXPECT_EQ(997u, Http.LastError());
    EXPECT_TRUE(Events.empty());
    Http.Stop();
}

// An asynchronous failure's own words (the transport's detail, out of descriptors for one) come
// after the code's text in LastErrorText, while LastError still names that failure.
TEST_F(Steps, AFailedSendSaysWhatTheTransportKnewOfIt) {
    TOstrel Http(nullptr);
    Watch(Http);
    std::string InHandler;
    Http.SetOnError([&](vcl::TObject* S) { InHandler = static_cast<TOstrel*>(S)->LastErrorText(); });
    {
        // The lock covers the fake's fields while they are set, and the inner scope releases it
        // before Start calls into the fake.
        std::lock_guard<std::mutex> Lock(Fake.Mutex);
        Fake.ResponseInfo = "the process is out of file descriptors (EMFILE): no socket could be opened";
        // The detail is tied to this code. It shows in LastErrorText while LastError is 12029 and
        // disappears once LastError becomes 12002.
        Fake.ResponseInfoCode = ERROR_INTERNET_CANNOT_CONNECT;
    }
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(false, ERROR_INTERNET_CANNOT_CONNECT);
    ASSERT_TRUE(PumpUntil([&] { return !InHandler.empty(); }));
    EXPECT_EQ(12029u, Http.LastError());
    EXPECT_NE(std::string::npos, Http.LastErrorText().find("out of file descriptors")) << Http.LastErrorText();
    EXPECT_EQ(Http.LastErrorText(), InHandler);
    Http.SetLastError(12002);
    EXPECT_EQ(std::string::npos, Http.LastErrorText().find("descriptors")) << "another failure, its own text";
}

// Unlike a failed send, a failed read happens inside a run, so both OnError and OnRequestComplete
// fire, and the handler of the latter already sees 12030.
TEST_F(Steps, AFailedReadCompletionEndsTheRequest) {
    TOstrel Http(nullptr);
    Watch(Http);
    Fake.Reads = {TRead{TRead::Pending, "", 0}};
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Fake.ReadParked(); }));
    Fake.CompleteRead("", false, 12030);
    ASSERT_TRUE(WaitFor("RequestComplete"));
    ASSERT_EQ(1u, Completions.size());
    EXPECT_EQ(12030u, Completions[0].LastError);
    EXPECT_EQ(1, CountOf("Error"));
}

// AuthRetries is left at its default, which allows three resends. Sends 1 to 3 are each challenged
// and answered by a resend; the fourth challenge finds no retries left and ends with 12017.
TEST_F(Steps, ChallengesAreMetUpToAuthRetriesThenGivenUp) {
    TOstrel Http(nullptr);
    Watch(Http);
    Http.SetDefaultUi(false);
    // The single entry serves all four status queries, so each send is challenged again.
    Fake.StatusCodes = {401};
    ASSERT_TRUE(Http.Start());
    for (int Send = 1; Send <= 4; ++Send) {
        SCOPED_TRACE(Send);
        Fake.DeliverComplete(true);
        // The run must have ended, with its resend already made, before the next completion is
        // delivered for that resend.
        ASSERT_TRUE(WaitIdle(Http));
    }
    // The fourth challenge still fires OnNeedAuth, but the run that gives up fires OnError in
    // place of OnRequestComplete, hence four challenges and three completions.
    EXPECT_EQ(4, CountOf("NeedAuth"));
    EXPECT_EQ(4, Fake.Sent) << "the first send and three resends";
    ASSERT_EQ(3u, Completions.size());
    for (const auto& C : Completions) {
        // The resend is under way when OnRequestComplete fires, so LastError reads 997, pending,
        // together with the 401 that caused it.
        EXPECT_EQ(997u, C.LastError);
        EXPECT_EQ(401u, C.StatusCode);
    }
    EXPECT_EQ(12017u, Http.LastError());
    EXPECT_EQ(1, CountOf("Error"));
    EXPECT_EQ(0, Fake.Count("InternetErrorDlg"));
    Http.Stop();
}

TEST_F(Steps, ZeroAuthRetriesGivesUpAtTheFirstChallenge) {
    // A negative count behaves like zero: the challenge event fires once, nothing is resent, and
    // the run ends with 12017.
    for (int Retries : {0, -1}) {
        SCOPED_TRACE(Retries);
        Events.clear();
        Completions.clear();
        TOstrel Http(nullptr);
        Watch(Http);
        Http.SetAuthRetries(Retries);
        Fake.StatusCodes = {407};
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(WaitIdle(Http));
        EXPECT_EQ((std::vector<std::string>{"NeedProxyAuth", "Error"}), Events);
        EXPECT_EQ(12017u, Http.LastError());
        EXPECT_EQ(407u, Http.StatusCode());
        Http.Stop();
    }
}

// With ChallengeAsResponse, a challenge the run does not answer is the response: its head and body
// are read, OnRequestComplete ends the run with LastError 0, and no 12017 or OnError comes.
TEST_F(Steps, AChallengeNotAnsweredIsTheResponseWhenAsked) {
    struct TCase {
        const char* Name;
        uint32_t Code;
        int32_t Retries;
        bool Prompt;        // DefaultUi, the prompt cancelled
        int Sends;          // the first send and the resends
        int Challenges;
    };
    // The number of sends is one plus the resends made. With two retries the third challenge is
    // the one left unanswered, so three sends and three challenges; a cancelled prompt stops at
    // the first, even with three retries allowed.
    const TCase Cases[] = {
        {"no answer allowed, 401", 401, 0, false, 1, 1},
        {"no answer allowed, 407", 407, 0, false, 1, 1},
        {"the answers used up", 401, 2, false, 3, 3},
        {"the prompt cancelled", 407, 3, true, 1, 1},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Events.clear();
        Completions.clear();
        TOstrel Http(nullptr);
        Watch(Http);
        Http.SetChallengeAsResponse(true);
        Http.SetAuthRetries(C.Retries);
        Http.SetDefaultUi(C.Prompt);
        const std::string Head = C.Code == 401 ? "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                                               : "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n";
        Fake.HeaderBlock = Head + "Content-Length: 9\r\n\r\n";
        Fake.StatusCodes = {C.Code};
        Fake.DialogAnswers = {transport::ERROR_CANCELLED};
        // Eight bytes and one byte match the Content-Length of 9. The reads are scripted once per
        // case, so they have to last until the final run: a run that resends must leave the body
        // unread.
        Fake.Reads = {TRead{TRead::Data, "who are ", 0}, TRead{TRead::Data, "?", 0}};
        // The fake's counters carry over from one case to the next, so only the differences from
        // these values belong to this case.
        const int SentBefore = Fake.Sent, AskedBefore = Fake.Count("InternetErrorDlg");
        ASSERT_TRUE(Http.Start());
        for (int Send = 1; Send <= C.Sends; ++Send) {
            SCOPED_TRACE(Send);
            Fake.DeliverComplete(true);
            ASSERT_TRUE(WaitIdle(Http));
        }
        const char* Challenge = C.Code == 401 ? "NeedAuth" : "NeedProxyAuth";
        EXPECT_EQ(C.Challenges, CountOf(Challenge));
        EXPECT_EQ(C.Sends, Fake.Sent - SentBefore);
        EXPECT_EQ(0, CountOf("Error"));
        // Guards the iterator arithmetic below, which needs at least four events.
        ASSERT_GE(Events.size(), 4u);
        // Only the last four events are compared, because the case with two resends has earlier
        // challenges and completions before them.
        EXPECT_EQ((std::vector<std::string>{Challenge, "DataAvailable", "DataAvailable", "RequestComplete"}),
                  std::vector<std::string>(Events.end() - 4, Events.end()));
        ASSERT_EQ(static_cast<size_t>(C.Sends), Completions.size()) << "one per resend, one at the end";
        EXPECT_EQ(0u, Completions.back().LastError);
        EXPECT_EQ(C.Code, Completions.back().StatusCode);
        EXPECT_EQ(0u, Http.LastError());
        EXPECT_EQ(3, Http.ResponseHeaders()->Count());
        EXPECT_EQ(Head.substr(0, Head.find('\r')), Http.ResponseHeaders()->Strings(0));
        EXPECT_EQ("who are ?", Http.Text());
        EXPECT_EQ(C.Prompt ? 1 : 0, Fake.Count("InternetErrorDlg") - AskedBefore);
        EXPECT_EQ(0u, Fake.OpenHandles()) << "the request is over, not left open";
    }
}

// DefaultUi keeps its default here, so the dialog is asked. A forced retry leads to a resend and a
// cancel to 12017, which means the scripted 200 is not reached.
TEST_F(Steps, TheCredentialDialogDecidesBetweenResendAndGivingUp) {
    TOstrel Http(nullptr);
    Watch(Http);
    Fake.StatusCodes = {401, 401, 200};
    Fake.DialogAnswers = {transport::ERROR_INTERNET_FORCE_RETRY, transport::ERROR_CANCELLED};
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(WaitIdle(Http));
    EXPECT_EQ(2, Fake.Sent) << "answered: sent again";
    EXPECT_EQ("7", Fake.Last("InternetErrorDlg")->Args[0]);
    Fake.DeliverComplete(true);
    ASSERT_TRUE(WaitIdle(Http));
    EXPECT_EQ(2, Fake.Sent) << "cancelled: given up";
    EXPECT_EQ(12017u, Http.LastError());
    // The one completion comes from the run that resent; giving up adds none.
    EXPECT_EQ(1u, Completions.size());
    Http.Stop();
}

TEST_F(Steps, CredentialsSetInTheChallengeHandlerReachTheOpenConnection) {
    TOstrel Http(nullptr);
    Http.SetDefaultUi(false);
    Http.SetUserName("early");   // no connection yet: only stored
    // The handler runs while the connection is open and before the resend, so the names set here
    // are passed on as options 28 and 29 in time for the second send.
    Http.SetOnNeedAuth([](vcl::TObject* S) {
        static_cast<TOstrel*>(S)->SetUserName("alice");
        static_cast<TOstrel*>(S)->SetPassword("secret");
    });
    Fake.StatusCodes = {401, 200};
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(WaitIdle(Http));
    std::vector<std::vector<std::string>> Options;
    for (const auto& C : Fake.Calls)
        if (C.Name == "InternetSetOptionA" && (C.Args[0] == "28" || C.Args[0] == "29")) Options.push_back(C.Args);
    // The exact list also shows that "early", set before Start, did not go through these options.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"28", "alice"}, {"29", "secret"}}), Options);
    EXPECT_EQ(2, Fake.Sent);
    Http.Stop();
}

TEST_F(Steps, HandlerExceptionsEndTheRunWhereTheyAreRaised) {
    // OnNeedAuth: no resend, OnRequestComplete still fires.
    {
        TOstrel Http(nullptr);
        Watch(Http);
        Http.SetOnNeedAuth([](vcl::TObject*) { throw vcl::Exception("no"); });
        Fake.StatusCodes = {401};
        // The counter is not tied to one component, so the block measures its growth from here.
        const uint64_t Absorbed = detail::AbsorbedExceptions();
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(WaitIdle(Http));
        EXPECT_EQ(1, Fake.Sent);
        EXPECT_EQ(1u, Completions.size());
        EXPECT_EQ(Absorbed + 1, detail::AbsorbedExceptions()) << "the step recorded what it absorbed";
        Http.Stop();
    }
    // OnDataAvailable: reading ends at that chunk, the request is closed, OnRequestComplete fires.
    {
        Completions.clear();
        TOstrel Http(nullptr);
        Watch(Http);
        Http.SetOnDataAvailable([](vcl::TObject*) { throw vcl::Exception("enough"); });
        Http.SetRaiseExceptions(false);
        Fake.StatusCodes = {200};
        // Two chunks are offered so that a loop which went on after the exception would show up as
        // "onetwo" in the text.
        Fake.Reads = {TRead{TRead::Data, "one", 0}, TRead{TRead::Data, "two", 0}};
        const uint64_t Absorbed = detail::AbsorbedExceptions();
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(WaitIdle(Http));
        EXPECT_EQ("one", Http.Text());
        EXPECT_EQ(1u, Completions.size());
        EXPECT_EQ(Absorbed + 1, detail::AbsorbedExceptions());
        // The unread "two" would otherwise become the body of the next block's request.
        Fake.Reads.clear();
    }
    // OnRequestComplete: the run ends all the same, and the next request gets a new one.
    {
        TOstrel Http(nullptr);
        int Runs = 0;
        Http.SetOnRequestComplete([&](vcl::TObject*) {
            ++Runs;
            throw vcl::Exception("complete failed");
        });
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(WaitIdle(Http));
        // Starts again without Stop: the exception in the final step must not leave the old run
        // active, or the second completion would not get a run of its own.
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(WaitIdle(Http));
        EXPECT_EQ(2, Runs);
    }
}

TEST_F(Steps, StopInEachState) {
    // Awaiting completion: the handles are closed at once.
    {
        TOstrel Http(nullptr);
        ASSERT_TRUE(Http.Start());
        // Taken after Start, so the two further closes are those made by Stop itself, for the
        // request and the connection.
        const int Closes = Fake.Count("InternetCloseHandle");
        Http.Stop();
        EXPECT_EQ(Closes + 2, Fake.Count("InternetCloseHandle"));
    }
    // Waiting for data: the wait ends, nothing more is read, and the run ends normally.
    {
        Events.clear();
        Completions.clear();
        TOstrel Http(nullptr);
        Watch(Http);
        Fake.Reads = {TRead{TRead::Data, "first", 0}, TRead{TRead::Pending, "", 0}};
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(PumpUntil([&] { return Fake.ReadParked(); }));
        // Nobody completes the parked read, so Stop itself has to end the wait or the run would
        // never reach OnRequestComplete.
        Http.Stop();
        ASSERT_TRUE(WaitFor("RequestComplete"));
        ASSERT_TRUE(WaitIdle(Http));
        EXPECT_EQ(1, CountOf("DataAvailable"));
        // The last read was still pending when the run stopped, so LastError stays at 997, where a
        // body read to its end gives 0.
        EXPECT_EQ(997u, Completions[0].LastError);
        EXPECT_FALSE(Fake.ReadParked()) << "the pending read ended with the request";
    }
    // Reading: the loop ends after the current chunk's event.
    {
        Events.clear();
        TOstrel Http(nullptr);
        Watch(Http);
        Http.SetOnDataAvailable([&](vcl::TObject* S) {
            // This handler replaces the recorder from Watch, so it records the event itself to
            // keep CountOf working.
            Events.push_back("DataAvailable");
            static_cast<TOstrel*>(S)->Stop();
        });
        Fake.Reads = {TRead{TRead::Data, "a", 0}, TRead{TRead::Data, "b", 0}};
        ASSERT_TRUE(Http.Start());
        Fake.DeliverComplete(true);
        ASSERT_TRUE(WaitFor("RequestComplete"));
        EXPECT_EQ(1, CountOf("DataAvailable"));
        // The chunk is stored before its event fires, so "a" is kept even though the handler stops
        // the request; "b" is not read.
        EXPECT_EQ("a", Http.Text());
        Fake.Reads.clear();
    }
    // Authenticating: the stop replaces the resend.
    {
        Completions.clear();
        TOstrel Http(nullptr);
        Watch(Http);
        Http.SetDefaultUi(false);
        Http.SetOnNeedAuth([](vcl::TObject* S) { static_cast<TOstrel*>(S)->Stop(); });
        Fake.StatusCodes = {401};
        ASSERT_TRUE(Http.Start());
        // Sent has grown through the earlier blocks, so the baseline is taken after this Start and
        // any increase would be a resend.
        const int Sent = Fake.Sent;
        Fake.DeliverComplete(true);
        ASSERT_TRUE(WaitIdle(Http));
        EXPECT_EQ(Sent, Fake.Sent) << "no resend";
        EXPECT_EQ(1u, Completions.size());
    }
}

// The 401 causes a resend whose completion is forced to arrive while the first run is still busy.
// It must be kept and given a run of its own, or the second OnRequestComplete would never come.
TEST_F(Steps, AResendThatCompletesDuringOnRequestCompleteStartsANewRun) {
    TOstrel Http(nullptr);
    Http.SetDefaultUi(false);
    Fake.StatusCodes = {401, 200};
    std::atomic<int> Completes{0};
    std::atomic<bool> Delivered{false};
    std::thread Library;
    Http.SetOnRequestComplete([&](vcl::TObject*) {
        if (++Completes == 1) {
            // The resend completes while this run is still in its final step.
            Library = std::thread([&] {
                // The result is 1 and the error 0, which reports success.
                transport::INTERNET_ASYNC_RESULT R{1, 0};
                Fake.Callback(Fake.LastRequest, Fake.Context, transport::INTERNET_STATUS_REQUEST_COMPLETE, &R, sizeof R);
                Delivered = true;
            });
            while (!Delivered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Completes.load() == 2; }));
    Library.join();
    ASSERT_TRUE(WaitIdle(Http));
    EXPECT_EQ(3, Fake.Count("HttpQueryInfoA")) << "a status query per run, and the second run's header query";
}

// Here the new request begins inside the old run's final step, and its completion is delivered
// later, once that run has ended.
TEST_F(Steps, StartFromOnRequestCompleteGetsItsOwnRun) {
    TOstrel Http(nullptr);
    int Completes = 0;
    Http.SetOnRequestComplete([&](vcl::TObject* S) {
        if (++Completes == 1) {
            // A failed ASSERT leaves only this handler, not the test.
            ASSERT_TRUE(static_cast<TOstrel*>(S)->Start());
        }
    });
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Completes == 1; }));
    // Waits for the first run to finish, so the next completion clearly belongs to the request
    // started in the handler.
    ASSERT_TRUE(WaitIdle(Http));
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Completes == 2; }));
    ASSERT_TRUE(WaitIdle(Http));
}

TEST_F(Steps, DestructionWhileAReadIsPending) {
    // Created on the heap so the test can choose the moment of destruction, with the read still
    // parked.
    auto* Http = new TOstrel(nullptr);
    int Completes = 0;
    Http->SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
    Fake.Reads = {TRead{TRead::Pending, "", 0}};
    ASSERT_TRUE(Http->Start());
    Fake.DeliverComplete(true);
    ASSERT_TRUE(PumpUntil([&] { return Fake.ReadParked(); }));
    delete Http;   // neither hangs nor lets the transport touch freed memory
    EXPECT_EQ(0, Completes) << "no handler runs once destruction has begun";
}

TEST_F(Steps, DestructionWithStatusesStillPostedRunsNothingOfThem) {
    // Statuses reach the inbox from the library's threads; the component is destroyed before its
    // message loop applies them. Neither the completion nor the progress status may run anything.
    auto* Http = new TOstrel(nullptr);
    int Handlers = 0;
    Http->SetOnSendingRequest([&](vcl::TObject*) { ++Handlers; });
    Http->SetOnDataAvailable([&](vcl::TObject*) { ++Handlers; });
    Http->SetOnRequestComplete([&](vcl::TObject*) { ++Handlers; });
    // Gives the completion a body to find, so a run started by mistake would show up in Handlers
    // and in the InternetReadFile count.
    Fake.Reads = {TRead{TRead::Data, "x", 0}};
    ASSERT_TRUE(Http->Start());
    std::thread Library([&] {
        transport::INTERNET_ASYNC_RESULT R{1, 0};
        Fake.Callback(Fake.LastRequest, Fake.Context, transport::INTERNET_STATUS_SENDING_REQUEST, nullptr, 0);
        Fake.Callback(Fake.LastRequest, Fake.Context, transport::INTERNET_STATUS_REQUEST_COMPLETE, &R, sizeof R);
    });
    Library.join();   // the callback only posts: it returns without the main thread
    delete Http;
    // Dispatches whatever is still queued after the component is gone, which is when a leftover
    // status would do its damage.
    Drain();
    EXPECT_EQ(0, Handlers);
    EXPECT_EQ(0, Fake.Count("InternetReadFile"));
}

// Each case deletes the component from inside a different event, while its own code is still on
// the call stack. Nothing may touch the component after that handler returns.
TEST_F(Steps, AHandlerMayDeleteTheComponentOnAnyThread) {
    struct TCase { const char* Name; std::function<void(TOstrel&, vcl::TNotifyEvent)> Assign; bool Body; };
    const TCase Cases[] = {
        {"a status", [](TOstrel& H, vcl::TNotifyEvent E) { H.SetOnSendingRequest(E); }, false},
        {"data", [](TOstrel& H, vcl::TNotifyEvent E) { H.SetOnDataAvailable(E); }, true},
        {"complete", [](TOstrel& H, vcl::TNotifyEvent E) { H.SetOnRequestComplete(E); }, true},
        {"error", [](TOstrel& H, vcl::TNotifyEvent E) { H.SetOnError(E); }, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto* Http = new TOstrel(nullptr);
        bool Deleted = false;
        C.Assign(*Http, [&](vcl::TObject* S) {
            delete static_cast<TOstrel*>(S);
            Deleted = true;
        });
        Fake.Reads = {TRead{TRead::Data, "x", 0}, TRead{TRead::Data, "", 0}};
        ASSERT_TRUE(Http->Start());
        // Each event needs its own trigger: a progress status, a failed send, or a successful
        // completion that leads through the body to the end.
        if (std::string(C.Name) == "a status") Fake.Deliver(transport::INTERNET_STATUS_SENDING_REQUEST);
        else if (std::string(C.Name) == "error") Fake.DeliverComplete(false, 12029);
        else Fake.DeliverComplete(true);
        ASSERT_TRUE(PumpUntil([&] { return Deleted; }));
        // Lets the delivering threads finish and then empties the queue, so late work for the
        // deleted component surfaces in this case and not in the next.
        Fake.JoinDeliveries();
        Drain();
    }
}

TEST_F(Steps, FreeOnTerminateFreesAfterTheLastOnRequestComplete) {
    struct TCase { const char* Name; bool FailSend; };
    for (const TCase& C : {TCase{"body read", false}, TCase{"failed send", true}}) {
        SCOPED_TRACE(C.Name);
        // The owner outlives the component and serves as the witness: its count falls to 0 when
        // the component is freed, so the test need not touch the pointer again.
        vcl::TComponent Owner(nullptr);
        auto* Http = new TOstrel(&Owner);
        int Completes = 0;
        Http->SetOnRequestComplete([&](vcl::TObject*) { ++Completes; });
        Http->SetFreeOnTerminate(true);
        ASSERT_TRUE(Http->Start());
        Fake.DeliverComplete(!C.FailSend, C.FailSend ? 12029 : 0);
        EXPECT_TRUE(PumpUntil([&] {
            Fake.JoinDeliveries();
            return Owner.ComponentCount() == 0;
        })) << "the component freed itself";
        // A failed send starts no run, so OnRequestComplete does not fire, yet the component must
        // still free itself.
        EXPECT_EQ(C.FailSend ? 0 : 1, Completes);
    }
}

}  // namespace
