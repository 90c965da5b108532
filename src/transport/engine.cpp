#include "transport/engine.h"

#include "common/text.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/loop_source.h"
#include "transport/main_loop.h"

namespace transport::detail {

namespace {
using namespace std::chrono_literals;
constexpr auto PollInterval = 250ms;    // the longest sleep; the idle watchdog wakes the engine when it is due
constexpr size_t SpareEasyLimit = 64;   // easy handles kept for reuse: a send skips curl_easy_init
// A reader may wait a moment for the engine's next bytes only while it runs this few transfers:
// with more, each of its turns takes long enough that waiting for one is waste.
constexpr size_t NimbleTransfers = 8;
// A turn that comes this much later than the watchdog's look was due: the loop thread was held up
// (by a handler that blocks), and the time since the last turn does not count as silence.
constexpr auto StallCredit = 10ms;
constexpr int EventsPerTurn = 256;     // socket events taken from one epoll_wait
// After a burst (this many transfers at once, or this many sessions closed) the engine gives the
// memory that the burst freed back to the system once it runs nothing: glibc keeps freed blocks
// resident otherwise, tens of KiB for each of 10,000 components long after they are gone.
constexpr size_t TrimAfterTransfers = 256;
constexpr size_t TrimAfterClosedSessions = 256;
constexpr size_t SpareAfterBurst = 8;
constexpr int TimerRounds = 8;         // libcurl's due timers run at most this often in one turn

// The thread that drives the engine from its message loop (none: the engine's own thread does).
thread_local bool DrivesEngine = false;

// When the idle watchdog looks next (engine thread): LookBy brings it forward.
TClock::time_point NextLook{};

/// What the kernel counts of the data that arrived on a socket: how many segments carried data, and
/// when the last one came (to its clock tick, a few milliseconds at most).
struct TArrivals {
    uint32_t Segments = 0;
    TClock::time_point Last{};
};

bool Arrivals(curl_socket_t ASocket, TClock::time_point ANow, TArrivals& AArrivals) {
    tcp_info Info{};
    socklen_t Length = sizeof Info;
    if (getsockopt(ASocket, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0 ||
        Length < offsetof(tcp_info, tcpi_data_segs_in) + sizeof Info.tcpi_data_segs_in)
        return false;
    AArrivals.Segments = Info.tcpi_data_segs_in;
    AArrivals.Last = ANow - std::chrono::milliseconds(Info.tcpi_last_data_recv);
    return true;
}

/// The socket that carries the transfer's request, if it has one now.
curl_socket_t SocketOf(const TTransfer& T) { return T.Using; }

/// The idle check of one transfer: false when it has been silent for longer than ALimit, else
/// ANext is when to look again. Until half the limit has passed since its last activity, that time
/// is enough. After it, the kernel tells what arrived that libcurl did not pass on (a header line
/// that is not complete yet), and whether a silence longer than the limit has just ended: when a
/// single data segment came since the last look and nothing was sent, the time between it and the
/// activity before it was a silence, however late this look is.
bool StillActive(TTransfer& T, TClock::duration ALimit, TClock::time_point ANow, TClock::time_point& ANext) {
    TReceiveWatch& W = T.Watch;
    TClock::time_point Activity = std::max(T.LastActivity, W.Arrival);
    if (ANow < Activity + ALimit / 2) {
        ANext = Activity + ALimit / 2;
        return true;
    }
    const curl_socket_t Socket = SocketOf(T);
    TArrivals A;
    if (Socket != CURL_SOCKET_BAD && Arrivals(Socket, ANow, A)) {
        if (Socket == W.Socket && A.Segments == W.Segments + 1 && T.LastOut <= W.At &&
            A.Last - std::max(W.Arrival, W.Activity) > ALimit)
            return false;
        if (Socket != W.Socket || A.Segments != W.Segments) W.Arrival = A.Last;
        W.Socket = Socket;
        W.Segments = A.Segments;
        W.At = ANow;
        W.Activity = T.LastActivity;
        Activity = std::max(T.LastActivity, W.Arrival);
    }
    if (ANow - Activity > ALimit) return false;
    ANext = W.At >= Activity + ALimit / 2 ? Activity + ALimit : Activity + ALimit / 2;
    return true;
}
}  // namespace

void LookBy(TClock::time_point ATime) { NextLook = std::min(NextLook, ATime); }

TSocketRegistry& SocketRegistry() {
    static auto* Registry = new TSocketRegistry;   // libcurl may close pooled sockets during exit
    return *Registry;
}

void TSocketRegistry::Recount(curl_socket_t ASocket, TSocketUse& AUse) {
    if (AUse.Users.empty() && !AUse.Opener) {
        Idle[AUse.Server].insert(ASocket);
    } else if (auto It = Idle.find(AUse.Server); It != Idle.end()) {
        It->second.erase(ASocket);
        if (It->second.empty()) Idle.erase(It);
    }
}

std::string ServerKey(const std::string& AUrl, const std::string& AProxy) {
    std::string Key;
    // scheme://host:port, as the URL names it (the component always names the port)
    const size_t Authority = AUrl.find("://");
    const size_t End = Authority == std::string::npos ? std::string::npos : AUrl.find_first_of("/?#", Authority + 3);
    Key = common::LowerAscii(AUrl.substr(0, End));
    if (AProxy.empty()) return Key;
    // A plain http request goes to the proxy itself, on connections any http server may use; an
    // https one goes through a tunnel to its server.
    if (Key.rfind("http://", 0) == 0) return "proxy " + AProxy;
    return Key + " via " + AProxy;
}

/// One server's queue and count (engine thread).
struct TServer {
    TServerProtocol Protocol = TServerProtocol::Unknown;
    size_t Holding = 0;                 // transfers counted against the cap
    TTransfer* Probe = nullptr;         // the HTTP/2 offer that opens a connection, whose answer the others wait for
    size_t Multiplexing = 0;            // its open connections that carry HTTP/2
    std::list<TTransfer*> Waiting;
    bool Due = false;                   // in DueServers
    bool Flood = false;                 // its queue stood still: all who wait go at once
    TClock::time_point LastTurnover{};  // when a transfer it counted last ended
};

namespace {
// Nodes stay put: transfers and open sockets point at them. Never destroyed, as the socket
// registry: libcurl may close pooled sockets during exit.
std::unordered_map<std::string, TServer>& Servers = *new std::unordered_map<std::string, TServer>;
std::vector<TServer*> DueServers;   // a count or the protocol changed: the queue may move

void MarkDue(TServer& S) {
    if (S.Due || S.Waiting.empty()) return;
    S.Due = true;
    DueServers.push_back(&S);
}

// A cap bounds bursts of short requests. When no request of a server has ended for this long
// while others wait, its connections are held by bodies that take long or never end: then all
// that wait go at once, so a cap never starves a request. While the first answer of a server is
// awaited (whether it speaks HTTP/2, so that the others can share its connection), the others
// wait for it at most this long too.
constexpr auto StallGrace = 1000ms;
// libcurl's own limit of streams on one HTTP/2 connection (CURLMOPT_MAX_CONCURRENT_STREAMS).
constexpr size_t StreamsPerConnection = 100;
// Idle pooled connections: at most this many stay open, each for at most IdleConnectionAge.
constexpr long PoolLimit = 256;
std::atomic<int32_t> MaxPerServer{static_cast<int32_t>(DefaultMaxConnectionsPerServer)};
}  // namespace

void SetMaxConnectionsPerServer(int32_t AValue) {
    MaxPerServer.store(std::max<int32_t>(AValue, 0), std::memory_order_relaxed);
}

int32_t MaxConnectionsPerServer() { return MaxPerServer.load(std::memory_order_relaxed); }

void LearnProtocol(TTransfer& ATransfer, bool AMultiplexed) {
    if (AMultiplexed && ATransfer.Using != CURL_SOCKET_BAD) {
        TSocketRegistry& R = SocketRegistry();
        if (auto It = R.Sockets.find(ATransfer.Using); It != R.Sockets.end() && !It->second.Multiplexed) {
            TSocketUse& Use = It->second;
            Use.Multiplexed = true;
            Use.Carries = &Servers[Use.Server];
            ++Use.Carries->Multiplexing;
        }
    }
    if (!ATransfer.ServerState || ATransfer.Redirects > 0) return;   // a redirect's answer is another server's
    TServer& S = *ATransfer.ServerState;
    S.Protocol = AMultiplexed ? TServerProtocol::Http2 : TServerProtocol::Http1;
    if (S.Probe == &ATransfer) S.Probe = nullptr;
    ATransfer.Probe = false;
    MarkDue(S);
}

void ForgetConnection(TSocketUse& AUse) {
    if (!AUse.Carries) return;
    TServer& S = *AUse.Carries;
    AUse.Carries = nullptr;
    --S.Multiplexing;
    MarkDue(S);
}

/// The engine's loop: libcurl's socket interface over one epoll set, which holds the transfers'
/// sockets, an eventfd for commands from other threads and, once a program waits on the loop's
/// descriptor itself, a timerfd for libcurl's timers and the idle watchdog. Its own thread runs the
/// turns, until a thread with a message loop takes the engine over (TakeOver): that loop's wait is
/// then the engine's (platform::TLoopSource), so libcurl runs on the loop's thread and a status
/// raised there reaches a direct strand's callback with no other thread involved.
class TEngine::TImpl final : public platform::TLoopSource {
public:
    using TCommand = std::function<void(TImpl&)>;

    explicit TImpl(bool AOwnThread);

    /// Queues ACommand for the engine and wakes it if it sleeps. False once it stops.
    bool Post(TCommand ACommand) {
        std::lock_guard Lock(FMutex);
        if (FStopping) return false;
        FCommands.push_back(std::move(ACommand));
        FHasCommands.store(true, std::memory_order_release);
        // An engine that is awake takes the command before it sleeps (it looks under this lock);
        // only one that sleeps, or is about to, needs the wake-up, and only one. The loop thread's
        // own commands need none, unless a program's loop waits on the descriptor instead.
        if ((FSleeping || (DrivesEngine && FTimerFd >= 0)) && !FWoken) {
            FWoken = true;
            const uint64_t One = 1;
            [[maybe_unused]] ssize_t N = write(FWakeFd, &One, sizeof One);
        }
        return true;
    }

    bool Nimble() const { return !DrivesEngine && FNimble.load(std::memory_order_relaxed); }

    /// The calling thread's message loop drives the engine from now on; its own thread, if it
    /// runs, ends at its next turn. False when another thread's loop drives it already.
    bool TakeOver() {
        if (DrivesEngine) return true;
        {
            std::lock_guard Lock(FMutex);
            if (FAdopted || FStopping) return false;
            FAdopted = true;   // the engine thread leaves at its next turn
            FHasCommands.store(true, std::memory_order_release);
            const uint64_t One = 1;
            [[maybe_unused]] ssize_t N = write(FWakeFd, &One, sizeof One);
        }
        if (FThread.joinable()) FThread.join();
        Adopt();
        return true;
    }

    void Stop() {
        {
            std::lock_guard Lock(FMutex);
            if (FStopping) return;
            FStopping = true;
            FHasCommands.store(true, std::memory_order_release);
            const uint64_t One = 1;
            [[maybe_unused]] ssize_t N = write(FWakeFd, &One, sizeof One);
        }
        if (FThread.joinable()) FThread.join();
        // A loop thread ends the engine itself (at exit); from another thread it is left as it is.
        else if (DrivesEngine) Shutdown();
    }

    /// For the trim after a burst (engine's thread).
    void CountClosedSession() { ++FClosedSinceTrim; }

    // ---- platform::TLoopSource: the loop thread's side ----------------------------------------

    void Wait(int AWakeFd, int ATimeoutMs) override { Turn(AWakeFd, ATimeoutMs); }
    void RunDue() override { Turn(-1, 0); }
    int Fd() override {
        if (FTimerFd < 0) {
            // A program waits on the loop's descriptor: the timers must make it readable too.
            FTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            if (FTimerFd >= 0) Watch(FTimerFd, EPOLLIN, EPOLL_CTL_ADD);
            FArmed = TClock::time_point::max();
            ArmTimer();
        }
        return FEpoll;
    }

    // ---- engine thread ---------------------------------------------------------------------------

    /// The program's side of a send: the easy handle and every option but the session's share
    /// are set up on the sending thread, so that a thousand sessions sending at once do not queue
    /// all of that work on the one engine thread.
    std::unique_ptr<TTransfer> Prepare(const std::shared_ptr<TRequest>& ARequest, TSendPlan&& APlan) {
        auto Transfer = std::make_unique<TTransfer>();
        TTransfer& T = *Transfer;
        T.Request = ARequest;
        T.Session = ARequest->Connection()->Session()->EngineState();
        T.Plan = std::move(APlan);
        T.Easy = TakeEasy();
        DWORD Error = ERROR_INTERNET_INTERNAL_ERROR;
        if (!T.Easy || !SetupTransfer(T, Error)) T.SetupError = Error;
        return Transfer;
    }

    /// Gives back what Prepare made when the engine never gets it (it is stopping): the easy
    /// handle was never attached to a share or the multi handle, so it simply goes.
    static void Discard(std::unique_ptr<TTransfer> ATransfer) { ATransfer.reset(); }

    void StartSend(const std::shared_ptr<TRequest>& ARequest, std::unique_ptr<TTransfer> ATransfer) {
        const uint64_t Generation = ATransfer->Plan.Generation;
        if (TTransfer* Earlier = ARequest->FTransfer.get()) {   // a resend replaces the earlier one
            // It answers on the earlier send's connection when it can: it never queues behind others.
            ATransfer->Resend = true;
            if (ARequest->EngineIsCurrent(Generation) && DrainFirst(*Earlier, ATransfer)) return;
            TakeOverChallenge(*Earlier, *ATransfer);
            EndTransfer(*Earlier);
        }
        TTransfer& T = *ATransfer;
        if (!ARequest->EngineIsCurrent(Generation)) {   // closed (its session too, maybe) or sent again
            Recycle(T);
            return;
        }
        TEngineSession& State = SessionState(ARequest->Connection()->Session());
        DWORD Error = T.SetupError;
        // The share is the engine's alone: attached here, and the cookie store after it (a null
        // file list leaves a shared store alone, which a reused handle needs as well).
        if (!Error && (curl_easy_setopt(T.Easy.get(), CURLOPT_SHARE, State.Share.get()) != CURLE_OK ||
                       curl_easy_setopt(T.Easy.get(), CURLOPT_COOKIEFILE,
                                        (T.Plan.Flags & INTERNET_FLAG_NO_COOKIES) ? nullptr : "") != CURLE_OK))
            Error = ERROR_INTERNET_INTERNAL_ERROR;
        if (Error) {
            Recycle(T);
            ARequest->EngineSendFailed(Generation, Error, "the request could not be prepared");
            ARequest->EngineReleased(Generation);
            return;
        }
        T.Server = ServerKey(T.Plan.Url, T.Plan.Proxy);
        T.ServerState = &Servers[T.Server];
        State.Transfers.insert(&T);
        ARequest->FTransfer = std::move(ATransfer);
        TServer& S = *T.ServerState;
        if (!T.Resend && (!S.Waiting.empty() || !MayStart(T, S, TClock::now()))) {
            T.Waits = true;
            T.QueuedAt = TClock::now();
            T.Queued = S.Waiting.insert(S.Waiting.end(), &T);
            LookBy(T.QueuedAt + StallGrace);
            return;
        }
        Launch(T);
    }

    /// Whether the transfer may go to the multi handle now, or waits for its server.
    static bool MayStart(const TTransfer& T, const TServer& S, TClock::time_point ANow) {
        if (S.Flood) return true;
        // A connection being opened with an HTTP/2 offer is waited for (a while): libcurl would
        // otherwise open one for each request before a TLS handshake has told it whether the
        // server multiplexes, or, once it knows, whenever the open connections' streams are taken.
        const bool Opening = S.Probe && S.Probe != &T && ANow - S.Probe->AdmittedAt < StallGrace;
        if (T.Plan.Http2 && S.Protocol == TServerProtocol::Unknown && Opening) return false;
        const size_t Cap = static_cast<size_t>(MaxConnectionsPerServer());
        if (!T.Plan.Http2 || S.Protocol != TServerProtocol::Http2) return Cap == 0 || S.Holding < Cap;
        // Over HTTP/2 a connection carries many requests: a free stream goes at once; with every
        // stream taken, one request opens the next connection, up to the cap, and the others
        // wait for its answer.
        if (!StreamsTaken(S)) return true;
        return !Opening && (Cap == 0 || S.Multiplexing < Cap);
    }

    /// Whether every stream of the server's open HTTP/2 connections (one, before any is counted)
    /// carries a transfer.
    static bool StreamsTaken(const TServer& S) {
        return S.Holding >= std::max<size_t>(S.Multiplexing, 1) * StreamsPerConnection;
    }

    /// Whether the transfer, if it went now, would make libcurl open a connection that offers
    /// HTTP/2: its answer tells the others whether, and when, they may follow.
    static bool OpensConnection(const TTransfer& T, const TServer& S) {
        if (!T.Plan.Http2) return false;
        return S.Protocol == TServerProtocol::Unknown || (S.Protocol == TServerProtocol::Http2 && StreamsTaken(S));
    }

    /// Puts the transfer on the wire; a failure to do so is the send's.
    void Launch(TTransfer& T) {
        TServer& S = *T.ServerState;
        const TClock::time_point Now = TClock::now();
        if (OpensConnection(T, S) && (!S.Probe || Now - S.Probe->AdmittedAt >= StallGrace)) {
            if (S.Probe) S.Probe->Probe = false;
            S.Probe = &T;
            T.Probe = true;
        }
        DropStirredIdleConnections(T.Server);
        T.LastActivity = T.AdmittedAt = Now;
        T.Watch = {};
        if (curl_multi_add_handle(FMulti.get(), T.Easy.get()) != CURLM_OK) {
            std::shared_ptr<TRequest> Request = T.Request;
            const uint64_t Generation = T.Plan.Generation;
            Request->EngineSendFailed(Generation, ERROR_INTERNET_INTERNAL_ERROR, "the request could not be started");
            EndTransfer(T);
            return;
        }
        T.Added = true;
        T.Holds = true;
        ++S.Holding;
        T.Become(TTransfer::TState::Connecting);
        FActive.insert(&T);
    }

    /// The transfer no longer waits for, counts against or speaks for its server.
    static void LeaveServer(TTransfer& T) {
        if (!T.ServerState) return;
        TServer& S = *T.ServerState;
        if (T.Waits) {
            S.Waiting.erase(T.Queued);
            T.Waits = false;
        }
        if (T.Holds) {
            T.Holds = false;
            --S.Holding;
            S.LastTurnover = TClock::now();
        }
        if (T.Probe) {
            T.Probe = false;
            if (S.Probe == &T) S.Probe = nullptr;
        }
        MarkDue(S);
    }

    /// Sends what may go now of the queues whose servers' counts changed.
    void AdmitWaiting() {
        if (DueServers.empty()) return;
        std::vector<TServer*> Due;
        Due.swap(DueServers);
        const TClock::time_point Now = TClock::now();
        for (TServer* S : Due) {
            S->Due = false;
            while (!S->Waiting.empty() && MayStart(*S->Waiting.front(), *S, Now)) {
                TTransfer& T = *S->Waiting.front();
                S->Waiting.pop_front();
                T.Waits = false;
                Launch(T);
            }
            S->Flood = false;
        }
    }

    /// Lets every waiting request of a server go when its queue has not moved for StallGrace:
    /// its connections are busy with bodies that take long (or never end), and waiting longer
    /// would gain nothing. ANext: when to look again.
    static void ReleaseStalled(TClock::time_point ANow, TClock::time_point& ANext) {
        for (auto& [Key, S] : Servers) {
            if (S.Waiting.empty()) continue;
            const TClock::time_point Since = std::max(S.LastTurnover, S.Waiting.front()->QueuedAt);
            const TClock::time_point ProbeDue = S.Probe ? S.Probe->AdmittedAt + StallGrace : TClock::time_point::max();
            if (ANow >= Since + StallGrace) {
                S.Flood = true;
                MarkDue(S);
            } else if (ANow >= ProbeDue) {
                MarkDue(S);
            } else {
                ANext = std::min({ANext, Since + StallGrace, ProbeDue});
            }
        }
    }

    void Resume(const std::shared_ptr<TRequest>& ARequest, uint64_t AGeneration) {
        TTransfer* T = ARequest->FTransfer.get();
        if (!T || T->Plan.Generation != AGeneration || T->State != TTransfer::TState::Paused) return;
        ARequest->EngineResumed(AGeneration);
        T->LastActivity = TClock::now();
        T->Watch = {};   // what arrived while it was paused tells nothing
        T->Become(TTransfer::TState::Published);
        // May call the write callback at once, which may pause again; no lock is held here.
        T->Replaying = true;
        curl_easy_pause(T->Easy.get(), CURLPAUSE_CONT);
        T->Replaying = false;
    }

    void Detach(const std::shared_ptr<TRequest>& ARequest) {
        if (ARequest->FTransfer) EndTransfer(*ARequest->FTransfer);
    }

    void CloseSession(const std::shared_ptr<TSession>& ASession) {
        TEngineSession* State = ASession->EngineState();
        if (auto It = FSessions.find(ASession.get()); It != FSessions.end()) {
            std::vector<TTransfer*> Transfers(State->Transfers.begin(), State->Transfers.end());
            for (TTransfer* T : Transfers) EndTransfer(*T);
            FSessions.erase(It);
        }
        // Its cookie store goes; pooled connections stay for the others. Nothing of the session
        // reaches the engine after this: its requests were closed before this command was queued.
        State->Share.reset();
    }

    bool OnEngineThread() const { return std::this_thread::get_id() == FThread.get_id(); }

    /// Runs ACommand on the engine thread with a text of the caller's and waits until it has run:
    /// true when it ran and returned true. The text goes there and back by value, so a caller that
    /// stops waiting (the engine stops) leaves nothing behind that the command could still touch.
    bool RunAndWait(std::function<bool(TImpl&, std::string&)> ACommand, std::string& AText) {
        // On the thread that drives the engine nobody else would run the command: it runs here,
        // after the commands queued before it, so that it sees what they did.
        if (DrivesEngine) {
            if (!FInTurn) RunCommands();
            return ACommand(*this, AText);
        }
        struct TDone {
            std::mutex Mutex;
            std::condition_variable Changed;
            bool Ran = false;
            bool Ok = false;
            std::string Text;
        };
        auto Done = std::make_shared<TDone>();
        Done->Text = AText;
        if (!Post([Done, Command = std::move(ACommand)](TImpl& AImpl) {
                std::string Text;
                {
                    std::lock_guard Lock(Done->Mutex);
                    Text = std::move(Done->Text);
                }
                const bool Ok = Command(AImpl, Text);
                std::lock_guard Lock(Done->Mutex);
                Done->Text = std::move(Text);
                Done->Ok = Ok;
                Done->Ran = true;
                Done->Changed.notify_all();
            }))
            return false;
        std::unique_lock Lock(Done->Mutex);
        // A stopping engine (process exit) drops the commands it has not taken.
        while (!Done->Changed.wait_for(Lock, PollInterval, [&] { return Done->Ran; }))
            if (Stopping()) return false;
        AText = std::move(Done->Text);
        return Done->Ok;
    }

    bool Stopping() {
        std::lock_guard Lock(FMutex);
        return FStopping;
    }

    // ---- the cookie store of a session (engine thread) --------------------------------------------

    /// An easy handle on the session's cookie store, which libcurl reaches only through one;
    /// nullptr when the session's share is gone. DetachCookies gives it back.
    CURL* AttachCookies(TEngineSession& AState) {
        if (!AState.Share) return nullptr;
        if (!FCookieEasy) FCookieEasy.reset(curl_easy_init());
        if (!FCookieEasy || curl_easy_setopt(FCookieEasy.get(), CURLOPT_SHARE, AState.Share.get()) != CURLE_OK)
            return nullptr;
        return FCookieEasy.get();
    }
    void DetachCookies() { curl_easy_setopt(FCookieEasy.get(), CURLOPT_SHARE, nullptr); }

    bool ReadCookies(TEngineSession& AState, std::string& AText) {
        CURL* Easy = AttachCookies(AState);
        if (!Easy) return false;
        curl_slist* List = nullptr;
        const bool Ok = curl_easy_getinfo(Easy, CURLINFO_COOKIELIST, &List) == CURLE_OK;
        DetachCookies();
        AText.clear();
        const long long Now = static_cast<long long>(std::time(nullptr));
        for (const curl_slist* Item = List; Item; Item = Item->next) {
            // libcurl lists expired cookies too; curl leaves them out of the files it writes.
            const std::string Line = Item->data;
            size_t Field = 0;
            for (int Tab = 0; Tab < 4 && Field != std::string::npos; ++Tab) Field = Line.find('\t', Field + (Tab > 0));
            if (Field != std::string::npos) {
                const long long Expires = std::strtoll(Line.c_str() + Field + 1, nullptr, 10);
                if (Expires != 0 && Expires < Now) continue;
            }
            AText += Line;
            AText += '\n';
        }
        curl_slist_free_all(List);
        if (!AText.empty())
            AText.insert(0, "# Netscape HTTP Cookie File\n# https://curl.se/docs/http-cookies.html\n"
                            "# This file was generated by libcurl! Edit at your own risk.\n\n");
        return Ok;
    }

    bool ReplaceCookies(TEngineSession& AState, const std::string& AText) {
        CURL* Easy = AttachCookies(AState);
        if (!Easy) return false;
        bool Ok = curl_easy_setopt(Easy, CURLOPT_COOKIELIST, "ALL") == CURLE_OK;
        size_t Start = 0;
        while (Ok && Start < AText.size()) {
            size_t End = AText.find('\n', Start);
            if (End == std::string::npos) End = AText.size();
            std::string Line = AText.substr(Start, End - Start);
            Start = End + 1;
            if (!Line.empty() && Line.back() == '\r') Line.pop_back();
            // Comments and blank lines, as curl skips them in a cookie file; "#HttpOnly_" starts a
            // cookie, which libcurl reads itself.
            if (Line.empty() || (Line[0] == '#' && Line.rfind("#HttpOnly_", 0) != 0)) continue;
            Ok = curl_easy_setopt(Easy, CURLOPT_COOKIELIST, Line.c_str()) == CURLE_OK;
        }
        DetachCookies();
        return Ok;
    }

private:
    /// The session's state, known to the engine from its first send on.
    TEngineSession& SessionState(const std::shared_ptr<TSession>& ASession) {
        TEngineSession* State = ASession->EngineState();
        if (!State->Registered) {
            State->Registered = true;
            FSessions.emplace(ASession.get(), ASession);
        }
        return *State;
    }

    /// An idle pooled connection on which anything arrived (bytes nobody asked for, or its end)
    /// must never carry another request: those bytes would be read as the next response. This
    /// libcurl drops an idle connection at end of stream but keeps one with pending bytes, and
    /// cannot evict one connection, so: drain what came and shut the socket down; libcurl's own
    /// check before reuse then finds it dead and opens a fresh one.
    static void DropStirredIdleConnections(const std::string& AServer) {
        TSocketRegistry& Registry = SocketRegistry();
        auto Idle = Registry.Idle.find(AServer);
        if (Idle == Registry.Idle.end()) return;
        FPollScratch.clear();
        for (curl_socket_t Socket : Idle->second) {
            // HTTP/2 frames on an idle connection (a ping, settings) are no smuggled response:
            // nothing arrives outside a stream the client opened.
            auto It = Registry.Sockets.find(Socket);
            if (It != Registry.Sockets.end() && !It->second.Multiplexed) FPollScratch.push_back(pollfd{Socket, POLLIN, 0});
        }
        if (FPollScratch.empty() || poll(FPollScratch.data(), FPollScratch.size(), 0) <= 0) return;
        for (const pollfd& P : FPollScratch) {
            if (P.revents == 0) continue;
            char Sink[4096];
            for (int Round = 0; Round < 64 && recv(P.fd, Sink, sizeof Sink, MSG_DONTWAIT) > 0; ++Round) {
            }
            shutdown(P.fd, SHUT_RDWR);
        }
    }

    TEasyHandle TakeEasy() {
        {
            std::lock_guard Lock(FSpareMutex);
            if (!FSpare.empty()) {
                TEasyHandle Easy = std::move(FSpare.back());
                FSpare.pop_back();
                return Easy;
            }
        }
        return TEasyHandle(curl_easy_init());
    }

    /// Returns the transfer's easy handle to the spare list, detached from its session's share.
    void Recycle(TTransfer& ATransfer) {
        ATransfer.HeaderList.reset();
        if (TEasyHandle Owned = std::move(ATransfer.Easy)) {
            CURL* Easy = Owned.get();
            // curl_easy_reset forgets the list of cookie files without freeing it; clear it first,
            // while the share is attached, so that the session's cookies stay.
            curl_easy_setopt(Easy, CURLOPT_COOKIEFILE, nullptr);
            curl_easy_setopt(Easy, CURLOPT_SHARE, nullptr);
            // libcurl never clears a handle's socket errno, not even on reset, and a failure is
            // told from a framing error by that errno changing: a handle that saw one goes.
            long Errno = 0;
            curl_easy_getinfo(Easy, CURLINFO_OS_ERRNO, &Errno);
            curl_easy_reset(Easy);
            {
                std::lock_guard Lock(FSpareMutex);
                if (Errno == 0 && FSpare.size() < SpareEasyLimit) FSpare.push_back(std::move(Owned));
            }
        }
    }

    /// Takes the transfer off the wire and destroys it; reports nothing by itself.
    void EndTransfer(TTransfer& ATransfer) {
        std::shared_ptr<TRequest> Request = ATransfer.Request;   // the transfer goes with the request's ownership
        if (ATransfer.Added) {
            // A transfer cut short closes its connection here, which the socket callback may still
            // report to the request.
            curl_multi_remove_handle(FMulti.get(), ATransfer.Easy.get());
            ATransfer.Added = false;
        }
        ReleaseSockets(ATransfer);
        LeaveServer(ATransfer);
        FActive.erase(&ATransfer);
        ATransfer.Session->Transfers.erase(&ATransfer);
        Recycle(ATransfer);
        ATransfer.Become(TTransfer::TState::Ended);
        const uint64_t Generation = ATransfer.Plan.Generation;
        if (ATransfer.Next) {   // a resend that waited for this body goes with it (closed, or its session)
            const uint64_t NextGeneration = ATransfer.Next->Plan.Generation;
            Recycle(*ATransfer.Next);
            ATransfer.Next.reset();
            Request->EngineReleased(NextGeneration);
        }
        std::unique_ptr<TTransfer> Owned = std::move(Request->FTransfer);
        Request->EngineReleased(Generation);
    }

    void Complete(TTransfer& ATransfer, CURLcode AResult) {
        if (ATransfer.Added) {
            curl_multi_remove_handle(FMulti.get(), ATransfer.Easy.get());
            ATransfer.Added = false;
        }
        if (RetryOnFreshConnection(ATransfer, AResult)) return;
        FinishTransfer(ATransfer, AResult);
        std::shared_ptr<TRequest> Request = ATransfer.Request;
        std::unique_ptr<TTransfer> Next = std::move(ATransfer.Next);
        // Held even when the program has sent again meanwhile: that resend's command comes next.
        if (Answerable(ATransfer, AResult)) Hold(ATransfer);
        else EndTransfer(ATransfer);
        if (Next) StartSend(Request, std::move(Next));
    }

    /// A transfer that got a challenge the program may answer by sending again: libcurl keeps what
    /// the challenge said (a Digest nonce) in the easy handle, so that one answers it at once.
    static bool Answerable(const TTransfer& T, CURLcode AResult) {
        const bool Stood = AResult == CURLE_OK || (AResult == CURLE_TOO_MANY_REDIRECTS && T.RetryStopped);
        return Stood && (T.PublishedCode == 401 || T.PublishedCode == 407) &&
               !(T.Plan.Flags & INTERNET_FLAG_NO_AUTH) && T.CurrentUrl == T.Plan.Url;   // from the server it asked
    }

    /// Keeps a done challenge's easy handle, off the wire, for the resend; the request's close or
    /// its session's ends it otherwise (the request still counts it as the engine's, so its close
    /// detaches it).
    void Hold(TTransfer& ATransfer) {
        ReleaseSockets(ATransfer);
        LeaveServer(ATransfer);
        FActive.erase(&ATransfer);
        std::string().swap(ATransfer.Plan.Body);   // the resend sets its own body
        ATransfer.Become(TTransfer::TState::Held);
    }

    /// A resend of a held challenge takes over its easy handle, set up again for the resend: it
    /// then carries the answer at once, as a browser's does, instead of going without it first to
    /// be challenged again. The handle keeps every option the resend does not set again, so only
    /// a resend that sets at least those of the earlier send takes it.
    void TakeOverChallenge(TTransfer& AEarlier, TTransfer& ANew) {
        const TSendPlan& Was = AEarlier.Plan;
        const TSendPlan& Is = ANew.Plan;
        if (AEarlier.State != TTransfer::TState::Held || ANew.SetupError || !ANew.Easy || !AEarlier.Easy) return;
        if (Is.Url != Was.Url || Is.Verb != Was.Verb || Is.Flags != Was.Flags || Is.HasBody != Was.HasBody ||
            Is.SecurityFlags != Was.SecurityFlags || Is.Trust.CaFile != Was.Trust.CaFile ||
            Is.Trust.CaPath != Was.Trust.CaPath || !Was.BodyFile != !Is.BodyFile ||
            (Was.Credentials.User && !Is.Credentials.User) || (Was.Credentials.ProxyUser && !Is.Credentials.ProxyUser) ||
            (!Was.Agent.empty() && Is.Agent.empty()) || (!Was.NoProxy.empty() && Is.NoProxy.empty()) ||
            (Was.Trust.Override && !Is.Trust.Override))
            return;
        std::swap(AEarlier.Easy, ANew.Easy);   // the fresh one goes back to the spares with the earlier transfer
        std::swap(AEarlier.HeaderList, ANew.HeaderList);
        TSlistHandle Stale = std::move(ANew.HeaderList);   // until the handle has the new list
        DWORD Error = ERROR_INTERNET_INTERNAL_ERROR;
        CURL* Easy = ANew.Easy.get();
        // A retry on a fresh connection is the earlier send's; the cookie files are set again.
        if (!SetupTransfer(ANew, Error) || curl_easy_setopt(Easy, CURLOPT_FRESH_CONNECT, 0L) != CURLE_OK ||
            curl_easy_setopt(Easy, CURLOPT_COOKIEFILE, nullptr) != CURLE_OK)
            ANew.SetupError = Error;
    }

    /// A resend while the earlier response's body still arrives (a challenge nobody reads) waits
    /// for the rest, when it is short, so that the connection stays open for the resend: cutting
    /// the transfer closes it. True when ANew now waits in AEarlier.
    bool DrainFirst(TTransfer& AEarlier, std::unique_ptr<TTransfer>& ANew) {
        if (!AEarlier.Added || !AEarlier.IsPublished() || AEarlier.Next) return false;
        if (!AEarlier.Chunked) {
            if (AEarlier.ContentLength.empty()) return false;   // it ends with its connection: nothing to keep
            curl_off_t Received = 0;
            curl_easy_getinfo(AEarlier.Easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &Received);
            const unsigned long long Length = std::strtoull(AEarlier.ContentLength.c_str(), nullptr, 10);
            if (Length > static_cast<unsigned long long>(Received) + DrainLimit) return false;
        }
        AEarlier.Draining = true;
        AEarlier.DrainLeft = DrainLimit;
        AEarlier.Next = std::move(ANew);
        AEarlier.LastActivity = TClock::now();
        if (AEarlier.State == TTransfer::TState::Paused) {   // its reader's share was full; nobody reads now
            AEarlier.Become(TTransfer::TState::Published);
            curl_easy_pause(AEarlier.Easy.get(), CURLPAUSE_CONT);
        }
        return true;
    }

    /// libcurl sends a request again on a fresh connection when a reused one turns out to be
    /// closed, but for an upload only while the head is going out: a server that closed the idle
    /// connection just as an upload's body followed would fail the request. Such an upload, with
    /// nothing of an answer received, is sent once more here, on a fresh connection.
    bool RetryOnFreshConnection(TTransfer& T, CURLcode AResult) {
        if (!T.Uploads || T.RetriedFresh || T.Override || T.BlockCode != 0 || T.EverPublished) return false;
        // Over HTTP/2 the server refuses a stream (REFUSED_STREAM) or ends the connection before
        // it (GOAWAY): libcurl reports those as HTTP/2 errors.
        if (AResult != CURLE_SEND_ERROR && AResult != CURLE_RECV_ERROR && AResult != CURLE_GOT_NOTHING &&
            AResult != CURLE_HTTP2 && AResult != CURLE_HTTP2_STREAM)
            return false;
        long Connects = 0;
        if (curl_easy_getinfo(T.Easy.get(), CURLINFO_NUM_CONNECTS, &Connects) != CURLE_OK || Connects != 0) return false;
        if (!T.Request->EngineIsCurrent(T.Plan.Generation)) return false;
        T.RetriedFresh = true;
        T.UploadOffset = 0;
        T.Reported10 = T.Reported20 = false;
        T.ErrorBuffer[0] = '\0';
        if (curl_easy_setopt(T.Easy.get(), CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK ||
            curl_multi_add_handle(FMulti.get(), T.Easy.get()) != CURLM_OK)
            return false;
        T.Added = true;
        T.Become(TTransfer::TState::Connecting);
        T.LastActivity = TClock::now();
        T.Watch = {};
        return true;
    }

    /// Ends the transfers silent for longer than their limit. Runs before libcurl reads what has
    /// arrived, and wakes the engine when a look is due, so a silence is seen before the bytes that
    /// end it.
    void Watchdog() {
        const TClock::time_point Now = TClock::now();
        if (Now < NextLook) return;
        TClock::time_point Next = Now + PollInterval;
        std::vector<TTransfer*> Late;
        for (TTransfer* T : FActive) {
            using S = TTransfer::TState;
            if (T->State == S::Paused || T->State == S::Connecting || T->State == S::Prepared) continue;
            const auto Limit = IdleLimit(*T);
            if (!Limit) continue;
            TClock::time_point Due;
            if (StillActive(*T, *Limit, Now, Due)) Next = std::min(Next, Due);
            else Late.push_back(T);
        }
        ReleaseStalled(Now, Next);
        NextLook = Next;
        for (TTransfer* T : Late) {
            T->Override = ERROR_INTERNET_TIMEOUT;
            std::snprintf(T->ErrorBuffer, sizeof T->ErrorBuffer, "the server sent nothing for %lld ms",
                          static_cast<long long>(IdleLimit(*T)->count()));
            Complete(*T, CURLE_OPERATION_TIMEDOUT);
        }
    }

    void Adopt() {
        DrivesEngine = true;
        FLastTurnEnd = TClock::now();
        platform::SetLoopSource(this);
    }

    void Watch(int AFd, uint32_t AEvents, int AOperation) {
        epoll_event Event{};
        Event.events = AEvents;
        Event.data.fd = AFd;
        epoll_ctl(FEpoll, AOperation, AFd, &Event);
    }

    /// libcurl says which sockets it waits on: the epoll set follows.
    static int SocketCallback(CURL*, curl_socket_t ASocket, int AWhat, void* AEngine, void* ASocketData) {
        auto& Self = *static_cast<TImpl*>(AEngine);
        if (AWhat == CURL_POLL_REMOVE) {
            epoll_ctl(Self.FEpoll, EPOLL_CTL_DEL, ASocket, nullptr);   // it may be closed already: no matter
            return 0;
        }
        const uint32_t Events = ((AWhat & CURL_POLL_IN) ? EPOLLIN : 0u) | ((AWhat & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        epoll_event Event{};
        Event.events = Events;
        Event.data.fd = ASocket;
        if (!ASocketData || epoll_ctl(Self.FEpoll, EPOLL_CTL_MOD, ASocket, &Event) != 0) {
            if (epoll_ctl(Self.FEpoll, EPOLL_CTL_ADD, ASocket, &Event) != 0 && errno == EEXIST)
                epoll_ctl(Self.FEpoll, EPOLL_CTL_MOD, ASocket, &Event);
            curl_multi_assign(Self.FMulti.get(), ASocket, &Self);   // known to the set from now on
        }
        return 0;
    }

    static int TimerCallback(CURLM*, long AMilliseconds, void* AEngine) {
        auto& Self = *static_cast<TImpl*>(AEngine);
        Self.FCurlDue = AMilliseconds < 0 ? TClock::time_point::max() : TClock::now() + std::chrono::milliseconds(AMilliseconds);
        return 0;
    }

    /// The next time the engine must run without news: libcurl's timer or the watchdog's look.
    TClock::time_point NextDue() const { return std::min({FCurlDue, NextLook, FStillDue}); }

    /// Keeps the timerfd at the next due time, for a program that waits on the descriptor.
    void ArmTimer() {
        if (FTimerFd < 0) return;
        const TClock::time_point Due = NextDue();
        if (Due == FArmed) return;
        FArmed = Due;
        itimerspec Alarm{};
        if (Due != TClock::time_point::max()) {
            const auto Ns = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(Due.time_since_epoch()).count());
            Alarm.it_value.tv_sec = static_cast<time_t>(Ns / 1000000000);
            Alarm.it_value.tv_nsec = static_cast<long>(Ns % 1000000000);
        }
        timerfd_settime(FTimerFd, TFD_TIMER_ABSTIME, &Alarm, nullptr);
    }

    /// One turn: waits at most ATimeoutMs (-1: until work) for the sockets, a command, a timer or
    /// AWakeFd (the loop's own wake-up), then does what came: commands, the watchdog, the ready
    /// sockets, libcurl's due timers, the finished transfers, and hands the turn's statuses over.
    void Turn(int AWakeFd, int ATimeoutMs) {
        if (FInTurn) return;   // never re-entered from inside a callback
        FInTurn = true;
        if (AWakeFd >= 0 && AWakeFd != FLoopWakeFd) {
            Watch(AWakeFd, EPOLLIN, EPOLL_CTL_ADD);
            FLoopWakeFd = AWakeFd;
        }
        TClock::time_point Now = TClock::now();
        // A turn that comes well after the watchdog's look was due means the loop thread was held
        // (a handler that blocks): the time since the last turn is not the servers' silence, since
        // whatever they sent meanwhile waited unread. A program's own wait until the look is due
        // is no hold-up.
        if (DrivesEngine && Now - std::max(FLastTurnEnd, FLookAtTurnEnd) > StallCredit) Credit(Now - FLastTurnEnd);
        int Timeout = ATimeoutMs;
        const TClock::time_point Due = NextDue();
        if (FHasCommands.load(std::memory_order_acquire) || Due <= Now) {
            Timeout = 0;
        } else if (Due != TClock::time_point::max()) {
            // Rounded up: woken early, it would find nothing due.
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Due - Now).count();
            if (Timeout < 0 || Left < Timeout) Timeout = static_cast<int>(std::min<long long>(Left, INT_MAX));
        }
        bool Slept = false;
        if (Timeout != 0) {
            std::lock_guard Lock(FMutex);
            if (!FCommands.empty() || FStopping || FAdopted != DrivesEngine) {
                Timeout = 0;
            } else {
                FSleeping = true;
                FWoken = false;
                Slept = true;
            }
        }
        const int Count = epoll_wait(FEpoll, FEvents, EventsPerTurn, Timeout);
        if (Slept || (DrivesEngine && FTimerFd >= 0)) {
            std::lock_guard Lock(FMutex);
            FSleeping = false;
            FWoken = false;
        }
        // The statuses of this turn go to the delivery pool together, at its end.
        TDeliveryBatch Batch;
        FReady.clear();
        for (int I = 0; I < Count; ++I) {
            const int Fd = FEvents[I].data.fd;
            const uint32_t Events = FEvents[I].events;
            if (Fd == FWakeFd || Fd == FTimerFd) {
                uint64_t Value;
                [[maybe_unused]] ssize_t N = read(Fd, &Value, sizeof Value);
                if (Fd == FTimerFd) FArmed = TClock::time_point::max();
            } else if (Fd != FLoopWakeFd) {
                int Mask = 0;
                if (Events & EPOLLIN) Mask |= CURL_CSELECT_IN;
                if (Events & EPOLLOUT) Mask |= CURL_CSELECT_OUT;
                if (Events & (EPOLLERR | EPOLLHUP)) Mask |= CURL_CSELECT_ERR;
                FReady.push_back({Fd, Mask});
            }
        }
        RunCommands();
        Watchdog();
        AdmitWaiting();
        int Running = 0;
        for (const auto& [Socket, Mask] : FReady) curl_multi_socket_action(FMulti.get(), Socket, Mask, &Running);
        for (int Round = 0; Round < TimerRounds && FCurlDue <= TClock::now(); ++Round) {
            FCurlDue = TClock::time_point::max();   // the callback sets the next one
            curl_multi_socket_action(FMulti.get(), CURL_SOCKET_TIMEOUT, 0, &Running);
        }
        int Left = 0;
        while (CURLMsg* Message = curl_multi_info_read(FMulti.get(), &Left)) {
            if (Message->msg != CURLMSG_DONE) continue;
            TTransfer* T = nullptr;
            curl_easy_getinfo(Message->easy_handle, CURLINFO_PRIVATE, &T);
            CURLcode Result = Message->data.result;
            if (T) Complete(*T, Result);
        }
        // Resumed readers and ended transfers make room on a connection whose streams wait.
        if (!StilledConnections().empty()) FStillDue = ReleaseStilled(TClock::now());
        else FStillDue = TClock::time_point::max();
        TDeliveryBatch::Flush();
        TrimAfterBurst();
        ArmTimer();
        const bool Few = FActive.size() <= NimbleTransfers;
        if (FNimble.load(std::memory_order_relaxed) != Few) FNimble.store(Few, std::memory_order_relaxed);
        FLastTurnEnd = TClock::now();
        FLookAtTurnEnd = NextLook;
        FInTurn = false;
    }

    void RunCommands() {
        if (!FHasCommands.load(std::memory_order_acquire)) return;
        {
            std::lock_guard Lock(FMutex);
            if (FStopping || FAdopted != DrivesEngine) return;   // the loop below ends (or hands over) first
            FCommandsRunning.swap(FCommands);
            FHasCommands.store(false, std::memory_order_relaxed);
        }
        for (TCommand& Command : FCommandsRunning) Command(*this);
        FCommandsRunning.clear();
    }

    /// Returns freed memory once a burst is over (see TrimAfterTransfers).
    void TrimAfterBurst() {
        FPeakSinceTrim = std::max(FPeakSinceTrim, FActive.size());
        if (!FActive.empty() || (FPeakSinceTrim < TrimAfterTransfers && FClosedSinceTrim < TrimAfterClosedSessions)) return;
        FPeakSinceTrim = 0;
        FClosedSinceTrim = 0;
        {
            // Spare easy handles keep their receive buffers: a few are enough for what follows.
            std::lock_guard Lock(FSpareMutex);
            if (FSpare.size() > SpareAfterBurst) FSpare.resize(SpareAfterBurst);
        }
        // The burst's lists and tables keep the size they grew to: give that back too.
        {
            std::lock_guard Lock(FMutex);
            if (FCommands.empty()) std::vector<TCommand>().swap(FCommands);
        }
        std::vector<TCommand>().swap(FCommandsRunning);
        std::vector<std::pair<curl_socket_t, int>>().swap(FReady);
        FActive.rehash(0);
        FSessions.rehash(0);
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }

    /// The loop thread was held up for AStall: the silence of every transfer is counted from later,
    /// and what the kernel saw arrive meanwhile tells nothing about a silence.
    void Credit(TClock::duration AStall) {
        const TClock::time_point Now = TClock::now();
        for (TTransfer* T : FActive) {
            T->LastActivity = std::min(Now, T->LastActivity + AStall);
            T->Watch = {};
        }
    }

    /// The engine's own thread: turns until the stop, or until a loop thread takes the engine over.
    void Loop() {
        for (;;) {
            if (FHasCommands.load(std::memory_order_acquire)) {
                std::lock_guard Lock(FMutex);
                if (FStopping) break;
                if (FAdopted) return;   // the loop thread carries on with everything as it is
            }
            Turn(-1, -1);
        }
        Shutdown();
    }

    /// Process exit: ends everything still open, quietly.
    void Shutdown() {
        std::vector<TTransfer*> Transfers(FActive.begin(), FActive.end());
        for (TTransfer* T : Transfers) EndTransfer(*T);
        std::vector<std::shared_ptr<TSession>> Sessions;
        for (auto& [Raw, Session] : FSessions) Sessions.push_back(Session);
        for (const std::shared_ptr<TSession>& Session : Sessions) CloseSession(Session);
        {
            std::lock_guard Lock(FSpareMutex);
            FSpare.clear();
        }
        FCookieEasy.reset();
        FMulti.reset();
    }

    TMultiHandle FMulti;
    std::thread FThread;                    // the engine's own, until a loop thread takes over
    int FEpoll = -1;                        // the sockets, FWakeFd, FTimerFd and the loop's wake-up
    int FWakeFd = -1;                       // eventfd: commands from other threads, the stop
    std::mutex FMutex;                      // guards FCommands, FStopping, FAdopted, FSleeping, FWoken
    std::vector<TCommand> FCommands;
    bool FStopping = false;
    bool FAdopted = false;                  // a loop thread drives the engine (or is about to)
    bool FSleeping = false;                 // the engine is in (or entering) its sleeping wait
    bool FWoken = false;                    // a wake-up has been sent for this sleep
    std::atomic<bool> FHasCommands{false};  // FCommands is not empty (or a stop): the engine's look without the lock
    std::atomic<bool> FNimble{true};        // written by the engine, read by any (TEngine::Nimble)

    // The engine's thread only (its own, or the loop's).
    bool FInTurn = false;
    int FTimerFd = -1;                      // made once a program waits on the loop's descriptor
    int FLoopWakeFd = -1;                   // the loop's wake-up, in the set since its first wait
    TClock::time_point FCurlDue = TClock::time_point::max();   // libcurl's timer
    TClock::time_point FStillDue = TClock::time_point::max();  // a look at connections whose streams wait
    TClock::time_point FArmed = TClock::time_point::max();     // what FTimerFd is set to
    TClock::time_point FLastTurnEnd{};
    TClock::time_point FLookAtTurnEnd = TClock::time_point::max();   // the watchdog's next look then
    epoll_event FEvents[EventsPerTurn];
    std::vector<std::pair<curl_socket_t, int>> FReady;
    std::vector<TCommand> FCommandsRunning;
    size_t FPeakSinceTrim = 0;              // most transfers at once since the last trim
    size_t FClosedSinceTrim = 0;            // sessions closed since the last trim
    std::unordered_set<TTransfer*> FActive;
    std::unordered_map<TSession*, std::shared_ptr<TSession>> FSessions;   // sessions that have sent

    TEasyHandle FCookieEasy;                // engine thread: reaches a session's cookie store
    std::mutex FSpareMutex;                 // guards FSpare: the engine puts reset handles back, senders take them
    std::vector<TEasyHandle> FSpare;
    static thread_local std::vector<pollfd> FPollScratch;   // engine thread: the idle sockets to look at
};

// Out of the class, so not inline: the engine thread's state type is then local to the library
// instead of being exported with it.
TEngine::TImpl::TImpl(bool AOwnThread) {
    FMulti.reset(curl_multi_init());
    // One pool for every session: idle connections beyond this many close, oldest first.
    curl_multi_setopt(FMulti.get(), CURLMOPT_MAXCONNECTS, PoolLimit);
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Watch(FWakeFd, EPOLLIN, EPOLL_CTL_ADD);
    curl_multi_setopt(FMulti.get(), CURLMOPT_SOCKETFUNCTION, &TImpl::SocketCallback);
    curl_multi_setopt(FMulti.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(FMulti.get(), CURLMOPT_TIMERFUNCTION, &TImpl::TimerCallback);
    curl_multi_setopt(FMulti.get(), CURLMOPT_TIMERDATA, this);
    if (AOwnThread) {
        FThread = std::thread([this] { Loop(); });
    } else {
        FAdopted = true;
        Adopt();
    }
}

thread_local std::vector<pollfd> TEngine::TImpl::FPollScratch;

namespace {
/// Grows the process's descriptor table now, once, to room for a few thousand sockets. In a
/// process with threads, every growth of the table waits for an RCU grace period (milliseconds);
/// a thousand sessions connecting at once would otherwise pay that five times over in the
/// middle of their connects, on the engine thread.
void ReserveDescriptors() {
    constexpr rlim_t Wanted = 4096;
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur < 2) return;
    const int Highest = static_cast<int>(std::min<rlim_t>(Limit.rlim_cur, Wanted) - 1);
    // The lowest free descriptor at or above Highest: no descriptor in use is touched.
    const int Probe = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, Highest);
    if (Probe >= 0) close(Probe);
}
}  // namespace

namespace {
// Set by a thread that asks to drive the engine before the engine exists: it starts without a thread.
std::atomic<bool> LoopAsked{false};
}  // namespace

TEngine::TEngine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ReserveDescriptors();
    FImpl = new TImpl(!LoopAsked.load());
}

TEngine::~TEngine() {
    // Runs at exit, before OpenSSL's own cleanup (registered earlier, by curl_global_init). The
    // stopped engine object stays: a delivery thread may still call in, and is then ignored.
    FImpl->Stop();
}

TEngine& TEngine::Instance() {
    static TEngine Engine;
    return Engine;
}

bool TEngine::RunOnThisThread() {
    LoopAsked.store(true);
    return Instance().FImpl->TakeOver();
}

bool TEngine::Nimble() const { return FImpl->Nimble(); }

}  // namespace transport::detail

namespace transport {

bool RunOnThisThread() { return detail::TEngine::RunOnThisThread(); }

}  // namespace transport

namespace transport::detail {

void TEngine::Send(std::shared_ptr<TRequest> ARequest, TSendPlan APlan) {
    std::unique_ptr<TTransfer> Transfer = FImpl->Prepare(ARequest, std::move(APlan));
    // A command is copyable, so it carries the transfer as a plain pointer: the engine takes it.
    TTransfer* Raw = Transfer.release();
    if (!FImpl->Post([Request = std::move(ARequest), Raw](TImpl& AImpl) {
            AImpl.StartSend(Request, std::unique_ptr<TTransfer>(Raw));
        }))
        TImpl::Discard(std::unique_ptr<TTransfer>(Raw));
}

std::unique_ptr<TEngineSession> TEngine::NewSessionState() {
    auto State = std::make_unique<TEngineSession>();
    State->Share.reset(curl_share_init());
    // Each session keeps its own cookies, so that no session sees another's; connections and TLS
    // sessions are the multi handle's pool, for all sessions. Only the engine thread uses the
    // share once the session exists, so it needs no lock callbacks.
    curl_share_setopt(State->Share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    return State;
}

bool TEngine::ReadCookies(const std::shared_ptr<TSession>& ASession, std::string& AText, DWORD& AError) {
    AError = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
    if (FImpl->OnEngineThread()) return false;
    auto Read = [ASession](TImpl& AImpl, std::string& AText) { return AImpl.ReadCookies(*ASession->EngineState(), AText); };
    if (FImpl->RunAndWait(Read, AText))
        return true;
    if (FImpl->Stopping()) AError = ERROR_INTERNET_SHUTDOWN;
    return false;
}

bool TEngine::ReplaceCookies(const std::shared_ptr<TSession>& ASession, const std::string& AText, DWORD& AError) {
    AError = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
    if (FImpl->OnEngineThread()) return false;
    std::string Text = AText;
    auto Replace = [ASession](TImpl& AImpl, std::string& AText) {
        return AImpl.ReplaceCookies(*ASession->EngineState(), AText);
    };
    if (FImpl->RunAndWait(Replace, Text))
        return true;
    if (FImpl->Stopping()) AError = ERROR_INTERNET_SHUTDOWN;
    return false;
}

void TEngine::Resume(std::shared_ptr<TRequest> ARequest, uint64_t AGeneration) {
    FImpl->Post([Request = std::move(ARequest), AGeneration](TImpl& AImpl) { AImpl.Resume(Request, AGeneration); });
}

void TEngine::Detach(std::shared_ptr<TRequest> ARequest) {
    FImpl->Post([Request = std::move(ARequest)](TImpl& AImpl) { AImpl.Detach(Request); });
}

void TEngine::CloseSession(std::shared_ptr<TSession> ASession) {
    FImpl->Post([Session = std::move(ASession)](TImpl& AImpl) {
        AImpl.CloseSession(Session);
        AImpl.CountClosedSession();
    });
}

}  // namespace transport::detail
