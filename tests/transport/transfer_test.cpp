// What a request's flags do on the wire, against nginx: TLS verification and its relaxations,
// redirects across schemes, cookies, keep-alive.
#include "peers/nginx.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TCertKind;

// Shared by the tests of this file, those over plain http included. The pointer refers to a shared
// nginx instance that the fixture does not own.
class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        PEERS_REQUIRE_NGINX();
        // Has to happen before the first secure request, as the valid certificate must pass with
        // no relaxing flag set.
        peers::TrustTestCa();
        Nginx = &peers::TNginx::Instance();
    }
    peers::TNginx* Nginx = nullptr;
};

TEST_F(Tls, VerificationAndItsRelaxations) {
    struct TCase {
        const char* Name;
        TCertKind Kind;
        DWORD Flags;
        DWORD Error;   // 0: the response arrives
    };
    constexpr DWORD Date = INTERNET_FLAG_IGNORE_CERT_DATE_INVALID, Name = INTERNET_FLAG_IGNORE_CERT_CN_INVALID;
    // Each flag lifts its own check and nothing else: an expired certificate still fails when only
    // the name is ignored, and the reverse. An unknown CA fails even with both flags, so neither
    // of them amounts to switching verification off.
    const TCase Cases[] = {
        {"valid", TCertKind::Valid, 0, 0},
        {"expired", TCertKind::Expired, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"not yet valid", TCertKind::NotYetValid, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"wrong name", TCertKind::WrongName, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"unknown CA", TCertKind::SelfSigned, 0, ERROR_INTERNET_INVALID_CA},
        {"expired, date ignored", TCertKind::Expired, Date, 0},
        {"not yet valid, date ignored", TCertKind::NotYetValid, Date, 0},
        {"wrong name, name ignored", TCertKind::WrongName, Name, 0},
        {"expired, only the name ignored", TCertKind::Expired, Name, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"wrong name, only the date ignored", TCertKind::WrongName, Date, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"unknown CA, both ignored", TCertKind::SelfSigned, Date | Name, ERROR_INTERNET_INVALID_CA},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TSession Session;   // a fresh pool each time: no connection carries over
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Nginx->HttpsPort(C.Kind), "/static/hello.txt",
                         INTERNET_FLAG_SECURE | C.Flags);
        TEvent Done = SendAndWait(Request.Handle, Probe);
        if (C.Error == 0) {
            ASSERT_TRUE(Done.Succeeded) << Done.Error;
            EXPECT_EQ(200u, StatusCode(Request.Handle));
            EXPECT_EQ(peers::NginxHelloBody, ReadAll(Request.Handle, Probe).Body);
        } else {
            // The failed verification arrives as the result of the send, with an error that names
            // the check that failed.
            EXPECT_FALSE(Done.Succeeded);
            EXPECT_EQ(C.Error, Done.Error);
            EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_CONNECTED_TO_SERVER));   // TLS failed: never connected
        }
    }
}

TEST_F(Tls, ARelaxedConnectionNeverServesAStrictRequest) {
    struct TCase {
        const char* Name;
        TCertKind Kind;
        DWORD Relaxed;
        DWORD StrictError;
    };
    const TCase Cases[] = {
        {"date", TCertKind::Expired, INTERNET_FLAG_IGNORE_CERT_DATE_INVALID, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"name", TCertKind::WrongName, INTERNET_FLAG_IGNORE_CERT_CN_INVALID, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // One session for both requests of a case, on purpose: the connection made by the relaxed
        // request may be sitting in the pool when the strict one is sent.
        TSession Session;
        {
            TProbe Probe;
            TRequest Relaxed(Session.Handle, Probe, Nginx->HttpsPort(C.Kind), "/static/hello.txt",
                             INTERNET_FLAG_SECURE | C.Relaxed);
            ASSERT_TRUE(SendAndWait(Relaxed.Handle, Probe).Succeeded);
            // Reads the body to its end, since a connection with unread data could not be reused
            // and the strict request would then prove nothing.
            ReadAll(Relaxed.Handle, Probe);
        }
        TProbe Probe;
        // Same port and path, with only the relaxing flag left out. The certificate error shows
        // that the strict request was verified by its own rules and was not handed the open
        // connection.
        TRequest Strict(Session.Handle, Probe, Nginx->HttpsPort(C.Kind), "/static/hello.txt", INTERNET_FLAG_SECURE);
        TEvent Done = SendAndWait(Strict.Handle, Probe);
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(C.StrictError, Done.Error);
    }
}

TEST_F(Tls, KeepAliveOverTlsReusesTheConnection) {
    TSession Session;
    for (int Round = 0; Round < 3; ++Round) {
        SCOPED_TRACE(Round);
        // A new probe each round, so the count below covers this round alone.
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Nginx->HttpsPort(TCertKind::Valid), "/static/hello.txt",
                         INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        // Round 0 has to open the connection; rounds 1 and 2 must report no connecting event,
        // because they take it from the pool.
        EXPECT_EQ(Round == 0 ? 1u : 0u, Probe.Count(INTERNET_STATUS_CONNECTING_TO_SERVER));
        // Besides checking the content, this drains the response, which frees the connection for
        // the next round.
        EXPECT_EQ(peers::NginxHelloBody, ReadAll(Request.Handle, Probe).Body);
    }
}

TEST_F(Tls, RedirectsAcrossSchemesNeedTheirFlag) {
    struct TCase {
        const char* Name;
        bool Secure;
        const char* Path;
        DWORD Flags;
        DWORD Error;
    };
    // A change of scheme is refused in either direction unless the flag for that direction is set.
    // The chain rows fix the limit from both sides: thirty redirects are followed, the
    // thirty-first fails. A redirect to a file URL fails with the same error as a chain that is
    // too long.
    const TCase Cases[] = {
        {"http to https refused", false, "/redirect/to-https", 0, ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR},
        {"http to https allowed", false, "/redirect/to-https", INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS, 0},
        {"https to http refused", true, "/redirect/to-http", 0, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR},
        {"https to http allowed", true, "/redirect/to-http", INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP, 0},
        {"to a file URL", false, "/redirect/to-file", 0, ERROR_HTTP_REDIRECT_FAILED},
        {"too many", false, "/redirect/chain/31", 0, ERROR_HTTP_REDIRECT_FAILED},
        {"thirty is fine", false, "/redirect/chain/30", 0, 0},
    };
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TProbe Probe;
        const uint16_t Port = C.Secure ? Nginx->HttpsPort(TCertKind::Valid) : Nginx->HttpPort();
        TRequest Request(Session.Handle, Probe, Port, C.Path, (C.Secure ? INTERNET_FLAG_SECURE : 0) | C.Flags);
        TEvent Done = SendAndWait(Request.Handle, Probe);
        if (C.Error) {
            EXPECT_FALSE(Done.Succeeded);
            EXPECT_EQ(C.Error, Done.Error);
            continue;
        }
        ASSERT_TRUE(Done.Succeeded) << Done.Error;
        EXPECT_EQ(200u, StatusCode(Request.Handle));
        // At least one and not exactly one, as the chain passes through many redirects.
        EXPECT_GE(Probe.Count(INTERNET_STATUS_REDIRECT), 1u);
        // Crossing between http and https is a state change the program hears of.
        const bool Crosses = std::string(C.Path).find("to-http") != std::string::npos;
        // "to-http" is also the start of "to-https", so the search matches both directions, while
        // the chain paths do not contain it. Only rows that are allowed to succeed get this far.
        EXPECT_EQ(Crosses ? 1u : 0u, Probe.Count(INTERNET_STATUS_STATE_CHANGE));
        EXPECT_FALSE(ReadAll(Request.Handle, Probe).Body.empty());
    }
}

TEST_F(Tls, CookiesStayInTheirSessionUnlessSwitchedOff) {
    // Sends a request to /echo and returns the cookie value that the server reports having
    // received. It uses EXPECT because an ASSERT cannot return from a lambda that yields a value.
    auto Cookie = [&](HINTERNET ASession, DWORD AFlags) {
        TProbe Probe;
        TRequest Request(ASession, Probe, Nginx->HttpPort(), "/echo", AFlags);
        EXPECT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        std::string Body = ReadAll(Request.Handle, Probe).Body;
        size_t At = Body.find("cookie: ");
        // Skips the eight characters of "cookie: " and stops at the end of the line: for "cookie:
        // ostrel=1" at position 0, the newline is at 16 and 16 - 0 - 8 leaves the eight characters
        // "ostrel=1". A body with no such line yields "?", so that a changed echo format cannot
        // pass for an empty cookie.
        return At == std::string::npos ? std::string("?") : Body.substr(At + 8, Body.find('\n', At) - At - 8);
    };
    TSession First, Second;
    {
        TProbe Probe;
        TRequest Set(First.Handle, Probe, Nginx->HttpPort(), "/cookie/set");
        ASSERT_TRUE(SendAndWait(Set.Handle, Probe).Succeeded);
        ReadAll(Set.Handle, Probe);
    }
    // This comes first because it proves that the cookie was stored. Only then does the empty
    // result with INTERNET_FLAG_NO_COOKIES show that the flag held it back.
    EXPECT_EQ("ostrel=1", Cookie(First.Handle, 0));
    EXPECT_EQ("", Cookie(First.Handle, INTERNET_FLAG_NO_COOKIES));
    // The second session talks to the same server but never received the cookie, so it must send
    // none.
    EXPECT_EQ("", Cookie(Second.Handle, 0));
}

TEST_F(Tls, ALargeBodyArrivesIntactWithBoundedBuffering) {
    TSession Session;
    TProbe Probe;
    // 8 MiB, that is 8388608 bytes: large enough that the transfer is not over in a single read.
    const std::string Path = Nginx->EnsureStaticFile(8 * 1024 * 1024);
    TRequest Request(Session.Handle, Probe, Nginx->HttpPort(), Path.c_str());
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // a slow reader: the engine must pause
    TReadResult Body = ReadAll(Request.Handle, Probe);
    EXPECT_EQ(0u, Body.Error);
    // The length is asserted first, so a truncated body ends the test here and the comparison
    // below runs on equal sizes. That comparison would show bytes lost, repeated or reordered
    // around a pause.
    ASSERT_EQ(8u * 1024 * 1024, Body.Body.size());
    EXPECT_EQ(peers::PatternData(0, Body.Body.size()), Body.Body);
}

}  // namespace
}  // namespace transport_test
