// The trust a request chooses, against nginx's https ports: a CA file of its own, an unknown issuer
// accepted, and the rule that a connection opened with a check relaxed never serves a request that
// keeps it. The test CA is not in the system store these tests trust by default.
#include <cstdlib>

#include "peers/certs.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

using peers::TCertKind;

class Trust : public ::testing::Test {
protected:
    // The variables go before the test body opens its TSession. If one of them named a store
    // holding the test CA, the cases that expect ERROR_INTERNET_INVALID_CA would connect
    // successfully instead.
    void SetUp() override {
        PEERS_REQUIRE_NGINX();
        unsetenv("SSL_CERT_FILE");   // read when a session opens
        unsetenv("SSL_CERT_DIR");
        Nginx = &peers::TNginx::Instance();
    }
    // Borrowed from the shared instance and set in SetUp, so it is valid in a test body and is not
    // released here.
    peers::TNginx* Nginx = nullptr;
};

/// What one request asks of the certificate.
struct TAsk {
    // Goes in with the flags that create the request, while the two fields below are set as
    // options by Apply. A caller has to pass it to TRequest itself.
    DWORD Flags = 0;           // INTERNET_FLAG_IGNORE_CERT_*
    DWORD Security = 0;        // SECURITY_FLAG_*
    bool OwnCa = false;        // trusts the test CA through its own file
};

void Apply(HINTERNET ARequest, const TAsk& AAsk) {
    if (AAsk.Security) {
        EXPECT_TRUE(InternetSetOptionA(ARequest, INTERNET_OPTION_SECURITY_FLAGS, &AAsk.Security, sizeof AAsk.Security));
    }
    if (AAsk.OwnCa) {
        const std::string& Ca = peers::Certificates().CaFile;
        EXPECT_TRUE(InternetSetOptionA(ARequest, INTERNET_OPTION_CA_FILE, Ca.c_str(), static_cast<DWORD>(Ca.size())));
    }
}

// Each case first leaves an open connection that was accepted under relaxed terms, then sends a
// request with stricter terms to the same port. The strict request must be refused for the
// certificate's real fault. Success would mean it had travelled over the relaxed connection.
TEST_F(Trust, AStrictRequestNeverReusesAConnectionARelaxedOneOpened) {
    constexpr DWORD Name = INTERNET_FLAG_IGNORE_CERT_CN_INVALID, Date = INTERNET_FLAG_IGNORE_CERT_DATE_INVALID;
    constexpr DWORD Issuer = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    struct TCase {
        const char* Name;
        TCertKind Kind;
        TAsk Relaxed;
        TAsk Strict;
        // The error of the check that the strict request keeps and the certificate fails. It is
        // not necessarily the certificate's first fault: an expired one from the test CA also has
        // an unknown issuer unless that is relaxed.
        DWORD StrictError;
    };
    // Several strict requests are themselves partly relaxed, so comparing "relaxed or not" is not
    // enough for reuse. With the Expired certificate, {Date, Issuer} opens the connection and {0,
    // Issuer} follows: the issuer is still accepted, the date is not, and the result must be
    // ERROR_INTERNET_SEC_CERT_DATE_INVALID. The own CA counts as a relaxation too, since the
    // default store would refuse that issuer.
    const TCase Cases[] = {
        {"self-signed, issuer relaxed", TCertKind::SelfSigned, {0, Issuer, false}, {}, ERROR_INTERNET_INVALID_CA},
        {"nothing checked", TCertKind::SelfSigned, {Name | Date, Issuer, false}, {}, ERROR_INTERNET_INVALID_CA},
        {"own CA file", TCertKind::Valid, {0, 0, true}, {}, ERROR_INTERNET_INVALID_CA},
        {"issuer and date relaxed, then the issuer only", TCertKind::Expired, {Date, Issuer, false}, {0, Issuer, false},
         ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"issuer relaxed through the option's date bit too", TCertKind::Expired,
         {0, Issuer | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, false}, {0, 0, true}, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"own CA and the date relaxed, then the own CA only", TCertKind::Expired, {Date, 0, true}, {0, 0, true},
         ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"issuer and name relaxed, then the issuer only", TCertKind::WrongName, {Name, Issuer, false}, {0, Issuer, false},
         ERROR_INTERNET_SEC_CERT_CN_INVALID},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TSession Session;
        // The port depends on the certificate kind alone, so cases of the same kind meet the same
        // server and can find each other's connections.
        const uint16_t Port = Nginx->HttpsPort(C.Kind);
        // Twice relaxed: the second reuses the first one's connection, which stays open (the first
        // may itself reuse one that an earlier case opened as relaxed: the pool is the process's).
        for (int Round = 0; Round < 2; ++Round) {
            // A new probe for each round keeps the connection count to this one request.
            TProbe Probe;
            TRequest Relaxed(Session.Handle, Probe, Port, "/static/hello.txt",
                             INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION | C.Relaxed.Flags);
            Apply(Relaxed.Handle, C.Relaxed);
            TEvent Done = SendAndWait(Relaxed.Handle, Probe);
            ASSERT_TRUE(Done.Succeeded) << Done.Error;
            // Reading the body to its end also matters for the next round: a kept connection can
            // carry another request once the current response has been consumed.
            EXPECT_EQ(peers::NginxHelloBody, ReadAll(Relaxed.Handle, Probe).Body);
            if (Round == 1) {
                EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_CONNECTING_TO_SERVER));
            }
        }
        TProbe Probe;
        TRequest Strict(Session.Handle, Probe, Port, "/static/hello.txt",
                        INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION | C.Strict.Flags);
        Apply(Strict.Handle, C.Strict);
        TEvent Done = SendAndWait(Strict.Handle, Probe);
        EXPECT_FALSE(Done.Succeeded);
        EXPECT_EQ(C.StrictError, Done.Error);
        // Exactly one connect shows that the request went to the server and failed on a fresh
        // handshake, rather than being refused without trying.
        EXPECT_EQ(1u, Probe.Count(INTERNET_STATUS_CONNECTING_TO_SERVER)) << "a connection of its own";
    }
}

// An unusable CA file must stop the request before any network traffic, with an error text that
// tells the caller which file is at fault.
TEST_F(Trust, ACaFileThatCannotBeReadFailsTheSendAtOnce) {
    const std::string Dir = peers::detail::MakeDir("transport-trust");
    // This file can be opened but holds no certificate, which covers a different failure from the
    // missing path.
    const std::string Empty = Dir + "/empty.pem";
    peers::detail::WriteFile(Empty, "");
    for (const std::string& Path : {Dir + "/missing.pem", Empty}) {
        SCOPED_TRACE(Path);
        TSession Session;
        TProbe Probe;
        TRequest Request(Session.Handle, Probe, Nginx->HttpsPort(TCertKind::Valid), "/static/hello.txt",
                         INTERNET_FLAG_SECURE);
        ASSERT_TRUE(InternetSetOptionA(Request.Handle, INTERNET_OPTION_CA_FILE, Path.c_str(), static_cast<DWORD>(Path.size())));
        // The call itself reports the final error, so there is no completion to wait for, and the
        // probe must have seen none.
        EXPECT_FALSE(HttpSendRequestA(Request.Handle, nullptr, 0, nullptr, 0));
        EXPECT_EQ(ERROR_INTERNET_SECURITY_CHANNEL_ERROR, platform::GetLastError());
        DWORD Error = 0;
        char Text[512] = {};
        // Carries the capacity of Text into the call.
        DWORD Length = sizeof Text;
        ASSERT_TRUE(InternetGetLastResponseInfoA(&Error, Text, &Length));
        EXPECT_EQ(ERROR_INTERNET_SECURITY_CHANNEL_ERROR, Error);
        EXPECT_NE(std::string::npos, std::string(Text).find(Path)) << Text;
        EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_CONNECTING_TO_SERVER));
        EXPECT_EQ(0u, Probe.Count(INTERNET_STATUS_REQUEST_COMPLETE)) << "failed at once, not later";
    }
}

// Request options are refused on a session handle with a handle type error, while the CA file is
// accepted there and passes down to requests.
TEST_F(Trust, TheOptionsGoOnTheirHandlesOnly) {
    TSession Session;
    const DWORD Security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    EXPECT_FALSE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_SECURITY_FLAGS, &Security, sizeof Security));
    EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, platform::GetLastError());
    // 13 is the length of "/etc/hostname" without its terminating zero, so the value is well
    // formed and the handle type is what gets refused.
    EXPECT_FALSE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_REQUEST_BODY_FILE, "/etc/hostname", 13));
    EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, platform::GetLastError());
    // A CA file on the session serves every request under it.
    const std::string& Ca = peers::Certificates().CaFile;
    ASSERT_TRUE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_CA_FILE, Ca.c_str(), static_cast<DWORD>(Ca.size())));
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Nginx->HttpsPort(TCertKind::Valid), "/static/hello.txt", INTERNET_FLAG_SECURE);
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    EXPECT_EQ(peers::NginxHelloBody, ReadAll(Request.Handle, Probe).Body);
}

TEST(CookieStore, IsASessionsAndIsReadAndReplacedAsCookieFileText) {
    TSession Session;
    char Buffer[4096];
    DWORD Length = sizeof Buffer;
    ASSERT_TRUE(InternetQueryOptionA(Session.Handle, INTERNET_OPTION_COOKIE_STORE, Buffer, &Length));
    // An empty store reads as no text at all, without even the header line that a filled store
    // begins with.
    EXPECT_EQ(0u, Length);
    // Seven tab-separated fields: domain, subdomain flag, path, secure flag, expiry, name and
    // value. The expiry of 0 marks a session cookie, so the line does not age out of the store.
    const std::string Line = "example.com\tFALSE\t/\tTRUE\t0\tname\tvalue";
    ASSERT_TRUE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_COOKIE_STORE, Line.c_str(), static_cast<DWORD>(Line.size())));
    // Ten bytes cannot hold even the cookie line, so the query must fail and put the size it needs
    // in Length.
    Length = 10;
    EXPECT_FALSE(InternetQueryOptionA(Session.Handle, INTERNET_OPTION_COOKIE_STORE, Buffer, &Length));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, platform::GetLastError());
    const DWORD Needed = Length;
    Length = sizeof Buffer;
    ASSERT_TRUE(InternetQueryOptionA(Session.Handle, INTERNET_OPTION_COOKIE_STORE, Buffer, &Length));
    // The two lengths count differently: the failing call includes the terminating zero, the
    // successful one leaves it out.
    EXPECT_EQ(Needed, Length + 1);
    const std::string Text(Buffer, Length);
    EXPECT_EQ(0u, Text.rfind("# Netscape HTTP Cookie File\n", 0));
    // The newlines on both sides make this match a whole line, not a fragment of a longer one.
    EXPECT_NE(std::string::npos, Text.find("\n" + Line + "\n")) << Text;
    TSession Other;   // stores never cross sessions
    Length = sizeof Buffer;
    ASSERT_TRUE(InternetQueryOptionA(Other.Handle, INTERNET_OPTION_COOKIE_STORE, Buffer, &Length));
    EXPECT_EQ(0u, Length);
    // Setting replaces the store's content, so empty text clears it.
    ASSERT_TRUE(InternetSetOptionA(Session.Handle, INTERNET_OPTION_COOKIE_STORE, "", 0));
    Length = sizeof Buffer;
    ASSERT_TRUE(InternetQueryOptionA(Session.Handle, INTERNET_OPTION_COOKIE_STORE, Buffer, &Length));
    EXPECT_EQ(0u, Length);
    // A connection belongs to a session, yet the option is not looked up through it: the query has
    // to name the session handle.
    HINTERNET Connection = InternetConnectA(Session.Handle, "127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    Length = sizeof Buffer;
    EXPECT_FALSE(InternetQueryOptionA(Connection, INTERNET_OPTION_COOKIE_STORE, Buffer, &Length));
    EXPECT_EQ(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, platform::GetLastError());
    InternetCloseHandle(Connection);
}

}  // namespace
}  // namespace transport_test
