#pragma once
// The component's core: every field of a TOstrel and the machine that runs its requests.
//
// Everything here lives on the main thread. The transport's status callback runs on the
// transport's threads and touches only the inbox: it copies the status and posts it. The main
// thread drains the inbox, stores each value, fires each event and moves the request's state, so
// that a handler reads only values written on its own thread and no thread waits for the network.
// The only other thread is the credential prompt's, which posts its answer the same way.

#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>
#include <ostrel/uOstrel.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uOstrel/sync_gate.h"

namespace uOstrel::detail {

class TOstrelCore;
struct TCacheRun;

/// The buffer the response's header block is read into. The transport is told that a larger block
/// will not be taken, so that one arriving slowly ends its request as soon as it is too large.
constexpr transport::DWORD HeaderBufferSize = 8192;

/// A body is stored and reported in chunks of this size; one turn of reading it ends after
/// TurnBytes or TurnTime, so that other messages and other components get their turn.
constexpr transport::DWORD ChunkBytes = 16384;
constexpr uint64_t TurnBytes = 1 << 20;
constexpr auto TurnTime = std::chrono::microseconds(2000);

/// The request target: the path, and the query when AExtraInfo holds one.
std::string ObjectName(const std::string& APath, const std::string& AExtraInfo);

/// The state of the component's request. Only TOstrelCore::SetState changes it.
enum class TRequestState : uint8_t {
    Idle,                 // no request handle
    AwaitingCompletion,   // the send is pending; progress statuses arrive
    Checking,             // the run reads the status code and meets a challenge
    Authenticating,       // the credential prompt is shown on its own thread
    Reading,              // the run reads the body, a bounded turn at a time
    WaitingForData,       // a read is pending; its completion resumes the run
    Finishing,            // OnRequestComplete (or nothing, after a give-up) is being fired
    LeftOpen,             // a failure left the handles open; Stop, Start or a session change close them
    ReadingCache,         // a stored response is read, a bounded turn at a time from the message loop
};
const char* StateName(TRequestState AState);

/// One status, continuation or prompt answer on its way to the main thread.
struct TPosted {
    enum TKind : uint8_t { Status, Continue, PromptAnswer } Kind = Status;
    transport::HINTERNET Handle = nullptr;   // the request handle it is about
    uint64_t Serial = 0;                     // the Start it belongs to
    uint32_t Code = 0;                       // the status code, or the prompt's answer
    std::string Text;                        // statuses 11, 20, 21 and 110
    uint64_t Count = 0;                      // statuses 31 and 41
    bool Succeeded = false;                  // status 100
    uint32_t Error = 0;                      // status 100
};

/// What other threads may reach of a component. Thread safety: every member is guarded by Mutex,
/// except Id (constant) and Core (main thread only).
struct TInbox {
    const uint64_t Id;                       // names the inbox in posted messages
    std::mutex Mutex;
    std::deque<TPosted> Items;
    bool DrainPosted = false;                // a drain message is queued, or a drain is running
    bool Closed = false;                     // the component is gone: posts are dropped
    std::weak_ptr<TOstrelCore> Core;         // main thread only

    explicit TInbox(uint64_t AId) : Id(AId) {}
    /// Appends AItem and makes sure a drain message is on its way. Any thread.
    void Post(TPosted AItem);
    /// Takes out, in order, the progress statuses waiting for the request of ASerial: everything
    /// but its completions and its closing.
    std::deque<TPosted> TakeProgress(uint64_t ASerial);
};

/// The context a request handle carries: the inbox of its component and the Start it belongs to.
/// Deleted with the handle's last status (handle closing).
struct TRequestTag {
    std::shared_ptr<TInbox> Inbox;
    uint64_t Serial;
    uint32_t Quiet = 0;   // QuietStatuses at the Start: statuses not worth posting
};

/// The transport's status callback: copies the status and posts it to the component's inbox.
/// Any thread; it never runs component code.
void StatusCallback(transport::HINTERNET AHandle, transport::DWORD_PTR AContext, transport::DWORD AStatus,
                    void* AInfo, transport::DWORD AInfoLength);

/// The statuses that carry no value and whose event has no handler now, one bit each (their
/// place in the status table): nothing would come of posting them. Main thread.
uint32_t QuietStatuses(const TOstrelCore& ACore);

/// Prompt threads that have not finished yet (at most one).
int PromptThreadsRunning();
/// Makes the prompt thread fail to start, as when the process is out of threads.
void FailPromptThreadsForTest(bool AFail);

/// Exceptions that the runs' steps caught and absorbed, in the whole process.
uint64_t AbsorbedExceptions();

/// Looks up an inbox named by a drain message; empty once it is gone.
std::shared_ptr<TInbox> FindInbox(uint64_t AId);
/// The drain message's handler (main thread).
void DrainInbox(uint64_t AId);

/// What reaches the request's machine between the run's steps.
enum class TInput : uint8_t {
    Completed,       // the transport completed the pending send or read (status 100)
    Continue,        // the run's own continuation
    PromptAnswer,    // the credential prompt answered
    Stop,            // the program called Stop
    SessionClosed,   // a session change closed the session with its request
};
const char* InputName(TInput AInput);

/// How a step, or a call into user code or the transport inside one, ended: go on; failed (the
/// failure is reported, or a handler's exception was absorbed, and the run's own rule applies); or
/// abandoned (stop without touching anything: the component is gone, or a handler started another
/// request).
enum class TOutcome : uint8_t { Go, Failed, Abandon };

/// Thread safety: main thread only, except where a member says otherwise.
class TOstrelCore : public std::enable_shared_from_this<TOstrelCore> {
public:
    explicit TOstrelCore(TOstrel* AComponent);
    ~TOstrelCore();
    TOstrelCore(const TOstrelCore&) = delete;
    TOstrelCore& operator=(const TOstrelCore&) = delete;

    /// Destruction of the component: close every handle, cancel what waits, drop what is posted.
    void Destroy();

    // ---- Operations behind the component's interface; the caller holds the core, since a
    //      handler they fire may delete the component ----
    bool Start();
    void Stop();
    void SetLastError(uint32_t AValue);
    std::string FormatMessage(uint32_t ACode) const;
    /// The text of the failure that LastError names (LastErrorText, the exception's message).
    std::string FailureText() const;
    void SetUserAgent(const std::string& AValue);
    void SetProxy(const std::string& AValue);
    void SetCredential(std::string& AField, uint32_t AOption, const std::string& AValue);
    /// The cookie store as Netscape cookie-file text: the open session's, or the one kept for the next.
    std::string Cookies() const;
    void SetCookies(const std::string& AValue);
    bool CombineUrl();
    bool CrackUrl();
    /// Stores AValue in AField and composes (or parses); on failure the old value comes back.
    void StoreRestoringOnFailure(std::string& AField, std::string AValue, bool (TOstrelCore::*AStep)());

    /// The machine: decides, from the state, what AInput does. AItem carries a posted input's
    /// payload (null for Stop and a session change).
    void Input(TInput AInput, const TPosted* AItem = nullptr);
    /// Applies one posted item (main thread, from the drain).
    void Apply(TPosted& AItem);
    /// Depth of handlers of this component running now; above 0 nothing is drained.
    int Depth() const { return FDepth; }
    bool Gone() const { return FGone; }
    TRequestState State() const { return FState; }
    /// A queued free arrived: carried out when the component is idle and no handler of it runs.
    /// True when the free may happen now.
    bool TakeFree();
    bool Counted() const { return FCounted; }
    /// Asks the dispatcher to free the component later, on the main thread (FreeOnTerminate).
    void RequestFree();
    /// A drain arrived while a handler of this component runs: post one when it returns.
    void DeferDrain();
    /// Whether handlers run: not in design mode, not while it or its owner is being destroyed,
    /// and only with a dispatcher window.
    bool HandlersRun() const;
    /// The text of the last 12003, captured when it was reported.
    std::string FExtendedErrorText;
    /// The transport's own words on the asynchronous failure that LastError names, if it still does.
    std::string FFailureDetail;
    uint32_t FFailureDetailCode = 0;

    TOstrel* const Component;                // the Sender of every event
    const std::shared_ptr<TInbox> Inbox;
    const std::shared_ptr<TSyncGate> Gate;   // for Synchronize from other threads

    // ---- The data model ----
    std::string FUserAgent;
    transport::HINTERNET FSession = nullptr;
    transport::HINTERNET FConnection = nullptr;
    transport::HINTERNET FRequest = nullptr;
    bool FSSL = false;
    std::string FProxy;
    bool FRaiseExceptions = true;
    std::string FURL;
    uint32_t FAsyncError = 0;
    uint32_t FLastError = 0;
    std::unique_ptr<vcl::TStringList> FResponseHeaders;
    std::unique_ptr<vcl::TStringList> FRequestHeaders;
#define OSTREL_EVENT_FIELD(E) vcl::TNotifyEvent F##E;
    OSTREL_EVENTS(OSTREL_EVENT_FIELD)
#undef OSTREL_EVENT_FIELD
    std::unique_ptr<vcl::TMemoryStream> FResponseStream;
    std::unique_ptr<vcl::TMemoryStream> FRequestStream;
    int64_t FChunkPosition = 0;
    std::string FPassword;
    std::string FUserName;
    std::string FMethod;
    std::string FHostName;
    int32_t FPort = 0;
    std::string FURLPath;
    std::string FExtraInfo;
    std::string FProxyUserName;
    std::string FProxyPassword;
    bool FDefaultUi = true;
    bool FStopRequested = false;
    uint32_t FStatusCode = 0;
    std::string FServerAddress;
    uint64_t FBytesSent = 0;
    uint64_t FBytesReceived = 0;
    uint64_t FTotalReceived = 0;
    uint32_t FChunkSize = 0;
    uint64_t FTotalRead = 0;
    std::string FRedirectURL;
    std::string FSentHeaders;
    TInternetFlags FInternetFlags;
    uint32_t FRequestFlags = 0;
    int32_t FAuthRetries = 0;
    int32_t FAuthAttempts = 0;
    std::unique_ptr<vcl::TStringList> FAcceptTypes;
    bool FFreeOnTerminate = false;
    int32_t FConnectTimeout = 60000;
    int32_t FReceiveTimeout = 60000;
    std::string FCertificateAuthorities;
    bool FIgnoreUnknownCa = false;
    std::string FRequestBodyFile;
    /// The cookie store while no session holds it: given to the next session that opens, and
    /// taken back from one that closes, so that a session change keeps the cookies.
    std::string FCookies;
    bool FHttp2 = true;
    bool FDecompress = false;
    bool FChallengeAsResponse = false;       // a challenge not answered is read as the response
    bool FFromCache = false;                 // the last response came from the HTTP cache

private:
    friend class TDepthGuard;

    /// The one place the request's state changes: checks the move in debug builds and traces it
    /// when OSTREL_TRACE_STATES=1 is set in the environment.
    void SetState(TRequestState ANext);

    /// Fires AEvent on this (the main) thread. A handler's exception goes on to the caller; the
    /// result says whether the run that fired may go on.
    [[nodiscard]] TOutcome Fire(const vcl::TNotifyEvent& AEvent, uint64_t ASerial);
    [[nodiscard]] TOutcome Fire(const vcl::TNotifyEvent& AEvent) { return Fire(AEvent, FSerial); }
    /// Stores LastError (with what the transport told of it, for an asynchronous failure) and
    /// fires OnError for a real failure.
    [[nodiscard]] TOutcome ReportError(uint32_t AValue, std::string ADetail = {});
    /// The result test inside a step: LastError := 0 on success, else the thread's code with
    /// OnError; Failed unless the handler cleared the code.
    [[nodiscard]] TOutcome Checked(intptr_t ASuccess, std::string ADetail = {});
    /// The result test at the interface (Start, the URL setters): as Checked, but a failure is a
    /// vcl::Exception carrying the library's text.
    [[nodiscard]] TOutcome INetCheck(intptr_t ASuccess);
    /// Raises when RaiseExceptions is True: the exception being handled goes on.
    void RaiseIfAsked();

    // Session and request.
    [[nodiscard]] TOutcome Initialize();
    bool UnInitialize();
    void RenewSession();
    [[nodiscard]] TOutcome SendRequest();
    void CloseHandles();
    void Cleanup();
    bool StartGuarded(uint64_t ASerial);

    // The run: one step at a time on the main thread.
    void OnSendCompleted(const TPosted& AItem);
    /// Keeps what the send put on the wire (SentHeaders); nothing when the transport has nothing.
    void CaptureSentHeaders();
    void OnReadCompleted(const TPosted& AItem);
    void RunChecks(uint64_t ASerial);
    /// The header block, then the body: the response as it stands.
    void ReadResponse(uint64_t ASerial);
    void AnswerChallenge(uint64_t ASerial);
    void OnPromptAnswer(uint32_t AAnswer);
    void EndPrompt();
    void AfterChallenge(uint64_t ASerial);
    void ReadTurn(uint64_t ASerial);
    /// Stores a delivered chunk and fires OnDataAvailable.
    [[nodiscard]] TOutcome StoreChunk(uint32_t ACount, uint64_t ASerial);
    void EndReading(uint64_t ASerial);
    /// The run's final step; ANext is the state the request is in once it is over.
    void Finish(uint64_t ASerial, TRequestState ANext);
    void PostContinue();
    void ApplyStatus(const TPosted& AItem);
    /// Stores a progress status's value and fires its event.
    void ApplyProgress(const TPosted& AItem);
    /// Applies the progress statuses already posted for the request of ASerial, so that what a
    /// handler sees next (a chunk, the completion) never runs ahead of the counts that carried it.
    [[nodiscard]] TOutcome CatchUp(uint64_t ASerial);
    void ResumeAfterClose(uint64_t ASerial);
    void GiveUp(uint64_t ASerial);

    // The HTTP cache's steps (cache_run.cpp).
    /// At Start: true when a stored response answers, read from the message loop.
    bool CacheStart();
    /// The validators the request carries, each line ending in CR LF.
    std::string CacheRequestFields() const;
    /// After the header block: true when the cache answers instead (a 304 that confirmed it).
    bool CacheOnHeaders(uint64_t ASerial);
    /// A failed send: true when a stored response stands in (ifCacheIfNetFail).
    bool CacheOnNetFail(uint32_t AError, uint64_t ASerial);
    /// A chunk of the network body, kept while the response is to be stored.
    void CacheOnChunk(const char* AData, uint32_t ACount);
    /// The body is over: stores the response if it came whole.
    void CacheOnBodyEnd();
    /// One turn of the read of the stored body.
    void CacheTurn(uint64_t ASerial);
    /// Queues the credential prompt for the request; false when no prompt thread can start.
    bool ShowPrompt();
    void ReleaseDepth();
    /// Records an exception a step caught so that its run's own rule applies: traced, and counted.
    void Absorbed(const char* AWhere);
    bool Abandoned(uint64_t ASerial) const { return FGone || ASerial != FSerial; }
    /// Runs AStep (which returns TOutcome) for the run of ASerial; what a handler raises in it
    /// becomes Failed.
    template <typename F>
    TOutcome Guarded(uint64_t ASerial, F&& AStep) {
        try {
            return AStep();
        } catch (...) {
            if (Abandoned(ASerial)) return TOutcome::Abandon;
            Absorbed("step");
            return TOutcome::Failed;
        }
    }

    TRequestState FState = TRequestState::Idle;
    uint64_t FSerial = 0;                    // bumped by every Start: older statuses and steps are dropped
    int FDepth = 0;
    bool FGone = false;
    bool FDrainWaits = false;                // a drain came while a handler ran: post one when it returns
    bool FFreeWaits = false;                 // a queued free came while busy: carry it out when idle
    bool FFreePosted = false;                // a free message is queued for this component
    uint64_t FFreeSerial = 0;                // the Start whose closing asked for the free
    bool FCounted = false;                   // decided once, at construction
    // The body chunk: a pending read fills it until it completes or the request handle closes.
    // Not cleared when made: only what a read writes is ever looked at, and untouched pages of it
    // cost no memory (10,000 pending reads of small bodies).
    std::unique_ptr<char[]> FChunk;
    transport::DWORD FChunkBytes = 0;        // its size: 16 KiB, or less for a shorter body
    int64_t FBodyLength = -1;                // the response's Content-Length; -1 when it has none
    transport::DWORD FReadCount = 0;
    // The HTTP cache's part of the run; null when the run does not use it.
    std::unique_ptr<TCacheRun> FCache;
    bool FBodyEnded = false;                 // the transport reported the body's end
    bool FRedirected = false;                // the run followed a redirect
};

/// Counts a handler of the core as running for its lifetime.
class TDepthGuard {
public:
    explicit TDepthGuard(TOstrelCore& ACore) : FCore(ACore) { ++FCore.FDepth; }
    ~TDepthGuard() { FCore.ReleaseDepth(); }
    TDepthGuard(const TDepthGuard&) = delete;
    TDepthGuard& operator=(const TDepthGuard&) = delete;

private:
    TOstrelCore& FCore;
};

}  // namespace uOstrel::detail
