// TOstrel's state, properties and lifetime.
#include <ostrel/uOstrel.h>

#include <ostrel/transport/seam.h>

#include <cstring>

#include "uOstrel/core.h"
#include "uOstrel/dispatcher.h"

namespace uOstrel {

using namespace detail;

namespace {

constexpr const char* DefaultUserAgent = "Vaskerin WinInet Component";

const TInternetFlags DefaultInternetFlags = {ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection,
                                             ifNoUi, ifReload};

// The transport's request flag of each option, by ordinal. Two names share 0x04000000.
constexpr uint32_t RequestFlagOf[17] = {
    transport::INTERNET_FLAG_CACHE_IF_NET_FAIL,       transport::INTERNET_FLAG_DONT_CACHE,
    transport::INTERNET_FLAG_HYPERLINK,               transport::INTERNET_FLAG_IGNORE_CERT_CN_INVALID,
    transport::INTERNET_FLAG_IGNORE_CERT_DATE_INVALID, transport::INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP,
    transport::INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS, transport::INTERNET_FLAG_KEEP_CONNECTION,
    transport::INTERNET_FLAG_NEED_FILE,               transport::INTERNET_FLAG_NO_AUTH,
    transport::INTERNET_FLAG_NO_AUTO_REDIRECT,        transport::INTERNET_FLAG_NO_CACHE_WRITE,
    transport::INTERNET_FLAG_NO_COOKIES,              transport::INTERNET_FLAG_NO_UI,
    transport::INTERNET_FLAG_PRAGMA_NOCACHE,          transport::INTERNET_FLAG_RELOAD,
    transport::INTERNET_FLAG_RESYNCHRONIZE,
};

bool SameTextAscii(const std::string& A, const char* B) {
    const size_t N = std::strlen(B);
    if (A.size() != N) return false;
    for (size_t I = 0; I < N; ++I) {
        char X = A[I], Y = B[I];
        if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 'a' + 'A');
        if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 'a' + 'A');
        if (X != Y) return false;
    }
    return true;
}

// The URL as a form stores it: a password in it is left out, since Password itself is never
// stored; the user name stays.
std::string UrlWithoutPassword(const std::string& AUrl) {
    const size_t SchemeEnd = AUrl.find("://");
    if (SchemeEnd == std::string::npos) return AUrl;
    const size_t AuthorityStart = SchemeEnd + 3;
    const size_t AuthorityEnd = std::min(AUrl.find_first_of("/?#", AuthorityStart), AUrl.size());
    const size_t At = AUrl.rfind('@', AuthorityEnd == 0 ? 0 : AuthorityEnd - 1);
    if (At == std::string::npos || At < AuthorityStart) return AUrl;
    const size_t Colon = AUrl.find(':', AuthorityStart);
    if (Colon == std::string::npos || Colon > At) return AUrl;
    return AUrl.substr(0, Colon) + AUrl.substr(At);
}

}  // namespace

TOstrel::TOstrel(vcl::TComponent* AOwner) : vcl::TComponent(AOwner), FCore(std::make_shared<TOstrelCore>(this)) {
    OstrelClassInfo();   // registers the class before its first instance can be streamed
    FUserAgent = DefaultUserAgent;
    FRaiseExceptions = true;
    FSSL = false;
    FResponseHeaders = new vcl::TStringList;
    FRequestHeaders = new vcl::TStringList;
    FAcceptTypes = new vcl::TStringList;
    FResponseStream = new vcl::TMemoryStream;
    FRequestStream = new vcl::TMemoryStream;
    FMethod = "GET";
    FHostName = "localhost";
    FPort = 80;
    FDefaultUi = true;
    FAuthRetries = 3;
    SetInternetFlags(DefaultInternetFlags);
    RegisterLive(this, FCore.get());
    if (!ComponentState().Contains(vcl::csDesigning)) CountInstance();
}

TOstrel::~TOstrel() {
    Destroying();
    FCore->BeginDestruction();
    FStopRequested = true;
    // A worker waiting for a pending read would otherwise wait for as long as the server takes:
    // closing the request ends the read now, and the wake lets the worker see the stop.
    if (transport::HINTERNET Request = FRequest.exchange(nullptr)) transport::Api().InternetCloseHandle(Request);
    platform::SetEvent(FCore->Wake);
    FCore->WaitForThreads();
    const bool Counted = !ComponentState().Contains(vcl::csDesigning);
    if (Counted) UncountInstance();
    delete FAcceptTypes;
    FAcceptTypes = nullptr;
    delete FRequestStream;
    FRequestStream = nullptr;
    delete FResponseStream;
    FResponseStream = nullptr;
    UnInitialize();
    if (Counted) QueueCloseIfLast();
    delete FRequestHeaders;
    FRequestHeaders = nullptr;
    delete FResponseHeaders;
    FResponseHeaders = nullptr;
    UnregisterLive(this);
}

// ---- Dispatch ----

void TOstrel::Synchronize(const vcl::TNotifyEvent& AMethod) {
    // Our own reference: the handler may delete the component, and with it FCore.
    const std::shared_ptr<TOstrelCore> Core = FCore;
    if (Core->Destroying.load(std::memory_order_acquire)) return;
    const platform::HWND Window = SyncWindow.load(std::memory_order_acquire);
    if (!Window) return;
    TSyncCall Call{Core.get(), this, AMethod, nullptr, platform::GetCurrentThreadId()};
    platform::SendMessageA(Window, WM_SYNCCALL, 0, reinterpret_cast<platform::LPARAM>(&Call));
    if (Core->Destroying.load(std::memory_order_acquire)) throw EComponentGone{};
    if (Call.FSyncException) std::rethrow_exception(Call.FSyncException);
}

void TOstrel::PostFree() {
    if (FCore->Destroying.load(std::memory_order_acquire)) return;
    const platform::HWND Window = SyncWindow.load(std::memory_order_acquire);
    if (!Window) return;
    FCore->FreePosted.store(true);
    platform::PostMessageA(Window, WM_SYNCFREE, 0, reinterpret_cast<platform::LPARAM>(this));
}

// ---- Setters that store, copy or check ----

void TOstrel::SetMethod(const std::string& AValue) {
    if (!SameTextAscii(AValue, "POST") && !SameTextAscii(AValue, "GET") && !SameTextAscii(AValue, "PUT"))
        throw vcl::Exception("Invalid method");
    FMethod = AValue;
}

void TOstrel::ApplyCredential(uint32_t AOption, const std::string& AValue) {
    if (transport::HINTERNET Connection = FConnection.load())
        transport::Api().InternetSetOptionA(Connection, AOption, AValue.data(), static_cast<uint32_t>(AValue.size()));
}

void TOstrel::SetUserName(const std::string& AValue) {
    FUserName = AValue;
    ApplyCredential(transport::INTERNET_OPTION_USERNAME, FUserName);
}

void TOstrel::SetPassword(const std::string& AValue) {
    FPassword = AValue;
    ApplyCredential(transport::INTERNET_OPTION_PASSWORD, FPassword);
}

void TOstrel::SetProxyUserName(const std::string& AValue) {
    FProxyUserName = AValue;
    ApplyCredential(transport::INTERNET_OPTION_PROXY_USERNAME, FProxyUserName);
}

void TOstrel::SetProxyPassword(const std::string& AValue) {
    FProxyPassword = AValue;
    ApplyCredential(transport::INTERNET_OPTION_PROXY_PASSWORD, FProxyPassword);
}

void TOstrel::SetRequestHeaders(const vcl::TStringList* AValue) { FRequestHeaders->Assign(AValue); }

void TOstrel::SetAcceptTypes(const vcl::TStringList* AValue) { FAcceptTypes->Assign(AValue); }

std::string TOstrel::GetText() const {
    const auto* Bytes = static_cast<const char*>(FResponseStream->Memory());
    const size_t Size = static_cast<size_t>(FResponseStream->Size());
    if (!Bytes || Size == 0) return {};
    const void* Zero = std::memchr(Bytes, 0, Size);
    return std::string(Bytes, Zero ? static_cast<const char*>(Zero) - Bytes : Size);
}

void TOstrel::SetText(const std::string& AValue) {
    FRequestStream->Clear();
    FRequestStream->Write(AValue.data(), static_cast<int64_t>(AValue.size()));
}

void TOstrel::SetInternetFlags(TInternetFlags AValue) {
    FInternetFlags = AValue;
    FRequestFlags = 0;
    for (unsigned Ordinal = 0; Ordinal < TInternetFlags::Size(); ++Ordinal)
        if (AValue.Contains(static_cast<TInternetFlag>(Ordinal))) FRequestFlags |= RequestFlagOf[Ordinal];
}

void TOstrel::SetConnectTimeout(int32_t AValue) {
    if (AValue < 0) throw vcl::Exception("ConnectTimeout must not be negative");
    FConnectTimeout = AValue;
}

void TOstrel::SetReceiveTimeout(int32_t AValue) {
    if (AValue < 0) throw vcl::Exception("ReceiveTimeout must not be negative");
    FReceiveTimeout = AValue;
}

std::string TOstrel::ResponseHeader(const std::string& AName) const {
    for (int32_t I = 0; I < FResponseHeaders->Count(); ++I) {
        const std::string& Line = FResponseHeaders->Strings(I);
        const size_t Colon = Line.find(':');
        if (Colon == std::string::npos || !SameTextAscii(Line.substr(0, Colon), AName.c_str())) continue;
        size_t Begin = Colon + 1, End = Line.size();
        while (Begin < End && (Line[Begin] == ' ' || Line[Begin] == '\t')) ++Begin;
        while (End > Begin && (Line[End - 1] == ' ' || Line[End - 1] == '\t')) --End;
        return Line.substr(Begin, End - Begin);
    }
    return {};
}

// ---- Published interface ----

const vcl::TClassInfo& OstrelClassInfo() {
    static const vcl::TClassInfo& Info = [] () -> const vcl::TClassInfo& {
        using namespace vcl::props;
        vcl::TClassInfo I;
        I.ClassName = "TOstrel";
        I.Parent = &vcl::ComponentClassInfo();
        I.Create = [](vcl::TComponent* AOwner) -> vcl::TComponent* { return new TOstrel(AOwner); };
        std::vector<std::string> FlagNames = {
            "ifCacheIfNetFail", "ifDontCache",      "ifHyperLink",        "ifIgnoreCertCnInvalid",
            "ifIgnoreCertDateInvalid", "ifIgnoreRedirectToHttp", "ifIgnoreRedirectToHttps", "ifKeepConnection",
            "ifNeedFile",       "ifNoAuth",         "ifNoAutoRedirect",   "ifNoCacheWrite",
            "ifNoCookies",      "ifNoUi",           "ifPragmaNoCache",    "ifReload",
            "ifResynchronize",
        };
        vcl::TPropInfo UrlProp = String("URL", &TOstrel::URL, &TOstrel::SetURL);
        UrlProp.GetStoredString = [](vcl::TComponent* C) {
            return UrlWithoutPassword(static_cast<TOstrel*>(C)->URL());
        };
        I.Properties = {
            Boolean("RaiseExceptions", &TOstrel::RaiseExceptions, &TOstrel::SetRaiseExceptions, true),
            String("UserAgent", &TOstrel::UserAgent, &TOstrel::SetUserAgent),
            String("Proxy", &TOstrel::Proxy, &TOstrel::SetProxy),
            Boolean("SSL", &TOstrel::SSL, &TOstrel::SetSSL, false),
            UrlProp,
            String("URLPath", &TOstrel::URLPath, &TOstrel::SetURLPath),
            String("ExtraInfo", &TOstrel::ExtraInfo, &TOstrel::SetExtraInfo),
            Integer("Port", &TOstrel::Port, &TOstrel::SetPort, 80),
            String("UserName", &TOstrel::UserName, &TOstrel::SetUserName),
            String("Password", &TOstrel::Password, &TOstrel::SetPassword, false),
            String("ProxyUserName", &TOstrel::ProxyUserName, &TOstrel::SetProxyUserName),
            String("ProxyPassword", &TOstrel::ProxyPassword, &TOstrel::SetProxyPassword, false),
            String("HostName", &TOstrel::HostName, &TOstrel::SetHostName),
            Boolean("DefaultUi", &TOstrel::DefaultUi, &TOstrel::SetDefaultUi, true),
            List("RequestHeaders", &TOstrel::RequestHeaders, &TOstrel::SetRequestHeaders),
            List("AcceptTypes", &TOstrel::AcceptTypes, &TOstrel::SetAcceptTypes),
            String("Method", &TOstrel::Method, &TOstrel::SetMethod),
            String("Text", &TOstrel::GetText, &TOstrel::SetText),
            Integer("AuthRetries", &TOstrel::AuthRetries, &TOstrel::SetAuthRetries),
            Set("InternetFlags", &TOstrel::InternetFlags, &TOstrel::SetInternetFlags, FlagNames),
            Integer("ConnectTimeout", &TOstrel::ConnectTimeout, &TOstrel::SetConnectTimeout, 60000),
            Integer("ReceiveTimeout", &TOstrel::ReceiveTimeout, &TOstrel::SetReceiveTimeout, 60000),
            Event("OnClosingConnection", &TOstrel::OnClosingConnection, &TOstrel::SetOnClosingConnection),
            Event("OnConnectedToServer", &TOstrel::OnConnectedToServer, &TOstrel::SetOnConnectedToServer),
            Event("OnConnectingToServer", &TOstrel::OnConnectingToServer, &TOstrel::SetOnConnectingToServer),
            Event("OnConnectionClosed", &TOstrel::OnConnectionClosed, &TOstrel::SetOnConnectionClosed),
            Event("OnIntermediateResponse", &TOstrel::OnIntermediateResponse, &TOstrel::SetOnIntermediateResponse),
            Event("OnNameResolved", &TOstrel::OnNameResolved, &TOstrel::SetOnNameResolved),
            Event("OnReceivingResponse", &TOstrel::OnReceivingResponse, &TOstrel::SetOnReceivingResponse),
            Event("OnResponseReceived", &TOstrel::OnResponseReceived, &TOstrel::SetOnResponseReceived),
            Event("OnRedirect", &TOstrel::OnRedirect, &TOstrel::SetOnRedirect),
            Event("OnRequestComplete", &TOstrel::OnRequestComplete, &TOstrel::SetOnRequestComplete),
            Event("OnRequestSent", &TOstrel::OnRequestSent, &TOstrel::SetOnRequestSent),
            Event("OnResolvingName", &TOstrel::OnResolvingName, &TOstrel::SetOnResolvingName),
            Event("OnSendingRequest", &TOstrel::OnSendingRequest, &TOstrel::SetOnSendingRequest),
            Event("OnStateChange", &TOstrel::OnStateChange, &TOstrel::SetOnStateChange),
            Event("OnDataAvailable", &TOstrel::OnDataAvailable, &TOstrel::SetOnDataAvailable),
            Event("OnNeedAuth", &TOstrel::OnNeedAuth, &TOstrel::SetOnNeedAuth),
            Event("OnNeedProxyAuth", &TOstrel::OnNeedProxyAuth, &TOstrel::SetOnNeedProxyAuth),
            Event("OnError", &TOstrel::OnError, &TOstrel::SetOnError),
        };
        return vcl::RegisterClassInfo(typeid(TOstrel), std::move(I));
    }();
    return Info;
}

void Register() { vcl::RegisterComponents("Samples", {&OstrelClassInfo()}); }

}  // namespace uOstrel
