#include "transport/request.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <ostrel/platform/windows.h>

#include "transport/body_budget.h"
#include "transport/engine.h"
#include "transport/header_block.h"
#include "transport/request_target.h"
#include "transport/states.h"
#include "transport/transfer_internal.h"
#include "common/spin.h"
#include "common/text.h"

namespace transport::detail {

namespace {

using common::StartsWithTextAscii;

bool IsNumericHost(const std::string& AHost) {
    if (AHost.find(':') != std::string::npos) return true;   // IPv6
    return std::all_of(AHost.begin(), AHost.end(), [](char C) { return C == '.' || std::isdigit(static_cast<unsigned char>(C)); });
}

DWORD Pick(DWORD ARequest, DWORD AConnection, DWORD ASession) {
    if (ARequest) return ARequest;
    if (AConnection) return AConnection;
    if (ASession) return ASession;
    return DefaultTimeoutMs;
}

const std::optional<std::string>& PickText(const std::optional<std::string>& ARequest,
                                           const std::optional<std::string>& AConnection,
                                           const std::optional<std::string>& ASession) {
    if (ARequest) return ARequest;
    if (AConnection) return AConnection;
    return ASession;
}

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A response's next bytes usually follow within microseconds while it streams (the body right
// behind the head, the next network read of a large body). A reader that finds the buffer empty
// parks its buffer and then waits this long inside InternetReadFile for the engine to fill it:
// returning 997 costs the program a sleep and a wake-up through status 100, many times more, and
// the parked buffer still takes the bytes straight from the network read.
constexpr auto ReadSpin = 20us;
// ...but only when bytes came this recently, so a slow server costs no spin; and never on a delivery
// thread (other sessions wait for it) or while the engine runs many transfers (a turn of it takes
// longer than the spin).
constexpr auto StreamingFor = 100us;

int64_t Ticks(TClock::time_point AWhen) { return AWhen.time_since_epoch().count(); }

/// A query's text into the caller's buffer, with its zero; the size needed when it does not fit.
BOOL CopyText(const std::string& AText, void* ABuffer, DWORD* ALength) {
    const DWORD Needed = static_cast<DWORD>(AText.size() + 1);
    if (!ABuffer || *ALength < Needed) {
        *ALength = Needed;
        platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(ABuffer, AText.c_str(), Needed);
    *ALength = Needed - 1;
    return TRUE;
}

}  // namespace

TRequest::TRequest(std::shared_ptr<TConnection> AConnection, std::string AVerb, std::string AObject,
                   std::string AAccept, std::string AReferrer, DWORD AFlags, DWORD_PTR AContext)
    : THandleBase(THandleKind::Request, AContext, AConnection->StrandPtr(), AConnection->CallbackCell()),
      FConnection(std::move(AConnection)),
      FVerb(std::move(AVerb)),
      FObject(std::move(AObject)),
      FAccept(std::move(AAccept)),
      FReferrer(std::move(AReferrer)),
      FFlags(AFlags) {}

TRequest::~TRequest() {
    if (FCancelFd >= 0) close(FCancelFd);
    ReleaseBodyLocked();   // the last owner: nobody else can hold the mutex
}

void TRequest::PostLocked(TStatusEvent&& AEvent) {
    if (Context() == 0) return;
    Strand().Post(std::move(AEvent));
}

void TRequest::PostResultLocked(bool ASucceeded, DWORD AError, std::string AText) {
    TStatusEvent Status = Event(INTERNET_STATUS_REQUEST_COMPLETE);
    Status.Form = TStatusEvent::TForm::Result;
    Status.Result.dwResult = ASucceeded ? 1 : 0;
    Status.Result.dwError = ASucceeded ? 0 : AError;
    Status.Text = std::move(AText);
    PostLocked(std::move(Status));
}

namespace {
/// The CA file a send trusts: the request's option, else its connection's, else its session's.
std::string CaFileFor(const TOptionValues& ARequest, const TConnection& AConnection) {
    if (!ARequest.CaFile.empty()) return ARequest.CaFile;
    if (std::string Ca = AConnection.CaFile(); !Ca.empty()) return Ca;
    return AConnection.Session()->CaFile();
}
}  // namespace

TBodyFile::~TBodyFile() {
    if (Fd >= 0) close(Fd);
}

std::shared_ptr<const TBodyFile> TBodyFile::Open(const std::string& APath, DWORD& AError, std::string& AText) {
    auto File = std::make_shared<TBodyFile>();
    File->Path = APath;
    File->Fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat Info {};
    int Errno = File->Fd < 0 ? errno : fstat(File->Fd, &Info) != 0 ? errno : 0;
    // Only a regular file has a length to announce and a start to go back to for a resend.
    if (!Errno && !S_ISREG(Info.st_mode)) Errno = S_ISDIR(Info.st_mode) ? EISDIR : EINVAL;
    if (Errno) {
        AError = Errno == ENOENT || Errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                 : Errno == EACCES || Errno == EPERM ? ERROR_ACCESS_DENIED
                                                     : ERROR_INVALID_PARAMETER;
        AText = "the request body file '" + APath + "' cannot be opened: " +
                (Errno == EINVAL ? std::string("it is not a regular file") : std::string(std::strerror(Errno)));
        return nullptr;
    }
    File->Size = static_cast<uint64_t>(Info.st_size);
    return File;
}

TSendPlan TRequest::BuildSendPlan(std::vector<std::string> AHeaders, const void* ABody, DWORD ABodyLength,
                              uint64_t AGeneration) {
    const TSession& Session = *FConnection->Session();
    const bool Secure = (FFlags & INTERNET_FLAG_SECURE) != 0;
    TSendPlan Plan;
    Plan.Generation = AGeneration;
    Plan.Host = FConnection->Host();
    INTERNET_PORT Port = FConnection->Port();
    if (Port == INTERNET_INVALID_PORT_NUMBER) Port = Secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    std::string Host = Plan.Host;
    if (Host.find(':') != std::string::npos && Host.front() != '[') Host = "[" + Host + "]";
    Plan.Url = std::string(Secure ? "https://" : "http://") + Host + ":" + std::to_string(Port) + EncodePath(FObject);
    Plan.Verb = FVerb;
    Plan.Flags = FFlags;
    Plan.Agent = Session.Agent();
    Plan.Trust = Session.Trust();

    if (!FAccept.empty() && !HasHeader(AHeaders, "Accept")) AHeaders.push_back(FAccept);
    if (!FReferrer.empty() && !HasHeader(AHeaders, "Referer")) AHeaders.push_back("Referer: " + FReferrer);
    if ((FFlags & INTERNET_FLAG_PRAGMA_NOCACHE) && !HasHeader(AHeaders, "Pragma")) AHeaders.push_back("Pragma: no-cache");
    // libcurl's own additions that the caller did not ask for: its default "Accept: */*" and the
    // "Expect: 100-continue" wait on larger bodies.
    if (!HasHeader(AHeaders, "Accept")) AHeaders.push_back("Accept:");
    if (!HasHeader(AHeaders, "Expect")) AHeaders.push_back("Expect:");
    const TOptionValues Mine = Options();
    const bool WithBody = ABody != nullptr || FVerb == "POST" || FVerb == "PUT" || !Mine.BodyFile.empty();
    if (WithBody && !HasHeader(AHeaders, "Content-Type")) AHeaders.push_back("Content-Type:");
    Plan.Headers = std::move(AHeaders);
    if (ABody && ABodyLength) Plan.Body.assign(static_cast<const char*>(ABody), ABodyLength);
    Plan.HasBody = WithBody;

    const TOptionValues Conn = FConnection->Options();
    const TOptionValues Sess = Session.Options();
    Plan.Credentials.User = PickText(Mine.Credentials.User, Conn.Credentials.User, Sess.Credentials.User);
    Plan.Credentials.Password = PickText(Mine.Credentials.Password, Conn.Credentials.Password, Sess.Credentials.Password);
    Plan.Credentials.ProxyUser = PickText(Mine.Credentials.ProxyUser, Conn.Credentials.ProxyUser, Sess.Credentials.ProxyUser);
    Plan.Credentials.ProxyPassword =
        PickText(Mine.Credentials.ProxyPassword, Conn.Credentials.ProxyPassword, Sess.Credentials.ProxyPassword);
    Plan.Timeouts.Connect = Pick(Mine.Timeouts.Connect, Conn.Timeouts.Connect, Sess.Timeouts.Connect);
    Plan.Timeouts.Send = Pick(Mine.Timeouts.Send, Conn.Timeouts.Send, Sess.Timeouts.Send);
    Plan.Timeouts.Receive = Pick(Mine.Timeouts.Receive, Conn.Timeouts.Receive, Sess.Timeouts.Receive);
    Plan.HeaderLimit = Mine.HeaderLimit ? Mine.HeaderLimit : Conn.HeaderLimit ? Conn.HeaderLimit : Sess.HeaderLimit;
    Plan.SecurityFlags = Mine.SecurityFlags;
    // The program's own authorities replace the session's trust, system store and all.
    if (std::string Ca = CaFileFor(Mine, *FConnection); !Ca.empty()) Plan.Trust = TTlsTrust{true, std::move(Ca), {}};
    const std::optional<DWORD>& Protocols = Mine.Protocols ? Mine.Protocols : Conn.Protocols ? Conn.Protocols : Sess.Protocols;
    Plan.Http2 = Protocols && (*Protocols & HTTP_PROTOCOL_FLAG_HTTP2);
    // A caller that names its own codings gets the body as it was sent.
    Plan.Decode = Mine.Decoding.value_or(Conn.Decoding.value_or(Sess.Decoding.value_or(false))) &&
                  !HasHeader(Plan.Headers, "Accept-Encoding");

    const TProxySettings& Proxy = Session.Proxy();
    Plan.Proxy = Secure ? Proxy.Https : Proxy.Http;
    if (Proxy.BypassLocal && Plan.Host.find('.') == std::string::npos && !IsNumericHost(Plan.Host)) Plan.Proxy.clear();
    Plan.NoProxy = Proxy.NoProxy;
    Plan.ServerAuth = FServerAuth;
    Plan.ProxyAuth = FProxyAuth;
    return Plan;
}

BOOL TRequest::Send(const char* AHeaders, DWORD AHeadersLength, const void* ABody, DWORD ABodyLength) {
    std::vector<std::string> Lines;
    if (!SplitHeaderBlock(AHeaders, AHeadersLength, Lines) || (!ABody && ABodyLength)) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Files are opened and read here, on the sending thread, before anything changes: a send
    // that cannot have its body or its trust fails at once, and the earlier response stays.
    const TOptionValues Mine = Options();
    const std::string Ca = CaFileFor(Mine, *FConnection);
    if (!Mine.BodyFile.empty() || !Ca.empty()) SetResponseInfo(0, {});   // what a failure below says, or nothing
    std::shared_ptr<const TBodyFile> BodyFile;
    if (!Mine.BodyFile.empty()) {
        if (ABody && ABodyLength) {   // one body or the other
            platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DWORD Error = 0;
        std::string Text;
        if (!(BodyFile = TBodyFile::Open(Mine.BodyFile, Error, Text))) {
            SetResponseInfo(Error, std::move(Text));
            platform::SetLastError(Error);
            return FALSE;
        }
    }
    if (!Ca.empty()) {
        std::string Text;
        if (!CheckCaFile(Ca, Text)) {
            SetResponseInfo(ERROR_INTERNET_SECURITY_CHANNEL_ERROR, std::move(Text));
            platform::SetLastError(ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
            return FALSE;
        }
    }
    TSendPlan Plan;
    {
        std::lock_guard Lock(FMutex);
        if (FState == TState::Closed) {
            platform::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (FState == TState::Sending) {
            platform::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        // A send (or a resend after a challenge) discards the earlier response entirely.
        const uint64_t Generation = ++FGeneration;
        FEngineHolds = true;
        Become(TState::Sending);
        FError = 0;
        FErrorText.clear();
        FStatusCode = 0;
        FRawHeaders.clear();
        FSentHead.clear();
        ReleaseBodyLocked();
        FBodyError = 0;
        FBodyErrorText.clear();
        FDecoder.reset();
        FUndecodable.clear();
        FDecodeError = 0;
        FDecodeErrorText.clear();
        FParkedBuffer = nullptr;
        FParkedSize = 0;
        FParkedCount = nullptr;
        Plan = BuildSendPlan(std::move(Lines), ABody, ABodyLength, Generation);
        Plan.BodyFile = std::move(BodyFile);
        FDecoding = Plan.Decode;
    }
    TEngine::Instance().Send(shared_from_this(), std::move(Plan));
    platform::SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL TRequest::Query(DWORD ALevel, void* ABuffer, DWORD* ALength, DWORD* AIndex) {
    if (!ALength) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_lock Lock(FMutex);
    if (ALevel & HTTP_QUERY_FLAG_REQUEST_HEADERS) {
        // What went out is known before any answer, and stays known after a failed send.
        if ((ALevel & ~HTTP_QUERY_FLAG_REQUEST_HEADERS) != HTTP_QUERY_RAW_HEADERS_CRLF || (AIndex && *AIndex != 0)) {
            platform::SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
            return FALSE;
        }
        if (FSentHead.empty()) {
            platform::SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
            return FALSE;
        }
        const std::string Text = FSentHead;
        Lock.unlock();
        return CopyText(Text, ABuffer, ALength);
    }
    if (!HasResponseLocked()) {
        platform::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    if (AIndex && *AIndex != 0) {   // every header this level knows occurs once
        platform::SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    const bool Number = (ALevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    const DWORD Level = ALevel & 0x0000FFFF;
    std::string Text;
    if (Level == HTTP_QUERY_STATUS_CODE && Number) {
        if (*ALength < sizeof(DWORD) || !ABuffer) {
            *ALength = sizeof(DWORD);
            platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(ABuffer, &FStatusCode, sizeof(DWORD));
        *ALength = sizeof(DWORD);
        return TRUE;
    }
    if (Level == HTTP_QUERY_STATUS_CODE) Text = std::to_string(FStatusCode);
    else if (Level == HTTP_QUERY_RAW_HEADERS_CRLF && !Number) Text = FRawHeaders;
    else {
        platform::SetLastError(Number ? ERROR_HTTP_INVALID_QUERY_REQUEST : ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    Lock.unlock();
    return CopyText(Text, ABuffer, ALength);
}


DWORD TRequest::TakeBufferedLocked(char* ABuffer, DWORD ASize, bool& AResume) {
    const size_t Available = FBody.size() - FBodyHead;
    const DWORD Count = static_cast<DWORD>(std::min<size_t>(Available, ASize));
    std::memcpy(ABuffer, FBody.data() + FBodyHead, Count);
    FBodyHead += Count;
    TakenLocked(AResume);
    return Count;
}

DWORD TRequest::TakeDecodedLocked(char* ABuffer, DWORD ASize, bool& AResume) {
    size_t Consumed = 0, Produced = 0;
    std::string Why;
    // The decoder may hold output from input it already took, so it is asked even when the
    // buffer is empty.
    const bool Ok = FDecoder->Decode(FBody.data() + FBodyHead, FBody.size() - FBodyHead, Consumed, ABuffer, ASize,
                                     Produced, Why);
    FBodyHead += Consumed;
    if (!Ok) FailDecodingLocked(std::move(Why));
    TakenLocked(AResume);
    return static_cast<DWORD>(Produced);
}

void TRequest::TakenLocked(bool& AResume) {
    if (FBodyHead == FBody.size()) {
        // Drained. While the process has room, storage within the share stays for the next
        // writes (counted), or a fast download would grow its buffer again after every drain.
        // Otherwise it goes back now: kept, it would stay at its largest for the rest of the
        // transfer, and drained buffers would spend the budget that unread bytes need (a
        // transfer paused for want of it costs libcurl a copy of its write). At the body's end
        // all goes.
        if (FState == TState::Received || FBody.capacity() > ShareLocked() ||
            budget::Held.load(std::memory_order_relaxed) > ProcessBodyBudget / 2) {
            ReleaseBodyLocked();
        } else {
            FBody.clear();
            FBodyHead = 0;
        }
    }
    // Resume at half the share, so that a slow reader does not toggle the pause on every read.
    if (FState == TState::Paused && FBody.size() - FBodyHead <= ShareLocked() / 2) {
        Become(TState::Resuming);
        AResume = true;
    }
}

void TRequest::FailDecodingLocked(std::string AWhy) {
    FDecodeError = ERROR_INTERNET_DECODING_FAILED;
    FDecodeErrorText = std::move(AWhy);
    std::vector<char>().swap(FBody);
    FBodyHead = 0;
    RecountLocked();
}

void TRequest::FailParkedLocked() {
    FParkedBuffer = nullptr;
    FParkedCount = nullptr;
    FParkedSize = 0;
    // A reader still waiting inside InternetReadFile finds the failure itself.
    if (!FReaderWaits) PostResultLocked(false, FDecodeError, FDecodeErrorText);
}

BOOL TRequest::Read(void* ABuffer, DWORD ASize, DWORD* ARead) {
    if (!ARead || (!ABuffer && ASize)) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ARead = 0;
    bool Resume = false;
    bool Parked = false;
    uint64_t Generation;
    for (bool MaySpin = true;; MaySpin = false) {
        std::unique_lock Lock(FMutex);
        if (FState == TState::Closed) {
            platform::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (!HasResponseLocked() || FParkedBuffer) {
            platform::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return FALSE;
        }
        Generation = FGeneration;
        DWORD Decoded = 0;
        if (!FDecodeError && FDecoder && ASize != 0)
            Decoded = TakeDecodedLocked(static_cast<char*>(ABuffer), ASize, Resume);
        // A stream that ends before its end is no shorter body: the read fails.
        if (!FDecodeError && FDecoder && !Decoded && FState == TState::Received && !FBodyError && FDecoder->Started() &&
            !FDecoder->Finished())
            FailDecodingLocked("the compressed body ends before its stream does");
        if (Decoded > 0) {   // what decoded before a failure comes first
            *ARead = Decoded;
        } else if (FDecodeError) {
            SetResponseInfo(FDecodeError, FDecodeErrorText);
            platform::SetLastError(FDecodeError);
            return FALSE;
        } else if (!FDecoder && FBody.size() > FBodyHead) {
            *ARead = TakeBufferedLocked(static_cast<char*>(ABuffer), ASize, Resume);
        } else if (FState == TState::Received) {
            if (FBodyError) {
                SetResponseInfo(FBodyError, FBodyErrorText);
                platform::SetLastError(FBodyError);
                return FALSE;
            }
        } else if (ASize != 0) {
            // From here the engine owns ABuffer and *ARead until it queues status 100, or until
            // the handle is closed.
            FParkedBuffer = static_cast<char*>(ABuffer);
            FParkedSize = ASize;
            FParkedCount = ARead;
            Parked = true;
            if (FState == TState::Paused) {
                Become(TState::Resuming);
                Resume = true;
            }
            if (MaySpin && FState == TState::Receiving && Ticks(TClock::now()) < FStreamingUntil.load(std::memory_order_relaxed) &&
                !OnDeliveryThread() && TEngine::Instance().Nimble()) {
                // The bytes are on their way: wait a moment, unlocked, for the engine to fill the
                // buffer (or end the body). While FReaderWaits, it does so without a status, and
                // the read completes here as if the data had been there.
                FReaderWaits = true;
                const uint64_t News = FBodyNews.load(std::memory_order_relaxed);
                Lock.unlock();
                common::SpinUntil([&] { return FBodyNews.load(std::memory_order_acquire) != News; }, ReadSpin);
                Lock.lock();
                FReaderWaits = false;
                if (FState == TState::Closed || FGeneration != Generation) {   // closed or resent meanwhile: abandoned
                    platform::SetLastError(ERROR_IO_PENDING);
                    return FALSE;
                }
                if (FParkedBuffer == ABuffer) break;   // nothing yet: pending, the engine reports it
                Parked = false;
                if (*ARead != 0) break;   // filled by the engine
                continue;                 // the body ended: answered as for a read that finds it so
            }
        }
        break;
    }
    if (Resume) TEngine::Instance().Resume(shared_from_this(), Generation);
    if (Parked) {
        platform::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    return TRUE;
}

void TRequest::Close() {
    bool Detach;
    {
        std::lock_guard Lock(FMutex);
        if (FState == TState::Closed) return;
        Become(TState::Closed);
        // Nobody reads the rest: its room and its part of the budget go back now.
        ReleaseBodyLocked();
        // A request whose transfer is over (the usual case: read to the end, then closed) costs
        // the engine nothing more; one still on the wire is taken off it.
        Detach = FEngineHolds;
        // A pending read ends here: its buffer is the program's again as soon as we return.
        FParkedBuffer = nullptr;
        FParkedCount = nullptr;
        FParkedSize = 0;
        PostLocked(Event(INTERNET_STATUS_HANDLE_CLOSING));
        // A prompt still waiting for a person on this request gives up.
        if (FCancelFd >= 0) eventfd_write(FCancelFd, 1);
    }
    if (Detach) TEngine::Instance().Detach(shared_from_this());
}

bool TRequest::IsClosed() const {
    std::lock_guard Lock(FMutex);
    return FState == TState::Closed;
}

int TRequest::PromptCancelFd() {
    std::lock_guard Lock(FMutex);
    if (FCancelFd < 0) {
        FCancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FCancelFd >= 0 && FState == TState::Closed) eventfd_write(FCancelFd, 1);
    }
    return FCancelFd;
}

void TRequest::SetCredentials(bool AProxy, const std::string& AUser, const std::string& APassword) {
    SetOption(AProxy ? INTERNET_OPTION_PROXY_USERNAME : INTERNET_OPTION_USERNAME, AUser.c_str(),
              static_cast<DWORD>(AUser.size()));
    SetOption(AProxy ? INTERNET_OPTION_PROXY_PASSWORD : INTERNET_OPTION_PASSWORD, APassword.c_str(),
              static_cast<DWORD>(APassword.size()));
}

DWORD TRequest::ChallengeStatus(std::string& ARealm, std::string& AHost) const {
    std::lock_guard Lock(FMutex);
    if (!HasResponseLocked() || (FStatusCode != 401 && FStatusCode != 407)) return 0;
    ARealm = RealmOf(FRawHeaders, FStatusCode == 401 ? "WWW-Authenticate:" : "Proxy-Authenticate:");
    AHost = FConnection->Host();
    if (FStatusCode == 407) {   // the proxy asks, so the proxy is named
        const TProxySettings& Proxy = FConnection->Session()->Proxy();
        const std::string& Entry = (FFlags & INTERNET_FLAG_SECURE) ? Proxy.Https : Proxy.Http;
        if (!Entry.empty()) AHost = Entry;
    }
    return FStatusCode;
}

const char* TRequest::Name(TState AState) {
    switch (AState) {
    case TState::Idle: return "Idle";
    case TState::Sending: return "Sending";
    case TState::Failed: return "Failed";
    case TState::Receiving: return "Receiving";
    case TState::Paused: return "Paused";
    case TState::Resuming: return "Resuming";
    case TState::Received: return "Received";
    case TState::Closed: return "Closed";
    }
    return "?";
}

bool TRequest::Legal(TState AFrom, TState ATo) {
    using S = TState;
    if (AFrom == S::Closed) return false;
    if (ATo == S::Closed) return true;
    switch (ATo) {
    case S::Sending: return AFrom != S::Sending;
    case S::Failed:
    case S::Receiving: return AFrom == S::Sending || (ATo == S::Receiving && AFrom == S::Resuming);
    case S::Paused: return AFrom == S::Receiving;
    case S::Resuming: return AFrom == S::Paused;
    // The end may come while the transfer waits for room: the server gave up on a slow reader
    // (its error is the body's end), or an HTTP/2 stream closed under a paused transfer.
    case S::Received: return AFrom == S::Receiving || AFrom == S::Paused || AFrom == S::Resuming;
    default: return false;
    }
}

void TRequest::Become(TState ANext) {
    CheckTransition(Legal(FState, ANext), "request", this, Name(FState), Name(ANext));
    const bool WasPaused = FState == TState::Paused || FState == TState::Resuming;
    const bool IsPaused = ANext == TState::Paused || ANext == TState::Resuming;
    if (IsPaused != WasPaused) {
        if (IsPaused) budget::Paused.fetch_add(1, std::memory_order_relaxed);
        else budget::Paused.fetch_sub(1, std::memory_order_relaxed);
    }
    FState = ANext;
}

// ---- engine side --------------------------------------------------------------------------------

bool TRequest::EngineIsCurrent(uint64_t AGeneration) {
    std::lock_guard Lock(FMutex);
    return FState != TState::Closed && FGeneration == AGeneration;
}

void TRequest::EngineStatus(uint64_t AGeneration, DWORD AStatus) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    PostLocked(Event(AStatus));
}

void TRequest::EngineText(uint64_t AGeneration, DWORD AStatus, std::string AText) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    TStatusEvent Status = Event(AStatus);
    Status.Form = TStatusEvent::TForm::Text;
    Status.Text = std::move(AText);
    PostLocked(std::move(Status));
}

void TRequest::EngineNumber(uint64_t AGeneration, DWORD AStatus, DWORD ANumber) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    TStatusEvent Status = Event(AStatus);
    Status.Form = TStatusEvent::TForm::Number;
    Status.Number = ANumber;
    PostLocked(std::move(Status));
}

void TRequest::EngineConnectionClosed(uint64_t AGeneration) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    PostLocked(Event(INTERNET_STATUS_CLOSING_CONNECTION));
    PostLocked(Event(INTERNET_STATUS_CONNECTION_CLOSED));
}

void TRequest::EngineResponse(uint64_t AGeneration, DWORD AStatusCode, std::string ARawHeaders) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    Become(TState::Receiving);
    FStatusCode = AStatusCode;
    if (AStatusCode == 401) FServerAuth = AuthMaskOf(ARawHeaders, "WWW-Authenticate:");
    if (AStatusCode == 407) FProxyAuth = AuthMaskOf(ARawHeaders, "Proxy-Authenticate:");
    if (FDecoding) {
        std::string Coding;
        ForEachHeaderLine(ARawHeaders, "Content-Encoding:", [&](const std::string& Line) {
            if (!Coding.empty()) Coding += ',';
            Coding.append(Line, std::strlen("Content-Encoding:"));
            return true;
        });
        FDecoder = NewBodyDecoder(Coding, FUndecodable);
    }
    FRawHeaders = std::move(ARawHeaders);
    FStreamingUntil.store(Ticks(TClock::now() + StreamingFor), std::memory_order_relaxed);
    PostResultLocked(true, 0, {});
}

void TRequest::EngineSentHead(uint64_t AGeneration, std::string AHead) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    FSentHead = std::move(AHead);
}

void TRequest::EngineSendFailed(uint64_t AGeneration, DWORD AError, std::string AText) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    Become(TState::Failed);
    FError = AError;
    FErrorText = AText;
    PostResultLocked(false, AError, std::move(AText));
}

bool TRequest::EngineBody(uint64_t AGeneration, const char* AData, size_t ALength) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return true;   // nobody reads it any more: drop
    if (ALength == 0) return true;   // a count of 0 would tell a parked reader the body ended
    FStreamingUntil.store(Ticks(TClock::now() + StreamingFor), std::memory_order_relaxed);
    FBodyNews.fetch_add(1, std::memory_order_release);
    if (!FUndecodable.empty() && !FDecodeError) {   // a coding not offered, now that a body comes
        FailDecodingLocked(std::move(FUndecodable));
        if (FParkedBuffer) FailParkedLocked();
    }
    if (FDecodeError) return true;   // nobody reads a body that does not decode: dropped
    size_t Used = 0;
    const bool Parked = FParkedBuffer != nullptr;
    if (Parked && FDecoder) {
        // Decoded straight into the waiting reader's buffer; the rest of the input is kept.
        size_t Produced = 0;
        std::string Why;
        if (!FDecoder->Decode(AData, ALength, Used, FParkedBuffer, FParkedSize, Produced, Why)) {
            FailDecodingLocked(std::move(Why));
            FailParkedLocked();
            return true;
        }
        if (Produced > 0) {   // else the input only began the stream: the reader goes on waiting
            *FParkedCount = static_cast<DWORD>(Produced);
            FParkedBuffer = nullptr;
            FParkedCount = nullptr;
            FParkedSize = 0;
            if (!FReaderWaits) PostResultLocked(true, 0, {});
        }
    } else if (Parked) {
        // Straight into the waiting reader's buffer: no copy through our own.
        Used = std::min<size_t>(ALength, FParkedSize);
        std::memcpy(FParkedBuffer, AData, Used);
        *FParkedCount = static_cast<DWORD>(Used);
        FParkedBuffer = nullptr;
        FParkedCount = nullptr;
        FParkedSize = 0;
        if (!FReaderWaits) {   // a reader still in InternetReadFile takes the count from there
            PostResultLocked(true, 0, {});
        }
    }
    const size_t Rest = ALength - Used;
    if (Rest == 0) return true;
    const size_t Unread = FBody.size() - FBodyHead;
    const size_t Share = ShareLocked();
    // Room for the rest: the storage doubles for few copies, but past the share only as far as
    // one write needs (a request takes a write whole while it holds nothing), so it never holds
    // more than its share and one write.
    const size_t Needed = Unread + Rest;
    const size_t Grown = Needed > FBody.capacity() ? std::max(Needed, std::min(2 * FBody.capacity(), Share)) : 0;
    if (!Parked && ((Unread > 0 && Needed > Share) ||
                      budget::Held.load(std::memory_order_relaxed) + (Grown ? Grown - FBody.capacity() : 0) > ProcessBodyBudget)) {
        // Over its share, or the storage it needs would take the process over its budget (shares
        // shrink as readers come, but what early ones hold goes only as they read): paused,
        // having taken nothing. libcurl hands the same bytes again on resume, which a read asks
        // for, and then they go straight into its buffer. Only the engine thread adds to the
        // budget, so it is never exceeded, but for the rest of a write that a parked read took
        // in part (libcurl takes a write whole or not at all).
        Become(TState::Paused);
        return false;
    }
    const auto Head = FBody.begin() + static_cast<std::ptrdiff_t>(FBodyHead);
    if (Grown) {
        // One copy, of the unread bytes only, to the front of the new storage.
        std::vector<char> Next;
        Next.reserve(Grown);
        Next.insert(Next.end(), Head, FBody.end());
        FBody.swap(Next);
        FBodyHead = 0;
    } else if (FBody.size() + Rest > FBody.capacity()) {
        FBody.erase(FBody.begin(), Head);   // room enough once what was read goes
        FBodyHead = 0;
    }
    FBody.insert(FBody.end(), AData + Used, AData + ALength);
    RecountLocked();
    return true;
}

void TRequest::EngineResumed(uint64_t AGeneration) {
    std::lock_guard Lock(FMutex);
    if (FGeneration != AGeneration || FState != TState::Resuming) return;
    Become(TState::Receiving);
}

void TRequest::EngineReleased(uint64_t AGeneration) {
    std::lock_guard Lock(FMutex);
    // An older send's end says nothing about the current one, which the engine may still hold.
    if (FGeneration == AGeneration) FEngineHolds = false;
}

void TRequest::EngineBodyEnd(uint64_t AGeneration, DWORD AError, std::string AText) {
    std::lock_guard Lock(FMutex);
    if (FState == TState::Closed || FGeneration != AGeneration) return;
    Become(TState::Received);
    if (FBody.size() == FBodyHead) ReleaseBodyLocked();
    FBodyNews.fetch_add(1, std::memory_order_release);
    FBodyError = AError;
    FBodyErrorText = AText;
    if (FParkedBuffer) {
        FParkedBuffer = nullptr;
        FParkedCount = nullptr;
        FParkedSize = 0;
        if (FReaderWaits) return;   // the waiting reader finds the end itself
        // A parked reader of a coded body has all the decoder gave: a stream not at its end is cut.
        if (!AError && !FDecodeError && FDecoder && FDecoder->Started() && !FDecoder->Finished())
            FailDecodingLocked("the compressed body ends before its stream does");
        if (FDecodeError) {
            PostResultLocked(false, FDecodeError, FDecodeErrorText);
            return;
        }
        PostResultLocked(AError == 0, AError, std::move(AText));
    }
}

}  // namespace transport::detail

// ---- Operations ---------------------------------------------------------------------------------

namespace transport {

using namespace detail;

HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                           const char* lpszVersion, const char* lpszReferrer, const char** lplpszAcceptTypes,
                           DWORD dwFlags, DWORD_PTR dwContext) {
    std::shared_ptr<TConnection> Connection = FindAs<TConnection>(hConnect);
    if (!Connection) return nullptr;
    std::string Verb = lpszVerb && *lpszVerb ? lpszVerb : "GET";
    // Methods are case-sensitive on the wire and every server knows them in upper case; the
    // program may have written "post".
    Verb = common::UpperAscii(Verb);
    std::string Object = lpszObjectName ? lpszObjectName : "";
    std::string Referrer = lpszReferrer ? lpszReferrer : "";
    // Each of these lands in the request line or a header line: a line break would end it early.
    bool Bad = HasLineBreakOrNul(Verb) || Verb.find_first_of(" \t") != std::string::npos ||
               HasLineBreakOrNul(Object) || HasLineBreakOrNul(Referrer);
    std::string Accept;
    for (const char** Type = lplpszAcceptTypes; !Bad && Type && *Type && **Type; ++Type) {
        if (HasLineBreakOrNul(*Type)) Bad = true;
        Accept += Accept.empty() ? "Accept: " : ", ";
        Accept += *Type;
    }
    if (Bad) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto Request = std::make_shared<TRequest>(Connection, std::move(Verb), std::move(Object), std::move(Accept),
                                              std::move(Referrer), dwFlags, dwContext);
    HINTERNET Handle = RegisterHandle(Request);
    if (!Connection->Adopt(Request)) {
        TakeHandle(Handle);
        platform::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return Handle;
}

BOOL HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength, const void* lpOptional,
                      DWORD dwOptionalLength) {
    std::shared_ptr<TRequest> Request = FindAs<TRequest>(hRequest);
    if (!Request) return FALSE;
    return Request->Send(lpszHeaders, dwHeadersLength, lpOptional, dwOptionalLength);
}

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer, DWORD* lpdwBufferLength, DWORD* lpdwIndex) {
    std::shared_ptr<TRequest> Request = FindAs<TRequest>(hRequest);
    if (!Request) return FALSE;
    return Request->Query(dwInfoLevel, lpBuffer, lpdwBufferLength, lpdwIndex);
}

BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead, DWORD* lpdwNumberOfBytesRead) {
    std::shared_ptr<TRequest> Request = FindAs<TRequest>(hFile);
    if (!Request) return FALSE;
    return Request->Read(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
}

}  // namespace transport
