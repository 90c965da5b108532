// The connect and receive timeouts as a program sets them (on the session, or on the request
// before it is sent): each stall ends with 12002 at its own stage, and the largest value is no
// limit at all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "peers/raw_server.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TRawScript;
using peers::TRawStep;

// Works on a session or a request handle. The value is passed by address with its full size, as
// the option call requires.
void SetTimeout(HINTERNET AHandle, DWORD AOption, DWORD AMillis) {
    ASSERT_TRUE(InternetSetOptionA(AHandle, AOption, &AMillis, sizeof AMillis));
}

/// A loopback listener whose accept queue is full: a further connect gets no answer at all.
class TFullListener {
public:
    // Leaves the port at zero so that the kernel picks a free one, reads it back with getsockname,
    // and then fills the queue through the same address. Once the constructor returns, a client
    // that connects to Port() is left without an answer.
    TFullListener() {
        FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof Address));
        // A backlog of 0 keeps the queue as short as the system allows, so a few connects are
        // enough to fill it.
        EXPECT_EQ(0, listen(FListener, 0));
        socklen_t Length = sizeof Address;
        // Overwrites Address with the port actually bound; the connects below rely on that.
        getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length);
        FPort = ntohs(Address.sin_port);
        // Never accepted: the first fills the queue, the others are left waiting for an answer.
        for (int I = 0; I < 3; ++I) {
            // Non-blocking, because a blocking connect to the full queue would hang the
            // constructor. The result of connect is ignored, since "in progress" is the expected
            // outcome.
            int Filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(Filler, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
            FFillers.push_back(Filler);
        }
    }
    ~TFullListener() {
        for (int Filler : FFillers) close(Filler);
        close(FListener);
    }
    uint16_t Port() const { return FPort; }

private:
    int FListener = -1;
    uint16_t FPort = 0;
    // Kept open until the destructor, so the connects stay in place for as long as the listener is
    // used.
    std::vector<int> FFillers;
};

TEST(Timeouts, TheConnectTimeoutEndsAConnectThatGetsNoAnswer) {
    struct TCase {
        const char* Name;
        bool OnRequest;
    };
    for (const TCase& C : {TCase{"set on the session", false}, TCase{"set on the request", true}}) {
        SCOPED_TRACE(C.Name);
        // A new listener for each case, so the attempt abandoned in the first case cannot disturb
        // the second.
        TFullListener Listener;
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Listener.Port(), "/");
        // Set after the request was created. In the session case the new value therefore has to
        // reach a request that already exists.
        SetTimeout(C.OnRequest ? Request.Handle : Session.Handle, INTERNET_OPTION_CONNECT_TIMEOUT, 300);
        TEvent Done = SendAndWait(Request.Handle, Probe);
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Done.Error);
        // No connected event may have been reported: the limit struck while the connect was still
        // pending, not at a later stage.
        EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_CONNECTED_TO_SERVER));
    }
}

TEST(Timeouts, TheConnectTimeoutCoversTlsAndTheProxysConnect) {
    struct TCase {
        const char* Name;
        bool ThroughProxy;
    };
    for (const TCase& C : {TCase{"a TLS server that never says hello", false}, TCase{"a proxy that never answers CONNECT", true}}) {
        SCOPED_TRACE(C.Name);
        // The server stays silent for 5000 ms, far beyond the limit of 300 ms. The TCP connect
        // itself succeeds, so only a limit that also covers the TLS handshake or the CONNECT
        // exchange can end the request in time.
        peers::TRawServer Silent({{TRawStep::Sleep(5000)}});
        const std::string Proxy = "127.0.0.1:" + std::to_string(Silent.Port());
        TSession Session(C.ThroughProxy ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_DIRECT,
                         C.ThroughProxy ? Proxy.c_str() : nullptr);
        SetTimeout(Session.Handle, INTERNET_OPTION_CONNECT_TIMEOUT, 300);
        TProbe Probe;
        // The proxied target never has to exist, since its name is only passed on in the CONNECT.
        // Names under .invalid do not resolve, so an engine that tried to look it up itself would
        // fail with a different error than the timeout.
        TRequest Request(Session.Handle, Probe, C.ThroughProxy ? 443 : Silent.Port(), "/", INTERNET_FLAG_SECURE, "GET",
                         C.ThroughProxy ? "target.invalid" : "127.0.0.1");
        TEvent Done = SendAndWait(Request.Handle, Probe);
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Done.Error);
    }
}

TEST(Timeouts, TheReceiveTimeoutIsTheLongestSilenceAllowed) {
    struct TCase {
        const char* Name;
        TRawScript Script;
        // Tells where the timeout surfaces. Until the headers are complete it fails the send;
        // after that the send has succeeded and the reading of the body reports it.
        bool DuringBody;
        // What must still be delivered before the error: bytes that arrived ahead of the silence
        // are not thrown away.
        const char* Body;
    };
    const TCase Cases[] = {
        {"before the headers", {TRawStep::Read(), TRawStep::Sleep(5000)}, false, ""},
        {"inside the headers", {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nX-A: 1\r\n"), TRawStep::Sleep(5000)},
         false, ""},
        {"after the headers", {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"), TRawStep::Sleep(5000)},
         true, ""},
        {"in the middle of the body",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"), TRawStep::Sleep(5000)}, true, "ab"},
        {"between chunks",
         {TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"), TRawStep::Sleep(5000)},
         true, "ab"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        peers::TRawServer Server(std::vector<TRawScript>{C.Script});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        SetTimeout(Request.Handle, INTERNET_OPTION_RECEIVE_TIMEOUT, 300);   // the connect keeps its default
        TEvent Done = SendAndWait(Request.Handle, Probe);
        if (!C.DuringBody) {
            EXPECT_FALSE(Done.Succeeded);
            EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Done.Error);
            // The send failed, so there is no response whose body could be read.
            continue;
        }
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        TReadResult Body = ReadAll(Request.Handle, Probe);
        EXPECT_EQ(C.Body, Body.Body);
        EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Body.Error);
    }
}

// Every byte that arrives is activity, a partial header line included, and every silence longer
// than the limit ends the request, also one that the next bytes end just after the limit. A trickle
// at a third of the limit leaves room for a slow engine; a silence of the limit and a margin is
// tried a few times, as one that ends just after a late look at the transfer would pass unseen.
class ReceiveTimeout : public testing::TestWithParam<int> {};

// The parameter is the limit in milliseconds, and the pauses derive from it. With 300, the trickle
// sends a byte every 100 ms and the silence lasts 450 ms; with 100, integer division gives 33 ms
// and the silence is 250 ms.
TEST_P(ReceiveTimeout, EveryByteCountsAndNoSilenceIsMissed) {
    const int Limit = GetParam();
    const int Trickle = Limit / 3;
    const int Silence = Limit + 150;
    {
        SCOPED_TRACE("a header line trickled byte by byte for more than twice the limit");
        TRawScript Script{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nX-Slow: ")};
        // Eight letters, each after a pause of a third of the limit: with 300 the header line
        // takes about 800 ms, yet no gap exceeds 100 ms. A limit on the total time, or one that
        // only complete lines reset, would end this request.
        for (char C : std::string("abcdefgh")) {
            Script.push_back(TRawStep::Sleep(Trickle));
            Script.push_back(TRawStep::Send(std::string(1, C)));
        }
        Script.push_back(TRawStep::Send("\r\nContent-Length: 2\r\n\r\nok"));
        Script.push_back(TRawStep::WaitClosed(5000));
        peers::TRawServer Server(std::vector<TRawScript>{Script});
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Server.Port(), "/");
        SetTimeout(Request.Handle, INTERNET_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(Limit));
        TEvent Done = SendAndWait(Request.Handle, Probe);
        EXPECT_TRUE(Done.Succeeded) << Done.Error;
        // The check above is an EXPECT, so that the silences below are still tested when the
        // trickle fails. The body is therefore read only if there is one.
        if (Done.Succeeded) {
            EXPECT_EQ("ok", ReadAll(Request.Handle, Probe).Body);
        }
    }
    for (int Round = 0; Round < 3; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        {
            SCOPED_TRACE("a silence inside the headers that the next line ends");
            // The server does complete a valid response, only too late. An engine that looks at
            // the clock just after new bytes have reset it would accept this response, so success
            // here means a missed silence.
            peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nX-A: 1\r\n"),
                                       TRawStep::Sleep(Silence), TRawStep::Send("Content-Length: 2\r\n\r\nok"),
                                       TRawStep::WaitClosed(5000)}});
            TSession Session;
            TProbe Probe;
            TRequest Request(Session.Handle, Probe, Server.Port(), "/");
            SetTimeout(Request.Handle, INTERNET_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(Limit));
            TEvent Done = SendAndWait(Request.Handle, Probe);
            EXPECT_FALSE(Done.Succeeded);
            EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Done.Error);
        }
        {
            SCOPED_TRACE("a silence inside the body that the rest of it ends");
            peers::TRawServer Server({{TRawStep::Read(), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"),
                                       TRawStep::Sleep(Silence), TRawStep::Send("cd"), TRawStep::WaitClosed(5000)}});
            TSession Session;
            TProbe Probe;
            TRequest Request(Session.Handle, Probe, Server.Port(), "/");
            SetTimeout(Request.Handle, INTERNET_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(Limit));
            TEvent Done = SendAndWait(Request.Handle, Probe);
            ASSERT_TRUE(Done.Succeeded) << Done.Error;
            TReadResult Body = ReadAll(Request.Handle, Probe);
            // The first two bytes are delivered and the late "cd" is not: the request has to end
            // at the limit even though the rest arrives 150 ms after it.
            EXPECT_EQ(ERROR_INTERNET_TIMEOUT, Body.Error);
            EXPECT_EQ("ab", Body.Body);
        }
    }
}

// Short and long limits both run, because the fixed margin of 150 ms is larger than the shortest
// limit but only a small part of the longest.
INSTANTIATE_TEST_SUITE_P(Limits, ReceiveTimeout, testing::Values(100, 300, 1000));

TEST(Timeouts, TheLargestValueIsNoLimit) {
    // Anything read as "0 ms" or as a short limit would end these; no limit lets them finish.
    peers::TRawServer Server({{TRawStep::Read(), TRawStep::Sleep(300), TRawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"),
                               TRawStep::Sleep(300), TRawStep::Send("cd"), TRawStep::Close()}});
    TSession Session;
    // 0xFFFFFFFF is where careless arithmetic shows: read as a signed number it is -1, and adding
    // 1 wraps it to 0. The options are all set on the session, so the request has to inherit them.
    for (DWORD Option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT})
        SetTimeout(Session.Handle, Option, 0xFFFFFFFF);
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/");
    TEvent Done = SendAndWait(Request.Handle, Probe);
    ASSERT_TRUE(Done.Succeeded) << Done.Error;
    TReadResult Body = ReadAll(Request.Handle, Probe);
    // An error of 0 together with the whole body shows that neither pause of 300 ms, before the
    // headers or inside the body, was taken for a timeout.
    EXPECT_EQ(0u, Body.Error);
    EXPECT_EQ("abcd", Body.Body);
}

}  // namespace
}  // namespace transport_test
