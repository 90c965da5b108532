// Session and request: opening the session, starting a request, sending it again, stopping it
// and releasing its handles.
#include "transport/seam.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/text.h"
#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"

namespace uOstrel::detail {

namespace {
constexpr size_t AcceptSlots = 101;   // at most 100 types; the last slot always ends the list

// The transport takes its texts as C strings and would see each only up to a NUL in it: a value
// with one is refused here, as the transport refuses one with a line break, and the call is not made.
transport::HINTERNET Refused() {
    platform::SetLastError(transport::ERROR_INVALID_PARAMETER);
    return nullptr;
}

// libcurl reads 0 as its own default, so "no limit" is the largest value it takes.
transport::DWORD TimeoutOption(int32_t AValue) { return AValue == 0 ? 0xFFFFFFFFu : static_cast<transport::DWORD>(AValue); }
}  // namespace

// The request target: the path, and the query when ExtraInfo holds one, so that a query set
// through URL or ExtraInfo reaches the server. A fragment never does (RFC 9110 §7.1). A "?" or
// "#" inside the path is data there, not a delimiter, and goes out escaped.
std::string ObjectName(const std::string& APath, const std::string& AExtraInfo) {
    std::string Name;
    for (char C : APath) {
        if (C == '?') Name += "%3F";
        else if (C == '#') Name += "%23";
        else Name += C;
    }
    if (!AExtraInfo.empty() && AExtraInfo[0] == '?') Name += AExtraInfo.substr(0, AExtraInfo.find('#'));
    if (Name.empty() || Name[0] == '?') Name = "/" + Name;
    return Name;
}

namespace {
/// The transport's words on the call that just failed with ACode on this thread, if it left any;
/// the thread's error code stays ACode.
std::string ResponseInfoFor(uint32_t ACode) {
    transport::DWORD Error = 0;
    std::vector<char> Text(1024, '\0');
    transport::DWORD Length = static_cast<transport::DWORD>(Text.size());
    std::string Result;
    if (transport::Api().InternetGetLastResponseInfoA(&Error, Text.data(), &Length) && Error == ACode)
        Result.assign(Text.data(), std::min<size_t>(Length, Text.size()));
    platform::SetLastError(ACode);
    return Result;
}

}  // namespace

TOutcome TOstrelCore::Initialize() {
    try {
        transport::HINTERNET Session =
            common::HasNul(FUserAgent) || common::HasNul(FProxy) ? Refused()
            : FProxy.empty()
                ? transport::Api().InternetOpenA(FUserAgent.c_str(), transport::INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                                                 nullptr, transport::INTERNET_FLAG_ASYNC)
                : transport::Api().InternetOpenA(FUserAgent.c_str(), transport::INTERNET_OPEN_TYPE_PROXY,
                                                 FProxy.c_str(), nullptr, transport::INTERNET_FLAG_ASYNC);
        FSession = Session;
        if (INetCheck(reinterpret_cast<intptr_t>(Session)) == TOutcome::Abandon) return TOutcome::Abandon;
        // Without its callback no request of the session would ever be heard of again: a session
        // that cannot take it fails as one that cannot be opened.
        if (transport::Api().InternetSetStatusCallback(Session, &StatusCallback) ==
            transport::INTERNET_INVALID_STATUS_CALLBACK) {
            const uint32_t Code = platform::GetLastError();
            transport::Api().InternetCloseHandle(std::exchange(FSession, nullptr));
            platform::SetLastError(Code);
            return INetCheck(0) == TOutcome::Abandon ? TOutcome::Abandon : TOutcome::Failed;
        }
        // Our callback only copies and posts: no delivery thread needs to stand between them.
        const transport::DWORD AtOnce = 1;
        transport::Api().InternetSetOptionA(Session, transport::INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE, &AtOnce,
                                            sizeof AtOnce);
        const transport::DWORD HeaderLimit = HeaderBufferSize - 1;   // the block with its zero
        transport::Api().InternetSetOptionA(Session, transport::INTERNET_OPTION_HEADER_BLOCK_LIMIT, &HeaderLimit,
                                            sizeof HeaderLimit);
        // The store the component kept while no session held it (set before, or from the last one).
        if (!FCookies.empty())
            transport::Api().InternetSetOptionA(Session, transport::INTERNET_OPTION_COOKIE_STORE, FCookies.data(),
                                                static_cast<transport::DWORD>(FCookies.size()));
    } catch (...) {
        if (FGone) return TOutcome::Abandon;
        RaiseIfAsked();
        return TOutcome::Failed;
    }
    return TOutcome::Go;
}

bool TOstrelCore::UnInitialize() {
    Cleanup();
    // A session change keeps the cookies; a store that cannot be read keeps what was kept before.
    if (FSession) {
        try {
            FCookies = Cookies();
        } catch (const vcl::Exception&) {
        }
    }
    transport::HINTERNET Session = std::exchange(FSession, nullptr);
    return Session ? transport::Api().InternetCloseHandle(Session) != 0 : true;
}

void TOstrelCore::SetUserAgent(const std::string& AValue) {
    FUserAgent = AValue;
    RenewSession();
}

void TOstrelCore::SetProxy(const std::string& AValue) {
    FProxy = AValue;
    RenewSession();
}

// A session change: the open session, with any request in it, is closed and opened anew with the
// new value. A run that was reading ends with OnRequestComplete; a request still waiting for its
// send, or left open, is simply closed.
void TOstrelCore::RenewSession() {
    if (!FSession) return;
    UnInitialize();
    Input(TInput::SessionClosed);
    (void)Initialize();
}

void TOstrelCore::CloseHandles() {
    if (transport::HINTERNET Request = std::exchange(FRequest, nullptr)) transport::Api().InternetCloseHandle(Request);
    if (transport::HINTERNET Connection = std::exchange(FConnection, nullptr))
        transport::Api().InternetCloseHandle(Connection);
}

void TOstrelCore::Cleanup() {
    CloseHandles();
    FStopRequested = false;
}

std::string TOstrelCore::Cookies() const {
    if (!FSession) return FCookies;
    // The store may change between the two calls; a few rounds always catch up with it.
    std::vector<char> Buffer(4096);
    for (int Round = 0; Round < 8; ++Round) {
        transport::DWORD Length = static_cast<transport::DWORD>(Buffer.size());
        if (transport::Api().InternetQueryOptionA(FSession, transport::INTERNET_OPTION_COOKIE_STORE, Buffer.data(),
                                                  &Length))
            return std::string(Buffer.data(), Length);
        if (platform::GetLastError() != transport::ERROR_INSUFFICIENT_BUFFER) break;
        Buffer.resize(std::max<size_t>(Length, Buffer.size() * 2));
    }
    throw vcl::Exception(FormatMessage(platform::GetLastError()));
}

void TOstrelCore::SetCookies(const std::string& AValue) {
    if (common::HasNul(AValue)) throw vcl::Exception(FormatMessage(transport::ERROR_INVALID_PARAMETER));
    if (FSession && !transport::Api().InternetSetOptionA(FSession, transport::INTERNET_OPTION_COOKIE_STORE, AValue.data(),
                                                         static_cast<transport::DWORD>(AValue.size())))
        throw vcl::Exception(FormatMessage(platform::GetLastError()));
    FCookies = AValue;
}

void TOstrelCore::SetCredential(std::string& AField, uint32_t AOption, const std::string& AValue) {
    // A credential reaches a header (Basic, Digest): a line break would start a header of its own.
    if (common::HasLineBreakOrNul(AValue)) throw vcl::Exception(FormatMessage(transport::ERROR_INVALID_PARAMETER));
    AField = AValue;
    if (FConnection)
        transport::Api().InternetSetOptionA(FConnection, AOption, AField.data(), static_cast<uint32_t>(AField.size()));
}

bool TOstrelCore::Start() {
    if (!FCounted) {
        // Without the dispatcher nothing could report the request's progress.
        FLastError = transport::ERROR_INTERNET_INVALID_OPERATION;
        if (FRaiseExceptions) throw vcl::Exception("A component in design mode does not run requests");
        return false;
    }
    if (!SyncWindow.load(std::memory_order_acquire)) {
        // Nothing would report the request's progress, so it would never end.
        FLastError = transport::ERROR_INTERNET_INTERNAL_ERROR;
        if (FRaiseExceptions) throw vcl::Exception("The component cannot run requests: " + SyncWindowFailure());
        return false;
    }
    // Whatever an earlier request left open is closed, in every state; a run still going on is
    // superseded, and what was posted for it is dropped by its serial.
    CloseHandles();
    ++FSerial;
    SetState(TRequestState::Idle);
    FStopRequested = false;
    FTotalReceived = 0;
    FTotalRead = 0;
    FBytesReceived = 0;
    FChunkSize = 0;
    FSentHeaders.clear();
    FResponseStream->Clear();
    if (CacheStart()) return true;   // a stored response answers, read from the message loop
    const uint64_t Serial = FSerial;
    // A session that could not be opened ends the Start, unless OnError cleared the failure.
    if (!FSession && Initialize() != TOutcome::Go) return false;
    if (Abandoned(Serial)) return false;
    return StartGuarded(Serial);
}

bool TOstrelCore::StartGuarded(uint64_t ASerial) {
    const uint32_t Secure = FSSL ? transport::INTERNET_FLAG_SECURE : 0;
    try {
        transport::HINTERNET Connection = common::HasNul(FHostName) ? Refused() : transport::Api().InternetConnectA(
            FSession, FHostName.c_str(), static_cast<transport::INTERNET_PORT>(FPort & 0xFFFF), nullptr, nullptr,
            transport::INTERNET_SERVICE_HTTP, 0, 0);
        FConnection = Connection;
        if (INetCheck(reinterpret_cast<intptr_t>(Connection)) == TOutcome::Abandon) return false;

        std::vector<const char*> Accept;
        bool AcceptHasNul = false, Listed = true;   // the list ends at its first empty item
        if (FAcceptTypes->Count() > 0) {
            Accept.assign(AcceptSlots, nullptr);
            for (int32_t I = 0; I < FAcceptTypes->Count() && I < 100; ++I) {
                const std::string& Type = FAcceptTypes->Strings(I);
                Accept[I] = Type.empty() ? "" : Type.c_str();
                Listed = Listed && !Type.empty();
                AcceptHasNul = AcceptHasNul || (Listed && common::HasNul(Type));
            }
        }
        // The request's statuses carry its tag until the handle's last status (handle closing).
        auto* Tag = new TRequestTag{Inbox, ASerial, QuietStatuses(*this)};
        const std::string Object = ObjectName(FURLPath, FExtraInfo);
        // Method keeps the case it was given; the wire carries the method token in upper case,
        // which is how servers expect it (methods are case-sensitive, RFC 9110 §9.1).
        const std::string Verb = common::UpperAscii(FMethod);
        transport::HINTERNET Request =
            common::HasNul(Verb) || common::HasNul(Object) || AcceptHasNul
                ? Refused()
                : transport::Api().HttpOpenRequestA(FConnection, Verb.c_str(), Object.c_str(), nullptr, nullptr,
                                                    Accept.empty() ? nullptr : Accept.data(), FRequestFlags | Secure,
                                                    reinterpret_cast<transport::DWORD_PTR>(Tag));
        if (!Request) delete Tag;   // touches no thread error code
        FRequest = Request;
        if (INetCheck(reinterpret_cast<intptr_t>(Request)) == TOutcome::Abandon) return false;
        const transport::DWORD Connect = TimeoutOption(FConnectTimeout), Receive = TimeoutOption(FReceiveTimeout);
        transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_CONNECT_TIMEOUT, &Connect, sizeof Connect);
        transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_RECEIVE_TIMEOUT, &Receive, sizeof Receive);
        // Trust and body file sit on the request, so that a resend after a challenge has them too.
        if (!FCertificateAuthorities.empty())
            transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_CA_FILE, FCertificateAuthorities.data(),
                                                static_cast<transport::DWORD>(FCertificateAuthorities.size()));
        if (FIgnoreUnknownCa) {
            const transport::DWORD Security = transport::SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_SECURITY_FLAGS, &Security,
                                                sizeof Security);
        }
        if (!FRequestBodyFile.empty())
            transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_REQUEST_BODY_FILE,
                                                FRequestBodyFile.data(),
                                                static_cast<transport::DWORD>(FRequestBodyFile.size()));
        const transport::DWORD Protocols = FHttp2 ? transport::HTTP_PROTOCOL_FLAG_HTTP2 : 0;
        transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_ENABLE_HTTP_PROTOCOL, &Protocols,
                                            sizeof Protocols);
        if (FDecompress) {
            const transport::BOOL Decode = transport::TRUE;
            transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_HTTP_DECODING, &Decode, sizeof Decode);
        }
        FAuthAttempts = 0;
        switch (SendRequest()) {
        case TOutcome::Abandon: return false;
        case TOutcome::Failed:   // both handles stay open
            if (FLastError == 0) {   // OnError cleared the code: no exception, but nothing is pending
                SetState(TRequestState::LeftOpen);
                return false;
            }
            throw vcl::Exception(FailureText());
        case TOutcome::Go: break;
        }
        SetState(TRequestState::AwaitingCompletion);
        return true;
    } catch (...) {
        if (Abandoned(ASerial)) return false;
        if (FConnection || FRequest) SetState(TRequestState::LeftOpen);
        RaiseIfAsked();
        return false;
    }
}

TOutcome TOstrelCore::SendRequest() {
    for (int32_t I = 0; I < FRequestHeaders->Count(); ++I) {
        // One item is one header line: it must not be able to add lines of its own.
        if (common::IsOneHeaderLine(FRequestHeaders->Strings(I))) continue;
        // Nothing is sent: a header item must not be able to add lines of its own. Nothing is
        // pending either, whatever OnError does with the code.
        platform::SetLastError(transport::ERROR_INVALID_PARAMETER);
        return Checked(0) == TOutcome::Abandon ? TOutcome::Abandon : TOutcome::Failed;
    }
    // A body file goes out as the transport reads it: RequestStream is not used.
    const bool FromFile = !FRequestBodyFile.empty();
    // The transport takes the body's length in 32 bits: a longer body would go out cut short.
    // Refused whatever OnError does, since nothing shorter than the body may be sent for it.
    if (!FromFile && FRequestStream->Size() > int64_t{std::numeric_limits<transport::DWORD>::max()}) {
        if (ReportError(transport::ERROR_INVALID_PARAMETER) == TOutcome::Abandon) return TOutcome::Abandon;
        throw vcl::Exception("The request body is larger than 4 GiB, more than one request can carry");
    }
    // A request header item is one line; the cache's validators come after the program's own.
    std::string Headers = FRequestHeaders->Text() + CacheRequestFields();
    if (!Headers.empty()) Headers += "\r\n";
    const bool WithStream = !FromFile && FRequestStream->Size() > 0;
    const transport::BOOL Ok = transport::Api().HttpSendRequestA(
        FRequest, Headers.empty() ? nullptr : Headers.c_str(), static_cast<transport::DWORD>(Headers.size()),
        WithStream ? FRequestStream->Memory() : nullptr,
        WithStream ? static_cast<transport::DWORD>(FRequestStream->Size()) : 0);
    // A send refused at once (its body file or trust file cannot be read) says why.
    const uint32_t Code = Ok ? 0 : platform::GetLastError();
    return Checked(Ok, Ok || Code == transport::ERROR_IO_PENDING ? std::string() : ResponseInfoFor(Code));
}

void TOstrelCore::Stop() { Input(TInput::Stop); }

}  // namespace uOstrel::detail
