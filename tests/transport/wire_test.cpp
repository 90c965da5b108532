// What reaches the server is what the program described, and what the program is told is what
// happened: request lines, methods across redirects, proxies' answers, failed retries, and bytes
// that arrive on a connection nobody asked.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/raw_server.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TRawScript;
using peers::TRawStep;

// Runs requests through the WinINet calls against a raw peer that follows a script of steps (read,
// send, wait, close, reset), then compares both ends: the heads and bodies the peer recorded, and
// the results, errors and bodies the program got. A script covers one connection: with several
// scripts, connection k takes script k, and a lone script is run again for later connections. So
// whether the client reuses a connection decides which step answers it, and several tests rest on
// that. A test first waits for its send to end, then calls WaitForRequests with the number it
// expects, and only then indexes Requests().
const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Without a line end in AHead, find gives npos and the whole text comes back, so a malformed head
// shows up in full in the failed comparison.
std::string RequestLine(const std::string& AHead) { return AHead.substr(0, AHead.find("\r\n")); }

// The line ends on both sides make this a match of one whole line: "X-A: a" is not found in "X-A:
// ab" nor in "Y-X-A: a", and the request line never counts. The comparison is case-sensitive.
bool HasHeaderLine(const std::string& AHead, const std::string& ALine) {
    return AHead.find("\r\n" + ALine + "\r\n") != std::string::npos;
}

// The length leaves out the terminating null. A failed ASSERT returns from this helper only, so
// the calling test records the failure and goes on.
void SetText(HINTERNET AHandle, DWORD AOption, const std::string& AText) {
    ASSERT_TRUE(InternetSetOptionA(AHandle, AOption, AText.c_str(), static_cast<DWORD>(AText.size())));
}

// Host and port without a scheme; the same form serves as the proxy argument of a session and as
// the value of the proxy environment variables.
std::string ProxyList(uint16_t APort) { return "127.0.0.1:" + std::to_string(APort); }

// Escapes the program wrote are neither decoded nor escaped twice, while bytes that may not stand
// on a request line are escaped.
TEST(Wire, TheObjectNameKeepsItsEscapesOnTheRequestLine) {
    struct TCase {
        const char* Object;
        // What must stand between the verb and the HTTP version.
        const char* Target;
    };
    // A percent sign is kept only before two hex digits: "%3F" stays, "%zz" becomes "%25zz" and a
    // last "%" becomes "%25". Bytes outside ASCII are escaped one by one, so C3 A9 gives "%C3%A9".
    // A "#" in the path is escaped, but after the "?" it cuts off the rest: "/p?q=1#fragment" goes
    // out as "/p?q=1". A name without a leading slash gets one.
    const TCase Cases[] = {
        {"/a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1", "/a%3Fb/c?x=a%26y%3D1&t=%23z&p=1%2B1"},
        {"/a b/caf\xC3\xA9?q=a b", "/a%20b/caf%C3%A9?q=a%20b"},
        {"/100%/x%zz?p=%", "/100%25/x%25zz?p=%25"},
        {"/\"<>\\^`{|}?\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D?%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"/p#not-a-fragment", "/p%23not-a-fragment"},
        {"/p?q=1#fragment", "/p?q=1"},
        {"/p?a?b=/c", "/p?a?b=/c"},
        {"x/%7B%25", "/x/%7B%25"},
    };
    // The peer closes after each answer, so each case comes in on a new connection and starts the
    // script from its first step.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Close()}});
    TSession Session;
    // The server's record grows over all the cases, so case n is found at index n and needs n + 1
    // requests to have arrived.
    size_t Index = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Object);
        // Declared before the request, so it is destroyed after it and is still there for statuses
        // that come while the handle closes.
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), C.Object);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        ASSERT_TRUE(Server.WaitForRequests(Index + 1));
        EXPECT_EQ(std::string("GET ") + C.Target + " HTTP/1.1", RequestLine(Server.Requests()[Index].Head));
        ++Index;
    }
}

TEST(Wire, TheVerbGoesOutInUpperCaseAndAnEmptyBodyHasALength) {
    struct TCase {
        const char* Verb;
        const char* Body;
        const char* Line;
        // True for an empty POST or PUT, which must say "Content-Length: 0". False claims nothing:
        // an empty DELETE or OPTIONS is not checked for the field.
        bool ZeroLength;
    };
    // The verbs come in mixed case on purpose, and each must reach the server in capitals, with or
    // without a body.
    const TCase Cases[] = {
        {"post", "", "POST / HTTP/1.1", true},
        {"put", "", "PUT / HTTP/1.1", true},
        {"Post", "abc", "POST / HTTP/1.1", false},
        {"pUt", "abc", "PUT / HTTP/1.1", false},
        {"delete", "", "DELETE / HTTP/1.1", false},
        {"patch", "x", "PATCH / HTTP/1.1", false},
        {"Options", "", "OPTIONS / HTTP/1.1", false},
        {"oPtions", "x", "OPTIONS / HTTP/1.1", false},
        {"head", "", "HEAD / HTTP/1.1", false},
        {"get", "", "GET / HTTP/1.1", false},
    };
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Close()}});
    TSession Session;
    size_t Index = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Verb) + " with '" + C.Body + "'");
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/", 0, C.Verb);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe, "", C.Body).Succeeded);
        ASSERT_TRUE(Server.WaitForRequests(Index + 1));
        // A copy of the record; the index moves on only here, after the wait above has used it.
        const peers::TRawRequest Seen = Server.Requests()[Index++];
        EXPECT_EQ(C.Line, RequestLine(Seen.Head));
        EXPECT_EQ(C.Body, Seen.Body);
        if (C.ZeroLength) { EXPECT_TRUE(HasHeaderLine(Seen.Head, "Content-Length: 0")) << Seen.Head; }
        // A body that is not empty must be announced with its exact size, so "abc" needs
        // "Content-Length: 3".
        if (*C.Body) { EXPECT_TRUE(HasHeaderLine(Seen.Head, "Content-Length: " + std::to_string(std::strlen(C.Body)))); }
    }
}

// Only a 303 changes the verb, to GET, and drops the body; HEAD stays HEAD even then. The other
// codes repeat the request as it was, a POST after a 301 or 302 included.
TEST(Wire, ARedirectKeepsTheMethodAndBodyExceptA303) {
    struct TCase {
        const char* Verb;
        int Code;
        const char* Second;   // the followed request's verb
        // Also false for the GET and HEAD rows, which have no body to lose.
        bool KeepsBody;
    };
    const TCase Cases[] = {
        {"PUT", 303, "GET", false},        {"POST", 303, "GET", false},       {"DELETE", 303, "GET", false},
        {"PATCH", 303, "GET", false},      {"OPTIONS", 303, "GET", false},    {"HEAD", 303, "HEAD", false},
        {"PUT", 301, "PUT", true},         {"PUT", 302, "PUT", true},         {"PUT", 307, "PUT", true},
        {"PUT", 308, "PUT", true},         {"POST", 301, "POST", true},       {"POST", 302, "POST", true},
        {"POST", 307, "POST", true},       {"POST", 308, "POST", true},       {"DELETE", 301, "DELETE", true},
        {"DELETE", 302, "DELETE", true},   {"DELETE", 307, "DELETE", true},   {"PATCH", 302, "PATCH", true},
        {"PATCH", 308, "PATCH", true},     {"OPTIONS", 301, "OPTIONS", true}, {"OPTIONS", 307, "OPTIONS", true},
        {"HEAD", 301, "HEAD", false},      {"HEAD", 302, "HEAD", false},      {"HEAD", 307, "HEAD", false},
        {"HEAD", 308, "HEAD", false},      {"GET", 303, "GET", false},        {"GET", 301, "GET", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Verb) + " " + std::to_string(C.Code));
        // The empty body is announced with a length, so the client knows where the redirect ends
        // and can send the next hop on the same connection.
        const std::string Redirect = "HTTP/1.1 " + std::to_string(C.Code) +
                                     " Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
        // Both hops are in one script: on a second connection the script would start over and
        // answer "/next" with the redirect again.
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Redirect), TRawStep::Read(), TRawStep::Send(Ok),
                                   TRawStep::Close()}});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/first", 0, C.Verb);
        // A GET and a HEAD carry no body; the others carry the program's.
        const bool Carries = std::strcmp(C.Verb, "GET") != 0 && std::strcmp(C.Verb, "HEAD") != 0;
        TEvent Done = SendAndWait(Request.Handle, Probe, "", Carries ? "payload" : "");
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        // The program sees the status of the last hop, not the redirect's.
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        ASSERT_TRUE(Server.WaitForRequests(2));
        const peers::TRawRequest First = Server.Requests()[0], Second = Server.Requests()[1];
        EXPECT_EQ(std::string(C.Verb) + " /first HTTP/1.1", RequestLine(First.Head));
        EXPECT_EQ(Carries ? "payload" : "", First.Body);
        EXPECT_EQ(std::string(C.Second) + " /next HTTP/1.1", RequestLine(Second.Head));
        EXPECT_EQ(C.KeepsBody ? "payload" : "", Second.Body);
        // A request that lost its body must lose the length with it, or the server would wait for
        // bytes that never come.
        if (!C.KeepsBody) { EXPECT_EQ(std::string::npos, Second.Head.find("Content-Length")) << Second.Head; }
    }
}

TEST(Wire, AHeadReadsNoBodyWhateverTheLengthSays) {
    // The server announces a large body it never sends and keeps the connection open: the request
    // ends at the head, not at a timeout, and the connection serves the next request.
    const std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nContent-Type: text/plain\r\n\r\n";
    // The answer to "/next" comes after the HEAD's in the same script, so it is reached only on
    // the kept connection. A new connection would get the large head again, and the GET would wait
    // for its body.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Head), TRawStep::Read(), TRawStep::Send(Ok),
                               TRawStep::WaitClosed(10000)}});
    TSession Session;
    {
        // The block ends the HEAD request and its probe before the next request is opened.
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/big", 0, "head");
        const DWORD Receive = 30000;   // far longer than the test may take: a wait for the body would show
        ASSERT_TRUE(InternetSetOptionA(Request.Handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &Receive, sizeof Receive));
        TEvent Done = SendAndWait(Request.Handle, Probe);
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        // The announced length is still reported to the program, although no body follows it.
        EXPECT_NE(std::string::npos, RawHeaders(Request.Handle).find("Content-Length: 1000000"));
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(0u, Body.Error);
        EXPECT_EQ("", Body.Body);
    }
    TProbe Probe;
    TRequest Next(Session.Handle, Probe, Server.Port(), "/next");
    ASSERT_TRUE(SendAndWait(Next.Handle, Probe).Succeeded);
    EXPECT_EQ("ok", ReadAll(Next.Handle, Probe).Body);
    ASSERT_TRUE(Server.WaitForRequests(2));
    EXPECT_EQ("HEAD /big HTTP/1.1", RequestLine(Server.Requests()[0].Head));
    // Connections are numbered from 0, so 0 for the second request means it came in on the first
    // connection.
    EXPECT_EQ(0u, Server.Requests()[1].Connection) << "the connection was kept";
}

TEST(Wire, TheRequestHeadersQueryGivesTheLastHeadSent) {
    const std::string Redirect = "HTTP/1.1 307 Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
    // The second hop is read and then reset, so its head is on record at the server while no
    // response to it exists.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Redirect), TRawStep::Read(), TRawStep::Reset()}});
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/first", 0, "patch");
    // Length goes in as the size of the buffer and comes back as the length of the text without
    // its null. On failure the error code is returned and AText stays as it was. DWORD{0} gives
    // both returns the same type, which the deduced return type requires.
    auto Sent = [&](DWORD ALevel, std::string& AText) {
        std::string Buffer(4096, '\0');
        DWORD Length = static_cast<DWORD>(Buffer.size());
        if (!HttpQueryInfoA(Request.Handle, ALevel, Buffer.data(), &Length, nullptr)) return platform::GetLastError();
        AText = Buffer.substr(0, Length);
        return DWORD{0};
    };
    // The request flag turns the query from the response's head to the one that was sent.
    constexpr DWORD Level = HTTP_QUERY_RAW_HEADERS_CRLF | HTTP_QUERY_FLAG_REQUEST_HEADERS;
    std::string Text;
    EXPECT_EQ(ERROR_HTTP_HEADER_NOT_FOUND, Sent(Level, Text)) << "nothing sent yet";
    // A request has no status code, so this is an invalid query and not merely a missing header.
    EXPECT_EQ(ERROR_HTTP_INVALID_QUERY_REQUEST, Sent(HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_REQUEST_HEADERS, Text));
    // The server never asks for a login here. Whatever the credentials add to the head must appear
    // in the query just as the server read it.
    SetText(Request.Handle, INTERNET_OPTION_USERNAME, "user");
    SetText(Request.Handle, INTERNET_OPTION_PASSWORD, "secret");
    // The second hop is cut: the send fails, and what went out is still known.
    TEvent Done = SendAndWait(Request.Handle, Probe, "X-Test: 1\r\n", "body");
    EXPECT_FALSE(Done.Succeeded);
    ASSERT_EQ(0u, Sent(Level, Text));
    // rfind from position 0 tests the start of the text: the head is the second hop's, with the
    // verb in capitals, and not that of "/first".
    EXPECT_EQ(0u, Text.rfind("PATCH /next HTTP/1.1\r\n", 0)) << Text;
    EXPECT_TRUE(HasHeaderLine(Text, "X-Test: 1")) << Text;
    EXPECT_TRUE(HasHeaderLine(Text, "Content-Length: 4")) << Text;
    EXPECT_EQ(std::string::npos, Text.find("body"));
    EXPECT_TRUE(Text.ends_with("\r\n\r\n")) << Text;
    ASSERT_TRUE(Server.WaitForRequests(2));
    EXPECT_EQ(Server.Requests()[1].Head, Text) << "exactly what the server read";
}

// When the proxy turns down the CONNECT, the request still completes: the program gets the proxy's
// status and headers, but not its body.
TEST(Wire, AProxysRefusalOfTheTunnelIsTheResponse) {
    for (int Code : {403, 502}) {
        SCOPED_TRACE(Code);
        const std::string Refusal = "HTTP/1.1 " + std::to_string(Code) +
                                    " No\r\nX-Proxy-Said: no\r\nContent-Length: 4\r\n\r\nnope";
        peers::TRawServer Proxy({{TRawStep::Read(), TRawStep::Send(Refusal), TRawStep::Close()}});
        TSession Session(INTERNET_OPEN_TYPE_PROXY, ProxyList(Proxy.Port()).c_str());
        TProbe Probe;
        // The secure flag makes the client ask the proxy for a tunnel. The name is under
        // ".invalid", which never resolves, so it has to be passed to the proxy as it stands.
        TRequest Request(Session.Handle, Probe, 443, "/x", INTERNET_FLAG_SECURE, "GET", "target.invalid");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        EXPECT_EQ(static_cast<DWORD>(Code), StatusCode(Request.Handle));
        EXPECT_NE(std::string::npos, RawHeaders(Request.Handle).find("X-Proxy-Said: no"));
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(0u, Body.Error);
        // The proxy did send "nope"; those bytes are withheld, and reading ends at once without an
        // error.
        EXPECT_EQ("", Body.Body);
        ASSERT_TRUE(Proxy.WaitForRequests(1));
        EXPECT_EQ("CONNECT target.invalid:443 HTTP/1.1", RequestLine(Proxy.Requests()[0].Head));
    }
}

TEST(Wire, AFailureAfterAProxyLoginIsNotTheOldChallenge) {
    // The proxy asks for a login, lets the authenticated CONNECT through, and then the far end is
    // no TLS server at all.
    const std::string Challenge =
        "HTTP/1.1 407 Login\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
    // Accepts the CONNECT, then sends plain text where the client expects the TLS handshake.
    const TRawScript Tunnel = {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 Connection established\r\n\r\n"),
                               TRawStep::Send("this is not a TLS record\r\n\r\n"), TRawStep::Close()};
    // The challenge comes first, with the tunnel's steps after it on the same connection.
    TRawScript First = {TRawStep::Read(), TRawStep::Send(Challenge)};
    First.insert(First.end(), Tunnel.begin(), Tunnel.end());
    // Covers both ways a client may go on after the 407: on the same connection it meets the
    // tunnel steps at the end of the first script, on a new one it meets them as the second
    // script.
    peers::TRawServer Proxy({First, Tunnel});
    TSession Session(INTERNET_OPEN_TYPE_PROXY, ProxyList(Proxy.Port()).c_str());
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, 443, "/x", INTERNET_FLAG_SECURE, "GET", "target.invalid");
    SetText(Request.Handle, INTERNET_OPTION_PROXY_USERNAME, "user");
    SetText(Request.Handle, INTERNET_OPTION_PROXY_PASSWORD, "secret");
    TEvent Done = SendAndWait(Request.Handle, Probe);
    EXPECT_FALSE(Done.Succeeded);
    // The error must be that of the handshake; the 407 answered earlier must not come back as the
    // result.
    EXPECT_EQ(ERROR_INTERNET_SECURITY_CHANNEL_ERROR, Done.Error);
    ASSERT_TRUE(Proxy.WaitForRequests(2));
    // The second CONNECT carried the login, so the failure came after the proxy had accepted it.
    EXPECT_NE(std::string::npos, Proxy.Requests()[1].Head.find("Proxy-Authorization: Basic "));
}

TEST(Wire, AnAutomaticRetryThatFailsIsAnError) {
    const std::string Challenge =
        "HTTP/1.1 401 Login\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    // The retry with the login may come on the same connection or a new one; either way it is read
    // and then reset without an answer.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Challenge), TRawStep::Read(), TRawStep::Reset()},
                              {TRawStep::Read(), TRawStep::Reset()}});
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    SetText(Request.Handle, INTERNET_OPTION_USERNAME, "user");
    SetText(Request.Handle, INTERNET_OPTION_PASSWORD, "secret");
    TEvent Done = SendAndWait(Request.Handle, Probe);
    EXPECT_FALSE(Done.Succeeded);
    // How the cut shows depends on when the client notices it, so three errors are accepted. What
    // counts is that the send fails and does not fall back on the 401 already received.
    EXPECT_TRUE(Done.Error == ERROR_INTERNET_CONNECTION_RESET || Done.Error == ERROR_INTERNET_CONNECTION_ABORTED ||
                Done.Error == ERROR_HTTP_INVALID_SERVER_RESPONSE)
        << Done.Error;
    ASSERT_TRUE(Server.WaitForRequests(2));
    EXPECT_NE(std::string::npos, Server.Requests()[1].Head.find("Authorization: Basic "));
}

TEST(Wire, BytesOnAnIdleConnectionNeverAnswerTheNextRequest) {
    struct TCase {
        const char* Name;
        // Sent by the server while the connection is idle.
        std::string Junk;
        bool OtherSession;   // the next request is another session's: the pool is the process's
    };
    // The whole response is the harder case: it parses cleanly and would pass for the answer to
    // the next request, whereas "xyz" could not be taken for a status line.
    const TCase Cases[] = {
        {"a whole unsolicited response", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nevil!", false},
        {"a few stray bytes", "xyz", false},
        {"a whole unsolicited response, for another session", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nevil!", true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The first connection answers, then sends the junk while idle and would answer a
        // second request with its own words; the second connection answers truthfully.
        peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Gate(), TRawStep::Send(C.Junk),
                                   TRawStep::Mark(), TRawStep::Read(),
                                   TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong"), TRawStep::Close()},
                                  {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nright"),
                                   TRawStep::Close()}});
        TSession Session;
        {
            TProbe Probe;
            TRequest Request(Session.Handle, Probe, Server.Port(), "/one");
            ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
            EXPECT_EQ("ok", ReadAll(Request.Handle, Probe).Body);
        }
        // The gate holds the junk back until the first body has been read to its end, so that it
        // cannot count as part of that answer.
        Server.OpenGate();
        // The mark comes right after the junk in the script, so the next request starts only once
        // the server has sent it.
        ASSERT_TRUE(Server.WaitForMarks(1));
        TSession Other;
        TProbe Probe;
        TRequest Request(C.OtherSession ? Other.Handle : Session.Handle, Probe, Server.Port(), "/two");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(0u, Body.Error);
        // "wrong" would mean that the old connection took the request, "evil!" that the junk was
        // taken for its answer.
        EXPECT_EQ("right", Body.Body);
        EXPECT_EQ(2u, Server.Connections());
    }
}

// Two sessions use one pooled connection in turn. When it closes, the closing pair goes to the
// request on it then, never to the one that used it before and is still open.
TEST(Wire, TheClosingPairGoesToTheRequestOnTheConnection) {
    using namespace std::chrono_literals;
    // The server announces the close but leaves it to the client and waits, so the closing
    // statuses come from the client acting on "Connection: close".
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Read(),
                               TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nworld"),
                               TRawStep::WaitClosed(5000)}});
    TSession First, Second;
    TProbe Earlier, Later;
    // This request stays open to the end of the test, so its probe could still receive a status
    // sent to the wrong request.
    TRequest A(First.Handle, Earlier, Server.Port(), "/one");
    ASSERT_TRUE(SendAndWait(A.Handle, Earlier).Succeeded);
    EXPECT_EQ("ok", ReadAll(A.Handle, Earlier).Body);
    TRequest B(Second.Handle, Later, Server.Port(), "/two");
    ASSERT_TRUE(SendAndWait(B.Handle, Later).Succeeded);
    EXPECT_EQ("world", ReadAll(B.Handle, Later).Body);
    // The close may be reported after the body has been read, so the test waits for the second
    // status of the pair before it counts the first.
    EXPECT_TRUE(Later.WaitFor(INTERNET_STATUS_CONNECTION_CLOSED, 1, 10s));
    EXPECT_EQ(1u, Later.Count(INTERNET_STATUS_CLOSING_CONNECTION));
    EXPECT_EQ(0u, Later.Count(INTERNET_STATUS_CONNECTING_TO_SERVER)) << "the second session reused the connection";
    EXPECT_EQ(1u, Server.Connections());
    // Checked after the pair has arrived at the later request, so a zero here does not just mean
    // that it was too early.
    EXPECT_EQ(0u, Earlier.Count(INTERNET_STATUS_CLOSING_CONNECTION));
    EXPECT_EQ(0u, Earlier.Count(INTERNET_STATUS_CONNECTION_CLOSED));
}

// Bad framing, a reset and an early close each give the program an error of their own, and each
// shows while the body is read, not at the send.
TEST(Wire, BrokenChunkFramingAndAResetAreToldApart) {
    struct TCase {
        const char* Name;
        TRawScript Script;
        DWORD Error;
    };
    const std::string Head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: "10" promises 16 bytes, of which only "abc" arrives before the
    // cut. In "3\r\nabcXY" a line end is due after "abc", but "XY" comes. The long sleeps keep the
    // connection open, so that the framing is at fault and not a close; the short one lets the
    // client take in the head before the reset, which can discard data not yet read.
    const TCase Cases[] = {
        {"a size that is no number", {TRawStep::Read(), TRawStep::Send(Head + "5\r\nabcde\r\nzz\r\n"), TRawStep::Sleep(200)},
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"a chunk without its line end", {TRawStep::Read(), TRawStep::Send(Head + "3\r\nabcXY\r\n"), TRawStep::Sleep(200)},
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"a reset inside a chunk", {TRawStep::Read(), TRawStep::Send(Head + "10\r\nabc"), TRawStep::Sleep(50), TRawStep::Reset()},
         ERROR_INTERNET_CONNECTION_RESET},
        {"a close inside a chunk", {TRawStep::Read(), TRawStep::Send(Head + "10\r\nabc"), TRawStep::Close()},
         ERROR_INTERNET_CONNECTION_ABORTED},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server(std::vector<TRawScript>{C.Script});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        // The head is complete in each case, so the send itself succeeds.
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        EXPECT_EQ(C.Error, ReadAll(Request.Handle, Probe).Error);
    }
}

// Line breaks within the program's own input are refused when the call is made, and the handle
// stays usable: the request sent at the end is the only one the server sees.
TEST(Wire, NoInputAddsAHeaderLine) {
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Close()}});
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    // Folded lines, with a space or a tab, are refused as well as a bare line feed and a bare
    // carriage return. Only a full "\r\n" before a new field separates headers, as the block sent
    // at the end shows.
    for (const char* Block : {"X-A: a\r\n continued", "X-A: a\r\n\tcontinued", "X-A: a\nX-B: b", "X-A: a\rX-B: b"}) {
        SCOPED_TRACE(Block);
        // The call fails at once with an invalid parameter, so no completion follows and there is
        // nothing to wait for.
        EXPECT_FALSE(HttpSendRequestA(Request.Handle, Block, static_cast<DWORD>(std::strlen(Block)), nullptr, 0));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
    }
    for (DWORD Option : {INTERNET_OPTION_USERNAME, INTERNET_OPTION_PASSWORD, INTERNET_OPTION_PROXY_USERNAME,
                         INTERNET_OPTION_PROXY_PASSWORD}) {
        SCOPED_TRACE(Option);
        // A good value is set first, so that the refused ones after it have something to leave
        // untouched.
        SetText(Request.Handle, Option, "kept");
        for (const std::string Bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
            EXPECT_FALSE(InternetSetOptionA(Request.Handle, Option, Bad.c_str(), static_cast<DWORD>(Bad.size())));
            EXPECT_EQ(ERROR_INVALID_PARAMETER, platform::GetLastError());
        }
    }
    // What was kept is what goes out: the user name reaches the server, and nothing else.
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe, "X-A: a\r\nX-B: b\r\n").Succeeded);
    ASSERT_TRUE(Server.WaitForRequests(1));
    const std::string Head = Server.Requests()[0].Head;
    EXPECT_TRUE(HasHeaderLine(Head, "X-A: a"));
    EXPECT_TRUE(HasHeaderLine(Head, "X-B: b"));
    EXPECT_EQ(std::string::npos, Head.find("X-Injected"));
    // None of the refused sends reached the server.
    EXPECT_EQ(1u, Server.Requests().size());
}

/// Counts the statuses it is given, then records them as the harness's callback does.
std::atomic<int> OwnCallbackCalls{0};
// Passes each status on with its arguments unchanged, so the probe is filled as usual and
// SendAndWait works for a handle that uses this callback.
void OwnCallback(HINTERNET AHandle, DWORD_PTR AContext, DWORD AStatus, void* AInfo, DWORD ALength) {
    // Counted before it is passed on, so a thread woken by the recorded event already finds it in
    // the count.
    OwnCallbackCalls.fetch_add(1);
    Callback(AHandle, AContext, AStatus, AInfo, ALength);
}

// A request takes over the session's callback when it is opened; replacing it on one request
// changes neither the session nor the other request.
TEST(Wire, EachHandleKeepsItsOwnStatusCallback) {
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Close()}});
    TSession Session;
    TProbe Mine, Theirs;
    TRequest Own(Session.Handle, Mine, Server.Port(), "/own");
    TRequest Other(Session.Handle, Theirs, Server.Port(), "/other");
    OwnCallbackCalls = 0;
    // The call returns the callback it replaces, which shows that the request had inherited the
    // session's.
    EXPECT_EQ(Callback, InternetSetStatusCallback(Own.Handle, OwnCallback));
    ASSERT_TRUE(SendAndWait(Own.Handle, Mine).Succeeded);
    ASSERT_TRUE(SendAndWait(Other.Handle, Theirs).Succeeded);
    // Both handles are closed before the counting, so that statuses sent on closing are in the
    // count as well as in the probe.
    Own.Close();
    Other.Close();
    // Equal numbers prove both directions: a status of the other request would make the count too
    // high, one that went past the new callback too low.
    EXPECT_EQ(static_cast<int>(Mine.Events().size()), OwnCallbackCalls.load());
    EXPECT_GT(Theirs.Events().size(), 0u);
    EXPECT_EQ(Callback, InternetSetStatusCallback(Session.Handle, Callback));   // the session's is unchanged
}

// The same proxy is named first in HTTP_PROXY alone and then in http_proxy too; only the second
// makes the client use it.
TEST(Wire, UpperCaseHttpProxyIsIgnored) {
    peers::TRawServer Proxy({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Close()}});
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Close()}});
    const char* Saved = std::getenv("http_proxy");
    // Copied at once, because changing the environment may invalidate the pointer getenv returned.
    // Later the pointer serves only to tell whether the variable was set.
    const std::string Kept = Saved ? Saved : "";
    unsetenv("http_proxy");
    setenv("HTTP_PROXY", ProxyList(Proxy.Port()).c_str(), 1);
    {
        TSession Session(INTERNET_OPEN_TYPE_PRECONFIG);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/direct");
        // EXPECT and not ASSERT, here and in the second block: an early return would skip
        // restoring the environment and affect later tests.
        EXPECT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    }
    setenv("http_proxy", ProxyList(Proxy.Port()).c_str(), 1);
    {
        TSession Session(INTERNET_OPEN_TYPE_PRECONFIG);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/proxied");
        EXPECT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    }
    unsetenv("HTTP_PROXY");
    // A variable that was set but empty is put back as empty, one that was not set is removed.
    if (Saved) setenv("http_proxy", Kept.c_str(), 1);
    else unsetenv("http_proxy");
    ASSERT_TRUE(Server.WaitForRequests(1));
    EXPECT_EQ("GET /direct HTTP/1.1", RequestLine(Server.Requests()[0].Head));
    ASSERT_TRUE(Proxy.WaitForRequests(1));
    // Exactly one request at the proxy: "/direct" did not pass through it.
    EXPECT_EQ(1u, Proxy.Requests().size());
    // Searched for and not compared whole, since a request to a proxy names the full URL, with the
    // server's host and port before the path.
    EXPECT_NE(std::string::npos, RequestLine(Proxy.Requests()[0].Head).find("/proxied"));
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

TEST(Wire, APutBodyArrivesWholeEveryTime) {
    // The body goes out through the read callback, after the head. The server closes each
    // connection after its answer, so the next PUT may find the pooled connection closed just as
    // its body follows the head: it must then go again on a fresh connection, never fail.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send(Ok), TRawStep::Close()}});
    TSession Session;
    // Whether the close is noticed before or after the head goes out is a matter of timing, so
    // many rounds are run to meet both.
    for (size_t I = 0; I < 50; ++I) {
        SCOPED_TRACE(I);
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/put", 0, "PUT");
        // The number makes each body different, so one that is lost, cut short or left over from
        // an earlier round does not pass for the right one.
        const std::string Body = "body " + std::to_string(I);
        const TEvent Done = SendAndWait(Request.Handle, Probe, "", Body);
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        TReadResult Read = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(0u, Read.Error);
        EXPECT_EQ("ok", Read.Body);
        ASSERT_TRUE(Server.WaitForRequests(I + 1));
        // Indexing by round also requires one recorded request per PUT: an extra one would shift
        // the later bodies out of place.
        EXPECT_EQ(Body, Server.Requests()[I].Body);
    }
}

}  // namespace
}  // namespace transport_test
