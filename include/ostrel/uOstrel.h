#pragma once
/// The component unit: TOstrel, an asynchronous HTTP client component whose events run on the
/// main thread, its request options and the package's Register.
///
/// Thread safety: a TOstrel is created, used and destroyed on the main thread (the thread that
/// constructed the first component outside design mode), which must keep handling messages
/// (vcl::Application->Run, ProcessMessages, or polling MessageFd). Its events run there too.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <ostrel/platform/windows.h>
#include <ostrel/transport/wininet.h>
#include <ostrel/vcl/classes.h>
#include <ostrel/vcl/forms.h>
#include <ostrel/vcl/set.h>
#include <ostrel/vcl/sysutils.h>
#include <ostrel/vcl/typinfo.h>

namespace uOstrel {

/// The request options, by ordinal; member n of TInternetFlags is bit n of its value.
enum TInternetFlag : unsigned {
    ifCacheIfNetFail,
    ifDontCache,
    ifHyperLink,
    ifIgnoreCertCnInvalid,
    ifIgnoreCertDateInvalid,
    ifIgnoreRedirectToHttp,
    ifIgnoreRedirectToHttps,
    ifKeepConnection,
    ifNeedFile,
    ifNoAuth,
    ifNoAutoRedirect,
    ifNoCacheWrite,
    ifNoCookies,
    ifNoUi,
    ifPragmaNoCache,
    ifReload,
    ifResynchronize,
};
using TInternetFlags = vcl::TSet<TInternetFlag, 17>;

namespace detail {
struct TOstrelCore;
}  // namespace detail

class TOstrel : public vcl::TComponent {
public:
    explicit TOstrel(vcl::TComponent* AOwner);
    ~TOstrel() override;

    // ---- Published properties, in streaming order (after Name and Tag) ----
    bool RaiseExceptions() const { return FRaiseExceptions; }
    void SetRaiseExceptions(bool AValue) { FRaiseExceptions = AValue; }
    std::string UserAgent() const { return FUserAgent; }
    void SetUserAgent(const std::string& AValue);
    std::string Proxy() const { return FProxy; }
    void SetProxy(const std::string& AValue);
    bool SSL() const { return FSSL; }
    void SetSSL(bool AValue);
    std::string URL() const { return FURL; }
    void SetURL(const std::string& AValue);
    std::string URLPath() const { return FURLPath; }
    void SetURLPath(const std::string& AValue);
    /// The query or fragment with its leading "?" or "#"; a value without either gets "?".
    std::string ExtraInfo() const { return FExtraInfo; }
    void SetExtraInfo(const std::string& AValue);
    int32_t Port() const { return FPort; }
    void SetPort(int32_t AValue);
    /// Credentials are stored and, while a connection is open, applied to it at once.
    std::string UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue);
    std::string Password() const { return FPassword; }
    void SetPassword(const std::string& AValue);
    std::string ProxyUserName() const { return FProxyUserName; }
    void SetProxyUserName(const std::string& AValue);
    std::string ProxyPassword() const { return FProxyPassword; }
    void SetProxyPassword(const std::string& AValue);
    std::string HostName() const { return FHostName; }
    void SetHostName(const std::string& AValue);
    bool DefaultUi() const { return FDefaultUi; }
    void SetDefaultUi(bool AValue) { FDefaultUi = AValue; }
    /// The component's own list; fill it directly or copy into it with SetRequestHeaders.
    vcl::TStringList* RequestHeaders() const { return FRequestHeaders; }
    void SetRequestHeaders(const vcl::TStringList* AValue);
    vcl::TStringList* AcceptTypes() const { return FAcceptTypes; }
    void SetAcceptTypes(const vcl::TStringList* AValue);
    /// "GET", "POST" or "PUT" in any letter case; anything else raises "Invalid method".
    std::string Method() const { return FMethod; }
    void SetMethod(const std::string& AValue);
    /// Reads the response body up to its first zero byte; writing makes the text the request body.
    std::string Text() const { return GetText(); }
    std::string GetText() const;
    void SetText(const std::string& AValue);
    int32_t AuthRetries() const { return FAuthRetries; }
    void SetAuthRetries(int32_t AValue) { FAuthRetries = AValue; }
    TInternetFlags InternetFlags() const { return FInternetFlags; }
    void SetInternetFlags(TInternetFlags AValue);
    /// Milliseconds allowed for name resolution, TCP, TLS and a proxy's CONNECT; 0 means no limit.
    /// A negative value raises vcl::Exception and keeps the old one. Applies from the next Start.
    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t AValue);
    /// The longest silence, in milliseconds, while waiting for the response or its body; 0 means
    /// no limit. A negative value raises vcl::Exception and keeps the old one.
    int32_t ReceiveTimeout() const { return FReceiveTimeout; }
    void SetReceiveTimeout(int32_t AValue);

    // ---- Events ----
#define OSTREL_EVENT(E)                                          \
    vcl::TNotifyEvent E() const { return F##E; }                 \
    void Set##E(vcl::TNotifyEvent AValue) { F##E = std::move(AValue); }
    OSTREL_EVENT(OnClosingConnection)
    OSTREL_EVENT(OnConnectedToServer)
    OSTREL_EVENT(OnConnectingToServer)
    OSTREL_EVENT(OnConnectionClosed)
    OSTREL_EVENT(OnIntermediateResponse)
    OSTREL_EVENT(OnNameResolved)
    OSTREL_EVENT(OnReceivingResponse)
    OSTREL_EVENT(OnResponseReceived)
    OSTREL_EVENT(OnRedirect)
    OSTREL_EVENT(OnRequestComplete)
    OSTREL_EVENT(OnRequestSent)
    OSTREL_EVENT(OnResolvingName)
    OSTREL_EVENT(OnSendingRequest)
    OSTREL_EVENT(OnStateChange)
    OSTREL_EVENT(OnDataAvailable)
    OSTREL_EVENT(OnNeedAuth)
    OSTREL_EVENT(OnNeedProxyAuth)
    OSTREL_EVENT(OnError)
#undef OSTREL_EVENT

    // ---- Operations ----
    /// Starts the request the properties describe. True when the request was handed to the
    /// transport (LastError then reads 997); False when a step failed and RaiseExceptions is False.
    bool Start();
    /// Ends the request in progress; the worker, if one runs, ends it and fires OnRequestComplete.
    void Stop();

    // ---- Run-time properties ----
    /// 0 for none, 997 while an operation is pending; setting a code other than 0 and 997 fires OnError.
    uint32_t LastError() const { return FLastError.load(std::memory_order_acquire); }
    void SetLastError(uint32_t AValue);
    /// The library's text for LastError (what the exception of the same failure carries); empty
    /// for 0 and 997.
    std::string LastErrorText() const;
    vcl::TStringList* ResponseHeaders() const { return FResponseHeaders; }
    /// The value of the first response header line named AName (any letter case), or empty.
    std::string ResponseHeader(const std::string& AName) const;
    vcl::TMemoryStream* ResponseStream() const { return FResponseStream; }
    vcl::TMemoryStream* RequestStream() const { return FRequestStream; }
    int64_t ChunkPosition() const { return FChunkPosition; }
    uint32_t StatusCode() const { return FStatusCode; }
    bool Success() const { return GetSuccess(); }
    bool GetSuccess() const { return FStatusCode == 200; }
    std::string ServerAddress() const { return FServerAddress; }
    uint64_t BytesSent() const { return FBytesSent; }
    uint64_t BytesReceived() const { return FBytesReceived; }
    uint64_t TotalReceived() const { return FTotalReceived; }
    uint32_t ChunkSize() const { return FChunkSize; }
    uint64_t TotalRead() const { return FTotalRead; }
    std::string RedirectURL() const { return FRedirectURL; }
    /// Free the component once its request handle has been closed.
    bool FreeOnTerminate() const { return FFreeOnTerminate; }
    void SetFreeOnTerminate(bool AValue) { FFreeOnTerminate = AValue; }

private:
    friend struct TOstrelTestAccess;
    friend struct TOstrelInternals;

    // Error reporting.
    void INetCheck(intptr_t ASuccess);
    std::string FormatMessage(uint32_t ACode) const;
    // URLs.
    bool CombineUrl();
    bool CrackUrl();
    // Session and request.
    void Initialize();
    bool UnInitialize();
    void RenewSession();
    void SendRequest();
    void Cleanup();
    void CloseLeftOpen();
    // Status callback and worker.
    static void StatusCallback(transport::HINTERNET AHandle, transport::DWORD_PTR AContext, transport::DWORD AStatus,
                               void* AInfo, transport::DWORD AInfoLength);
    void IstCallback(transport::HINTERNET AHandle, transport::DWORD_PTR AContext, transport::DWORD AStatus, void* AInfo,
                     transport::DWORD AInfoLength);
    void StartWorker();
    static platform::DWORD CompletionThreadProc(void* AParameter);
    void RequestComplete(const void* ARun);
    bool NeedAuth();
    void GetHeaders();
    void GetBody();

    /// Runs AMethod on the main thread while the calling thread waits; the handler's exception is
    /// raised again here. Does nothing once the component is being destroyed. When the component is
    /// destroyed by the handler itself, raises detail::EComponentGone: the caller must not touch
    /// the component again.
    void Synchronize(const vcl::TNotifyEvent& AMethod);
    /// Asks the dispatcher to free the component later, on the main thread.
    void PostFree();
    /// Fires an event: Synchronize when a handler is assigned.
    void Fire(const vcl::TNotifyEvent& AEvent) {
        if (AEvent) Synchronize(AEvent);
    }
    /// Applies a credential to the open connection.
    void ApplyCredential(uint32_t AOption, const std::string& AValue);

    // Shared with the threads that work for the component; outlives it while they need it.
    std::shared_ptr<detail::TOstrelCore> FCore;

    // Fields, in the order the data model declares them.
    std::string FUserAgent;
    std::atomic<transport::HINTERNET> FSession{nullptr};
    std::atomic<transport::HINTERNET> FConnection{nullptr};
    std::atomic<transport::HINTERNET> FRequest{nullptr};
    bool FSSL = false;
    std::string FProxy;
    bool FRaiseExceptions = true;
    std::string FURL;
    void* FStatusInfo = nullptr;                 // valid only while a status is handled
    uint32_t FStatusInfoLength = 0;
    std::atomic<uint32_t> FAsyncError{0};        // written by the status callback, read by the worker
    std::atomic<uint32_t> FLastError{0};         // written by any thread, whole
    vcl::TStringList* FResponseHeaders = nullptr;
    vcl::TStringList* FRequestHeaders = nullptr;
    vcl::TNotifyEvent FOnSendingRequest, FOnRequestSent, FOnClosingConnection, FOnNameResolved,
        FOnConnectedToServer, FOnRedirect, FOnIntermediateResponse, FOnConnectingToServer, FOnResponseReceived,
        FOnRequestComplete, FOnStateChange, FOnConnectionClosed, FOnReceivingResponse, FOnResolvingName;
    vcl::TNotifyEvent FOnDataAvailable;
    vcl::TMemoryStream* FResponseStream = nullptr;
    vcl::TMemoryStream* FRequestStream = nullptr;
    int64_t FChunkPosition = 0;
    std::string FPassword;
    std::string FUserName;
    std::string FMethod;
    std::string FHostName;
    int32_t FPort = 0;
    vcl::TNotifyEvent FOnError;
    std::string FURLPath;
    std::string FExtraInfo;
    uint32_t FThreadId = 0;
    std::atomic<const void*> FThread{nullptr};   // names the newest worker run; empty when none
    std::string FProxyUserName;
    std::string FProxyPassword;
    vcl::TNotifyEvent FOnNeedAuth, FOnNeedProxyAuth;
    bool FDefaultUi = true;
    std::atomic<bool> FStopRequested{false};     // written by Stop, Start, Cleanup and destruction; read by the worker
    uint32_t FStatusCode = 0;
    std::string FServerAddress;
    uint64_t FBytesSent = 0;
    uint64_t FBytesReceived = 0;
    uint64_t FTotalReceived = 0;
    uint32_t FChunkSize = 0;
    uint64_t FTotalRead = 0;
    std::string FRedirectURL;
    TInternetFlags FInternetFlags;
    uint32_t FRequestFlags = 0;
    int32_t FAuthRetries = 0;
    int32_t FAuthAttempts = 0;
    vcl::TStringList* FAcceptTypes = nullptr;
    bool FFreeOnTerminate = false;
    int32_t FConnectTimeout = 60000;
    int32_t FReceiveTimeout = 60000;
};

/// TOstrel's published interface (its streaming table and factory).
const vcl::TClassInfo& OstrelClassInfo();

/// Registers TOstrel on the palette page "Samples".
void Register();

}  // namespace uOstrel

using namespace uOstrel;
