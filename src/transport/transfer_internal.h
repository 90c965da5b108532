#pragma once
/// What the parts of one transfer share: small helpers, the libcurl callbacks that SetupTransfer
/// installs (transfer_callbacks.cpp) and the TLS and redirect policies (transfer_policy.cpp).
/// Everything here runs on the engine thread, except SetupTransfer's use of the option values
/// on the sending thread.

#include <string>
#include <string_view>

#include "transport/engine.h"

namespace transport::detail {

constexpr size_t HeaderBlockLimit = 256 * 1024;   // an endless header stream fails instead of eating memory
// Interim (1xx) responses of one send: a storm of them fails as an invalid response, well before
// libcurl's own cap on all the headers of a request (300 KiB, reported as a receive error).
constexpr size_t InterimResponseLimit = 100;
constexpr size_t InterimBytesLimit = 32 * 1024;
constexpr long MaxRedirects = 30;
constexpr long ReceiveBufferSize = 64 * 1024;
constexpr long UploadBufferSize = 1024 * 1024;   // a body file's reads and sends
constexpr long IdleConnectionAge = 60;   // seconds an idle pooled connection may wait for its next request
// Status 31 follows a large body at most this often, besides the one when all of it is out.
constexpr uint64_t SentProgressStep = 64 * 1024;

// ---- helpers (transfer.cpp) ---------------------------------------------------------------------
std::string_view Trim(std::string_view AText);
std::string LowerScheme(const std::string& AUrl);
std::string HostOf(const std::string& AUrl);
/// "scheme://host:port" of AUrl, in lower case, the port given even where it is the default.
std::string OriginOf(const std::string& AUrl);
/// Before a followed redirect to ANext: a program's header lines meant for the origin alone stay
/// behind when ANext is another origin.
void LeaveOriginHeaders(TTransfer& T, const std::string& ANext);
/// ALocation resolved against ABase, as libcurl resolves it when it follows.
bool ResolveLocation(const std::string& ABase, const std::string& ALocation, std::string& AResult);
std::string ProxyHost(const std::string& AProxy);
inline TRequest& RequestOf(TTransfer& T) { return *T.Request; }
inline uint64_t Gen(const TTransfer& T) { return T.Plan.Generation; }
inline void Touch(TTransfer& T) { T.LastActivity = TClock::now(); }
/// The send's final response: status 100.
void Publish(TTransfer& T, DWORD ACode, std::string ABlock);
/// Status 31 once the head and the whole body are out, and on the way every SentProgressStep body bytes.
void MaybeReportSent(TTransfer& T);

// ---- libcurl callbacks (transfer_callbacks.cpp) -------------------------------------------------
int ResolverStart(void*, void*, void* AClient);
curl_socket_t OpenSocket(void* AClient, curlsocktype, curl_sockaddr* AAddress);
int PreRequest(void* AClient, char* APrimaryIp, char*, int, int ALocalPort);
int Debug(CURL*, curl_infotype AType, char* AData, size_t ASize, void* AClient);
size_t Header(char* AData, size_t ASize, size_t ACount, void* AClient);
size_t Write(char* AData, size_t ASize, size_t ACount, void* AClient);
size_t ReadBody(char* ABuffer, size_t ASize, size_t ACount, void* AClient);
int SeekBody(void* AClient, curl_off_t AOffset, int AOrigin);

// ---- policies (transfer_policy.cpp) -------------------------------------------------------------
/// What a relaxed verification accepts: the certificate faults of RelaxedContext's data.
constexpr uintptr_t RelaxDate = 1, RelaxIssuer = 2;
/// The SSL_CTX callback of a request that accepts certificates outside their validity period
/// (RelaxDate) or from an issuer nobody trusts (RelaxIssuer), as its data says by value: the
/// context outlives the request.
CURLcode RelaxedContext(CURL*, void* AContext, void* ARelaxed);
/// Whether the transfer, about to take body bytes fresh from the network, must wait instead: its
/// connection multiplexes and libcurl holds more than MultiplexedReadAhead for the connection's
/// paused streams (or the connection already waits for them).
bool WaitsForItsConnection(TTransfer& T);
/// Whether APath is a PEM file holding at least one certificate; else false with AText saying why.
bool CheckCaFile(const std::string& APath, std::string& AText);
/// Whether a redirect from AFrom to ANext (both absolute URLs) may be followed under the request's
/// flags: 0, or the error that ends the request, with its text in AText.
DWORD RedirectVerdict(const std::string& AFrom, const std::string& ANext, DWORD AFlags, char* AText, size_t ATextSize);

}  // namespace transport::detail
