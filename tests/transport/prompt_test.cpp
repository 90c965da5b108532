// Challenges and credentials: resending after a 401, the replaceable prompt, and where
// credentials may go.
#include <atomic>
#include <cstring>

#include <poll.h>

#include <httplib.h>

#include "peers/http_server.h"
#include "transport/harness.h"

namespace transport_test {
namespace {

constexpr const char* User = "alice";
// The blank must survive into the header: a password cut off at it would encode differently and
// not match Expected.
constexpr const char* Password = "se cret";
// "alice:se cret" in base64.
constexpr const char* Expected = "Basic YWxpY2U6c2UgY3JldA==";

// A server with one path that gives its secret only to the exact Expected header and answers
// everything else with a Basic challenge. Hits counts every request to that path, WithAuth those
// with any Authorization header, right or wrong, so a test can tell a wrong answer from no answer.
struct TProtected {
    // Atomic because the handler runs on the server's threads while the test reads the counts.
    std::atomic<int> Hits{0};
    std::atomic<int> WithAuth{0};
    std::string LastAuth;
    std::mutex Mutex;
    // Declared last: the members its handler uses exist before the server starts, and are
    // destroyed only after it.
    peers::THttpServer Server{[this](httplib::Server& S) {
        S.Get("/secret", [this](const httplib::Request& Q, httplib::Response& R) {
            ++Hits;
            std::string Auth = Q.get_header_value("Authorization");
            if (!Auth.empty()) ++WithAuth;
            if (Auth == Expected) {
                R.set_content("the secret", "text/plain");
                return;
            }
            R.status = 401;
            R.set_header("WWW-Authenticate", "Basic realm=\"vault\"");
            R.set_content("denied", "text/plain");
        });
    }};
};

// Takes a connection or a request handle. The lengths leave out the terminating zero. A failing
// ASSERT leaves only this function, not the test that called it.
void SetCredentials(HINTERNET AHandle, const char* AUser, const char* APassword) {
    ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_USERNAME, AUser, static_cast<DWORD>(std::strlen(AUser))));
    ASSERT_TRUE(InternetSetOptionA(AHandle, INTERNET_OPTION_PASSWORD, APassword, static_cast<DWORD>(std::strlen(APassword))));
}

TEST(Credentials, ResendAfterA401UsesCredentialsSetOnTheConnection) {
    TProtected P;
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, P.Server.Port(), "/secret");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    EXPECT_EQ(401u, StatusCode(Request.Handle));
    EXPECT_NE(std::string::npos, RawHeaders(Request.Handle).find("WWW-Authenticate: Basic realm=\"vault\""));
    // The request has been opened and answered once by now, so the second send must pick up
    // credentials that reach its connection later.
    SetCredentials(Request.Connection, User, Password);
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);   // the 401's body was never read
    EXPECT_EQ(200u, StatusCode(Request.Handle));
    EXPECT_EQ("the secret", ReadAll(Request.Handle, Probe).Body);
    EXPECT_EQ(2, P.Hits.load());   // the challenge named Basic: no probing round trip
}

TEST(Credentials, WrongCredentialsGiveTheChallengeBack) {
    TProtected P;
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, P.Server.Port(), "/secret");
    SetCredentials(Request.Handle, User, "wrong");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    // Counted before the body is read: a read that has to wait completes with a status of its own.
    const size_t SendCompletions = Probe.Count(INTERNET_STATUS_REQUEST_COMPLETE);
    EXPECT_EQ(401u, StatusCode(Request.Handle));
    EXPECT_EQ("denied", ReadAll(Request.Handle, Probe).Body);
    // libcurl tried once without and once with the credentials; the program saw one response.
    EXPECT_EQ(2, P.Hits.load());
    // The wrong answer went out once; the second 401 ends the exchange instead of starting another
    // try.
    EXPECT_EQ(1, P.WithAuth.load());
    // Both round trips show as sending, but the first 401 stays inside the send, which completes
    // only once.
    EXPECT_EQ(2u, Probe.Count(INTERNET_STATUS_SENDING_REQUEST));
    EXPECT_EQ(1u, SendCompletions);
}

TEST(Credentials, NoAuthFlagNeverAnswersAChallenge) {
    TProtected P;
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, P.Server.Port(), "/secret", INTERNET_FLAG_NO_AUTH);
    // These are the right credentials, so only the flag given at opening can keep them from being
    // sent.
    SetCredentials(Request.Handle, User, Password);
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    EXPECT_EQ(401u, StatusCode(Request.Handle));
    EXPECT_EQ(0, P.WithAuth.load());
    ReadAll(Request.Handle, Probe);
}

// The first server redirects only after it has accepted the credentials, so they are certainly in
// use when the hop happens. The second never asks for them and merely counts whether they came
// along.
TEST(Credentials, NeverFollowARedirectToAnotherHost) {
    std::atomic<int> SeenAuth{0};
    peers::THttpServer Other([&](httplib::Server& S) {
        S.Get("/landing", [&](const httplib::Request& Q, httplib::Response& R) {
            if (Q.has_header("Authorization")) ++SeenAuth;
            R.set_content("landed", "text/plain");
        });
    });
    // Worked out before First is built, whose handler holds it by reference.
    const std::string Target = Other.Url("/landing");
    peers::THttpServer First([&](httplib::Server& S) {
        S.Get("/go", [&](const httplib::Request& Q, httplib::Response& R) {
            if (Q.get_header_value("Authorization") != Expected) {
                R.status = 401;
                R.set_header("WWW-Authenticate", "Basic realm=\"vault\"");
                return;
            }
            R.set_redirect(Target, 302);
        });
    });
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, First.Port(), "/go");
    SetCredentials(Request.Handle, User, Password);
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    EXPECT_EQ(200u, StatusCode(Request.Handle));
    EXPECT_EQ("landed", ReadAll(Request.Handle, Probe).Body);
    // The 200 and the "landed" body above prove that the redirect was followed, so a zero here
    // does not just mean that no request arrived.
    EXPECT_EQ(0, SeenAuth.load());
}

struct TScript {
    bool Answer = true;
    int Calls = 0;
    // Starts as true so that the later check for false shows that the prompt really wrote it.
    bool Proxy = true;
    std::string Host, Realm;
};

// Stands in for a person at the prompt. AData is the pointer given to SetCredentialPrompt.
// Returning true hands over the credentials written into the two buffers; returning false means
// cancelled.
bool ScriptedPrompt(const TCredentialRequest& ARequest, void* AData, char* AUser, size_t AUserSize, char* APassword,
                    size_t APasswordSize) {
    auto* Script = static_cast<TScript*>(AData);
    ++Script->Calls;
    Script->Proxy = ARequest.Proxy;
    Script->Host = ARequest.Host;
    Script->Realm = ARequest.Realm;
    // The question is recorded before this point, so the cancelled case can check host and realm
    // too.
    if (!Script->Answer) return false;
    std::snprintf(AUser, AUserSize, "%s", User);
    std::snprintf(APassword, APasswordSize, "%s", Password);
    return true;
}

TEST(Credentials, ThePromptSetsCredentialsOnTheRequest) {
    TProtected P;
    struct TCase {
        const char* Name;
        bool Answer;
        DWORD Result;
        DWORD FinalStatus;
    };
    // An answer makes the dialog ask for a retry, and the resend then gets 200. After a cancel
    // nothing has been set, so the resend meets the same 401.
    const TCase Cases[] = {
        {"answered", true, ERROR_INTERNET_FORCE_RETRY, 200},
        {"cancelled", false, ERROR_CANCELLED, 401},
    };
    TSession Session;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TScript Script;
        Script.Answer = C.Answer;
        SetCredentialPrompt(ScriptedPrompt, &Script);
        TProbe Probe;
        // A new request for each case: what the answered prompt set on the first one must not
        // reach the second, which expects 401 to the end.
        TRequest Request(Session.Handle, Probe, P.Server.Port(), "/secret");
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        ASSERT_EQ(401u, StatusCode(Request.Handle));
        void* Data = nullptr;
        EXPECT_EQ(C.Result, InternetErrorDlg(nullptr, Request.Handle, 0,
                                             FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                                 FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                             &Data));
        EXPECT_EQ(1, Script.Calls);
        EXPECT_FALSE(Script.Proxy);
        EXPECT_EQ("127.0.0.1", Script.Host);
        EXPECT_EQ("vault", Script.Realm);
        ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
        EXPECT_EQ(C.FinalStatus, StatusCode(Request.Handle));
        ReadAll(Request.Handle, Probe);
        // Script lives for one round only, so the prompt that points to it is taken out before the
        // round ends.
        SetCredentialPrompt(nullptr, nullptr);
    }
}

TEST(Credentials, ThePromptIsNotShownWithoutAChallenge) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/open", [](const httplib::Request&, httplib::Response& R) { R.set_content("open", "text/plain"); });
    });
    TScript Script;
    SetCredentialPrompt(ScriptedPrompt, &Script);
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, Server.Port(), "/open");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    // The response was a 200, so there is nothing to ask: the dialog reports success and the
    // script's call count stays 0.
    EXPECT_EQ(ERROR_SUCCESS, InternetErrorDlg(nullptr, Request.Handle, 0, 7, nullptr));
    EXPECT_EQ(0, Script.Calls);
    SetCredentialPrompt(nullptr, nullptr);
    // The dialog needs a request; a connection is refused even though its handle is valid.
    EXPECT_EQ(ERROR_INVALID_HANDLE, InternetErrorDlg(nullptr, Request.Connection, 0, 7, nullptr));
    ReadAll(Request.Handle, Probe);
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

// A prompt that waits for a person gives up when its request is closed, so that nobody who closes
// a request (or destroys the component behind it) waits for an answer that is no longer wanted.
TEST(Credentials, ClosingTheRequestCancelsAWaitingPrompt) {
    TProtected P;
    TSession Session;
    TProbe Probe;
    TRequest Request(Session.Handle, Probe, P.Server.Port(), "/secret");
    ASSERT_TRUE(SendAndWait(Request.Handle, Probe).Succeeded);
    ASSERT_EQ(401u, StatusCode(Request.Handle));
    // Static because Waiter is passed as a plain function, so it can capture nothing and must
    // reach its flags without a capture.
    static std::atomic<bool> Waiting{false}, SawCancel{false};
    // Reset here, since statics keep their values when the test is run again in the same process.
    Waiting = SawCancel = false;
    const auto Waiter = [](const TCredentialRequest& AQuestion, void*, char*, size_t, char*, size_t) -> bool {
        Waiting = true;
        // The prompt learns of the close through this descriptor becoming readable. poll returns 1
        // then and 0 after the ten seconds, so SawCancel tells a real cancel from a timeout.
        pollfd Fd{AQuestion.CancelFd, POLLIN, 0};
        SawCancel = AQuestion.CancelFd >= 0 && poll(&Fd, 1, 10000) == 1;   // a person would take longer
        return false;
    };
    TCredentialPrompt Previous = SetCredentialPrompt(Waiter, nullptr);
    std::atomic<DWORD> Answer{0};
    // The dialog blocks until the prompt returns, so it needs a thread of its own while this one
    // closes the request.
    std::thread Prompting([&] { Answer = InternetErrorDlg(nullptr, Request.Handle, 0, FLAGS_ERROR_UI_FILTER_FOR_ERRORS, nullptr); });
    // Waits up to about five seconds for the prompt to open; a close before that would not test a
    // waiting prompt.
    for (int I = 0; I < 5000 && !Waiting; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(Waiting.load());
    Request.Close();
    // Joined before the results are read: the thread writes Answer and uses locals of this test by
    // reference.
    Prompting.join();
    SetCredentialPrompt(Previous, nullptr);
    EXPECT_TRUE(SawCancel.load());
    EXPECT_EQ(ERROR_CANCELLED, Answer.load());
}

}  // namespace
}  // namespace transport_test
