#include "transport/engine.h"

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace transport::detail {

namespace {
using namespace std::chrono_literals;
constexpr auto PollInterval = 250ms;    // the idle watchdog's resolution
constexpr size_t SpareEasyLimit = 64;   // easy handles kept for reuse: a send skips curl_easy_init
}  // namespace

class TEngine::TImpl {
public:
    using TCommand = std::function<void(TImpl&)>;

    TImpl() {
        FMulti = curl_multi_init();
        FThread = std::thread(&TImpl::Loop, this);
    }

    /// Queues ACommand for the engine thread and wakes it.
    void Post(TCommand ACommand) {
        {
            std::lock_guard Lock(FMutex);
            if (FStopping) return;
            FCommands.push_back(std::move(ACommand));
            // Under the lock: once the engine has seen the stop, no wake-up can reach the multi
            // handle it is cleaning up.
            curl_multi_wakeup(FMulti);
        }
    }

    void Stop() {
        {
            std::lock_guard Lock(FMutex);
            if (FStopping) return;
            FStopping = true;
            curl_multi_wakeup(FMulti);
        }
        if (FThread.joinable()) FThread.join();
    }

    // ---- engine thread ---------------------------------------------------------------------------

    void StartSend(const std::shared_ptr<TRequest>& ARequest, TSendSpec& ASpec) {
        if (ARequest->FTransfer) EndTransfer(*ARequest->FTransfer);   // a resend replaces the earlier one
        if (!ARequest->EngineIsCurrent(ASpec.Generation)) return;
        std::shared_ptr<TSession> Session = ARequest->Connection()->Session();
        TEngineSession& State = SessionState(Session);
        auto Transfer = std::make_unique<TTransfer>();
        TTransfer& T = *Transfer;
        T.Request = ARequest;
        T.Session = &State;
        T.Spec = std::move(ASpec);
        T.Easy = TakeEasy();
        T.LastActivity = TClock::now();
        DWORD Error = ERROR_INTERNET_INTERNAL_ERROR;
        if (!T.Easy || !SetupTransfer(T, Error)) {
            ARequest->EngineSendFailed(T.Spec.Generation, Error, "the request could not be prepared");
            Recycle(T);
            return;
        }
        if (curl_multi_add_handle(FMulti, T.Easy) != CURLM_OK) {
            ARequest->EngineSendFailed(T.Spec.Generation, ERROR_INTERNET_INTERNAL_ERROR, "the request could not be started");
            Recycle(T);
            return;
        }
        T.Added = true;
        FActive.insert(&T);
        State.Transfers.insert(&T);
        ARequest->FTransfer = std::move(Transfer);
    }

    void Resume(const std::shared_ptr<TRequest>& ARequest, uint64_t AGeneration) {
        TTransfer* T = ARequest->FTransfer.get();
        if (!T || T->Spec.Generation != AGeneration || !T->Paused) return;
        ARequest->EngineResumed(AGeneration);
        T->Paused = false;
        T->LastActivity = TClock::now();
        // May call the write callback at once, which may pause again; no lock is held here.
        curl_easy_pause(T->Easy, CURLPAUSE_CONT);
    }

    void Detach(const std::shared_ptr<TRequest>& ARequest) {
        if (ARequest->FTransfer) EndTransfer(*ARequest->FTransfer);
    }

    void CloseSession(const std::shared_ptr<TSession>& ASession) {
        auto It = FSessions.find(ASession.get());
        if (It == FSessions.end()) return;
        TEngineSession* State = ASession->FEngineState;
        std::vector<TTransfer*> Transfers(State->Transfers.begin(), State->Transfers.end());
        for (TTransfer* T : Transfers) EndTransfer(*T);
        // Closes the session's pooled connections.
        curl_share_cleanup(State->Share);
        delete State;
        ASession->FEngineState = nullptr;
        FSessions.erase(It);
    }

private:
    TEngineSession& SessionState(const std::shared_ptr<TSession>& ASession) {
        if (!ASession->FEngineState) {
            auto* State = new TEngineSession;
            State->Share = curl_share_init();
            // Each session keeps its own connections, cookies and TLS sessions, so that closing it
            // closes its connections and no session sees another's cookies. Only this thread uses
            // the share, so it needs no lock callbacks.
            curl_share_setopt(State->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(State->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            curl_share_setopt(State->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            ASession->FEngineState = State;
            FSessions.emplace(ASession.get(), ASession);
        }
        return *ASession->FEngineState;
    }

    CURL* TakeEasy() {
        if (FSpare.empty()) return curl_easy_init();
        CURL* Easy = FSpare.back();
        FSpare.pop_back();
        return Easy;
    }

    /// Returns the transfer's easy handle to the spare list, detached from its session's share.
    void Recycle(TTransfer& ATransfer) {
        if (ATransfer.HeaderList) curl_slist_free_all(ATransfer.HeaderList);
        ATransfer.HeaderList = nullptr;
        if (CURL* Easy = ATransfer.Easy) {
            ATransfer.Easy = nullptr;
            // curl_easy_reset forgets the list of cookie files without freeing it; clear it first,
            // while the share is attached, so that the session's cookies stay.
            curl_easy_setopt(Easy, CURLOPT_COOKIEFILE, nullptr);
            curl_easy_setopt(Easy, CURLOPT_SHARE, nullptr);
            curl_easy_reset(Easy);
            if (FSpare.size() < SpareEasyLimit) FSpare.push_back(Easy);
            else curl_easy_cleanup(Easy);
        }
    }

    /// Takes the transfer off the wire and destroys it; reports nothing by itself.
    void EndTransfer(TTransfer& ATransfer) {
        std::shared_ptr<TRequest> Request = ATransfer.Request;   // the transfer goes with the request's ownership
        if (ATransfer.Added) {
            // A transfer cut short closes its connection here, which the socket callback may still
            // report to the request.
            curl_multi_remove_handle(FMulti, ATransfer.Easy);
            ATransfer.Added = false;
        }
        for (auto& [Socket, Owner] : ATransfer.Session->Sockets)
            if (Owner == &ATransfer) Owner = nullptr;
        FActive.erase(&ATransfer);
        ATransfer.Session->Transfers.erase(&ATransfer);
        Recycle(ATransfer);
        std::unique_ptr<TTransfer> Owned = std::move(Request->FTransfer);
    }

    void Complete(TTransfer& ATransfer, CURLcode AResult) {
        if (ATransfer.Added) {
            curl_multi_remove_handle(FMulti, ATransfer.Easy);
            ATransfer.Added = false;
        }
        FinishTransfer(ATransfer, AResult);
        EndTransfer(ATransfer);
    }

    void Watchdog() {
        const TClock::time_point Now = TClock::now();
        if (Now - FLastWatch < 100ms) return;
        FLastWatch = Now;
        std::vector<TTransfer*> Late;
        for (TTransfer* T : FActive)
            if (!T->Paused && T->Connected && Now - T->LastActivity > IdleLimit(*T)) Late.push_back(T);
        for (TTransfer* T : Late) {
            T->Override = ERROR_INTERNET_TIMEOUT;
            std::snprintf(T->ErrorBuffer, sizeof T->ErrorBuffer, "the server sent nothing for %lld ms",
                          static_cast<long long>(IdleLimit(*T).count()));
            Complete(*T, CURLE_OPERATION_TIMEDOUT);
        }
    }

    void Loop() {
        std::vector<TCommand> Commands;
        for (;;) {
            {
                std::lock_guard Lock(FMutex);
                if (FStopping) break;
                Commands.swap(FCommands);
            }
            for (TCommand& Command : Commands) Command(*this);
            Commands.clear();
            int Running = 0;
            curl_multi_perform(FMulti, &Running);
            int Left = 0;
            while (CURLMsg* Message = curl_multi_info_read(FMulti, &Left)) {
                if (Message->msg != CURLMSG_DONE) continue;
                TTransfer* T = nullptr;
                curl_easy_getinfo(Message->easy_handle, CURLINFO_PRIVATE, &T);
                CURLcode Result = Message->data.result;
                if (T) Complete(*T, Result);
            }
            Watchdog();
            {
                std::lock_guard Lock(FMutex);
                if (!FCommands.empty() || FStopping) continue;
            }
            curl_multi_poll(FMulti, nullptr, 0, static_cast<int>(PollInterval.count()), nullptr);
        }
        // Process exit: end everything still open, quietly.
        std::vector<TTransfer*> Transfers(FActive.begin(), FActive.end());
        for (TTransfer* T : Transfers) EndTransfer(*T);
        std::vector<std::shared_ptr<TSession>> Sessions;
        for (auto& [Raw, Session] : FSessions) Sessions.push_back(Session);
        for (const std::shared_ptr<TSession>& Session : Sessions) CloseSession(Session);
        for (CURL* Easy : FSpare) curl_easy_cleanup(Easy);
        FSpare.clear();
        curl_multi_cleanup(FMulti);
        FMulti = nullptr;
    }

    CURLM* FMulti = nullptr;
    std::thread FThread;
    std::mutex FMutex;                      // guards FCommands and FStopping; any thread and the engine
    std::vector<TCommand> FCommands;
    bool FStopping = false;

    // Engine thread only.
    std::unordered_set<TTransfer*> FActive;
    std::unordered_map<TSession*, std::shared_ptr<TSession>> FSessions;   // sessions with libcurl state
    std::vector<CURL*> FSpare;
    TClock::time_point FLastWatch{};
};

TEngine::TEngine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    FImpl = new TImpl;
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

void TEngine::Send(std::shared_ptr<TRequest> ARequest, TSendSpec ASpec) {
    FImpl->Post([Request = std::move(ARequest), Spec = std::move(ASpec)](TImpl& AImpl) mutable {
        AImpl.StartSend(Request, Spec);
    });
}

void TEngine::Resume(std::shared_ptr<TRequest> ARequest, uint64_t AGeneration) {
    FImpl->Post([Request = std::move(ARequest), AGeneration](TImpl& AImpl) { AImpl.Resume(Request, AGeneration); });
}

void TEngine::Detach(std::shared_ptr<TRequest> ARequest) {
    FImpl->Post([Request = std::move(ARequest)](TImpl& AImpl) { AImpl.Detach(Request); });
}

void TEngine::CloseSession(std::shared_ptr<TSession> ASession) {
    FImpl->Post([Session = std::move(ASession)](TImpl& AImpl) { AImpl.CloseSession(Session); });
}

}  // namespace transport::detail
