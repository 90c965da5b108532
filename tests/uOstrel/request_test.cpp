// Starting, sending, stopping: what the component hands the transport, through a scripted fake.
#include <gtest/gtest.h>

#include "fake_transport.h"

using namespace uOstrel;
using namespace ostrel_test;

namespace {

// Every test runs a real TOstrel against the scripted transport in Fake. It sets properties and
// scripted failures, calls Start, plays the transport's callbacks through the Deliver calls, and
// then reads back the recorded calls. Arguments are compared as strings in call order, with
// "(none)" for one that was not given.
class Request : public ::testing::Test {
protected:
    // gtest calls this after the test body has returned, so components local to the body are
    // already gone while Fake still exists. Deliveries are joined before the drain, so that
    // whatever a late one queues is still handled here and does not run into the next test.
    void TearDown() override {
        Fake.JoinDeliveries();
        Drain();
    }
    TFakeTransport Fake;
};

TEST_F(Request, StartOpensTheSessionOnceAndHandsTheRequestToTheTransport) {
    TOstrel Http(nullptr);
    int Errors = 0;
    Http.SetOnError([&](vcl::TObject*) { ++Errors; });
    Http.SetHostName("example.test");
    Http.SetURLPath("/a b");
    Http.SetExtraInfo("?q=1#frag");
    // 65616 is 65536 + 80. The setter reports the bad value but does not roll it back, so the
    // connect call further down gets 65616 modulo 65536, which is 80.
    EXPECT_THROW(Http.SetPort(65616), vcl::Exception) << "no URL has that port; the value stays all the same";
    EXPECT_EQ(65616, Http.Port());
    EXPECT_EQ(1, Errors);
    // Cleared so that the check after Start counts only errors raised by Start itself.
    Errors = 0;
    Http.SetMethod("post");
    Http.RequestHeaders()->Add("X-Abc: 1");
    Http.SetText("body!");
    ASSERT_TRUE(Http.Start());
    // 997 is the Windows code for I/O still pending. It is the normal result of an asynchronous
    // send, so Start returns true and OnError stays silent.
    EXPECT_EQ(997u, Http.LastError());
    EXPECT_EQ(0, Errors);

    auto Open = Fake.Last("InternetOpenA");
    ASSERT_TRUE(Open);
    EXPECT_EQ((std::vector<std::string>{"Vaskerin WinInet Component", "0", "(none)", std::to_string(0x10000000)}),
              Open->Args);
    auto Connect = Fake.Last("InternetConnectA");
    ASSERT_TRUE(Connect);
    EXPECT_EQ((std::vector<std::string>{"example.test", "80", "(none)", "(none)", "3", "0"}), Connect->Args)
        << "the port's low 16 bits, no credentials, context 0";
    auto OpenRequest = Fake.Last("HttpOpenRequestA");
    ASSERT_TRUE(OpenRequest);
    EXPECT_EQ((std::vector<std::string>{"POST", "/a b?q=1", "0x8040C200"}), OpenRequest->Args)
        << "the verb in upper case; the query reaches the server, the fragment does not";
    EXPECT_EQ("post", Http.Method()) << "Method keeps the case it was given";
    // With no accept types the transport is given no list at all, which differs from a list
    // without entries.
    EXPECT_FALSE(Fake.AcceptListGiven.back());
    auto Send = Fake.Last("HttpSendRequestA");
    ASSERT_TRUE(Send);
    // Each header item gets its own line break and the block ends with an empty line: 8 characters
    // for "X-Abc: 1" plus two breaks of 2 make the 12 passed as the length.
    EXPECT_EQ((std::vector<std::string>{"X-Abc: 1\r\n\r\n", "12", "body!", "5"}), Send->Args);

    Http.Stop();
    ASSERT_TRUE(Http.Start());
    EXPECT_EQ(1, Fake.Count("InternetOpenA")) << "a second Start reuses the session";
    Http.Stop();
}

TEST_F(Request, SecureFlagAndProxyAndAnEmptyRequest) {
    TOstrel Http(nullptr);
    Http.SetProxy("proxy.test:3128");
    Http.SetUserAgent("Agent/1");
    Http.SetSSL(true);
    EXPECT_EQ(0, Fake.Count("InternetOpenA")) << "stored while no session is open";
    ASSERT_TRUE(Http.Start());
    auto Open = Fake.Last("InternetOpenA");
    // Setting a proxy changes two arguments together: the access type goes from "0" in the test
    // above to "3", and the proxy name takes the place of "(none)".
    EXPECT_EQ((std::vector<std::string>{"Agent/1", "3", "proxy.test:3128", std::to_string(0x10000000)}), Open->Args);
    // SetSSL adds one bit, 0x00800000, to the 0x8040C200 of a plain request.
    EXPECT_EQ("0x80C0C200", Fake.Last("HttpOpenRequestA")->Args[2]);
    EXPECT_EQ("/", Fake.Last("HttpOpenRequestA")->Args[1]) << "an empty path is sent as /";
    // Without header items no block is built, not even the closing empty line, so both lengths are
    // 0.
    EXPECT_EQ((std::vector<std::string>{"(none)", "0", "(none)", "0"}), Fake.Last("HttpSendRequestA")->Args);

    // A new agent renews the open session and closes the request in it.
    const int ClosesBefore = Fake.Count("InternetCloseHandle");
    Http.SetUserAgent("Agent/2");
    EXPECT_EQ(ClosesBefore + 3, Fake.Count("InternetCloseHandle")) << "request, connection, session";
    // The new session is opened by the setter itself, since no Start follows the change.
    EXPECT_EQ(2, Fake.Count("InternetOpenA"));
    EXPECT_EQ("Agent/2", Fake.Last("InternetOpenA")->Args[0]);
}

TEST_F(Request, AcceptTypesStopAtTheFirstEmptyLineAndAtAHundred) {
    // Given and Seen are checked apart because an empty first line still hands over a list, one
    // with no entries, while an empty AcceptTypes hands over none.
    struct TCase { const char* Name; std::vector<std::string> Lines; bool Given; size_t Seen; };
    std::vector<std::string> Many;
    for (int I = 0; I < 150; ++I) Many.push_back("type/" + std::to_string(I));
    const TCase Cases[] = {
        {"none", {}, false, 0},
        {"A, empty, B", {"text/a", "", "text/b"}, true, 1},
        {"first empty", {"", "text/b"}, true, 0},
        {"150 lines", Many, true, 100},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        for (const auto& L : C.Lines) Http.AcceptTypes()->Add(L);
        ASSERT_TRUE(Http.Start());
        EXPECT_EQ(C.Given, static_cast<bool>(Fake.AcceptListGiven.back()));
        EXPECT_EQ(C.Seen, Fake.AcceptLists.back().size());
        // The guard keeps index 0 away from empty lists: "none" has no lines and "first empty" has
        // no entries on the transport's side.
        if (C.Seen) {
            EXPECT_EQ(C.Lines[0], Fake.AcceptLists.back()[0]);
        }
    }
}

TEST_F(Request, StartResetsTheCountersButKeepsThePreviousResults) {
    TOstrel Http(nullptr);
    ASSERT_TRUE(Http.Start());
    // The sent count feeds BytesSent, which must survive the restart, and the received count feeds
    // TotalReceived, which must not. Both start out nonzero so that a reset can be told from a
    // value that was never set.
    Fake.DeliverCount(transport::INTERNET_STATUS_REQUEST_SENT, 77);
    Fake.DeliverCount(transport::INTERNET_STATUS_RESPONSE_RECEIVED, 10);
    Fake.DeliverText(transport::INTERNET_STATUS_NAME_RESOLVED, "192.0.2.1");
    Http.ResponseStream()->Write("old", 3);
    Http.Stop();
    ASSERT_TRUE(Http.Start());
    EXPECT_EQ(0u, Http.TotalReceived());
    EXPECT_EQ(0u, Http.BytesReceived());
    EXPECT_EQ(0, Http.ResponseStream()->Size());
    EXPECT_EQ(77u, Http.BytesSent());
    EXPECT_EQ("192.0.2.1", Http.ServerAddress());
    Http.Stop();
}

TEST_F(Request, AFailingStepWithoutRaiseExceptionsReturnsFalseAndLeavesWhatWasOpened) {
    TOstrel Http(nullptr);
    Http.SetRaiseExceptions(false);
    std::vector<uint32_t> Errors;
    // Reading LastError inside the handler shows that the code is already stored when OnError
    // fires.
    Http.SetOnError([&](vcl::TObject* S) { Errors.push_back(static_cast<TOstrel*>(S)->LastError()); });
    // This fails the third step, after the session and the connection have been opened. The script
    // stays in force, so the second Start below fails in the same place.
    Fake.OpenRequestError = 12005;
    EXPECT_FALSE(Http.Start());
    EXPECT_EQ(12005u, Http.LastError());
    EXPECT_EQ(std::vector<uint32_t>{12005}, Errors);
    // Counted after the failed Start, so the one extra close below belongs to Stop alone. The
    // session is not closed by it.
    const int Closes = Fake.Count("InternetCloseHandle");
    Http.Stop();
    EXPECT_EQ(Closes + 1, Fake.Count("InternetCloseHandle")) << "Stop closes the connection left open";

    // With RaiseExceptions the same failure raises the transport's text.
    Http.SetRaiseExceptions(true);
    try {
        Http.Start();
        ADD_FAILURE() << "no exception";
    } catch (const vcl::Exception& E) {
        EXPECT_EQ("text of 12005", E.Message());
    }
}

TEST_F(Request, AnOnErrorHandlerThatClearsLastErrorLetsTheCallPass) {
    TOstrel Http(nullptr);
    Fake.ConnectError = 12029;
    int Errors = 0;
    Http.SetOnError([&](vcl::TObject* S) {
        // Only the first error is cleared. The second, from opening a request without a
        // connection, stands and makes Start return false.
        if (++Errors == 1) static_cast<TOstrel*>(S)->SetLastError(0);
    });
    // The failed connect passes as a success; the request open then fails on the empty handle.
    Fake.OpenRequestError = 0;
    Http.SetRaiseExceptions(false);
    EXPECT_FALSE(Http.Start());
    EXPECT_EQ(1, Fake.Count("HttpOpenRequestA")) << "the call after the cleared failure ran";
}

// An OnError handler that waves off the refused host lets the value in; Start still does not hand
// the transport a host cut at its NUL.
TEST_F(Request, AHostWithANulThatAHandlerLetInIsNotConnectedTo) {
    TOstrel Http(nullptr);
    std::vector<uint32_t> Errors;
    Http.SetOnError([&](vcl::TObject* S) {
        Errors.push_back(static_cast<TOstrel*>(S)->LastError());
        if (Errors.size() == 1) static_cast<TOstrel*>(S)->SetLastError(0);
    });
    Http.SetRaiseExceptions(false);
    // The length is given because a plain literal would end at the NUL: 9 characters, the NUL and
    // 13 more make 23. Read as a C string, this host would be just 127.0.0.1.
    const std::string Host("127.0.0.1\0.evil.example", 23);
    Http.SetHostName(Host);
    ASSERT_EQ(Host, Http.HostName());
    EXPECT_FALSE(Http.Start());
    EXPECT_EQ(0, Fake.Count("InternetConnectA"));
    // 12005 comes from SetHostName and is waved off; 87 comes from the check Start makes on its
    // own before connecting. The handler clears only the first, so 87 remains.
    EXPECT_EQ((std::vector<uint32_t>{12005, 87}), Errors);
    EXPECT_EQ(87u, Http.LastError());
    EXPECT_EQ(0, Fake.Sent);
}

// A header item with a line break sends nothing; an OnError handler that waves the 87 off must not
// leave the component waiting for a completion of a send that never went out.
TEST_F(Request, ARefusedHeaderWavedOffByOnErrorLeavesNothingPending) {
    TOstrel Http(nullptr);
    // The handler clears every error, so SetLastError(0) must not fire OnError itself, or this
    // would recurse without end.
    Http.SetOnError([](vcl::TObject* S) { static_cast<TOstrel*>(S)->SetLastError(0); });
    Http.SetURL("http://127.0.0.1/x");
    Http.RequestHeaders()->Add("X-One: a\r\nX-Two: b");
    // LastError has been reset to 0 by now, so Start cannot take its result from that field alone;
    // the refusal has to be remembered separately.
    EXPECT_FALSE(Http.Start());
    EXPECT_EQ(0, Fake.Sent);
    EXPECT_EQ(detail::TRequestState::LeftOpen, TOstrelTestAccess::State(Http));
    Http.Stop();
    EXPECT_EQ(detail::TRequestState::Idle, TOstrelTestAccess::State(Http));
}

// The transport takes the body's length in 32 bits. A longer body is refused before anything is
// sent, rather than sent cut to its length modulo 4 GiB. The sizes are told, not allocated.
TEST_F(Request, ABodyOver4GiBIsRefusedBeforeAnythingIsSent) {
    struct THugeBody : vcl::TMemoryStream {
        explicit THugeBody(int64_t ASize) : FToldSize(ASize) {}
        int64_t Size() const override { return FToldSize; }
        int64_t FToldSize;
    };
    struct TCase { int64_t Size; bool Sent; };
    // The first size is the largest that fits in 32 bits. Cut to 32 bits, the others would go out
    // as 0, 5 and 1 GiB (5 GiB less 4 GiB), lengths that look valid to the transport.
    const TCase Cases[] = {{0xFFFFFFFFll, true}, {0x100000000ll, false}, {0x100000005ll, false}, {int64_t{5} << 30, false}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Size);
        TOstrel Http(nullptr);
        std::vector<uint32_t> Errors;
        Http.SetOnError([&](vcl::TObject* S) { Errors.push_back(static_cast<TOstrel*>(S)->LastError()); });
        TOstrelTestAccess::SetRequestStream(Http, std::make_unique<THugeBody>(C.Size));
        // Fake is shared by all cases and its send count keeps growing, so each case compares with
        // its own starting value.
        const int SentBefore = Fake.Sent;
        Http.SetRaiseExceptions(false);
        EXPECT_EQ(C.Sent, Http.Start());
        if (C.Sent) {
            EXPECT_EQ(std::to_string(C.Size), Fake.Last("HttpSendRequestA")->Args[3]);
            EXPECT_TRUE(Errors.empty());
            Http.Stop();
            continue;
        }
        EXPECT_EQ(SentBefore, Fake.Sent) << "nothing is sent";
        EXPECT_EQ(87u, Http.LastError());
        EXPECT_EQ(std::vector<uint32_t>{87}, Errors);
        Http.SetRaiseExceptions(true);
        try {
            Http.Start();
            ADD_FAILURE() << "no exception";
        } catch (const vcl::Exception& E) {
            // The raised text names the limit, so it is more than the bare system text for 87.
            EXPECT_NE(std::string::npos, E.Message().find("4 GiB")) << E.Message();
        }
        EXPECT_EQ(SentBefore, Fake.Sent);
        Http.Stop();
    }
}

TEST_F(Request, StopWithNothingRunningCallsNothing) {
    TOstrel Http(nullptr);
    Http.Stop();
    EXPECT_TRUE(Fake.Calls.empty());
}

TEST_F(Request, StartClosesWhatAnEarlierRequestLeftOpen) {
    TOstrel Http(nullptr);
    ASSERT_TRUE(Http.Start());
    Fake.DeliverComplete(false, 12029);   // a failed send: the request is left open
    EXPECT_EQ(12029u, Http.LastError());
    // Taken after the failed completion, which leaves the handles open. The two closes that follow
    // are therefore the second Start's: the old request and its connection, with the session kept
    // for reuse.
    const int Closes = Fake.Count("InternetCloseHandle");
    ASSERT_TRUE(Http.Start());
    EXPECT_EQ(Closes + 2, Fake.Count("InternetCloseHandle"));
    Http.Stop();
}

TEST_F(Request, ErrorTextsCarryTheExtendedInformation) {
    // A nonzero InfoError makes the query for the response text fail. That code then replaces 4242
    // in the message and the text stays empty, as the second case shows.
    struct TCase { const char* Name; std::string Info; DWORD InfoError; std::string Expected; };
    // Longer than the 4096 characters that the message keeps, so the last 904 are dropped.
    const std::string Long(5000, 'x');
    const TCase Cases[] = {
        {"with response text", "550 No such file", 0, "text of 12003\r\nExtended error:4242 - 550 No such file\r\n"},
        {"query fails", "", 122, "text of 12003\r\nExtended error:122 - \r\n"},
        {"longer than the buffer", Long, 0, "text of 12003\r\nExtended error:4242 - " + std::string(4096, 'x') + "\r\n"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TOstrel Http(nullptr);
        Fake.ConnectError = 12003;
        Fake.ResponseInfo = C.Info;
        Fake.ResponseInfoError = C.InfoError;
        try {
            Http.Start();
            ADD_FAILURE() << "no exception";
        } catch (const vcl::Exception& E) {
            EXPECT_EQ(C.Expected, E.Message());
        }
        // The same text, without the closing line break that would print a blank line.
        EXPECT_EQ(C.Expected.substr(0, C.Expected.size() - 2), Http.LastErrorText());
    }
}

TEST_F(Request, AHandlerMayDeleteTheComponentWhileStartFiresOnError) {
    auto* Http = new TOstrel(nullptr);
    Fake.ConnectError = 12029;
    // The component is on the heap because the handler frees it. The test must not use or delete
    // Http after Start.
    Http->SetOnError([](vcl::TObject* S) { delete static_cast<TOstrel*>(S); });
    // RaiseExceptions is left at its default, under which a failed connect throws. Here Start has
    // to return false instead, because the component whose settings and error text it would need
    // no longer exists.
    EXPECT_FALSE(Http->Start());   // returns without touching the deleted component
}

}  // namespace
