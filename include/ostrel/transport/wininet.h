#pragma once
/// The HTTP transport: an asynchronous handle-and-status-callback API over libcurl, under the
/// operation and constant names the component was written against.
///
/// Handles are opaque and typed (session, connection, request); an entry point given a handle of
/// the wrong kind, or one already closed, fails with ERROR_INVALID_HANDLE. Every operation sets the
/// calling thread's last error (platform::GetLastError) when it fails. Nothing here throws.
///
/// Thread safety: every entry point may be called from any thread, including from inside the status
/// callback. Statuses for one request arrive in order, one at a time; the callback may block.

#include <cstddef>
#include <cstdint>

#include <ostrel/export.h>

// C headers (glib, X11 and many others) define some of these names as macros: inside this
// header they mean ours, and an includer's macros come back at its end.
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#pragma push_macro("BOOL")
#pragma push_macro("DWORD")
#pragma push_macro("DWORD_PTR")
#pragma push_macro("HWND")
#pragma push_macro("HINTERNET")
#pragma push_macro("INTERNET_PORT")
#pragma push_macro("ERROR_SUCCESS")
#pragma push_macro("ERROR_INVALID_HANDLE")
#pragma push_macro("ERROR_INVALID_PARAMETER")
#pragma push_macro("ERROR_NOT_ENOUGH_MEMORY")
#pragma push_macro("ERROR_INSUFFICIENT_BUFFER")
#pragma push_macro("ERROR_CANCELLED")
#pragma push_macro("ERROR_IO_PENDING")
#pragma push_macro("ERROR_CALL_NOT_IMPLEMENTED")
#undef TRUE
#undef FALSE
#undef BOOL
#undef DWORD
#undef DWORD_PTR
#undef HWND
#undef HINTERNET
#undef INTERNET_PORT
#undef ERROR_SUCCESS
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_PARAMETER
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_INSUFFICIENT_BUFFER
#undef ERROR_CANCELLED
#undef ERROR_IO_PENDING
#undef ERROR_CALL_NOT_IMPLEMENTED

namespace transport {

///@{
/// The integer types of the Windows HTTP library's interface.
using BOOL = int32_t;
using DWORD = uint32_t;
using DWORD_PTR = uintptr_t;
using INTERNET_PORT = uint16_t;
///@}

///@{
/// BOOL's values.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
///@}

struct TInternetHandle;                 // defined by the implementation
using HINTERNET = TInternetHandle*;     ///< A session, connection or request handle; nullptr is empty.

struct TWindow;                         // never dereferenced
using HWND = TWindow*;                  ///< A parent window for InternetErrorDlg.

/// The record that status 100 (INTERNET_STATUS_REQUEST_COMPLETE) points to.
struct INTERNET_ASYNC_RESULT {
    DWORD_PTR dwResult;   ///< 0 = the operation failed
    DWORD dwError;        ///< its error code when it failed
};

/// The status callback: the handle, its context, the status (INTERNET_STATUS_...) and the
/// status's information.
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                          void* lpvStatusInformation, DWORD dwStatusInformationLength);
/// Returned by InternetSetStatusCallback when the handle is not valid.
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1));

// ---- InternetOpenA -------------------------------------------------------------------------------
///@{
/// InternetOpenA's access types, and its one flag (a session must be asynchronous).
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;   ///< the proxy from http_proxy (never HTTP_PROXY), https_proxy, all_proxy, no_proxy
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;       ///< the proxy list given to InternetOpenA
constexpr DWORD INTERNET_FLAG_ASYNC = 0x10000000;
///@}

// ---- InternetConnectA ----------------------------------------------------------------------------
///@{
/// InternetConnectA's service and ports (INTERNET_INVALID_PORT_NUMBER: the scheme's default).
constexpr DWORD INTERNET_SERVICE_HTTP = 3;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
///@}

// ---- HttpOpenRequestA flags ----------------------------------------------------------------------
///@{
/// A request flag for HttpOpenRequestA; TOstrel's InternetFlags map onto them.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_DONT_CACHE = 0x04000000;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr DWORD INTERNET_FLAG_MAKE_PERSISTENT = 0x02000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr DWORD INTERNET_FLAG_NO_COOKIES = 0x00080000;
constexpr DWORD INTERNET_FLAG_NO_AUTH = 0x00040000;
constexpr DWORD INTERNET_FLAG_CACHE_IF_NET_FAIL = 0x00010000;
constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP = 0x00008000;
constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS = 0x00004000;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr DWORD INTERNET_FLAG_RESYNCHRONIZE = 0x00000800;
constexpr DWORD INTERNET_FLAG_HYPERLINK = 0x00000400;
constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;
constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;
constexpr DWORD INTERNET_FLAG_NEED_FILE = 0x00000010;
///@}

// ---- HttpQueryInfoA levels -----------------------------------------------------------------------
///@{
/// What HttpQueryInfoA reads: the status code (with HTTP_QUERY_FLAG_NUMBER, as a DWORD) or the
/// raw header lines.
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;
///@}

// ---- InternetSetOptionA options ------------------------------------------------------------------
///@{
/// An option for InternetSetOptionA: a timeout in milliseconds (a DWORD), or credentials as text.
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;   ///< milliseconds, a DWORD
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;      ///< milliseconds, a DWORD
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;   ///< milliseconds, a DWORD
constexpr DWORD INTERNET_OPTION_USERNAME = 28;
constexpr DWORD INTERNET_OPTION_PASSWORD = 29;
constexpr DWORD INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr DWORD INTERNET_OPTION_PROXY_PASSWORD = 44;
///@}
/// Ours, on a session: a DWORD, non-zero when the session's status callback only copies what it
/// needs and returns at once, never calling the transport. Its statuses are then handed to it on
/// the thread that raises them (the engine's, or the caller's) instead of a delivery thread, which
/// saves a thread hand-over per status.
constexpr DWORD INTERNET_OPTION_CALLBACK_RETURNS_AT_ONCE = 0x7F000001;
/// Ours, on any handle (a request's own, else its connection's, else its session's): a DWORD, the
/// largest response header block the caller takes, in bytes with its line breaks and the empty line
/// that ends it; 0, as unset, takes any block up to the transport's own limit. A block that grows
/// past it ends the request at once: the send succeeds with the block received so far, whose raw
/// headers query then fails with ERROR_INSUFFICIENT_BUFFER for any buffer of the limit's size, and
/// so does reading the body. Interim (1xx) responses and a proxy's answer to CONNECT are not held to it.
constexpr DWORD INTERNET_OPTION_HEADER_BLOCK_LIMIT = 0x7F000002;

// ---- Statuses ------------------------------------------------------------------------------------
///@{
/// A status the callback receives, in the order a request goes through them.
constexpr DWORD INTERNET_STATUS_RESOLVING_NAME = 10;
constexpr DWORD INTERNET_STATUS_NAME_RESOLVED = 11;
constexpr DWORD INTERNET_STATUS_CONNECTING_TO_SERVER = 20;
constexpr DWORD INTERNET_STATUS_CONNECTED_TO_SERVER = 21;
constexpr DWORD INTERNET_STATUS_SENDING_REQUEST = 30;
constexpr DWORD INTERNET_STATUS_REQUEST_SENT = 31;
constexpr DWORD INTERNET_STATUS_RECEIVING_RESPONSE = 40;
constexpr DWORD INTERNET_STATUS_RESPONSE_RECEIVED = 41;
constexpr DWORD INTERNET_STATUS_CLOSING_CONNECTION = 50;
constexpr DWORD INTERNET_STATUS_CONNECTION_CLOSED = 51;
constexpr DWORD INTERNET_STATUS_HANDLE_CREATED = 60;
constexpr DWORD INTERNET_STATUS_HANDLE_CLOSING = 70;
constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;
constexpr DWORD INTERNET_STATUS_REDIRECT = 110;
constexpr DWORD INTERNET_STATUS_INTERMEDIATE_RESPONSE = 120;
constexpr DWORD INTERNET_STATUS_STATE_CHANGE = 200;
///@}

// ---- URLs ----------------------------------------------------------------------------------------
///@{
/// A flag of InternetCrackUrlA and InternetCombineUrlA.
constexpr DWORD ICU_ESCAPE = 0x80000000;             ///< crack: decode %xx in the parts
constexpr DWORD ICU_ENCODE_SPACES_ONLY = 0x04000000; ///< combine: encode spaces and nothing else
constexpr DWORD ICU_NO_ENCODE = 0x20000000;
constexpr DWORD ICU_DECODE = 0x10000000;
constexpr DWORD ICU_NO_META = 0x08000000;
constexpr DWORD ICU_BROWSER_MODE = 0x02000000;
///@}

///@{
/// A URL's scheme as InternetCrackUrlA reports it in URL_COMPONENTSA::nScheme.
using INTERNET_SCHEME = int32_t;
constexpr INTERNET_SCHEME INTERNET_SCHEME_UNKNOWN = -1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_DEFAULT = 0;
constexpr INTERNET_SCHEME INTERNET_SCHEME_FTP = 1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_GOPHER = 2;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 3;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 4;
constexpr INTERNET_SCHEME INTERNET_SCHEME_FILE = 5;
constexpr INTERNET_SCHEME INTERNET_SCHEME_NEWS = 6;
constexpr INTERNET_SCHEME INTERNET_SCHEME_MAILTO = 7;
constexpr INTERNET_SCHEME INTERNET_SCHEME_SOCKS = 8;
constexpr INTERNET_SCHEME INTERNET_SCHEME_JAVASCRIPT = 9;
constexpr INTERNET_SCHEME INTERNET_SCHEME_VBSCRIPT = 10;
constexpr INTERNET_SCHEME INTERNET_SCHEME_RES = 11;
///@}

/// InternetCrackUrlA's record. For each part, a non-null buffer with its length (terminating zero
/// included) asks for the part copied into it; the length then holds the part's length without the
/// zero. A null buffer with a non-zero length asks for a pointer into the given URL instead.
struct URL_COMPONENTSA {
    DWORD dwStructSize;   ///< sizeof(URL_COMPONENTSA).
    char* lpszScheme;   ///< The scheme's buffer, or a pointer into the URL.
    DWORD dwSchemeLength;   ///< Its length.
    INTERNET_SCHEME nScheme;   ///< The scheme found.
    char* lpszHostName;   ///< The host's buffer, or a pointer into the URL.
    DWORD dwHostNameLength;   ///< Its length.
    INTERNET_PORT nPort;   ///< The port, or the scheme's default.
    char* lpszUserName;   ///< The user name's buffer, or a pointer into the URL.
    DWORD dwUserNameLength;   ///< Its length.
    char* lpszPassword;   ///< The password's buffer, or a pointer into the URL.
    DWORD dwPasswordLength;   ///< Its length.
    char* lpszUrlPath;   ///< The path's buffer, or a pointer into the URL.
    DWORD dwUrlPathLength;   ///< Its length.
    char* lpszExtraInfo;   ///< The query and fragment's buffer, or a pointer into the URL.
    DWORD dwExtraInfoLength;   ///< Its length.
};

// ---- InternetErrorDlg ----------------------------------------------------------------------------
///@{
/// A flag of InternetErrorDlg.
constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_NO_UI = 0x08;
///@}

// ---- Error codes ---------------------------------------------------------------------------------
///@{
/// An error code, as GetLastError reports it; FormatMessageA gives its text.
constexpr DWORD ERROR_SUCCESS = 0;   ///< No error.
constexpr DWORD ERROR_INVALID_HANDLE = 6;   ///< The handle is not valid or has already been closed.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;   ///< There is not enough memory to complete the operation.
constexpr DWORD ERROR_INVALID_PARAMETER = 87;   ///< A parameter is not valid.
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;   ///< The operation is not supported.
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;   ///< The buffer is too small for the data.
constexpr DWORD ERROR_IO_PENDING = 997;   ///< The operation goes on; its end is reported by status 100.
constexpr DWORD ERROR_CANCELLED = 1223;   ///< The credential prompt was cancelled.
constexpr DWORD INTERNET_ERROR_BASE = 12000;   ///< Where the transport's own codes begin.
constexpr DWORD ERROR_INTERNET_OUT_OF_HANDLES = 12001;   ///< No more handles could be created.
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;   ///< The operation timed out.
constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;   ///< The server returned extended error information. Call InternetGetLastResponseInfo to retrieve it.
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;   ///< An internal error occurred in the HTTP transport.
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;   ///< The URL is not valid.
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;   ///< The URL scheme is not recognized or not supported.
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;   ///< The server name or address could not be resolved.
constexpr DWORD ERROR_INTERNET_PROTOCOL_NOT_FOUND = 12008;   ///< The requested protocol could not be found.
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;   ///< The option is not valid.
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;   ///< The length given for the option is wrong for its type.
constexpr DWORD ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011;   ///< The option can be queried but not set.
constexpr DWORD ERROR_INTERNET_SHUTDOWN = 12012;   ///< The HTTP transport is shutting down.
constexpr DWORD ERROR_INTERNET_INCORRECT_USER_NAME = 12013;   ///< The user name was not accepted.
constexpr DWORD ERROR_INTERNET_INCORRECT_PASSWORD = 12014;   ///< The password was not accepted.
constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;   ///< The login attempt failed.
constexpr DWORD ERROR_INTERNET_INVALID_OPERATION = 12016;   ///< The operation is not valid.
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;   ///< The operation was canceled.
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;   ///< The handle is of the wrong type for this operation.
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;   ///< The handle is in the wrong state for this operation.
constexpr DWORD ERROR_INTERNET_NOT_PROXY_REQUEST = 12020;   ///< The request cannot be made through a proxy.
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;   ///< A connection with the server could not be established.
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;   ///< The connection with the server was terminated abnormally.
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;   ///< The connection with the server was reset.
constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;   ///< The request must be sent again.
constexpr DWORD ERROR_INTERNET_INVALID_PROXY_REQUEST = 12033;   ///< The request to the proxy was not valid.
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;   ///< The server's certificate has expired or is not yet valid.
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;   ///< The server's certificate does not match the host name.
constexpr DWORD ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR = 12039;   ///< The request was redirected from http to https.
constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;   ///< The request was redirected from https to http.
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;   ///< The server requires a client certificate.
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;   ///< The server's certificate was issued by an unknown or untrusted authority.
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;   ///< The requested header was not found.
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;   ///< The server returned an invalid or unrecognized response.
constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;   ///< The header is not valid.
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;   ///< The query for response information is not valid.
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;   ///< The redirect failed: too many redirects, or a redirect to another scheme.
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;   ///< A secure connection with the server could not be established.
constexpr DWORD ERROR_INTERNET_DECODING_FAILED = 12175;   ///< The response content could not be decoded.

// ---- Operations ----------------------------------------------------------------------------------

/// Opens a session. Only INTERNET_FLAG_ASYNC sessions are supported; the handle is ready at once.
OSTREL_API HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType, const char* lpszProxy,
                                   const char* lpszProxyBypass, DWORD dwFlags);
///@}

/// Installs the status callback of a handle; handles opened under it that have none of their own
/// use it too. Returns the one that applied to the handle before, or INTERNET_INVALID_STATUS_CALLBACK
/// for a bad handle.
OSTREL_API INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback);

/// A logical connection to host:port under a session; performs no I/O.
OSTREL_API HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName, INTERNET_PORT nServerPort,
                                      const char* lpszUserName, const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                                      DWORD_PTR dwContext);

/// A request under a connection. lplpszAcceptTypes is a null-terminated array (an empty text also
/// ends it); all texts are copied. dwContext is passed to every status of the request.
OSTREL_API HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                                      const char* lpszVersion, const char* lpszReferrer, const char** lplpszAcceptTypes,
                                      DWORD dwFlags, DWORD_PTR dwContext);

/// Sends the request (again, after a 401 or 407). Header block and body are copied. Returns FALSE
/// with ERROR_IO_PENDING; the outcome arrives as status 100.
OSTREL_API BOOL HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength, const void* lpOptional,
                                 DWORD dwOptionalLength);

/// Queries the final response: HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER into a DWORD, or
/// HTTP_QUERY_RAW_HEADERS_CRLF as text. A short buffer fails with ERROR_INSUFFICIENT_BUFFER and the
/// length needed in *lpdwBufferLength.
OSTREL_API BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer, DWORD* lpdwBufferLength, DWORD* lpdwIndex);

/// Reads body bytes. TRUE with *lpdwNumberOfBytesRead set (0 = the body ended), or FALSE with
/// ERROR_IO_PENDING: the buffer and count stay in use until status 100 reports the read done.
OSTREL_API BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead, DWORD* lpdwNumberOfBytesRead);

/// Credentials (28, 29, 43, 44) as text, or timeouts (2, 5, 6) as a DWORD, on a session,
/// connection or request.
OSTREL_API BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, const void* lpBuffer, DWORD dwBufferLength);

/// Closes a handle and, with it, what was opened under it. Never waits. Pending operations end;
/// INTERNET_STATUS_HANDLE_CLOSING is the handle's last status.
OSTREL_API BOOL InternetCloseHandle(HINTERNET hInternet);

/// Resolves lpszRelativeUrl against lpszBaseUrl into lpszBuffer (*lpdwBufferLength bytes, zero
/// included); on success *lpdwBufferLength is the length without the zero.
OSTREL_API BOOL InternetCombineUrlA(const char* lpszBaseUrl, const char* lpszRelativeUrl, char* lpszBuffer,
                                    DWORD* lpdwBufferLength, DWORD dwFlags);

/// Splits a URL into its parts. dwUrlLength 0 means the text is zero-terminated.
OSTREL_API BOOL InternetCrackUrlA(const char* lpszUrl, DWORD dwUrlLength, DWORD dwFlags, URL_COMPONENTSA* lpUrlComponents);

/// The calling thread's extended error information: the text of the last failed operation.
OSTREL_API BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer, DWORD* lpdwBufferLength);

/// The credential prompt for a 401 or 407 on hRequest. Returns ERROR_CANCELLED when the user gave
/// up or no prompt is possible, ERROR_INTERNET_FORCE_RETRY once credentials have been set on the
/// request (send it again).
OSTREL_API DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, void** lppvData);

/// What a credential prompt is asked and answers; a program replaces the prompt with
/// SetCredentialPrompt (tests script it; a GUI program shows its own dialog).
struct TCredentialRequest {
    bool Proxy;            ///< a 407 from a proxy rather than a 401 from the server
    const char* Host;      ///< the server or proxy asking
    const char* Realm;     ///< the realm the challenge names, or empty
    int CancelFd = -1;     ///< polls readable once the request is closed: a waiting prompt gives up
};
/// Returns true with the answer filled in, false when cancelled.
using TCredentialPrompt = bool (*)(const TCredentialRequest& ARequest, void* AData, char* AUserName,
                                   size_t AUserNameSize, char* APassword, size_t APasswordSize);
/// Installs a prompt (nullptr restores the terminal prompt); returns the previous one.
OSTREL_API TCredentialPrompt SetCredentialPrompt(TCredentialPrompt APrompt, void* AData);

// ---- Messages ------------------------------------------------------------------------------------
///@{
/// A flag of FormatMessageA: where the text comes from, and that inserts are left as they are.
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
///@}

/// Copies the text of dwMessageId into lpBuffer of nSize bytes and returns its length, or 0 when the
/// code has no text. With FORMAT_MESSAGE_FROM_HMODULE, lpSource is the module whose table is read:
/// platform::GetModuleHandleA("wininet.dll") names the transport's own table.
OSTREL_API DWORD FormatMessageA(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, char* lpBuffer,
                                DWORD nSize, void* Arguments);

}  // namespace transport

#pragma pop_macro("TRUE")
#pragma pop_macro("FALSE")
#pragma pop_macro("BOOL")
#pragma pop_macro("DWORD")
#pragma pop_macro("DWORD_PTR")
#pragma pop_macro("HWND")
#pragma pop_macro("HINTERNET")
#pragma pop_macro("INTERNET_PORT")
#pragma pop_macro("ERROR_SUCCESS")
#pragma pop_macro("ERROR_INVALID_HANDLE")
#pragma pop_macro("ERROR_INVALID_PARAMETER")
#pragma pop_macro("ERROR_NOT_ENOUGH_MEMORY")
#pragma pop_macro("ERROR_INSUFFICIENT_BUFFER")
#pragma pop_macro("ERROR_CANCELLED")
#pragma pop_macro("ERROR_IO_PENDING")
#pragma pop_macro("ERROR_CALL_NOT_IMPLEMENTED")
