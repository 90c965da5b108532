// Requests against real servers on loopback: statuses, queries, reads, bodies, bad input.
#include <algorithm>
#include <atomic>
#include <thread>

#include "peers/http_server.h"
#include "peers/nginx.h"
#include "peers/raw_server.h"
#include "transport/delivery.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TRawStep;

/// The statuses of a request up to its send's completion, with the body's 40/41 pairs dropped.
std::vector<DWORD> HeadStatuses(const TProbe& AProbe) {
    std::vector<DWORD> Result;
    for (DWORD S : AProbe.Statuses()) {
        Result.push_back(S);
        // Stops at the first 100, the send's own, so whatever later reads raise is left out: 30,
        // 31, 40, 41, 100, 40, 41, 100, 70 gives 30, 31, 40, 41, 100. Without a 100 the whole list
        // comes back.
        if (S == INTERNET_STATUS_REQUEST_COMPLETE) break;
    }
    return Result;
}

// The server most tests here share. Each path serves one purpose: a short body, a body too large
// for one small read, an echo, a listing of headers and a late answer.
std::unique_ptr<peers::THttpServer> HelloServer() {
    return std::make_unique<peers::THttpServer>([](httplib::Server& S) {
        S.Get("/hello", [](const httplib::Request&, httplib::Response& R) { R.set_content("hello world", "text/plain"); });
        S.Get("/big", [](const httplib::Request&, httplib::Response& R) { R.set_content(std::string(300000, 'x'), "text/plain"); });
        S.Post("/echo", [](const httplib::Request& Q, httplib::Response& R) {
            // Body and two headers joined by bars, so that one comparison checks all three.
            R.set_content(Q.body + "|" + Q.get_header_value("Content-Type") + "|" + Q.get_header_value("X-Test"),
                          "text/plain");
        });
        S.Get("/headers", [](const httplib::Request& Q, httplib::Response& R) {
            std::string Out;
            for (const char* Name : {"Accept", "User-Agent", "Pragma", "X-A", "X-B", "Expect"})
                Out += std::string(Name) + "=" + (Q.has_header(Name) ? Q.get_header_value(Name) : "<none>") + "\n";
            R.set_content(Out, "text/plain");
        });
        S.Get("/slow", [](const httplib::Request&, httplib::Response& R) {
            // Leaves time for a test to make calls while the send is still waiting for its
            // response.
            std::this_thread::sleep_for(300ms);
            R.set_content("late", "text/plain");
        });
    });
}

TEST(Request, FreshConnectionReportsEveryStageInOrder) {
    auto Server = HelloServer();
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server->Port(), "/hello");
    TEvent Done = SendAndWait(Request.Handle, Probe);
    ASSERT_TRUE(Done.Succeeded) << Done.Error;
    // A first connection raises the resolve pair 10/11 and the connect pair 20/21 before the
    // request's 30/31 and the response's 40/41; 100 completes the send.
    const std::vector<DWORD> Expected = {10, 11, 20, 21, 30, 31, 40, 41, 100};
    EXPECT_EQ(Expected, HeadStatuses(Probe));
    for (const TEvent& E : Probe.Events()) {
        if (E.Status == 11 || E.Status == 20 || E.Status == 21) { EXPECT_EQ("127.0.0.1", E.Text) << E.Status; }
        // Status 31 carries the number of bytes sent. Even a request without a body has a head
        // longer than 40 bytes.
        if (E.Status == 31) { EXPECT_GT(E.Number, 40u); }
    }
    EXPECT_EQ(200u, StatusCode(Request.Handle));
    TReadResult Body = ReadAll(Request.Handle, Probe);
    EXPECT_EQ(0u, Body.Error);
    EXPECT_EQ("hello world", Body.Body);
    Request.Close();
    ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_HANDLE_CLOSING));
    std::this_thread::sleep_for(50ms);   // nothing may follow 70
    EXPECT_EQ(INTERNET_STATUS_HANDLE_CLOSING, Probe.Statuses().back());
    EXPECT_EQ(1u, Probe.Count(INTERNET_STATUS_HANDLE_CLOSING));
    EXPECT_FALSE(Probe.Overlapped());
}

TEST(Request, ReusedConnectionSkipsResolveAndConnect) {
    auto Server = HelloServer();
    TSession Session;
    {
        // Read to the end and closed by the end of this scope, so the connection is free again
        // before the second request is opened.
        TProbe First;
        TRequest Request(Session.Handle, First, Server->Port(), "/hello");
        ASSERT_TRUE(SendAndWait(Request.Handle, First).Succeeded);
        EXPECT_EQ("hello world", ReadAll(Request.Handle, First).Body);
    }
    TProbe Second;
    TRequest Request(Session.Handle, Second, Server->Port(), "/hello");
    ASSERT_TRUE(SendAndWait(Request.Handle, Second).Succeeded);
    // Without 10, 11, 20 and 21: nothing is resolved or connected when a kept connection is used.
    const std::vector<DWORD> Expected = {30, 31, 40, 41, 100};
    EXPECT_EQ(Expected, HeadStatuses(Second));
    EXPECT_EQ("hello world", ReadAll(Request.Handle, Second).Body);
}

// One pool for the process: a session opened after another closed uses the connection the first
// one left, and closing a session leaves its pooled connections to the others.
TEST(Request, SessionsShareConnections) {
    auto Server = HelloServer();
    for (int Round = 0; Round < 2; ++Round) {
        SCOPED_TRACE(Round);
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server->Port(), "/hello");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        // Session is new in each round, so the missing connect in the second can only come from a
        // connection that outlived the first session.
        EXPECT_EQ(Round == 0 ? 1u : 0u, Probe.Count(INTERNET_STATUS_CONNECTING_TO_SERVER));
        // The body has to be read to its end, or the connection could not be used again in the
        // next round.
        ReadAll(Request.Handle, Probe);
    }
}

TEST(Request, ReadsReturnAtOnceWhenDataIsBufferedAndPendWhenNot) {
    // The body comes in two parts a moment apart: the first read finds data, a later one waits.
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"),
                               TRawStep::Sleep(300), TRawStep::Send("world"), TRawStep::WaitClosed(2000)}});
    // The server promises 10 bytes and sends 5, so the body is not over after "hello". It then
    // waits for the client to close, so the end of the body comes from the length and not from a
    // lost connection.
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    std::this_thread::sleep_for(100ms);   // let the first part arrive
    TReadResult Body = ReadAll(Request.Handle, Probe);
    EXPECT_EQ(0u, Body.Error);
    EXPECT_EQ("helloworld", Body.Body);
    // Lower bounds only, since the exact split into reads depends on timing. Both kinds must
    // occur: one that finds "hello" waiting and one that has to wait for "world".
    EXPECT_GE(Body.Immediate, 1u);
    EXPECT_GE(Body.Pending, 1u);
}

TEST(Request, LargeBodyArrivesWholeThroughSmallReads) {
    auto Server = HelloServer();
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server->Port(), "/big");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    // Let the engine fill its buffer and pause, then drain it with small reads.
    std::this_thread::sleep_for(200ms);
    // At 1000 bytes a read, the 300000 bytes take at least 300 reads, so the transfer has to go on
    // after a pause without losing anything.
    TReadResult Body = ReadAll(Request.Handle, Probe, 1000);
    EXPECT_EQ(0u, Body.Error);
    EXPECT_EQ(std::string(300000, 'x'), Body.Body);
}

TEST(Request, BackToBackRequestsKeepTheirOrderAndTheConnection) {
    // Open, send, read to the end, close, at once and again: the quick paths (a close that needs
    // no engine work, a read that waits a moment for the body behind the head, an engine that
    // takes the next send without sleeping) must still give every request its statuses in order,
    // 70 last, and leave the connection for the next request.
    PEERS_REQUIRE_NGINX();
    peers::TNginx& Nginx = peers::TNginx::Instance();
    TSession Session;
    constexpr int Count = 40;
    for (int I = 0; I < Count; ++I) {
        SCOPED_TRACE(I);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Nginx.HttpPort(), "/static/hello.txt", INTERNET_FLAG_KEEP_CONNECTION);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(0u, Body.Error);
        EXPECT_EQ(peers::NginxHelloBody, Body.Body);
        // Taken before the close, so that the handle in each event can still be compared with it
        // afterwards.
        HINTERNET Handle = Request.Handle;
        Request.Close();
        // Read straight after Close, with no wait in between: 70 must already have been delivered
        // when Close returns.
        std::vector<DWORD> Statuses = Probe.Statuses();
        const std::vector<DWORD> Fresh = {10, 11, 20, 21, 30, 31, 40, 41, 100}, Reused = {30, 31, 40, 41, 100};
        // Only the first round may connect. One that left its connection unusable would show up as
        // a fresh list in the round after it.
        EXPECT_EQ(I == 0 ? Fresh : Reused, HeadStatuses(Probe));
        // After the send's 100: the body's 40/41 pairs, each pending read's 100, then 70 alone.
        const auto Head = std::find(Statuses.begin(), Statuses.end(), DWORD{INTERNET_STATUS_REQUEST_COMPLETE});
        // The bound It + 1 leaves out the last status, which must be 70 and is checked by itself
        // below.
        for (auto It = Head + 1; It + 1 < Statuses.end(); ++It)
            EXPECT_TRUE(*It == 40 || *It == 41 || *It == 100) << *It;
        EXPECT_EQ(INTERNET_STATUS_HANDLE_CLOSING, Statuses.back());
        EXPECT_EQ(1u, Probe.Count(INTERNET_STATUS_HANDLE_CLOSING));
        // The server's connection must stay open through the close, or the next round could not
        // reuse it.
        EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_CLOSING_CONNECTION));
        // One completion belongs to the send and each of the others to a read that had to wait:
        // two pending reads make three in all.
        EXPECT_EQ(Body.Pending, Probe.Count(INTERNET_STATUS_REQUEST_COMPLETE) - 1);
        for (const TEvent& E : Probe.Events()) EXPECT_EQ(Handle, E.Handle);
        EXPECT_FALSE(Probe.Overlapped());
    }
}

TEST(Request, ClosingBeforeTheBodyEndsCutsItsConnection) {
    // The other side of the quick close: a request still on the wire is taken off it, and its
    // connection is not left half read for the next request, which gets a connection of its own.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                               TRawStep::WaitClosed(5000)},
                              {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"),
                               TRawStep::WaitClosed(5000)}});
    // The server holds one script per connection. The first sends 3 of its 10 promised bytes and
    // then waits for the client to close; the second gives a whole answer.
    TSession Session;
    {
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/", INTERNET_FLAG_KEEP_CONNECTION);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        // Seven bytes of the body are still to come, so this connection cannot serve another
        // request.
        Request.Close();
        EXPECT_EQ(INTERNET_STATUS_HANDLE_CLOSING, Probe.Statuses().back());
    }
    EXPECT_TRUE(Server.WaitForFinished(1));   // the server saw the first connection close
    TProbe Next;
    TRequest Request(Session.Handle, Next, Server.Port(), "/");
    ASSERT_TRUE(SendAndWait(Request.Handle, Next).Succeeded);
    // One connect shows that the half-read connection was not taken up again, and "next" that the
    // answer is that of the second script.
    EXPECT_EQ(1u, Next.Count(INTERNET_STATUS_CONNECTING_TO_SERVER));
    EXPECT_EQ("next", ReadAll(Request.Handle, Next).Body);
}

TEST(Request, BodyAndHeadersReachTheServer) {
    auto Server = HelloServer();
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server->Port(), "/echo", 0, "POST");
    // The header block ends with an empty line of its own, which has to be accepted without
    // cutting off the body that follows.
    TEvent Done = SendAndWait(Request.Handle, Probe, "X-Test: yes\r\nContent-Type: text/plain\r\n\r\n", "payload");
    ASSERT_TRUE(Done.Succeeded);
    EXPECT_EQ("payload|text/plain|yes", ReadAll(Request.Handle, Probe).Body);
    // The number in status 31 counts the body as well: the 7 bytes of "payload" on top of a head
    // of more than 40.
    for (const TEvent& E : Probe.Events())
        if (E.Status == INTERNET_STATUS_REQUEST_SENT) { EXPECT_GT(E.Number, 7u + 40u); }
}

TEST(Request, ALargeBodysProgressIsReportedAsItGoesOut) {
    struct TCase {
        const char* Verb;
        size_t Body;
        size_t AtLeast, AtMost;   // statuses 31
    };
    constexpr size_t Step = 64 * 1024;
    // The upper limit allows one report for each 64 KiB and one more: 3 MiB gives 48 + 1 = 49, and
    // 1 MiB + 17 bytes gives 16 + 1 = 17. Small or empty bodies get exactly one report, at the
    // end.
    const TCase Cases[] = {
        {"GET", 0, 1, 1},
        {"POST", 1000, 1, 1},
        {"POST", 3 * 1024 * 1024, 3, 3 * 1024 * 1024 / Step + 1},
        {"PUT", 3 * 1024 * 1024, 3, 3 * 1024 * 1024 / Step + 1},
        {"PATCH", 1024 * 1024 + 17, 2, 1024 * 1024 / Step + 1},
    };
    // The server closes each connection and says so: a pooled connection it had closed would
    // make libcurl send the request again, with its progress from the start.
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"),
                               TRawStep::Close()}});
    size_t Index = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Verb) + " " + std::to_string(C.Body));
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/up", 0, C.Verb);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe, "", std::string(C.Body, 'u')).Succeeded);
        // The server keeps the requests of all cases, so the count goes up by one each time and
        // Index - 1 picks the one just sent.
        ASSERT_TRUE(Server.WaitForRequests(++Index));
        ASSERT_EQ(C.Body, Server.Requests()[Index - 1].Body.size());
        std::vector<DWORD> Counts;
        for (const TEvent& E : Probe.Events())
            if (E.Status == INTERNET_STATUS_REQUEST_SENT) Counts.push_back(E.Number);
        // An ASSERT, because back() below needs at least one entry.
        ASSERT_GE(Counts.size(), C.AtLeast);
        EXPECT_LE(Counts.size(), C.AtMost);
        const size_t Head = Server.Requests()[Index - 1].Head.size();
        // The count covers head and body together: for the POST of 1000 bytes, the length of its
        // head plus 1000.
        EXPECT_EQ(Head + C.Body, Counts.back()) << "the last one counts all of it";
        for (size_t I = 1; I < Counts.size(); ++I) {
            EXPECT_LT(Counts[I - 1], Counts[I]);
            // Reports lie at least 64 KiB apart, except for the last, which comes when everything
            // is out and may add only a small remainder.
            if (I + 1 < Counts.size()) { EXPECT_GE(Counts[I] - Counts[I - 1], Step) << I; }
        }
    }
}

TEST(Request, RequestHeadersAreExactlyWhatWasAsked) {
    struct TCase {
        const char* Name;
        std::vector<const char*> Accept;
        DWORD Flags;
        const char* Headers;
        std::string Expected;
    };
    const TCase Cases[] = {
        {"nothing extra", {}, 0, "",
         "Accept=<none>\nUser-Agent=ostrel-test\nPragma=<none>\nX-A=<none>\nX-B=<none>\nExpect=<none>\n"},
        {"accept types joined", {"text/html", "image/png"}, 0, "",
         "Accept=text/html, image/png\nUser-Agent=ostrel-test\nPragma=<none>\nX-A=<none>\nX-B=<none>\nExpect=<none>\n"},
        {"pragma no-cache", {}, INTERNET_FLAG_PRAGMA_NOCACHE, "X-A: 1\r\nX-B: 2\r\n",
         "Accept=<none>\nUser-Agent=ostrel-test\nPragma=no-cache\nX-A=1\nX-B=2\nExpect=<none>\n"},
    };
    auto Server = HelloServer();
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The API takes a list that ends with a null pointer. The copy gets that end mark, so an
        // empty list becomes a lone null and asks for no Accept header.
        std::vector<const char*> Accept = C.Accept;
        Accept.push_back(nullptr);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server->Port(), "/headers", C.Flags, "GET", "127.0.0.1", Accept.data());
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe, C.Headers).Succeeded);
        EXPECT_EQ(C.Expected, ReadAll(Request.Handle, Probe).Body);
    }
}

TEST(Request, QueriesGiveTheFinalResponse) {
    peers::TRawServer Server({{TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nX-One: 1\r\n"
                                              "Content-Length: 2\r\n\r\nno"),
                               TRawStep::WaitClosed(2000)}});
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    // The interim 100 is reported by a status of its own, and then leaves no trace in the status
    // code or the raw headers checked below.
    EXPECT_EQ(1u, Probe.Count(INTERNET_STATUS_INTERMEDIATE_RESPONSE));
    EXPECT_EQ(404u, StatusCode(Request.Handle));
    const std::string Raw = "HTTP/1.1 404 Not Found\r\nX-One: 1\r\nContent-Length: 2\r\n\r\n";
    EXPECT_EQ(Raw, RawHeaders(Request.Handle));

    struct TCase {
        const char* Name;
        DWORD Level;
        DWORD Size;
        BOOL Ok;
        DWORD Error;
        DWORD Length;
    };
    // Raw is 24 + 10 + 19 + 2 = 55 bytes, so Fit is 56 with the zero. On success Length becomes
    // 55, without the zero; on failure it becomes 56, the size to offer next time.
    const DWORD Fit = static_cast<DWORD>(Raw.size() + 1);
    const TCase Cases[] = {
        {"headers fit with their zero", HTTP_QUERY_RAW_HEADERS_CRLF, Fit, TRUE, 0, Fit - 1},
        {"one byte short", HTTP_QUERY_RAW_HEADERS_CRLF, Fit - 1, FALSE, ERROR_INSUFFICIENT_BUFFER, Fit},
        {"empty buffer", HTTP_QUERY_RAW_HEADERS_CRLF, 0, FALSE, ERROR_INSUFFICIENT_BUFFER, Fit},
        {"number in 4 bytes", HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, 4, TRUE, 0, 4},
        {"number in 2 bytes", HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, 2, FALSE, ERROR_INSUFFICIENT_BUFFER, 4},
        {"status as text", HTTP_QUERY_STATUS_CODE, 16, TRUE, 0, 3},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // At least one byte even when size 0 is offered, so that data() gives a real pointer and
        // the case tests the size and not a null buffer.
        std::vector<char> Buffer(std::max<DWORD>(C.Size, 1));
        // Goes in as the space offered and comes back as the length written or needed, so it is
        // set anew for each case.
        DWORD Length = C.Size;
        platform::SetLastError(0);
        EXPECT_EQ(C.Ok, HttpQueryInfoA(Request.Handle, C.Level, Buffer.data(), &Length, nullptr));
        EXPECT_EQ(C.Length, Length);
        if (!C.Ok) { EXPECT_EQ(C.Error, platform::GetLastError()); }
    }
    // None of the queries, failed ones included, has used up any of the body.
    EXPECT_EQ("no", ReadAll(Request.Handle, Probe).Body);
}

TEST(Request, LineBreaksInRequestTextsAreRefused) {
    auto Server = HelloServer();
    TSession Session;
    // Opened by hand rather than through TRequest, because here the opening calls themselves have
    // to fail.
    HINTERNET Connection = InternetConnectA(Session.Handle, "127.0.0.1", Server->Port(), nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(nullptr, Connection);
    struct TCase {
        const char* Name;
        const char* Verb;
        const char* Object;
        const char* Accept;
    };
    // These texts go into the request line or a header as they are. A line break would start a
    // line of its own, and a blank in the verb would shift the parts of the request line.
    const TCase Opens[] = {
        {"verb with CR LF", "GET\r\nX: y", "/", nullptr},
        {"verb with a blank", "GET /evil", "/", nullptr},
        {"object with LF", "GET", "/a\nHost: evil", nullptr},
        {"object with CR", "GET", "/a\rb", nullptr},
        {"accept type with CR LF", "GET", "/", "text/html\r\nX-Evil: 1"},
    };
    for (const TCase& C : Opens) {
        SCOPED_TRACE(C.Name);
        // A null Accept makes an empty list, so in those cases only the verb or the object can be
        // the cause of the refusal.
        const char* Accept[] = {C.Accept, nullptr};
        platform::SetLastError(0);
        EXPECT_EQ(nullptr, HttpOpenRequestA(Connection, C.Verb, C.Object, nullptr, nullptr, Accept, 0, 1));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    }
    struct THeaderCase {
        const char* Name;
        std::string Block;
    };
    // The NUL case gives its length, 6 + 1 + 9 + 2 = 18; without it the string would end at the
    // NUL and the rest would never be tested.
    const THeaderCase Sends[] = {
        {"bare LF inside a line", "X-A: 1\nX-Evil: 2\r\n"},
        {"bare CR inside a line", "X-A: 1\rX-Evil: 2\r\n"},
        {"NUL inside a line", std::string("X-A: 1\0X-Evil: 2\r\n", 18)},
    };
    TProbe Probe;
    // A valid request, used for all the sends below, so that only the header block can be what is
    // refused.
    HINTERNET Request = HttpOpenRequestA(Connection, "GET", "/hello", nullptr, nullptr, nullptr, 0, Probe.Context());
    ASSERT_NE(nullptr, Request);
    for (const THeaderCase& C : Sends) {
        SCOPED_TRACE(C.Name);
        platform::SetLastError(0);
        // The refusal comes from the call itself, not through a later completion status.
        EXPECT_EQ(FALSE, HttpSendRequestA(Request, C.Block.data(), static_cast<DWORD>(C.Block.size()), nullptr, 0));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    }
    EXPECT_EQ(0u, Probe.Events().size());   // nothing was sent
    // In a URL an at sign ends the user part and a slash ends the host, so neither can belong to a
    // host name.
    const std::pair<const char*, const char*> Hosts[] = {{"CR LF", "a\r\nb"}, {"at sign", "evil@127.0.0.1"}, {"slash", "a/b"}};
    for (auto [Name, Host] : Hosts) {
        SCOPED_TRACE(Name);
        EXPECT_EQ(nullptr, InternetConnectA(Session.Handle, Host, 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    }
    EXPECT_EQ(nullptr, InternetOpenA("agent\r\nX-Evil: 1", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    InternetCloseHandle(Request);
    // The request reports to Probe through its context, so Probe must not go away before the last
    // status has arrived.
    EXPECT_TRUE(Probe.WaitClosed(Request));
    InternetCloseHandle(Connection);
}

TEST(Request, EveryEntryPointChecksTheHandleKind) {
    auto Server = HelloServer();
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server->Port(), "/hello");
    // A handle that was really given out and then closed, unlike Bogus, which is just a number.
    // Both must be refused in the same way.
    HINTERNET Closed = HttpOpenRequestA(Request.Connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(InternetCloseHandle(Closed));
    const HINTERNET Bogus = reinterpret_cast<HINTERNET>(static_cast<uintptr_t>(0x12345));
    char Buffer[64];
    DWORD Length = sizeof Buffer, Count = 0;
    struct TCase {
        const char* Name;
        std::function<bool()> Call;
    };
    // Each call passes a handle that is closed, made up or of the wrong kind. The lambdas turn the
    // different return types into one success flag, so that one loop can check them all for the
    // same error.
    const TCase Cases[] = {
        {"connect on a request", [&] { return InternetConnectA(Request.Handle, "h", 80, nullptr, nullptr, 3, 0, 0) != nullptr; }},
        {"open request on a session", [&] { return HttpOpenRequestA(Session.Handle, "GET", "/", nullptr, nullptr, nullptr, 0, 0) != nullptr; }},
        {"send on a connection", [&] { return HttpSendRequestA(Request.Connection, nullptr, 0, nullptr, 0) != FALSE; }},
        {"query on a session", [&] { return HttpQueryInfoA(Session.Handle, 22, Buffer, &Length, nullptr) != FALSE; }},
        {"read on a connection", [&] { return InternetReadFile(Request.Connection, Buffer, 1, &Count) != FALSE; }},
        {"send on a closed request", [&] { return HttpSendRequestA(Closed, nullptr, 0, nullptr, 0) != FALSE; }},
        {"close twice", [&] { return InternetCloseHandle(Closed) != FALSE; }},
        {"close a made-up handle", [&] { return InternetCloseHandle(Bogus) != FALSE; }},
        {"option on a made-up handle", [&] { return InternetSetOptionA(Bogus, 28, "u", 1) != FALSE; }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        platform::SetLastError(0);
        EXPECT_FALSE(C.Call());
        EXPECT_EQ(ERROR_INVALID_HANDLE, platform::GetLastError());
    }
    // This function reports failure with a value of its own, because null is a proper result that
    // means no callback was set before.
    EXPECT_EQ(INTERNET_INVALID_STATUS_CALLBACK, InternetSetStatusCallback(Bogus, Callback));
}

TEST(Request, QueriesAndReadsBeforeTheResponseAreInTheWrongState) {
    auto Server = HelloServer();
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server->Port(), "/slow");
    DWORD Code = 0, Length = 4, Count = 0;
    char Buffer[16];
    // Nothing has been sent yet, so there is no status to ask for. The handle is of the right
    // kind, hence an error about its state and not about the handle.
    EXPECT_FALSE(HttpQueryInfoA(Request.Handle, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &Code, &Length, nullptr));
    EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_STATE, platform::GetLastError());
    // The server holds its answer back for 300 ms, so the read and the second send below come
    // while this send is under way.
    SendPending(Request.Handle);
    EXPECT_FALSE(InternetReadFile(Request.Handle, Buffer, sizeof Buffer, &Count));
    EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_STATE, platform::GetLastError());
    EXPECT_FALSE(HttpSendRequestA(Request.Handle, nullptr, 0, nullptr, 0));
    EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_STATE, platform::GetLastError());
    ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_REQUEST_COMPLETE));
    // The refused calls have not disturbed the first send: its body arrives whole.
    EXPECT_EQ("late", ReadAll(Request.Handle, Probe).Body);
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

// A session whose callback returns at once gets every status on the thread that raised it, in
// the same order as through a delivery thread; the option belongs to sessions only.
TEST(Request, ACallbackThatReturnsAtOnceGetsStatusesWithoutADeliveryThread) {
    auto Server = HelloServer();
    TSession Session;
    const DWORD On = 1;
    // Set before the request is opened, so that it holds from the first status on.
    ASSERT_TRUE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE, &On, sizeof On));
    TProbe Probe;
    std::atomic<int> OnDelivery{0};
    // Asks from inside the callback which kind of thread it runs on. The counter is atomic because
    // statuses may come from threads other than the test's.
    Probe.OnStatus = [&](const TEvent&) { OnDelivery += transport::detail::OnDeliveryThread() ? 1 : 0; };
    TRequest Request(Session.Handle, Probe, Server->Port(), "/hello");
    // The option is known but does not fit a request, so the error names the handle's type instead
    // of calling the handle invalid.
    EXPECT_FALSE(InternetSetOptionA(Request.Handle, INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE, &On, sizeof On));
    EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, platform::GetLastError());
    TEvent Done = SendAndWait(Request.Handle, Probe);
    ASSERT_TRUE(Done.Succeeded) << Done.Error;
    // The same list as for a fresh connection in the ordinary way of delivery: only the thread
    // changes, not the order.
    EXPECT_EQ((std::vector<DWORD>{10, 11, 20, 21, 30, 31, 40, 41, 100}), HeadStatuses(Probe));
    EXPECT_EQ("hello world", ReadAll(Request.Handle, Probe).Body);
    Request.Close();
    // The closing status is the last one, so after it the counter can no longer change.
    ASSERT_TRUE(Probe.WaitFor(INTERNET_STATUS_HANDLE_CLOSING));
    EXPECT_EQ(0, OnDelivery.load());
}

}  // namespace
}  // namespace transport_test
