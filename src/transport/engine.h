#pragma once
/// The engine: one thread owns libcurl's multi handle, every easy handle and every share handle,
/// and runs all transfers of all sessions: the engine's own thread, or, once a program's main
/// thread asks for it (RunOnThisThread), that thread's message loop. Other threads never call
/// libcurl on these handles; they queue commands and wake the engine through its eventfd. The
/// engine runs a status callback only for a direct strand (one that only copies and returns);
/// others it queues on the session's strand (delivery.h), so a blocked callback cannot stall any
/// transfer.
///
/// Thread safety: the TEngine members may be called from any thread. TEngineSession and TTransfer
/// belong to the engine's thread (a TTransfer is prepared by the sending thread, then handed over
/// through the command queue).

#include <chrono>
#include <list>
#include <vector>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>

#include "transport/request.h"
#include "transport/session.h"

namespace transport::detail {

using TClock = std::chrono::steady_clock;

// libcurl's objects, each with its one owner.
struct TEasyDeleter {
    void operator()(CURL* AHandle) const noexcept { curl_easy_cleanup(AHandle); }
};
struct TShareDeleter {
    void operator()(CURLSH* AHandle) const noexcept { curl_share_cleanup(AHandle); }
};
struct TMultiDeleter {
    void operator()(CURLM* AHandle) const noexcept { curl_multi_cleanup(AHandle); }
};
struct TSlistDeleter {
    void operator()(curl_slist* AList) const noexcept { curl_slist_free_all(AList); }
};
using TEasyHandle = std::unique_ptr<CURL, TEasyDeleter>;
using TShareHandle = std::unique_ptr<CURLSH, TShareDeleter>;
using TMultiHandle = std::unique_ptr<CURLM, TMultiDeleter>;
using TSlistHandle = std::unique_ptr<curl_slist, TSlistDeleter>;

struct TServer;

/// Who a socket libcurl has open is busy for, process-wide: every session's transfers share one
/// pool of connections (the multi handle's), so a socket outlives the session that opened it. One
/// with neither users nor an opener is an idle pooled connection.
struct TSocketUse {
    std::vector<TTransfer*> Users;   // the live transfers whose requests use it (its closing is reported to them)
    TTransfer* Opener = nullptr;     // the live transfer still connecting it (TLS, a proxy's CONNECT)
    std::string Server;              // the server it leads to (ServerKey), for the idle check before a send
    int LocalPort = -1;              // known once a transfer has claimed it
    bool Multiplexed = false;        // it carries HTTP/2: no response can be smuggled into a stream
    TServer* Carries = nullptr;      // the server whose HTTP/2 connections count it, while it is open
    // Its read-ahead for paused streams (transfer_policy.cpp): while Stilled its other streams wait
    // (their transfers Stilled); Exempt when that did not shrink for a while (readers that stopped).
    bool Stilled = false;
    bool Exempt = false;
    uint64_t Ahead = 0;              // what libcurl held for its paused streams at the last look
    TClock::time_point Shrank{};     // when that last shrank, or the waiting began
};

/// Every open socket of the engine (engine thread only): the closing callback that libcurl keeps
/// with each connection names this, never a session or a transfer, which may be gone by then.
struct TSocketRegistry {
    std::unordered_map<curl_socket_t, TSocketUse> Sockets;
    std::unordered_multimap<int, curl_socket_t> ByLocalPort;   // claimed sockets, to find one from the pre-request callback
    std::unordered_map<std::string, std::unordered_set<curl_socket_t>> Idle;   // by server
    /// Makes the socket idle, or busy, in the index by server.
    void Recount(curl_socket_t ASocket, TSocketUse& AUse);
};
TSocketRegistry& SocketRegistry();

/// The connections whose streams wait for their paused streams' readers, or that are exempt from
/// waiting (engine thread; transfer_policy.cpp).
std::vector<curl_socket_t>& StilledConnections();
/// Lets the waiting transfers of those connections go on once libcurl holds no more than half of
/// MultiplexedReadAhead for their paused streams, or once that has not shrunk for a second (a
/// reader that stopped must not stop the others). Returns when to look again for the latter.
TClock::time_point ReleaseStilled(TClock::time_point ANow);

/// A session's libcurl state: its cookie store (one share handle). Connections and TLS sessions
/// are the engine's, for all sessions alike.
struct TEngineSession {
    TShareHandle Share;   // reset by the engine's CloseSession
    bool Registered = false;                                 // the engine knows the session (it has sent)
    std::unordered_set<TTransfer*> Transfers;                // transfers of this session with an easy handle
};

/// What one server's connections may carry (scheme, host, port, proxy): learnt from the first
/// answer on a connection to it.
enum class TServerProtocol : uint8_t { Unknown, Http1, Http2 };
/// Connections one server may have at once, process-wide; 0 is no limit. A queue that does not move
/// for a while goes all at once (engine.cpp), so that a cap never starves a request.
using transport::DefaultMaxConnectionsPerServer;
void SetMaxConnectionsPerServer(int32_t AValue);
int32_t MaxConnectionsPerServer();

/// The key of the server a request goes to first: its connections are pooled, counted and checked
/// under it.
std::string ServerKey(const std::string& AUrl, const std::string& AProxy);
/// The transfer's connection answered in HTTP/2 (AMultiplexed) or HTTP/1.x (engine thread).
void LearnProtocol(TTransfer& ATransfer, bool AMultiplexed);
/// A connection that carried HTTP/2 for its server closed: the server's queue counts it no more.
void ForgetConnection(TSocketUse& AUse);

/// What the idle watchdog learnt from the kernel at its last look at a transfer's socket: the bytes
/// that arrive are activity even where libcurl passes nothing on (a partial header line).
struct TReceiveWatch {
    curl_socket_t Socket = CURL_SOCKET_BAD;   // the socket looked at; another one starts afresh
    uint32_t Segments = 0;                    // data segments it had received
    TClock::time_point Arrival{};             // when the last of them arrived
    TClock::time_point At{};                  // when the watchdog looked
    TClock::time_point Activity{};            // the transfer's LastActivity then
};

// A resend waits for the rest of the earlier response's body, so that its connection is reused,
// if no more than this is left, and only while it keeps coming.
constexpr size_t DrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds DrainIdleLimit{1000};

/// One send of one request on the wire, engine side.
struct TTransfer {
    /// Where the send is. Only Become (transfer.cpp) changes it, along these lines:
    ///   Prepared -> Connecting (added) -> Sending (a request on the wire: first, redirect hop, auth leg)
    ///   Sending -> Waiting (sent, or the answer began) -> Sending (next hop) | Challenged | Published
    ///   Challenged (a 401/407 libcurl may answer itself) -> Sending | Waiting | Published
    ///   Connecting -> Published (a proxy refused the tunnel);  Published <-> Paused (reader's share
    ///   full, or Stilled: its connection waits for the readers of its other streams)
    ///   Sending | Waiting -> Connecting (an upload sent again on a fresh connection)
    ///   Published -> Held (done; its response was a challenge, which the resend answers with this
    ///   easy handle, where libcurl keeps what the challenge said)
    ///   any -> Ended.
    enum class TState : uint8_t { Prepared, Connecting, Sending, Waiting, Challenged, Published, Paused, Held, Ended };
    TState State = TState::Prepared;
    void Become(TState ANext);
    bool IsPublished() const { return State == TState::Published || State == TState::Paused; }

    std::shared_ptr<TRequest> Request;     // keeps the request alive while libcurl may call back
    TEngineSession* Session = nullptr;
    TEasyHandle Easy;
    TSlistHandle HeaderList;
    bool Added = false;                    // in the multi handle
    DWORD SetupError = 0;                  // the options could not be applied (found by the sender)
    TSendPlan Plan;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    DWORD Override = 0;                    // our own verdict on the outcome (redirect rules, limits, timeout)

    // This hop (one connection attempt and the request on it).
    bool Reported10 = false;
    bool Reported20 = false;
    std::string HopHost;                   // the name this hop resolves: the proxy's, or the server's
    curl_socket_t HopSocket = CURL_SOCKET_BAD;

    // The request on the wire: 31 once its head and body are out.
    bool HeadOut = false;
    bool Reported31 = false;
    bool ConnectOut = false;               // the last head sent was a proxy CONNECT
    bool AnswerOut = false;                // ... carried a Basic or Digest answer to the server
    bool ProxyAnswerOut = false;           // ... to the proxy
    bool RetryStopped = false;             // libcurl may not send a refused answer again (see EndOfBlock)
    uint64_t BytesOut = 0;
    uint64_t BodyOut = 0;
    uint64_t BodyReported = 0;             // body bytes out at the last status 31 of progress

    // The response as it arrives.
    std::string Block;                     // the header block being received
    DWORD BlockCode = 0;
    bool BlockIsConnect = false;
    bool BlockHasLocation = false;
    std::string BlockLocation;
    long BlockAuthMask = 0;                // schemes its WWW-/Proxy-Authenticate offer
    std::string ContentLength;             // the first Content-Length value of the block
    size_t InterimBlocks = 0;              // interim (1xx) responses of this send so far
    size_t InterimBytes = 0;               // and the size of their blocks
    std::string CurrentUrl;
    int Redirects = 0;
    bool EverPublished = false;            // status 100 for the send has been queued (kept once Ended)
    DWORD PublishedCode = 0;               // the status code that status 100 gave
    std::string TentativeBlock;            // the held challenge (state Challenged)
    DWORD TentativeCode = 0;
    std::string ConnectBlock;              // the proxy's last answer to CONNECT: the response if it refused
    DWORD ConnectCode = 0;
    bool Chunked = false;                  // the final block announced chunked framing
    long ErrnoAtRequest = 0;               // libcurl's socket errno when this request went out
    uint64_t UploadOffset = 0;             // how much of the body the read callback has handed out
    bool Uploads = false;                  // the body goes out through the read callback (PUT, a file)
    bool RetriedFresh = false;             // sent once more on a fresh connection (engine.cpp)
    // A resend made while this body still arrives waits for its end, so that the connection stays
    // open for it; nobody reads the rest, and only so much of it is waited for.
    std::unique_ptr<TTransfer> Next;       // that resend, started when this transfer ends
    bool Draining = false;
    size_t DrainLeft = 0;                  // body bytes still taken before the transfer is cut
    TClock::time_point LastActivity;       // the idle watchdog applies from Sending on, except Paused
    TClock::time_point LastOut{};          // the last bytes sent
    TReceiveWatch Watch;                   // the idle watchdog's own (engine.cpp)
    int SocketErrno = 0;                   // why the last socket of the transfer could not be made

    // Its place among the server's connections (engine.cpp).
    std::string Server;                    // ServerKey of its first hop
    TServer* ServerState = nullptr;        // that server's queue and count
    bool Holds = false;                    // counts against the server's connection cap
    bool Probe = false;                    // the one whose answer tells whether the server speaks HTTP/2
    bool Waits = false;                    // queued for a connection: not in the multi handle yet
    bool Resend = false;                   // takes over an earlier send of its request: never queued
    TClock::time_point AdmittedAt{};       // when it went to the multi handle
    TClock::time_point QueuedAt{};
    std::list<TTransfer*>::iterator Queued;   // its place in the server's queue, while it waits
    curl_socket_t Using = CURL_SOCKET_BAD; // the socket its request is on (claimed at pre-request)
    std::vector<curl_socket_t> Opening;    // sockets it opened that are still connecting
    // What libcurl holds for it while paused is the body it counted beyond what it took.
    uint64_t Taken = 0;                    // body bytes of this request on the wire the write callback took
    bool Stilled = false;                  // paused so that its multiplexed connection is not read further
    bool Replaying = false;                // inside curl_easy_pause(CONT): libcurl hands back what it held
};

class TEngine {
public:
    /// The engine, started on first use and stopped at process exit.
    static TEngine& Instance();

    /// Puts the send on the wire (again, for a resend: the earlier transfer ends first). The easy
    /// handle is set up on the calling thread, the rest on the engine.
    void Send(std::shared_ptr<TRequest> ARequest, TSendPlan APlan);
    /// Resumes a transfer paused because its reader's buffer was full.
    void Resume(std::shared_ptr<TRequest> ARequest, uint64_t AGeneration);
    /// Ends the request's transfer; the request is closed.
    void Detach(std::shared_ptr<TRequest> ARequest);
    /// Ends every transfer of the session, then its pool (closing its connections).
    void CloseSession(std::shared_ptr<TSession> ASession);
    /// The session's cookie store as Netscape cookie-file text (empty when it holds none), or
    /// replaced by the cookies of such a text. The engine does the work, as it owns the store; the
    /// caller waits for it. False with the error when the session has closed, the engine stops, or
    /// the caller is the engine thread itself (a callback that promised not to call in).
    bool ReadCookies(const std::shared_ptr<TSession>& ASession, std::string& AText, DWORD& AError);
    bool ReplaceCookies(const std::shared_ptr<TSession>& ASession, const std::string& AText, DWORD& AError);
    /// True while the engine runs on a thread of its own with only a few transfers, so that it
    /// turns around in microseconds; with many, each of its turns takes long enough that waiting
    /// for one without sleeping is waste, and on the thread that drives it nobody else would turn.
    bool Nimble() const;
    /// The calling thread's message loop drives the engine from now on (platform::SetLoopSource):
    /// libcurl runs there, and the engine's own thread ends. False when another thread's does.
    static bool RunOnThisThread();
    /// A new session's libcurl state (its share handle), made on the opening thread before the
    /// session is known to anyone. The session owns it; only the engine uses it from then on, and
    /// CloseSession ends its share.
    static std::unique_ptr<TEngineSession> NewSessionState();

    ~TEngine();

private:
    TEngine();
    class TImpl;
    TImpl* FImpl;   // never deleted, see ~TEngine
};

// ---- transfer.cpp: one transfer's libcurl options and callbacks (engine thread) -----------------
/// Configures the transfer's easy handle for its send, all but the session's share and cookie
/// store (the engine's). Runs on the sending thread, before the engine sees the transfer (and again
/// on the engine, when a resend takes over the earlier transfer's handle). False with AError when
/// the options cannot be applied.
bool SetupTransfer(TTransfer& ATransfer, DWORD& AError);
/// CURLMSG_DONE (or our own abort with AResult CURLE_ABORTED_BY_CALLBACK and Override set).
void FinishTransfer(TTransfer& ATransfer, CURLcode AResult);
/// Our idle watchdog: the time after which a silent transfer fails with ERROR_INTERNET_TIMEOUT.
std::optional<std::chrono::milliseconds> IdleLimit(const TTransfer& ATransfer);
/// Asks the idle watchdog to look at the transfers by ATime at the latest (engine thread): a
/// transfer that its limit now applies to may be due before the watchdog's next look.
void LookBy(TClock::time_point ATime);
/// Its sockets are no longer the transfer's: their closing is not reported to it.
void ReleaseSockets(TTransfer& ATransfer);
/// Socket closing callback target: the engine's socket registry (set as CLOSESOCKETDATA).
int CloseSocketCallback(void* AClient, curl_socket_t ASocket);

// ---- curl_errors.cpp ----------------------------------------------------------------------------
/// The error code a libcurl result means for this transfer.
DWORD MapCurlResult(CURLcode AResult, CURL* AEasy, const TTransfer& ATransfer);

}  // namespace transport::detail
