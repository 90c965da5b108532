#pragma once
/// The component unit: TOstrel, an asynchronous HTTP client component whose events run on the
/// main thread, its request options and the package's Register.
///
/// Thread safety: a TOstrel is created, used and destroyed on the main thread (the thread that
/// constructed the first component outside design mode), which must keep handling messages
/// (vcl::Application->Run, ProcessMessages, or polling MessageFd). Its events run there too.

#include <cstdint>
#include <memory>
#include <string>

#include <ostrel/export.h>
#include <ostrel/vcl/classes.h>
#include <ostrel/vcl/forms.h>
#include <ostrel/vcl/set.h>
#include <ostrel/vcl/sysutils.h>
#include <ostrel/vcl/typinfo.h>
#include <ostrel/transport/wininet.h>

// X11 defines Success as a macro; the component's property keeps its name here.
#pragma push_macro("Success")
#undef Success

namespace uOstrel {

/// The request options in ordinal order: member n of TInternetFlags is bit n of its value. The
/// one list, which the enum, the stored names and the flag mapping are made from.
#define OSTREL_INTERNET_FLAGS(X)                                                                      \
    X(ifCacheIfNetFail) X(ifDontCache) X(ifHyperLink) X(ifIgnoreCertCnInvalid) X(ifIgnoreCertDateInvalid) \
    X(ifIgnoreRedirectToHttp) X(ifIgnoreRedirectToHttps) X(ifKeepConnection) X(ifNeedFile) X(ifNoAuth)   \
    X(ifNoAutoRedirect) X(ifNoCacheWrite) X(ifNoCookies) X(ifNoUi) X(ifPragmaNoCache) X(ifReload)        \
    X(ifResynchronize)

/// The events in streaming order: the one list, which the accessors, the core's fields and the
/// class information are made from.
#define OSTREL_EVENTS(X)                                                                               \
    X(OnClosingConnection) X(OnConnectedToServer) X(OnConnectingToServer) X(OnConnectionClosed)         \
    X(OnIntermediateResponse) X(OnNameResolved) X(OnReceivingResponse) X(OnResponseReceived) X(OnRedirect) \
    X(OnRequestComplete) X(OnRequestSent) X(OnResolvingName) X(OnSendingRequest) X(OnStateChange)       \
    X(OnDataAvailable) X(OnNeedAuth) X(OnNeedProxyAuth) X(OnError)

/// The request options, by ordinal.
enum TInternetFlag : unsigned {
#define OSTREL_FLAG_ENUM(F) F,
    OSTREL_INTERNET_FLAGS(OSTREL_FLAG_ENUM)
#undef OSTREL_FLAG_ENUM
};
#define OSTREL_FLAG_COUNT(F) +1
/// A set of request options, stored as its members' names.
using TInternetFlags = vcl::TSet<TInternetFlag, 0 OSTREL_INTERNET_FLAGS(OSTREL_FLAG_COUNT)>;
#undef OSTREL_FLAG_COUNT

// Other headers (Windows compatibility layers) may define some of these names as macros.
#pragma push_macro("ERROR_SUCCESS")
#pragma push_macro("ERROR_FILE_NOT_FOUND")
#pragma push_macro("ERROR_ACCESS_DENIED")
#pragma push_macro("ERROR_INVALID_HANDLE")
#pragma push_macro("ERROR_NOT_ENOUGH_MEMORY")
#pragma push_macro("ERROR_INVALID_PARAMETER")
#pragma push_macro("ERROR_INSUFFICIENT_BUFFER")
#pragma push_macro("ERROR_IO_PENDING")
#pragma push_macro("ERROR_CANCELLED")
#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_INVALID_PARAMETER
#undef ERROR_INSUFFICIENT_BUFFER
#undef ERROR_IO_PENDING
#undef ERROR_CANCELLED
/// The codes LastError takes, by the platform's names, so that no program spells a number. They
/// are the transport's own constants, so a program that also uses namespace transport sees one name.
using transport::ERROR_SUCCESS;                           // 0
using transport::ERROR_FILE_NOT_FOUND;                    // 2: a RequestBodyFile that is not there
using transport::ERROR_ACCESS_DENIED;                     // 5: a RequestBodyFile that may not be read
using transport::ERROR_INVALID_HANDLE;                    // 6
using transport::ERROR_NOT_ENOUGH_MEMORY;                 // 8
using transport::ERROR_INVALID_PARAMETER;                 // 87: a line break or NUL in a value, a body over 4 GiB
using transport::ERROR_INSUFFICIENT_BUFFER;               // 122: a response header block over 8 KiB
using transport::ERROR_IO_PENDING;                        // 997: an operation (a resend after a challenge) is pending
using transport::ERROR_CANCELLED;                         // 1223
using transport::ERROR_INTERNET_TIMEOUT;                  // 12002
using transport::ERROR_INTERNET_EXTENDED_ERROR;           // 12003
using transport::ERROR_INTERNET_INTERNAL_ERROR;           // 12004
using transport::ERROR_INTERNET_INVALID_URL;              // 12005
using transport::ERROR_INTERNET_UNRECOGNIZED_SCHEME;      // 12006
using transport::ERROR_INTERNET_NAME_NOT_RESOLVED;        // 12007
using transport::ERROR_INTERNET_INVALID_OPERATION;        // 12016: a component in design mode
using transport::ERROR_INTERNET_OPERATION_CANCELLED;      // 12017: authentication given up
using transport::ERROR_INTERNET_INCORRECT_HANDLE_STATE;   // 12019
using transport::ERROR_INTERNET_CANNOT_CONNECT;           // 12029
using transport::ERROR_INTERNET_CONNECTION_ABORTED;       // 12030
using transport::ERROR_INTERNET_CONNECTION_RESET;         // 12031
using transport::ERROR_INTERNET_FORCE_RETRY;              // 12032
using transport::ERROR_INTERNET_SEC_CERT_DATE_INVALID;    // 12037
using transport::ERROR_INTERNET_SEC_CERT_CN_INVALID;      // 12038
using transport::ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR;   // 12039
using transport::ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;   // 12040
using transport::ERROR_INTERNET_INVALID_CA;               // 12045
using transport::ERROR_HTTP_HEADER_NOT_FOUND;             // 12150
using transport::ERROR_HTTP_INVALID_SERVER_RESPONSE;      // 12152
using transport::ERROR_HTTP_REDIRECT_FAILED;              // 12156
using transport::ERROR_INTERNET_SECURITY_CHANNEL_ERROR;   // 12157
using transport::ERROR_INTERNET_DECODING_FAILED;          // 12175: a compressed body that does not decode
#pragma pop_macro("ERROR_SUCCESS")
#pragma pop_macro("ERROR_FILE_NOT_FOUND")
#pragma pop_macro("ERROR_ACCESS_DENIED")
#pragma pop_macro("ERROR_INVALID_HANDLE")
#pragma pop_macro("ERROR_NOT_ENOUGH_MEMORY")
#pragma pop_macro("ERROR_INVALID_PARAMETER")
#pragma pop_macro("ERROR_INSUFFICIENT_BUFFER")
#pragma pop_macro("ERROR_IO_PENDING")
#pragma pop_macro("ERROR_CANCELLED")

class TOstrel;
namespace detail {
class TOstrelCore;
}  // namespace detail
struct TOstrelTestAccess;   // defined by the library's own tests only

/// An HTTP request described by properties and run by Start; every stage is reported by an event
/// on the main thread.
class OSTREL_API TOstrel : public vcl::TComponent {
public:
    /// A component owned by AOwner (which frees it), or by nobody for nullptr.
    explicit TOstrel(vcl::TComponent* AOwner);
    /// Frees the component and closes its request, if any.
    ~TOstrel() override;

    // ---- Published properties, in streaming order (after Name and Tag) ----
    ///@{
    /// True (the default): a failed operation raises vcl::Exception to its caller;
    /// False: it is reported through LastError, OnError and Start's result only.
    bool RaiseExceptions() const;
    void SetRaiseExceptions(bool AValue);
    ///@}
    ///@{
    /// The User-Agent the session sends; "Vaskerin WinInet Component" by default.
    std::string UserAgent() const;
    /// A session change: an open session, with any request in it, is closed and opened anew.
    void SetUserAgent(const std::string& AValue);
    ///@}
    ///@{
    /// The proxy, "host:port"; empty takes it from the environment (http_proxy, https_proxy, no_proxy).
    /// A session change, as for SetUserAgent.
    std::string Proxy() const;
    void SetProxy(const std::string& AValue);
    ///@}
    ///@{
    /// Whether the URL's scheme is https.
    bool SSL() const;
    void SetSSL(bool AValue);
    ///@}
    ///@{
    std::string URL() const;
    /// Parses into the parts; raises on a bad URL and keeps the old value.
    void SetURL(const std::string& AValue);
    ///@}
    ///@{
    /// The URL's path; a change is checked and combined into URL as SetURL does.
    std::string URLPath() const;
    void SetURLPath(const std::string& AValue);
    ///@}
    ///@{
    /// The query or fragment with its leading "?" or "#"; a value without either gets "?".
    std::string ExtraInfo() const;
    void SetExtraInfo(const std::string& AValue);
    ///@}
    ///@{
    /// The URL's port; 80 by default.
    int32_t Port() const;
    void SetPort(int32_t AValue);
    ///@}
    ///@{
    /// Credentials are stored and, while a connection is open, applied to it at once. A CR, LF or
    /// NUL raises vcl::Exception and keeps the old value.
    std::string UserName() const;
    void SetUserName(const std::string& AValue);
    ///@}
    ///@{
    /// The server's password; never written when a form is stored.
    std::string Password() const;
    void SetPassword(const std::string& AValue);
    ///@}
    ///@{
    /// The proxy's user name, applied as UserName is.
    std::string ProxyUserName() const;
    void SetProxyUserName(const std::string& AValue);
    ///@}
    ///@{
    /// The proxy's password; never written when a form is stored.
    std::string ProxyPassword() const;
    void SetProxyPassword(const std::string& AValue);
    ///@}
    ///@{
    /// The URL's host; "localhost" by default.
    std::string HostName() const;
    void SetHostName(const std::string& AValue);
    ///@}
    ///@{
    /// Whether a challenge nobody answers in OnNeedAuth or OnNeedProxyAuth asks for credentials
    /// on the terminal; true by default.
    bool DefaultUi() const;
    void SetDefaultUi(bool AValue);
    ///@}
    ///@{
    /// The component's own list, one header line per item; fill it directly or copy into it.
    vcl::TStringList* RequestHeaders() const;
    void SetRequestHeaders(const vcl::TStringList* AValue);
    ///@}
    ///@{
    /// The media types the request accepts, one per item.
    vcl::TStringList* AcceptTypes() const;
    void SetAcceptTypes(const vcl::TStringList* AValue);
    ///@}
    ///@{
    /// "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH" or "OPTIONS" in any letter case (upper case
    /// on the wire); anything else raises "Invalid method". HEAD reads no body; DELETE, PATCH and
    /// OPTIONS send RequestStream when it is not empty.
    std::string Method() const;
    void SetMethod(const std::string& AValue);
    ///@}
    ///@{
    /// Reads the response body up to its first zero byte; writing makes the text the request body.
    std::string Text() const { return GetText(); }
    std::string GetText() const;
    void SetText(const std::string& AValue);
    ///@}
    ///@{
    /// How many challenges a run answers before it gives up with 12017; 3 by default.
    int32_t AuthRetries() const;
    void SetAuthRetries(int32_t AValue);
    ///@}
    ///@{
    /// The request options (redirects, certificate checks, cookies, caching).
    TInternetFlags InternetFlags() const;
    void SetInternetFlags(TInternetFlags AValue);
    ///@}
    ///@{
    /// Milliseconds allowed for name resolution, TCP, TLS and a proxy's CONNECT; 0 means no limit.
    /// A negative value raises vcl::Exception and keeps the old one. Applies from the next Start.
    int32_t ConnectTimeout() const;
    void SetConnectTimeout(int32_t AValue);
    ///@}
    ///@{
    /// The longest silence, in milliseconds, while waiting for the response or its body; 0 means
    /// no limit. A negative value raises vcl::Exception and keeps the old one.
    int32_t ReceiveTimeout() const;
    void SetReceiveTimeout(int32_t AValue);
    ///@}
    ///@{
    /// A PEM file of the authorities to trust instead of the system's (empty: the system's, or
    /// the file SSL_CERT_FILE names). A file that cannot be read, or holds no certificate, fails
    /// Start with a text that says so. A NUL raises vcl::Exception and keeps the old value.
    std::string CertificateAuthorities() const;
    void SetCertificateAuthorities(const std::string& AValue);
    ///@}
    ///@{
    /// True accepts a certificate whose issuer is not trusted, a self-signed one included; the
    /// name and date checks stay unless ifIgnoreCertCnInvalid and ifIgnoreCertDateInvalid lift
    /// them. With both of those too, nothing of the certificate is checked (what curl -k does).
    bool IgnoreUnknownCa() const;
    void SetIgnoreUnknownCa(bool AValue);
    ///@}
    ///@{
    /// True: an https request offers HTTP/2 (ALPN) and uses it when the server agrees; http
    /// requests stay HTTP/1.1. Applies from the next Start.
    bool Http2() const;
    void SetHttp2(bool AValue);
    ///@}
    ///@{
    /// True: unless RequestHeaders holds an Accept-Encoding line, the request offers gzip, deflate,
    /// br and zstd and the body arrives decoded (ChunkSize, TotalRead and ResponseStream count
    /// decoded bytes; BytesReceived and TotalReceived the bytes on the wire; ResponseHeaders keep
    /// Content-Encoding and Content-Length). A body that does not decode, or is cut short, fails
    /// its read with ERROR_INTERNET_DECODING_FAILED. Default False: the body arrives as sent.
    bool Decompress() const;
    void SetDecompress(bool AValue);
    ///@}
    ///@{
    /// True: a 401 or 407 that the run does not answer (AuthRetries used up, or the prompt
    /// cancelled) is the response, as a browser shows the page of a login it gave up: its header
    /// lines and its body are read as any other response's, OnRequestComplete ends the run with
    /// LastError 0 and StatusCode 401 or 407, and neither 12017 nor OnError comes. OnNeedAuth and
    /// OnNeedProxyAuth fire first as always. Default False: the run gives up with 12017.
    bool ChallengeAsResponse() const;
    void SetChallengeAsResponse(bool AValue);
    ///@}

    // ---- Events: each runs on the main thread, from its message loop ----
#define OSTREL_EVENT(E)          \
    vcl::TNotifyEvent E() const; \
    void Set##E(vcl::TNotifyEvent AValue);
    ///@{
    /// The handler of the event of that name; it runs on the main thread, from its message loop.
    OSTREL_EVENTS(OSTREL_EVENT)
    ///@}
#undef OSTREL_EVENT

    // ---- Operations ----
    /// Starts the request the properties describe, closing whatever an earlier one left open.
    /// True when the request was handed to the transport (LastError then reads 997); False when a
    /// step failed and RaiseExceptions is False. No event of the run fires before it returns.
    bool Start();
    /// Ends the request in progress. A run that is reading ends at its next step and fires
    /// OnRequestComplete from the message loop; a request still waiting for its send is closed,
    /// and no event follows.
    void Stop();

    // ---- Run-time properties ----
    ///@{
    /// 0 for none, 997 while an operation is pending; setting a code other than 0 and 997 fires OnError.
    uint32_t LastError() const;
    void SetLastError(uint32_t AValue);
    ///@}
    /// The library's text for LastError: what the exception of the same failure carries, without
    /// its closing line break. Empty for 0 and 997.
    std::string LastErrorText() const;
    /// The response's header lines, the status line first.
    vcl::TStringList* ResponseHeaders() const;
    /// The value of the first response header line named AName (any letter case), or empty.
    std::string ResponseHeader(const std::string& AName) const;
    /// The response body as it arrives, unless an OnDataAvailable handler empties it.
    vcl::TMemoryStream* ResponseStream() const;
    /// The request body; SetText fills it.
    vcl::TMemoryStream* RequestStream() const;
    /// In OnDataAvailable: where the chunk begins in ResponseStream.
    int64_t ChunkPosition() const;
    /// The last response's status code; Start does not reset it.
    uint32_t StatusCode() const;
    ///@{
    /// Whether StatusCode is 200.
    bool Success() const { return GetSuccess(); }
    bool GetSuccess() const;
    ///@}
    /// The server's address, once its name is resolved.
    std::string ServerAddress() const;
    /// The byte count the last OnRequestSent reported.
    uint64_t BytesSent() const;
    /// The byte count the last OnResponseReceived reported.
    uint64_t BytesReceived() const;
    /// The sum of the counts OnResponseReceived reported in this run.
    uint64_t TotalReceived() const;
    /// In OnDataAvailable: the size of the chunk just appended (up to 16 KiB).
    uint32_t ChunkSize() const;
    /// The body bytes read so far.
    uint64_t TotalRead() const;
    /// The URL of the redirect that OnRedirect reports.
    std::string RedirectURL() const;
    /// The HTTP version of the last response: "1.0", "1.1" or "2"; empty before one.
    std::string HttpVersion() const;
    /// The request line and header lines of the last request sent (the last hop after redirects,
    /// the resend after a challenge) as they went out, credentials included: each line ends in CR
    /// LF, then an empty line. Empty before the first send of a Start.
    std::string SentHeaders() const;
    /// The last response came from the HTTP cache (see SetHttpCache): a stored response that was
    /// fresh, confirmed by a 304, or standing in for an unreachable server (ifCacheIfNetFail).
    bool FromCache() const;
    ///@{
    /// Free the component once its request handle has been closed.
    bool FreeOnTerminate() const;
    void SetFreeOnTerminate(bool AValue);
    ///@}
    ///@{
    /// The cookie store as the Netscape cookie-file text that curl reads with -b FILE and writes
    /// with -c FILE (empty when it holds none); setting replaces the store. It lasts across
    /// session changes. With ifNoCookies a request sends none and stores none.
    std::string Cookies() const;
    void SetCookies(const std::string& AValue);
    ///@}
    ///@{
    /// When set, the request body is read from this file while it is sent, in constant memory,
    /// and RequestStream is not used; a resend sends it again from its start. A file that cannot
    /// be opened makes Start fail with a text that says why.
    std::string RequestBodyFile() const;
    void SetRequestBodyFile(const std::string& AValue);
    ///@}

private:
    friend struct TOstrelTestAccess;
    // The whole state lives behind the core, which outlives the component while a step that
    // fired one of its handlers still unwinds.
    std::shared_ptr<detail::TOstrelCore> FCore;
};

///@{
/// The most connections open at once to one server (scheme, host, port, proxy), for all
/// components of the process; 0 means no limit. A request over it waits for a connection, but
/// never behind connections that are silent or long busy. A negative value raises vcl::Exception.
OSTREL_API void SetMaxConnectionsPerServer(int32_t AValue);
OSTREL_API int32_t MaxConnectionsPerServer();
///@}
/// The process's HTTP cache (RFC 9111, a private cache) in ADirectory, kept under MaxBytes by
/// evicting the least recently used responses. An empty directory (the default) means no cache.
/// Waits for the writes still queued for the previous directory. Raises vcl::Exception when the
/// directory cannot be made. Processes may share one directory.
OSTREL_API void SetHttpCache(const std::string& Directory, uint64_t MaxBytes);

/// TOstrel's published interface (its streaming table and factory).
OSTREL_API const vcl::TClassInfo& OstrelClassInfo();

/// Registers TOstrel on the palette page "Samples".
OSTREL_API void Register();

}  // namespace uOstrel

using namespace uOstrel;

#pragma pop_macro("Success")
