// Session and request: opening the session, starting a request, sending it again, stopping it
// and releasing its handles.
#include <ostrel/transport/seam.h>

#include <utility>
#include <vector>

#include "common/text.h"
#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"

namespace uOstrel::detail {

namespace {
constexpr size_t AcceptSlots = 101;   // at most 100 types; the last slot always ends the list

constexpr bool IsHex(char C) { return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'); }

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

// libcurl reads 0 as its own default, so "no limit" is the largest value it takes.
transport::DWORD TimeoutOption(int32_t AValue) { return AValue == 0 ? 0xFFFFFFFFu : static_cast<transport::DWORD>(AValue); }
}  // namespace

TGoOn TOstrelCore::Initialize() {
    try {
        transport::HINTERNET Session =
            FProxy.empty()
                ? transport::Api().InternetOpenA(FUserAgent.c_str(), transport::INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                                                 nullptr, transport::INTERNET_FLAG_ASYNC)
                : transport::Api().InternetOpenA(FUserAgent.c_str(), transport::INTERNET_OPEN_TYPE_PROXY,
                                                 FProxy.c_str(), nullptr, transport::INTERNET_FLAG_ASYNC);
        FSession = Session;
        if (INetCheck(reinterpret_cast<intptr_t>(Session)) == TGoOn::Abandon) return TGoOn::Abandon;
        transport::Api().InternetSetStatusCallback(Session, &StatusCallback);
        // Our callback only copies and posts: no delivery thread needs to stand between them.
        const transport::DWORD AtOnce = 1;
        transport::Api().InternetSetOptionA(Session, transport::INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE, &AtOnce,
                                            sizeof AtOnce);
        const transport::DWORD HeaderLimit = HeaderBufferSize - 1;   // the block with its zero
        transport::Api().InternetSetOptionA(Session, transport::INTERNET_OPTION_HEADER_BLOCK_LIMIT, &HeaderLimit,
                                            sizeof HeaderLimit);
    } catch (...) {
        if (FGone) return TGoOn::Abandon;
        RaiseIfAsked();
    }
    return TGoOn::Yes;
}

bool TOstrelCore::UnInitialize() {
    Cleanup();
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
    switch (FState) {
    case TRequestState::AwaitingCompletion:
    case TRequestState::LeftOpen:
        SetState(TRequestState::Idle);
        break;
    case TRequestState::WaitingForData:
        PostContinue();   // no completion comes for the closed read: the run resumes and ends
        break;
    default:
        break;   // a running step finds no request at its next transport call
    }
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
    FResponseStream->Clear();
    const uint64_t Serial = FSerial;
    if (!FSession && Initialize() == TGoOn::Abandon) return false;
    if (Abandoned(Serial)) return false;
    return StartGuarded(Serial);
}

bool TOstrelCore::StartGuarded(uint64_t ASerial) {
    const uint32_t Secure = FSSL ? transport::INTERNET_FLAG_SECURE : 0;
    try {
        transport::HINTERNET Connection = transport::Api().InternetConnectA(
            FSession, FHostName.c_str(), static_cast<transport::INTERNET_PORT>(FPort & 0xFFFF), nullptr, nullptr,
            transport::INTERNET_SERVICE_HTTP, 0, 0);
        FConnection = Connection;
        if (INetCheck(reinterpret_cast<intptr_t>(Connection)) == TGoOn::Abandon) return false;

        std::vector<const char*> Accept;
        if (FAcceptTypes->Count() > 0) {
            Accept.assign(AcceptSlots, nullptr);
            for (int32_t I = 0; I < FAcceptTypes->Count() && I < 100; ++I)
                Accept[I] = FAcceptTypes->Strings(I).empty() ? "" : FAcceptTypes->Strings(I).c_str();
        }
        // The request's statuses carry its tag until the handle's last status (handle closing).
        auto* Tag = new TRequestTag{Inbox, ASerial};
        const std::string Object = ObjectName(FURLPath, FExtraInfo);
        // Method keeps the case it was given; the wire carries the method token in upper case,
        // which is how servers expect it (methods are case-sensitive, RFC 9110 §9.1).
        const std::string Verb = common::UpperAscii(FMethod);
        transport::HINTERNET Request = transport::Api().HttpOpenRequestA(
            FConnection, Verb.c_str(), Object.c_str(), nullptr, nullptr, Accept.empty() ? nullptr : Accept.data(),
            FRequestFlags | Secure, reinterpret_cast<transport::DWORD_PTR>(Tag));
        if (!Request) delete Tag;   // touches no thread error code
        FRequest = Request;
        if (INetCheck(reinterpret_cast<intptr_t>(Request)) == TGoOn::Abandon) return false;
        const transport::DWORD Connect = TimeoutOption(FConnectTimeout), Receive = TimeoutOption(FReceiveTimeout);
        transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_CONNECT_TIMEOUT, &Connect, sizeof Connect);
        transport::Api().InternetSetOptionA(Request, transport::INTERNET_OPTION_RECEIVE_TIMEOUT, &Receive, sizeof Receive);
        FAuthAttempts = 0;
        if (SendRequest() == TGoOn::Abandon) return false;
        SetState(TRequestState::AwaitingCompletion);
        return true;
    } catch (...) {
        if (Abandoned(ASerial)) return false;
        if (FConnection || FRequest) SetState(TRequestState::LeftOpen);
        RaiseIfAsked();
        return false;
    }
}

TGoOn TOstrelCore::SendRequest() {
    for (int32_t I = 0; I < FRequestHeaders->Count(); ++I) {
        // One item is one header line: it must not be able to add lines of its own.
        if (common::IsOneHeaderLine(FRequestHeaders->Strings(I))) continue;
        // Nothing is sent: a header item must not be able to add lines of its own.
        platform::SetLastError(transport::ERROR_INVALID_PARAMETER);
        return INetCheck(0);
    }
    const std::string Headers = FRequestHeaders->Count() > 0 ? FRequestHeaders->Text() + "\r\n" : std::string();
    const transport::BOOL Ok = transport::Api().HttpSendRequestA(
        FRequest, Headers.empty() ? nullptr : Headers.c_str(), static_cast<transport::DWORD>(Headers.size()),
        FRequestStream->Size() > 0 ? FRequestStream->Memory() : nullptr,
        static_cast<transport::DWORD>(FRequestStream->Size()));
    return INetCheck(Ok);
}

void TOstrelCore::Stop() {
    FStopRequested = true;
    switch (FState) {
    case TRequestState::Idle:
    case TRequestState::AwaitingCompletion:
    case TRequestState::LeftOpen:
        // No run exists: close what is open. Our transport reports nothing more for a closed
        // handle, so no event follows.
        Cleanup();
        SetState(TRequestState::Idle);
        break;
    case TRequestState::WaitingForData:
        // Close first, so that the transport is done with the chunk; the run resumes from the
        // message loop, looks at what the read delivered and ends.
        CloseHandles();
        PostContinue();
        break;
    default:
        break;   // the run sees the stop at its next step
    }
}

}  // namespace uOstrel::detail
