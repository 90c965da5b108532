/*
 * Implements the session and connection handles of a WinINet-style API, together with the proxy
 * and certificate settings a session starts with. InternetOpenA gathers those settings and
 * registers a session; InternetConnectA attaches a connection to it, and the option, callback and
 * close calls find their object by handle. A parent keeps only weak references to its children,
 * closes them before reporting its own end, and adopts no more once closed. Each object's mutex
 * guards its closed flag and child list.
 */
#include "transport/session.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <ostrel/platform/windows.h>

#include "transport/engine.h"
#include "transport/request.h"
#include "common/text.h"

namespace transport::detail {

namespace {

// A variable that is set but blank counts as unset, so the search goes on to the next name. A null
// AUpper limits the search to the lower-case name.
std::string Env(const char* ALower, const char* AUpper) {
    // Lower case first, as curl and most tools read them.
    if (const char* Value = std::getenv(ALower); Value && *Value) return Value;
    if (!AUpper) return {};
    if (const char* Value = std::getenv(AUpper); Value && *Value) return Value;
    return {};
}

// Splits at any one of the separator characters and drops empty parts, so repeated or trailing
// separators add nothing: "a;;b;" yields "a" and "b".
std::vector<std::string> SplitList(const std::string& AText, const char* ASeparators) {
    std::vector<std::string> Parts;
    size_t Pos = 0;
    while (Pos < AText.size()) {
        size_t End = AText.find_first_of(ASeparators, Pos);
        if (End == std::string::npos) End = AText.size();
        if (End > Pos) Parts.push_back(AText.substr(Pos, End - Pos));
        // When no separator was left, End is the text's length, so this moves Pos past it and ends
        // the loop.
        Pos = End + 1;
    }
    return Parts;
}

std::string Lower(const std::string& AText) { return common::LowerAscii(AText); }

/// A bypass list ("a.example; *.b.example <local>") in libcurl's NOPROXY form.
std::string BypassToNoProxy(const std::string& ABypass, bool& ALocal) {
    // The list in the example above becomes "a.example,b.example" and sets ALocal. ALocal is never
    // cleared here, so its starting value is the caller's business.
    std::string Result;
    for (std::string Entry : SplitList(ABypass, " \t;,")) {
        if (Lower(Entry) == "<local>") {
            ALocal = true;
            continue;
        }
        if (Entry.rfind("*.", 0) == 0) Entry.erase(0, 2);   // libcurl matches the domain and its subdomains
        else if (Entry.rfind('*', 0) == 0) Entry.erase(0, 1);
        if (Entry.empty()) continue;
        if (!Result.empty()) Result += ',';
        Result += Entry;
    }
    return Result;
}

// The two callers treat a refusal differently: ParseProxyList rejects the whole list, so "http="
// with no value fails it, while ProxyFromEnvironment drops just the bad value.
bool ValidProxy(const std::string& AProxy) {
    if (AProxy.empty() || HasLineBreakOrNul(AProxy)) return false;
    for (char C : AProxy)
        if (C == ' ' || C == '\t') return false;
    return true;
}

}  // namespace

// Works on a local result and moves it out at the end, so AResult is untouched when this returns
// false. An entry without a scheme name fills whichever proxy is still unset: "http=p1:80;p2:90"
// gives Http "p1:80" and Https "p2:90".
bool ParseProxyList(const std::string& AList, const std::string& ABypass, TProxySettings& AResult) {
    TProxySettings Result;
    std::string Any;
    for (const std::string& Entry : SplitList(AList, " \t;")) {
        size_t Eq = Entry.find('=');
        size_t Scheme = Entry.find("://");
        if (Eq != std::string::npos && (Scheme == std::string::npos || Eq < Scheme)) {
            std::string Name = Lower(Entry.substr(0, Eq));
            std::string Value = Entry.substr(Eq + 1);
            if (!ValidProxy(Value)) return false;
            if (Name == "http") Result.Http = Value;
            else if (Name == "https") Result.Https = Value;
            // Other schemes (ftp=, socks=) name proxies for protocols this transport does not speak.
        } else {
            if (!ValidProxy(Entry)) return false;
            // The first plain entry wins, whereas a repeated "http=" or "https=" overwrites the
            // earlier one.
            if (Any.empty()) Any = Entry;
        }
    }
    if (!Any.empty()) {
        if (Result.Http.empty()) Result.Http = Any;
        if (Result.Https.empty()) Result.Https = Any;
    }
    // A list that names no usable proxy, such as "ftp=p:21", is reported as a failure, not as an
    // empty set of proxies.
    if (Result.Http.empty() && Result.Https.empty()) return false;
    Result.NoProxy = BypassToNoProxy(ABypass, Result.BypassLocal);
    AResult = std::move(Result);
    return true;
}

TProxySettings ProxyFromEnvironment() {
    TProxySettings Result;
    // Never upper-case HTTP_PROXY: a CGI-style host sets it from a request's "Proxy:" header, so
    // a client would send its own requests wherever that request said (curl ignores it too).
    Result.Http = Env("http_proxy", nullptr);
    Result.Https = Env("https_proxy", "HTTPS_PROXY");
    const std::string All = Env("all_proxy", "ALL_PROXY");
    // The general proxy fills gaps before the values are checked, so a malformed http_proxy ends
    // up cleared and is not replaced by all_proxy.
    if (Result.Http.empty()) Result.Http = All;
    if (Result.Https.empty()) Result.Https = All;
    if (!ValidProxy(Result.Http)) Result.Http.clear();
    if (!ValidProxy(Result.Https)) Result.Https.clear();
    Result.NoProxy = BypassToNoProxy(Env("no_proxy", "NO_PROXY"), Result.BypassLocal);
    return Result;
}

// ---- TSession -----------------------------------------------------------------------------------

TSession::TSession(std::string AAgent, TProxySettings AProxy, TTlsTrust ATrust,
                   std::unique_ptr<TEngineSession> AEngineState)
    : THandleBase(THandleKind::Session, 0, std::make_shared<TStrand>(), nullptr),
      FEngineState(std::move(AEngineState)),
      FAgent(std::move(AAgent)),
      FProxy(std::move(AProxy)),
      FTrust(std::move(ATrust)) {}

// The engine is done with the state by now: CloseSession (queued by Close) holds the session
// until it has ended the share.
TSession::~TSession() = default;

// The closed check and the insertion share one lock, so a connection is either in the list that
// Close() takes or refused with false; none can slip in between.
bool TSession::Adopt(const std::shared_ptr<TConnection>& AConnection) {
    std::lock_guard Lock(FMutex);
    if (FClosed) return false;
    // Pruning at each insertion keeps the list from growing with connections that no longer exist.
    std::erase_if(FConnections, [](const std::weak_ptr<TConnection>& C) { return C.expired(); });
    FConnections.push_back(AConnection);
    return true;
}

// A child is closed here only if TakeHandle still yields its handle, so one that
// InternetCloseHandle has already taken is not closed again. A second call returns at the FClosed
// check, and the closing status is posted once.
void TSession::Close() {
    std::vector<std::weak_ptr<TConnection>> Connections;
    {
        std::lock_guard Lock(FMutex);
        if (FClosed) return;
        FClosed = true;
        // Moving the list out lets the children close with FMutex released, so this lock is not
        // held while they take their own and post their statuses.
        Connections.swap(FConnections);
    }
    // Children first, so that each handle's HANDLE_CLOSING comes before its parent's.
    for (const std::weak_ptr<TConnection>& Weak : Connections)
        if (std::shared_ptr<TConnection> C = Weak.lock())
            if (TakeHandle(C->Handle())) C->Close();
    PostStatus(INTERNET_STATUS_HANDLE_CLOSING);
}

// ---- TConnection --------------------------------------------------------------------------------

TConnection::TConnection(std::shared_ptr<TSession> ASession, std::string AHost, INTERNET_PORT APort,
                         DWORD_PTR AContext)
    : THandleBase(THandleKind::Connection, AContext, ASession->StrandPtr(), ASession->CallbackCell()),
      FSession(std::move(ASession)),
      FHost(std::move(AHost)),
      FPort(APort) {}

// Follows the same rule as TSession::Adopt: false means the connection was closed first and the
// request was not recorded.
bool TConnection::Adopt(const std::shared_ptr<TRequest>& ARequest) {
    std::lock_guard Lock(FMutex);
    if (FClosed) return false;
    std::erase_if(FRequests, [](const std::weak_ptr<TRequest>& R) { return R.expired(); });
    FRequests.push_back(ARequest);
    return true;
}

// Reached through InternetCloseHandle or from the session's Close(). It repeats the session's
// scheme one level down, so requests still open post their closing status before the connection
// does.
void TConnection::Close() {
    std::vector<std::weak_ptr<TRequest>> Requests;
    {
        std::lock_guard Lock(FMutex);
        if (FClosed) return;
        FClosed = true;
        Requests.swap(FRequests);
    }
    for (const std::weak_ptr<TRequest>& Weak : Requests)
        if (std::shared_ptr<TRequest> R = Weak.lock())
            if (TakeHandle(R->Handle())) R->Close();
    PostStatus(INTERNET_STATUS_HANDLE_CLOSING);
}

}  // namespace transport::detail

// ---- Operations ---------------------------------------------------------------------------------

namespace transport {

using namespace detail;

// Agent and proxy are checked before anything is created, so a failed call leaves nothing to
// release.
HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType, const char* lpszProxy, const char* lpszProxyBypass,
                        DWORD dwFlags) {
    std::string Agent = lpszAgent ? lpszAgent : "";
    if (HasLineBreakOrNul(Agent)) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    TProxySettings Proxy;
    switch (dwAccessType) {
    case INTERNET_OPEN_TYPE_PRECONFIG:
        Proxy = ProxyFromEnvironment();
        break;
    case INTERNET_OPEN_TYPE_DIRECT:
        // Proxy keeps its default state, so the environment's proxy variables have no effect on a
        // direct session.
        break;
    case INTERNET_OPEN_TYPE_PROXY:
        if (!lpszProxy || !ParseProxyList(lpszProxy, lpszProxyBypass ? lpszProxyBypass : "", Proxy)) {
            platform::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        break;
    default:
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The usual OpenSSL overrides, read here because this machine's libcurl has its own defaults
    // compiled in and does not look at them.
    TTlsTrust Trust;
    const char* CertFile = std::getenv("SSL_CERT_FILE");
    const char* CertDir = std::getenv("SSL_CERT_DIR");
    // Either variable alone turns the override on, and the path of the other is then left empty.
    if ((CertFile && *CertFile) || (CertDir && *CertDir)) {
        Trust.Override = true;
        Trust.CaFile = CertFile ? CertFile : "";
        Trust.CaPath = CertDir ? CertDir : "";
    }
    TEngine::Instance();   // started before the first send needs it (and libcurl initialised)
    auto Session = std::make_shared<TSession>(std::move(Agent), std::move(Proxy), std::move(Trust),
                                              TEngine::NewSessionState());
    return RegisterHandle(Session);
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
    std::shared_ptr<THandleBase> Handle = FindHandle(hInternet);
    if (!Handle) {
        platform::SetLastError(ERROR_INVALID_HANDLE);
        // Null cannot signal the error, because it is also the normal answer when no callback was
        // set before.
        return INTERNET_INVALID_STATUS_CALLBACK;
    }
    // The handle's own; handles under it that have none of their own use it too.
    return Handle->CallbackCell()->Set(lpfnInternetCallback);
}

HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName, INTERNET_PORT nServerPort,
                           const char* lpszUserName, const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext) {
    // This reference keeps the session object alive until the call returns, even if another thread
    // closes its handle meanwhile.
    std::shared_ptr<TSession> Session = FindAs<TSession>(hInternet);
    if (!Session) return nullptr;
    if (dwService != INTERNET_SERVICE_HTTP) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string Host = lpszServerName ? lpszServerName : "";
    // The host goes into the request's URL and Host header: anything that could end the host part
    // or a header line is refused before any request is made.
    if (Host.empty() || HasLineBreakOrNul(Host) || Host.find_first_of("/?#@\\ \t") != std::string::npos) {
        platform::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The connection shares the session's strand, is linked to its callback cell and holds the
    // session by shared_ptr, so the session object outlives it.
    auto Connection = std::make_shared<TConnection>(Session, std::move(Host), nServerPort, dwContext);
    // Credentials are set before registration, so no other thread can find the connection without
    // them.
    if (lpszUserName && *lpszUserName) Connection->SetOption(INTERNET_OPTION_USERNAME, lpszUserName, std::strlen(lpszUserName));
    if (lpszPassword && *lpszPassword) Connection->SetOption(INTERNET_OPTION_PASSWORD, lpszPassword, std::strlen(lpszPassword));
    // Registration must precede Adopt: the session's Close() skips a child whose handle it cannot
    // take, so a connection adopted first could stay open under a closed session.
    HINTERNET Handle = RegisterHandle(Connection);
    if (!Session->Adopt(Connection)) {
        // The session was closed after it was looked up, so the new handle is withdrawn before any
        // caller has seen it.
        TakeHandle(Handle);
        platform::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return Handle;
}

BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, const void* lpBuffer, DWORD dwBufferLength) {
    std::shared_ptr<THandleBase> Handle = FindHandle(hInternet);
    if (!Handle) {
        platform::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return Handle->SetOption(dwOption, lpBuffer, dwBufferLength) ? TRUE : FALSE;
}

BOOL InternetCloseHandle(HINTERNET hInternet) {
    // Removing the handle first decides who closes the object: of two racing calls, one gets it
    // and the other fails with ERROR_INVALID_HANDLE.
    std::shared_ptr<THandleBase> Handle = TakeHandle(hInternet);
    if (!Handle) {
        platform::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Handle->Close();
    // The engine is told only after Close() has dealt with the children. The kind check is also
    // what makes the static cast valid.
    if (Handle->Kind() == THandleKind::Session)
        TEngine::Instance().CloseSession(std::static_pointer_cast<TSession>(Handle));
    return TRUE;
}

}  // namespace transport
