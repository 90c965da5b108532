// One transfer on libcurl: the options of a send, and the callbacks through which libcurl's
// progress becomes statuses. Everything here runs on the engine thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transport/engine.h"
#include "transport/states.h"

namespace transport::detail {

namespace {

constexpr size_t HeaderBlockLimit = 256 * 1024;   // an endless header stream fails instead of eating memory
constexpr long MaxRedirects = 30;
constexpr long ReceiveBufferSize = 64 * 1024;

bool StartsWithNoCase(std::string_view AText, std::string_view APrefix) {
    if (AText.size() < APrefix.size()) return false;
    for (size_t I = 0; I < APrefix.size(); ++I)
        if (std::tolower(static_cast<unsigned char>(AText[I])) != std::tolower(static_cast<unsigned char>(APrefix[I])))
            return false;
    return true;
}

std::string_view Trim(std::string_view AText) {
    while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
    while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t' || AText.back() == '\r' || AText.back() == '\n'))
        AText.remove_suffix(1);
    return AText;
}

std::string LowerScheme(const std::string& AUrl) {
    std::string Scheme = AUrl.substr(0, AUrl.find(':'));
    for (char& C : Scheme) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Scheme;
}

std::string HostOf(const std::string& AUrl) {
    std::string Host;
    if (CURLU* U = curl_url()) {
        char* Part = nullptr;
        if (curl_url_set(U, CURLUPART_URL, AUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(U, CURLUPART_HOST, &Part, 0) == CURLUE_OK) {
            Host = Part;
            curl_free(Part);
        }
        curl_url_cleanup(U);
    }
    if (Host.size() > 2 && Host.front() == '[') Host = Host.substr(1, Host.size() - 2);
    return Host;
}

/// ALocation resolved against ABase, as libcurl resolves it when it follows.
bool ResolveLocation(const std::string& ABase, const std::string& ALocation, std::string& AResult) {
    CURLU* U = curl_url();
    if (!U) return false;
    char* Full = nullptr;
    bool Ok = curl_url_set(U, CURLUPART_URL, ABase.c_str(), 0) == CURLUE_OK &&
              curl_url_set(U, CURLUPART_URL, ALocation.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK &&
              curl_url_get(U, CURLUPART_URL, &Full, 0) == CURLUE_OK;
    if (Ok) AResult = Full;
    curl_free(Full);
    curl_url_cleanup(U);
    return Ok;
}

std::string ProxyHost(const std::string& AProxy) {
    std::string Url = AProxy.find("://") == std::string::npos ? "http://" + AProxy : AProxy;
    return HostOf(Url);
}

TRequest& RequestOf(TTransfer& T) { return *T.Request; }
uint64_t Gen(const TTransfer& T) { return T.Plan.Generation; }

void Touch(TTransfer& T) { T.LastActivity = TClock::now(); }

void Publish(TTransfer& T, DWORD ACode, std::string ABlock) {
    T.Become(TTransfer::TState::Published);
    T.EverPublished = true;
    RequestOf(T).EngineResponse(Gen(T), ACode, std::move(ABlock));
}

void MaybeReportSent(TTransfer& T) {
    if (T.HeadOut && !T.Reported31 && T.BodyOut >= T.Plan.Body.size()) {
        T.Reported31 = true;
        if (T.State == TTransfer::TState::Sending) T.Become(TTransfer::TState::Waiting);
        RequestOf(T).EngineNumber(Gen(T), INTERNET_STATUS_REQUEST_SENT, static_cast<DWORD>(T.BytesOut));
    }
}

// ---- TLS ----------------------------------------------------------------------------------------

/// Accepts a chain whose only fault is a certificate outside its validity period.
int VerifyIgnoringDate(int AOk, X509_STORE_CTX* AStore) {
    if (AOk) return 1;
    int Error = X509_STORE_CTX_get_error(AStore);
    if (Error == X509_V_ERR_CERT_HAS_EXPIRED || Error == X509_V_ERR_CERT_NOT_YET_VALID) {
        X509_STORE_CTX_set_error(AStore, X509_V_OK);   // else the handshake's verify result keeps the error
        return 1;
    }
    return 0;
}

CURLcode IgnoreDateContext(CURL*, void* AContext, void*) {
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(AContext), SSL_VERIFY_PEER, VerifyIgnoringDate);
    return CURLE_OK;
}

// ---- libcurl callbacks --------------------------------------------------------------------------

int ResolverStart(void*, void*, void* AClient) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    if (!T.Reported10) {
        T.Reported10 = true;
        RequestOf(T).EngineText(Gen(T), INTERNET_STATUS_RESOLVING_NAME, T.HopHost);
    }
    return 0;
}

std::string AddressText(const sockaddr* AAddress) {
    char Text[INET6_ADDRSTRLEN] = {};
    if (AAddress->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(AAddress)->sin_addr, Text, sizeof Text);
    else if (AAddress->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(AAddress)->sin6_addr, Text, sizeof Text);
    return Text;
}

curl_socket_t OpenSocket(void* AClient, curlsocktype, curl_sockaddr* AAddress) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    curl_socket_t Socket = socket(AAddress->family, AAddress->socktype | SOCK_CLOEXEC, AAddress->protocol);
    if (Socket < 0) return CURL_SOCKET_BAD;
    T.Session->Sockets[Socket] = TSocketUse{nullptr, &T};
    if (!T.Reported20) {   // the first attempt of the hop; a second address family tried in parallel is not news
        T.Reported20 = true;
        std::string Address = AddressText(&AAddress->addr);
        TRequest& R = RequestOf(T);
        if (!T.Reported10) {   // a cached name is not resolved again, but the program still sees both steps
            T.Reported10 = true;
            R.EngineText(Gen(T), INTERNET_STATUS_RESOLVING_NAME, T.HopHost);
        }
        R.EngineText(Gen(T), INTERNET_STATUS_NAME_RESOLVED, Address);
        R.EngineText(Gen(T), INTERNET_STATUS_CONNECTING_TO_SERVER, Address);
    }
    Touch(T);
    return Socket;
}

/// Finds the socket whose local port is ALocalPort and makes T its user, so that its closing is
/// reported to T's request.
void ClaimSocket(TTransfer& T, int ALocalPort) {
    for (auto& [Socket, Use] : T.Session->Sockets) {
        if (Use.Owner == &T) Use.Owner = nullptr;
        if (Use.Opener == &T) Use.Opener = nullptr;   // connected now: in use as the owner, or pooled
        sockaddr_storage Local{};
        socklen_t Length = sizeof Local;
        if (getsockname(Socket, reinterpret_cast<sockaddr*>(&Local), &Length) != 0) continue;
        int Port = Local.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&Local)->sin_port)
                   : Local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&Local)->sin6_port)
                                                 : -1;
        if (Port == ALocalPort) Use.Owner = &T;
    }
}

int PreRequest(void* AClient, char* APrimaryIp, char*, int, int ALocalPort) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    TRequest& R = RequestOf(T);
    if (T.Reported20) R.EngineText(Gen(T), INTERNET_STATUS_CONNECTED_TO_SERVER, APrimaryIp ? APrimaryIp : "");
    T.Reported10 = T.Reported20 = false;
    ClaimSocket(T, ALocalPort);
    R.EngineStatus(Gen(T), INTERNET_STATUS_SENDING_REQUEST);
    T.HeadOut = T.Reported31 = T.ConnectOut = false;
    T.BytesOut = T.BodyOut = 0;
    T.Become(TTransfer::TState::Sending);
    // libcurl never clears its socket errno; what a failure leaves there is news only if it
    // changed since this request went out.
    curl_easy_getinfo(T.Easy.get(), CURLINFO_OS_ERRNO, &T.ErrnoAtRequest);
    Touch(T);
    return CURL_PREREQFUNC_OK;
}

int Debug(CURL*, curl_infotype AType, char* AData, size_t ASize, void* AClient) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    switch (AType) {
    case CURLINFO_HEADER_OUT:
        Touch(T);
        if (ASize >= 8 && std::memcmp(AData, "CONNECT ", 8) == 0) {
            T.ConnectOut = true;
        } else {
            T.ConnectOut = false;
            T.HeadOut = true;
            T.BytesOut += ASize;
            MaybeReportSent(T);
        }
        break;
    case CURLINFO_DATA_OUT:
        Touch(T);
        if (!T.ConnectOut) {
            T.BytesOut += ASize;
            T.BodyOut += ASize;
            MaybeReportSent(T);
        }
        break;
    case CURLINFO_DATA_IN: {
        // One network read of the body (framing included, ignored bodies too).
        Touch(T);
        TRequest& R = RequestOf(T);
        R.EngineStatus(Gen(T), INTERNET_STATUS_RECEIVING_RESPONSE);
        R.EngineNumber(Gen(T), INTERNET_STATUS_RESPONSE_RECEIVED, static_cast<DWORD>(ASize));
        break;
    }
    case CURLINFO_HEADER_IN:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
        Touch(T);
        break;
    default:
        break;
    }
    return 0;
}

/// The empty line closing a header block: what the block means. False aborts the transfer (with
/// T.Override set).
bool EndOfBlock(TTransfer& T) {
    TRequest& R = RequestOf(T);
    const DWORD Code = T.BlockCode;
    const DWORD Flags = T.Plan.Flags;
    if (T.BlockIsConnect) {
        // The proxy's answer to CONNECT. If libcurl ends the transfer on it (a 407 it cannot
        // answer, a 403 or 502 refusal), it is the response the program sees.
        T.ConnectBlock = T.Block;
        T.ConnectCode = Code;
        return true;
    }
    if (Code >= 100 && Code < 200) {
        R.EngineStatus(Gen(T), INTERNET_STATUS_INTERMEDIATE_RESPONSE);
        return true;
    }
    if (Code >= 300 && Code < 400 && T.BlockHasLocation && !(Flags & INTERNET_FLAG_NO_AUTO_REDIRECT)) {
        if (++T.Redirects > MaxRedirects) return true;   // libcurl ends it as too many redirects
        std::string Next;
        if (!ResolveLocation(T.CurrentUrl, T.BlockLocation, Next)) {
            T.Override = ERROR_HTTP_REDIRECT_FAILED;
            std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "the redirect location cannot be followed");
            return false;
        }
        const std::string From = LowerScheme(T.CurrentUrl), To = LowerScheme(Next);
        if (To != "http" && To != "https") {
            T.Override = ERROR_HTTP_REDIRECT_FAILED;
            std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "redirect to a %s: URL refused", To.c_str());
            return false;
        }
        if (From == "http" && To == "https" && !(Flags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS)) {
            T.Override = ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR;
            std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "redirect from http to https refused");
            return false;
        }
        if (From == "https" && To == "http" && !(Flags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP)) {
            T.Override = ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
            std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "redirect from https to http refused");
            return false;
        }
        R.EngineText(Gen(T), INTERNET_STATUS_REDIRECT, Next);
        if (From != To) R.EngineStatus(Gen(T), INTERNET_STATUS_STATE_CHANGE);   // the security of the request changes
        T.CurrentUrl = std::move(Next);
        if (T.Plan.Proxy.empty()) T.HopHost = HostOf(T.CurrentUrl);
        return true;
    }
    const bool Auth = !(Flags & INTERNET_FLAG_NO_AUTH);
    if ((Code == 401 && Auth && T.Plan.Credentials.User) || (Code == 407 && Auth && T.Plan.Credentials.ProxyUser)) {
        // libcurl may answer this challenge itself with the credentials it has; the response is
        // final only if it does not (its body then arrives, or the transfer ends).
        T.Become(TTransfer::TState::Challenged);
        T.TentativeCode = Code;
        T.TentativeBlock = T.Block;
        return true;
    }
    Publish(T, Code, T.Block);
    return true;
}

bool ValidContentLength(std::string_view AValue, std::string& AFirst) {
    // RFC 9110 8.6: a list of identical values is one value; anything else is an invalid response.
    size_t Pos = 0;
    while (Pos <= AValue.size()) {
        size_t End = AValue.find(',', Pos);
        if (End == std::string_view::npos) End = AValue.size();
        std::string_view Item = Trim(AValue.substr(Pos, End - Pos));
        if (Item.empty() || !std::all_of(Item.begin(), Item.end(), [](char C) { return C >= '0' && C <= '9'; }))
            return false;
        if (AFirst.empty()) AFirst = Item;
        else if (AFirst != Item) return false;
        Pos = End + 1;
    }
    return true;
}

size_t Header(char* AData, size_t ASize, size_t ACount, void* AClient) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    const size_t Length = ASize * ACount;
    std::string_view Line(AData, Length);
    Touch(T);
    TRequest& R = RequestOf(T);
    if (Line.size() >= 5 && std::memcmp(Line.data(), "HTTP/", 5) == 0) {
        T.Block.assign(Trim(Line));
        T.Block += "\r\n";
        size_t Space = Line.find(' ');
        T.BlockCode = Space == std::string_view::npos ? 0 : static_cast<DWORD>(std::atoi(std::string(Line.substr(Space + 1, 3)).c_str()));
        T.BlockIsConnect = T.ConnectOut;
        T.BlockHasLocation = false;
        T.BlockLocation.clear();
        T.ContentLength.clear();
        T.Chunked = false;
        if (!T.BlockIsConnect) {
            // The answer began (a challenge before it was answered): the receive timeout applies.
            if (T.State == TTransfer::TState::Sending || T.State == TTransfer::TState::Challenged)
                T.Become(TTransfer::TState::Waiting);
            if (!T.Reported31 && T.BlockCode >= 200) {   // the server answered before the body was out
                T.Reported31 = true;
                R.EngineNumber(Gen(T), INTERNET_STATUS_REQUEST_SENT, static_cast<DWORD>(T.BytesOut));
            }
            R.EngineStatus(Gen(T), INTERNET_STATUS_RECEIVING_RESPONSE);
        }
        return Length;
    }
    if (Trim(Line).empty()) {
        T.Block += "\r\n";
        if (!T.BlockIsConnect) R.EngineNumber(Gen(T), INTERNET_STATUS_RESPONSE_RECEIVED, static_cast<DWORD>(T.Block.size()));
        return EndOfBlock(T) ? Length : 0;
    }
    if (T.Block.size() + Length > HeaderBlockLimit) {
        T.Override = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "the response header block exceeds %zu bytes", HeaderBlockLimit);
        return 0;
    }
    std::string_view Content = Line;
    while (!Content.empty() && (Content.back() == '\r' || Content.back() == '\n')) Content.remove_suffix(1);
    T.Block.append(Content);
    T.Block += "\r\n";
    if (StartsWithNoCase(Content, "Location:")) {
        T.BlockHasLocation = true;
        T.BlockLocation = Trim(Content.substr(9));
    } else if (StartsWithNoCase(Content, "Transfer-Encoding:")) {
        std::string Value(Trim(Content.substr(18)));
        for (char& C : Value) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        if (Value.find("chunked") != std::string::npos) T.Chunked = true;
    } else if (StartsWithNoCase(Content, "Content-Length:") && !T.BlockIsConnect) {
        if (!ValidContentLength(Content.substr(15), T.ContentLength)) {
            T.Override = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "malformed or conflicting Content-Length");
            return 0;
        }
    }
    return Length;
}

size_t Write(char* AData, size_t ASize, size_t ACount, void* AClient) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    const size_t Length = ASize * ACount;
    Touch(T);
    if (!T.IsPublished()) {
        // Body bytes prove the response is final: libcurl skips the bodies of responses it retries.
        if (T.State == TTransfer::TState::Challenged) Publish(T, T.TentativeCode, T.TentativeBlock);
        else Publish(T, T.BlockCode, T.Block);
    }
    if (!RequestOf(T).EngineBody(Gen(T), AData, Length)) {
        T.Become(TTransfer::TState::Paused);
        return CURL_WRITEFUNC_PAUSE;
    }
    return Length;
}

/// A PUT's body, handed out as libcurl sends it (and again from the start on a resend).
size_t ReadBody(char* ABuffer, size_t ASize, size_t ACount, void* AClient) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    const size_t Count = std::min(ASize * ACount, T.Plan.Body.size() - T.UploadOffset);
    std::memcpy(ABuffer, T.Plan.Body.data() + T.UploadOffset, Count);
    T.UploadOffset += Count;
    return Count;
}

int SeekBody(void* AClient, curl_off_t AOffset, int AOrigin) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    if (AOrigin != SEEK_SET || AOffset < 0 || static_cast<uint64_t>(AOffset) > T.Plan.Body.size())
        return CURL_SEEKFUNC_FAIL;
    T.UploadOffset = static_cast<size_t>(AOffset);
    return CURL_SEEKFUNC_OK;
}

const char* StateName(TTransfer::TState AState) {
    using S = TTransfer::TState;
    switch (AState) {
    case S::Prepared: return "Prepared";
    case S::Connecting: return "Connecting";
    case S::Sending: return "Sending";
    case S::Waiting: return "Waiting";
    case S::Challenged: return "Challenged";
    case S::Published: return "Published";
    case S::Paused: return "Paused";
    case S::Ended: return "Ended";
    }
    return "?";
}

bool Legal(TTransfer::TState AFrom, TTransfer::TState ATo) {
    using S = TTransfer::TState;
    if (AFrom == S::Ended) return false;
    switch (ATo) {
    case S::Connecting: return AFrom == S::Prepared;
    // A new connection for the next hop is made while Waiting; libcurl may send a request again
    // on a fresh connection when a reused one failed.
    case S::Sending: return AFrom == S::Connecting || AFrom == S::Sending || AFrom == S::Waiting || AFrom == S::Challenged;
    case S::Waiting: return AFrom == S::Sending || AFrom == S::Challenged;
    case S::Challenged: return AFrom == S::Waiting;
    case S::Published: return AFrom == S::Waiting || AFrom == S::Challenged || AFrom == S::Connecting || AFrom == S::Paused;
    case S::Paused: return AFrom == S::Published;
    case S::Ended: return true;
    default: return false;
    }
}

}  // namespace

void TTransfer::Become(TState ANext) {
    CheckTransition(Legal(State, ANext), "transfer", this, StateName(State), StateName(ANext));
    State = ANext;
}

int CloseSocketCallback(void* AClient, curl_socket_t ASocket) {
    auto* Session = static_cast<TEngineSession*>(AClient);
    TTransfer* Owner = nullptr;
    if (auto It = Session->Sockets.find(ASocket); It != Session->Sockets.end()) {
        Owner = It->second.Owner;
        Session->Sockets.erase(It);
    }
    if (Owner) RequestOf(*Owner).EngineStatus(Gen(*Owner), INTERNET_STATUS_CLOSING_CONNECTION);
    int Result = close(ASocket);
    if (Owner) RequestOf(*Owner).EngineStatus(Gen(*Owner), INTERNET_STATUS_CONNECTION_CLOSED);
    return Result;
}

std::optional<std::chrono::milliseconds> IdleLimit(const TTransfer& ATransfer) {
    const DWORD Limit = ATransfer.State == TTransfer::TState::Sending ? ATransfer.Plan.Timeouts.Send
                                                                      : ATransfer.Plan.Timeouts.Receive;
    if (Limit >= NoTimeoutFrom) return std::nullopt;
    return std::chrono::milliseconds(Limit);
}

bool SetupTransfer(TTransfer& T, DWORD& AError) {
    CURL* E = T.Easy.get();
    const TSendPlan& S = T.Plan;
    bool Ok = true;
    auto Set = [&](CURLoption AOption, auto AValue) {
        if (curl_easy_setopt(E, AOption, AValue) != CURLE_OK) Ok = false;
    };
    T.CurrentUrl = S.Url;
    T.HopHost = S.Proxy.empty() ? S.Host : ProxyHost(S.Proxy);

    Set(CURLOPT_PRIVATE, static_cast<void*>(&T));
    Set(CURLOPT_ERRORBUFFER, T.ErrorBuffer);
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_PATH_AS_IS, 1L);
    if (curl_easy_setopt(E, CURLOPT_URL, S.Url.c_str()) != CURLE_OK) {
        AError = ERROR_INTERNET_INVALID_URL;
        return false;
    }
    if (!S.Agent.empty()) Set(CURLOPT_USERAGENT, S.Agent.c_str());

    const std::string& Verb = S.Verb;
    if (Verb == "HEAD") {
        Set(CURLOPT_NOBODY, 1L);
    } else if (Verb == "GET" && !S.HasBody) {
        Set(CURLOPT_HTTPGET, 1L);
    } else if (Verb == "PUT") {
        // As an upload, not a custom verb: libcurl then turns it into a GET without a body on a
        // 303 and keeps method and body on 301, 302, 307 and 308. The seek rewinds the body for
        // a retry on a fresh connection or an authentication leg.
        Set(CURLOPT_UPLOAD, 1L);
        Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(S.Body.size()));
        Set(CURLOPT_READFUNCTION, ReadBody);
        Set(CURLOPT_READDATA, static_cast<void*>(&T));
        Set(CURLOPT_SEEKFUNCTION, SeekBody);
        Set(CURLOPT_SEEKDATA, static_cast<void*>(&T));
    } else {
        if (Verb != "POST") Set(CURLOPT_CUSTOMREQUEST, Verb.c_str());   // kept across redirects
        if (S.HasBody || Verb == "POST") {
            Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(S.Body.size()));
            Set(CURLOPT_POSTFIELDS, S.Body.data());
        }
    }
    for (const std::string& Line : S.Headers) {
        curl_slist* Longer = curl_slist_append(T.HeaderList.get(), Line.c_str());
        if (!Longer) {
            AError = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
        (void)T.HeaderList.release();   // the list grew in place: Longer is its head
        T.HeaderList.reset(Longer);
    }
    Set(CURLOPT_HTTPHEADER, T.HeaderList.get());

    Set(CURLOPT_FOLLOWLOCATION, (S.Flags & INTERNET_FLAG_NO_AUTO_REDIRECT) ? 0L : 1L);
    Set(CURLOPT_MAXREDIRS, MaxRedirects);

    if (!(S.Flags & INTERNET_FLAG_NO_AUTH)) {
        // libcurl sends these only to the host they were given for, never to a redirect's target.
        if (S.Credentials.User) {
            Set(CURLOPT_USERNAME, S.Credentials.User->c_str());
            Set(CURLOPT_PASSWORD, S.Credentials.Password ? S.Credentials.Password->c_str() : "");
            Set(CURLOPT_HTTPAUTH, S.ServerAuth ? S.ServerAuth : static_cast<long>(CURLAUTH_ANY));
        }
        if (S.Credentials.ProxyUser) {
            Set(CURLOPT_PROXYUSERNAME, S.Credentials.ProxyUser->c_str());
            Set(CURLOPT_PROXYPASSWORD, S.Credentials.ProxyPassword ? S.Credentials.ProxyPassword->c_str() : "");
            Set(CURLOPT_PROXYAUTH, S.ProxyAuth ? S.ProxyAuth : static_cast<long>(CURLAUTH_ANY));
        }
    }
    Set(CURLOPT_PROXY, S.Proxy.c_str());   // always set: libcurl must not read the environment itself
    if (!S.NoProxy.empty()) Set(CURLOPT_NOPROXY, S.NoProxy.c_str());
    // Covers the name, TCP, a proxy's CONNECT and TLS: libcurl counts until the connection is
    // ready for the request. libcurl reads 0 as its own default, so "no limit" is its largest.
    Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<DWORD>(S.Timeouts.Connect, NoTimeoutFrom)));

    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, (S.Flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
    if (S.Trust.Override) {
        Set(CURLOPT_CAINFO, S.Trust.CaFile.empty() ? nullptr : S.Trust.CaFile.c_str());
        Set(CURLOPT_CAPATH, S.Trust.CaPath.empty() ? nullptr : S.Trust.CaPath.c_str());
    }
    if (S.Flags & INTERNET_FLAG_IGNORE_CERT_DATE_INVALID) {
        Set(CURLOPT_SSL_CTX_FUNCTION, IgnoreDateContext);
        // libcurl matches pooled connections and cached TLS sessions by its TLS options, which do
        // not include the context callback. This option does nothing with OpenSSL but is compared,
        // so a connection opened with the date check relaxed never serves a strict request.
        Set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    }

    // Only a hint: libcurl refuses it on a reused handle that still holds its receive buffer (after
    // a failed resolve, for one), and the transfer works the same without it.
    curl_easy_setopt(E, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
    Set(CURLOPT_VERBOSE, 1L);   // the debug callback sees each network read and what was sent
    Set(CURLOPT_DEBUGFUNCTION, Debug);
    Set(CURLOPT_DEBUGDATA, static_cast<void*>(&T));
    Set(CURLOPT_HEADERFUNCTION, Header);
    Set(CURLOPT_HEADERDATA, static_cast<void*>(&T));
    Set(CURLOPT_WRITEFUNCTION, Write);
    Set(CURLOPT_WRITEDATA, static_cast<void*>(&T));
    Set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&T));
    // Kept by each connection for as long as it lives, so it names the session state, not the transfer.
    Set(CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
    Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(T.Session));
    Set(CURLOPT_RESOLVER_START_FUNCTION, ResolverStart);
    Set(CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&T));
    Set(CURLOPT_PREREQFUNCTION, PreRequest);
    Set(CURLOPT_PREREQDATA, static_cast<void*>(&T));
    if (!Ok) AError = ERROR_INTERNET_INTERNAL_ERROR;
    return Ok;
}

void FinishTransfer(TTransfer& T, CURLcode AResult) {
    TRequest& R = RequestOf(T);
    DWORD Error = 0;
    std::string Text;
    if (AResult != CURLE_OK) {
        Error = T.Override ? T.Override : MapCurlResult(AResult, T.Easy.get(), T);
        Text = T.ErrorBuffer[0] ? T.ErrorBuffer : curl_easy_strerror(AResult);
    }
    if (!T.IsPublished()) {
        long ConnectCode = 0;
        if (AResult != CURLE_OK && !T.Override) curl_easy_getinfo(T.Easy.get(), CURLINFO_HTTP_CONNECTCODE, &ConnectCode);
        if (AResult == CURLE_OK) {
            // A challenge that stood (libcurl had nothing more to answer it with), or a final
            // response without a body.
            if (T.State == TTransfer::TState::Challenged) Publish(T, T.TentativeCode, T.TentativeBlock);
            else Publish(T, T.BlockCode, T.Block);
        } else if (ConnectCode >= 300 && static_cast<DWORD>(ConnectCode) == T.ConnectCode && !T.ConnectBlock.empty()) {
            // The proxy refused the tunnel (or its login): its answer is the response, without
            // the body, which libcurl does not read. A refusal from before a tunnel that later
            // came up is not: libcurl's code is then the tunnel's 200.
            Publish(T, T.ConnectCode, T.ConnectBlock);
            Error = 0;
            Text.clear();
        } else {
            // A held challenge whose automatic answer failed is that failure, not the challenge.
            R.EngineSendFailed(Gen(T), Error, std::move(Text));
            return;
        }
    }
    R.EngineBodyEnd(Gen(T), Error, std::move(Text));
}

}  // namespace transport::detail
