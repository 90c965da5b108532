// The fail-the-Nth-call walk. A whole request of each shape runs once against the scripted
// transport to number its transport calls (M); then it runs again for every N in 1..M with call N
// failing the way it fails in the real transport (at once, or for a send and a read also through a
// failed completion, or with every call from N on failing). Each run must end in an outcome the
// component documents: Start fails with LastError and one OnError (an exception when
// RaiseExceptions is on), or the run ends with OnRequestComplete or with the OnError that no
// OnRequestComplete follows. The component is then Idle or LeftOpen, Stop brings it to Idle, no
// handle stays open and a self-freeing component is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fake_transport.h"

using namespace uOstrel;
using namespace ostrel_test;
using TRead = TFakeTransport::TRead;
using TFailure = TFakeTransport::TFailure;
using S = detail::TRequestState;

namespace {

enum class TAuth { None, Handler, Prompt };

// A status the "library" reports while the send is pending, before the completion.
struct TProgress {
    transport::DWORD Code;
    std::string Text;     // for 20, 21 and 110
    transport::DWORD Count;   // for 31 and 41
};

struct TShape {
    const char* Name;
    std::vector<uint32_t> StatusCodes;
    std::vector<TRead> Reads;
    TAuth Auth;
    std::vector<TProgress> Progress;   // played before each completion of a send
    bool FreeOnTerminate;
    bool RaiseExceptions;
};

// What a failing call of each entry point reports, when the component checks its result; 0 when
// the component goes on without it.
transport::DWORD ReportedCode(const std::string& ACall, TFailure AFailure) {
    const bool Async = AFailure == TFailure::Async;
    // A session without its callback would never hear of its requests: it fails as a failed open.
    if (ACall == "InternetSetStatusCallback") return transport::ERROR_INVALID_HANDLE;
    if (ACall == "InternetOpenA" || ACall == "InternetConnectA" || ACall == "HttpOpenRequestA")
        return transport::ERROR_NOT_ENOUGH_MEMORY;
    if (ACall == "HttpSendRequestA")
        return Async ? transport::ERROR_INTERNET_CANNOT_CONNECT : transport::ERROR_INTERNET_INTERNAL_ERROR;
    if (ACall == "HttpQueryInfoA") return transport::ERROR_HTTP_HEADER_NOT_FOUND;
    if (ACall == "InternetReadFile")
        return Async ? transport::ERROR_INTERNET_TIMEOUT : transport::ERROR_INTERNET_CONNECTION_ABORTED;
    if (ACall == "InternetCrackUrlA" || ACall == "InternetCombineUrlA") return transport::ERROR_INTERNET_INVALID_URL;
    // A failed prompt is a prompt nobody answered: authentication is given up.
    if (ACall == "InternetErrorDlg") return transport::ERROR_INTERNET_OPERATION_CANCELLED;
    return 0;   // InternetSetOptionA, InternetCloseHandle, FormatMessageA, InternetGetLastResponseInfoA
}

struct TEvent {
    char Kind;   // 'E' OnError, 'C' OnRequestComplete
    uint32_t LastError;
};

std::string Text(const std::vector<TEvent>& AEvents) {
    std::ostringstream Out;
    for (const TEvent& E : AEvents) Out << E.Kind << E.LastError << ' ';
    return Out.str();
}

struct TRun {
    std::vector<std::string> Entries;   // the calls made, in order
    size_t StartEnd = 0;                // Entries made before Start returned
    std::vector<TEvent> Events;
    bool UrlRaised = false;
    bool Started = false, StartRaised = false;
    bool OpenedRequest = false;         // a request handle was opened
    bool FreedByRun = false;            // a self-freeing component went without Stop
    bool FreedByStop = false;
    uint32_t StartError = 0;            // LastError after a failed Start
};

bool Alive() { return detail::InstanceCount.load() == 1; }

// Plays the library's side until the run is over: the completion of each pending send, of each
// pending read, and the prompt's answer. False (with AWhy) when the component stays in a state
// from which nothing it waits for can come.
bool Drive(TFakeTransport& AFake, TOstrel* AHttp, const TShape& AShape, std::string& AWhy) {
    for (int Step = 0; Step < 40; ++Step) {
        AFake.JoinDeliveries();
        Drain();
        if (!Alive()) return true;
        const S State = TOstrelTestAccess::State(*AHttp);
        switch (State) {
        case S::AwaitingCompletion:
            if (!AFake.CallbackSet() || !AFake.RequestOpen()) {
                AWhy = "the send waits for a completion that nothing can report";
                return false;
            }
            for (const TProgress& P : AShape.Progress) {
                if (!P.Text.empty()) AFake.DeliverText(P.Code, P.Text);
                else if (P.Count) AFake.DeliverCount(P.Code, P.Count);
                else AFake.Deliver(P.Code);
            }
            AFake.CompleteSend();
            break;
        case S::WaitingForData:
            if (!AFake.ReadParked()) {
                AWhy = "waits for a read that is not pending";
                return false;
            }
            AFake.CompleteParked();
            break;
        case S::Authenticating:
            if (!PumpUntil([&] { return !Alive() || TOstrelTestAccess::State(*AHttp) != S::Authenticating; })) {
                AWhy = "the prompt's answer never came";
                return false;
            }
            break;
        case S::Idle:
        case S::LeftOpen:
            if (!TOstrelTestAccess::RunActive(*AHttp)) return true;
            break;
        default:   // between the steps of a run: the next drain goes on
            break;
        }
    }
    AWhy = std::string("still ") + detail::StateName(TOstrelTestAccess::State(*AHttp)) + " after 40 steps";
    return false;
}

// Runs AShape once with call AFailAt failing (none for 0), checks what holds for every run and
// returns what happened for the walk's own checks.
TRun Play(const TShape& AShape, int AFailAt, TFailure AFailure) {
    TRun R;
    TFakeTransport Fake;
    Fake.StatusCodes.assign(AShape.StatusCodes.begin(), AShape.StatusCodes.end());
    Fake.HeaderBlock = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n";
    Fake.Reads.assign(AShape.Reads.begin(), AShape.Reads.end());
    Fake.DialogAnswers = {transport::ERROR_INTERNET_FORCE_RETRY};
    Fake.FailAt = AFailAt;
    Fake.Failure = AFailure;

    auto* Http = new TOstrel(nullptr);
    Http->SetFreeOnTerminate(AShape.FreeOnTerminate);
    Http->SetRaiseExceptions(AShape.RaiseExceptions);
    Http->SetDefaultUi(AShape.Auth == TAuth::Prompt);
    Http->SetOnError([&R, Http](vcl::TObject*) {
        R.Events.push_back({'E', Http->LastError()});
        (void)Http->LastErrorText();   // as a program shows it: the message text is a call too
    });
    Http->SetOnRequestComplete([&R, Http](vcl::TObject*) { R.Events.push_back({'C', Http->LastError()}); });
    if (AShape.Auth == TAuth::Handler)
        Http->SetOnNeedAuth([Http](vcl::TObject*) {
            Http->SetUserName("walker");
            Http->SetPassword("secret");
        });

    try {
        Http->SetURL("http://127.0.0.1:8080/walk");
    } catch (const vcl::Exception&) {
        R.UrlRaised = true;
    }
    if (!R.UrlRaised) {
        try {
            R.Started = Http->Start();
        } catch (const vcl::Exception&) {
            R.StartRaised = true;
        }
        {
            std::lock_guard<std::mutex> Lock(Fake.Mutex);
            R.StartEnd = Fake.Entries.size();
        }
        R.OpenedRequest = Fake.LastRequest != nullptr;
        if (!R.Started) R.StartError = Http->LastError();
        EXPECT_TRUE(R.Started || R.StartRaised == AShape.RaiseExceptions)
            << "a failed Start raises exactly when RaiseExceptions is on";
        if (R.Started) {
            std::string Why;
            try {
                EXPECT_TRUE(Drive(Fake, Http, AShape, Why)) << Why << "; events " << Text(R.Events);
            } catch (const std::exception& E) {
                ADD_FAILURE() << "an exception left the message loop: " << E.what();
            }
        }
    }
    Fake.JoinDeliveries();
    Drain();
    R.FreedByRun = !Alive();
    if (!R.FreedByRun) {
        const S State = TOstrelTestAccess::State(*Http);
        EXPECT_TRUE(State == S::Idle || State == S::LeftOpen) << "ends in " << detail::StateName(State);
        EXPECT_FALSE(TOstrelTestAccess::RunActive(*Http)) << "nothing may be left to do";
        Http->Stop();
        Fake.JoinDeliveries();
        Drain();
        R.FreedByStop = !Alive();
        if (!R.FreedByStop) {
            EXPECT_EQ(S::Idle, TOstrelTestAccess::State(*Http)) << "Stop brings the component to Idle";
            delete Http;
        }
    }
    EXPECT_TRUE(PumpUntil([] { return detail::PromptThreadsRunning() == 0; }));
    Fake.JoinDeliveries();
    Drain();
    EXPECT_EQ(0u, Fake.OpenHandles()) << "a request or connection handle stays open";
    EXPECT_EQ(0u, Fake.OpenSessions()) << "a session stays open";
    EXPECT_EQ(0, detail::InstanceCount.load());
    std::lock_guard<std::mutex> Lock(Fake.Mutex);
    R.Entries = Fake.Entries;
    return R;
}

// Checks one failing run against the documented outcome of its failed call.
void CheckOutcome(const TShape& AShape, const TRun& ABase, const TRun& ARun, int AN, TFailure AFailure) {
    const std::string& Call = ABase.Entries[AN - 1];
    const bool InStart = static_cast<size_t>(AN) <= ABase.StartEnd;
    const bool Onwards = AFailure == TFailure::Onwards;
    const transport::DWORD Code = ReportedCode(Call, AFailure);
    const std::vector<TEvent>& Events = ARun.Events;
    int Errors = 0;
    for (const TEvent& E : Events) {
        if (E.Kind != 'E') continue;
        ++Errors;
        EXPECT_NE(0u, E.LastError) << "OnError with LastError 0";
    }

    if (ARun.UrlRaised) {
        // A setter that parses always raises; the request never starts.
        EXPECT_TRUE(Call == "InternetCrackUrlA" || Call == "InternetCombineUrlA");
        EXPECT_EQ(1, Errors) << Text(Events);
        return;
    }
    if (!ARun.Started) {
        // Start failed at once: its failure is reported once, nothing of a run follows, and the
        // program still owns a self-freeing component until a close of its request frees it.
        EXPECT_TRUE(InStart) << "Start failed for a call it does not make";
        EXPECT_NE(0u, ARun.StartError);
        if (!Onwards) {
            EXPECT_EQ(Code, ARun.StartError);
        }
        EXPECT_EQ(1, Errors) << Text(Events);
        EXPECT_EQ(Errors, static_cast<int>(Events.size())) << "no OnRequestComplete after a failed Start: " << Text(Events);
        EXPECT_FALSE(ARun.FreedByRun) << "freed although Start failed";
        if (AShape.FreeOnTerminate) {
            EXPECT_EQ(ARun.OpenedRequest, ARun.FreedByStop) << "Stop frees it exactly when it closes a request";
        }
        return;
    }
    // The run went on: it ends with OnRequestComplete, or with the OnError of a failed send or of
    // authentication given up, which no OnRequestComplete follows.
    ASSERT_FALSE(Events.empty()) << "the run ended without an event";
    const TEvent& Last = Events.back();
    if (Last.Kind == 'E') {
        EXPECT_TRUE(Last.LastError == transport::ERROR_INTERNET_OPERATION_CANCELLED ||
                    Last.LastError == transport::ERROR_INTERNET_CANNOT_CONNECT)
            << "only a failed send or a give-up ends with OnError: " << Text(Events);
    }
    if (AShape.FreeOnTerminate) {
        EXPECT_TRUE(ARun.FreedByRun) << "a self-freeing component outlived its run";
    } else {
        EXPECT_FALSE(ARun.FreedByStop);
    }
    if (Onwards) return;   // a cascade: only what holds for every run

    if (Code == 0) {
        // A result the component does not check changes nothing the program sees.
        EXPECT_EQ(Text(ABase.Events), Text(Events)) << "after a failed " << Call;
        return;
    }
    if (InStart) {
        EXPECT_EQ(TFailure::Async, AFailure) << "Start succeeded although " << Call << " failed";
    }
    // The failure is reported once, and it decides how the run ends.
    int Reported = 0;
    size_t At = 0;
    for (size_t I = 0; I < Events.size(); ++I)
        if (Events[I].Kind == 'E' && Events[I].LastError == Code) ++Reported, At = I;
    EXPECT_EQ(1, Reported) << "code " << Code << ": " << Text(Events);
    EXPECT_EQ(1, Errors) << Text(Events);
    const bool EndsTheRequest = (Call == "HttpSendRequestA" && AFailure == TFailure::Async) || Call == "InternetErrorDlg";
    if (EndsTheRequest) {
        EXPECT_EQ(Events.size() - 1, At) << "no OnRequestComplete follows: " << Text(Events);
    } else {
        EXPECT_TRUE(At + 2 == Events.size() && Last.Kind == 'C') << "one OnRequestComplete follows: " << Text(Events);
    }
}

void PrintTo(const TShape& AShape, std::ostream* AOut) { *AOut << AShape.Name; }

class FailWalk : public ::testing::TestWithParam<TShape> {
protected:
    void TearDown() override { EXPECT_EQ(0, detail::InstanceCount.load()); }
};

TEST_P(FailWalk, EveryFailedCallEndsInADocumentedOutcome) {
    const TShape& Shape = GetParam();
    const TRun Base = Play(Shape, 0, TFailure::Once);
    ASSERT_FALSE(HasFailure()) << "the run without failures";
    ASSERT_TRUE(Base.Started);
    ASSERT_FALSE(Base.Events.empty());
    ASSERT_EQ('C', Base.Events.back().Kind);
    ASSERT_EQ(0u, Base.Events.back().LastError);
    // The shape is what it claims: an answered challenge ends one run and resends, through the prompt.
    ASSERT_EQ(Shape.Auth == TAuth::None ? 1u : 2u, Base.Events.size()) << Text(Base.Events);
    ASSERT_EQ(Shape.Auth == TAuth::Prompt, std::count(Base.Entries.begin(), Base.Entries.end(), "InternetErrorDlg") == 1);
    const int M = static_cast<int>(Base.Entries.size());
    for (int N = 1; N <= M; ++N) {
        const std::string& Call = Base.Entries[N - 1];
        std::vector<TFailure> Failures = {TFailure::Once, TFailure::Onwards};
        if (Call == "HttpSendRequestA" || Call == "InternetReadFile") Failures.push_back(TFailure::Async);
        for (TFailure F : Failures) {
            const char* How = F == TFailure::Once ? "at once" : F == TFailure::Async ? "by its completion" : "and every call after it";
            SCOPED_TRACE(std::string(Shape.Name) + ": call " + std::to_string(N) + " of " + std::to_string(M) + " (" +
                         Call + ") fails " + How);
            const TRun Run = Play(Shape, N, F);
            CheckOutcome(Shape, Base, Run, N, F);
            if (HasFailure()) return;   // the first broken run says enough
        }
    }
}

const std::vector<TRead> ThreeChunks = {{TRead::Data, "aaaa", 0}, {TRead::Data, "bbbb", 0}, {TRead::Data, "cccc", 0}};
const std::vector<TRead> OnePending = {{TRead::Data, "aaaa", 0}, {TRead::Pending, "bbbb", 0}, {TRead::Data, "cccc", 0}};
const std::vector<TProgress> Redirected = {
    {transport::INTERNET_STATUS_CONNECTING_TO_SERVER, "127.0.0.1", 0},
    {transport::INTERNET_STATUS_CONNECTED_TO_SERVER, "127.0.0.1", 0},
    {transport::INTERNET_STATUS_SENDING_REQUEST, "", 0},
    {transport::INTERNET_STATUS_REQUEST_SENT, "", 90},
    {transport::INTERNET_STATUS_RECEIVING_RESPONSE, "", 0},
    {transport::INTERNET_STATUS_RESPONSE_RECEIVED, "", 120},
    {transport::INTERNET_STATUS_REDIRECT, "http://127.0.0.1:8080/moved", 0},
    {transport::INTERNET_STATUS_SENDING_REQUEST, "", 0},
    {transport::INTERNET_STATUS_REQUEST_SENT, "", 90},
    {transport::INTERNET_STATUS_RECEIVING_RESPONSE, "", 0},
    {transport::INTERNET_STATUS_RESPONSE_RECEIVED, "", 52},
};

INSTANTIATE_TEST_SUITE_P(
    Shapes, FailWalk,
    ::testing::Values(TShape{"Get", {200}, ThreeChunks, TAuth::None, {}, false, true},
                      TShape{"GetSelfFreeing", {200}, ThreeChunks, TAuth::None, {}, true, false},
                      TShape{"PendingRead", {200}, OnePending, TAuth::None, {}, false, false},
                      TShape{"PendingReadSelfFreeing", {200}, OnePending, TAuth::None, {}, true, true},
                      TShape{"AuthInHandler", {401, 200}, ThreeChunks, TAuth::Handler, {}, false, true},
                      TShape{"AuthInHandlerSelfFreeing", {401, 200}, OnePending, TAuth::Handler, {}, true, false},
                      TShape{"AuthByPrompt", {401, 200}, ThreeChunks, TAuth::Prompt, {}, false, false},
                      TShape{"AuthByPromptSelfFreeing", {401, 200}, ThreeChunks, TAuth::Prompt, {}, true, true},
                      TShape{"Redirect", {200}, OnePending, TAuth::None, Redirected, false, true},
                      TShape{"RedirectSelfFreeing", {200}, ThreeChunks, TAuth::None, Redirected, true, false}),
    [](const ::testing::TestParamInfo<TShape>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
