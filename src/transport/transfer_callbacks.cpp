// The libcurl callbacks of one transfer: how libcurl's progress becomes statuses, the response's
// head and body, and the body of an upload. Everything here runs on the engine thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/transfer_internal.h"
#include "common/text.h"

namespace transport::detail {

int ResolverStart(void*, void*, void* AClient) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    if (!T.Reported10) {
        T.Reported10 = true;
        RequestOf(T).EngineText(Gen(T), INTERNET_STATUS_RESOLVING_NAME, T.HopHost);
    }
    return 0;
}

namespace {

std::string AddressText(const sockaddr* AAddress) {
    char Text[INET6_ADDRSTRLEN] = {};
    if (AAddress->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(AAddress)->sin_addr, Text, sizeof Text);
    else if (AAddress->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(AAddress)->sin6_addr, Text, sizeof Text);
    return Text;
}

}  // namespace

curl_socket_t OpenSocket(void* AClient, curlsocktype, curl_sockaddr* AAddress) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    curl_socket_t Socket = socket(AAddress->family, AAddress->socktype | SOCK_CLOEXEC, AAddress->protocol);
    T.SocketErrno = Socket < 0 ? errno : 0;   // libcurl only learns that there is no socket
    if (Socket < 0) return CURL_SOCKET_BAD;
    TSocketUse& Use = SocketRegistry().Sockets[Socket];
    Use = TSocketUse{};
    Use.Opener = &T;
    Use.Server = ServerKey(T.CurrentUrl, T.Plan.Proxy);
    T.Opening.push_back(Socket);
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

namespace {

int PortOf(curl_socket_t ASocket, bool APeer) {
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    if ((APeer ? getpeername(ASocket, reinterpret_cast<sockaddr*>(&Address), &Length)
               : getsockname(ASocket, reinterpret_cast<sockaddr*>(&Address), &Length)) != 0)
        return -1;
    return Address.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&Address)->sin_port)
           : Address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&Address)->sin6_port)
                                           : -1;
}

/// Finds the socket the request goes out on (local port ALocalPort, server port APeerPort) and
/// makes T one of its users, so that its closing is reported to T's request. It is one T has just
/// connected, or a pooled one, claimed before.
void ClaimSocket(TTransfer& T, int ALocalPort, int APeerPort) {
    const std::vector<curl_socket_t> Opened = T.Opening;
    ReleaseSockets(T);   // connected now: in use by T, or pooled (a parallel attempt that lost is closed)
    TSocketRegistry& R = SocketRegistry();
    curl_socket_t Found = CURL_SOCKET_BAD;
    for (curl_socket_t Socket : Opened)
        if (Found == CURL_SOCKET_BAD && R.Sockets.count(Socket) && PortOf(Socket, false) == ALocalPort) Found = Socket;
    if (Found == CURL_SOCKET_BAD) {
        auto [First, Last] = R.ByLocalPort.equal_range(ALocalPort);
        for (auto It = First; It != Last && Found == CURL_SOCKET_BAD; ++It)
            if (PortOf(It->second, true) == APeerPort) Found = It->second;
    }
    auto It = Found == CURL_SOCKET_BAD ? R.Sockets.end() : R.Sockets.find(Found);
    if (It == R.Sockets.end()) return;
    TSocketUse& Use = It->second;
    if (Use.LocalPort < 0) {
        Use.LocalPort = ALocalPort;
        R.ByLocalPort.emplace(ALocalPort, Found);
    }
    Use.Users.push_back(&T);
    T.Using = Found;
    R.Recount(Found, Use);
}

}  // namespace

int PreRequest(void* AClient, char* APrimaryIp, char*, int APrimaryPort, int ALocalPort) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    TRequest& R = RequestOf(T);
    if (T.Reported20) R.EngineText(Gen(T), INTERNET_STATUS_CONNECTED_TO_SERVER, APrimaryIp ? APrimaryIp : "");
    T.Reported10 = T.Reported20 = false;
    ClaimSocket(T, ALocalPort, APrimaryPort);
    R.EngineStatus(Gen(T), INTERNET_STATUS_SENDING_REQUEST);
    T.HeadOut = T.Reported31 = T.ConnectOut = false;
    T.BytesOut = T.BodyOut = T.BodyReported = 0;
    T.Taken = 0;   // libcurl counts each request's body afresh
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
        T.LastOut = T.LastActivity;
        if (ASize >= 8 && std::memcmp(AData, "CONNECT ", 8) == 0) {
            T.ConnectOut = true;
        } else {
            const std::string_view Head(AData, ASize);
            T.AnswerOut = Head.find("\r\nAuthorization: Basic ") != Head.npos ||
                          Head.find("\r\nAuthorization: Digest ") != Head.npos;
            T.ProxyAnswerOut = Head.find("\r\nProxy-Authorization: Basic ") != Head.npos ||
                               Head.find("\r\nProxy-Authorization: Digest ") != Head.npos;
            T.ConnectOut = false;
            T.HeadOut = true;
            RequestOf(T).EngineSentHead(Gen(T), std::string(Head));
            T.BytesOut += ASize;
            MaybeReportSent(T);
        }
        break;
    case CURLINFO_DATA_OUT:
        Touch(T);
        T.LastOut = T.LastActivity;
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

namespace {

/// A verb that goes to libcurl as a custom request: all but GET, HEAD, POST and PUT.
bool IsCustomVerb(const std::string& AVerb) {
    return AVerb != "GET" && AVerb != "HEAD" && AVerb != "POST" && AVerb != "PUT";
}

/// A Digest challenge that says the nonce answered was stale, not the credentials wrong.
bool SaysStale(const std::string& ABlock) {
    const std::string Lower = common::LowerAscii(ABlock);
    return Lower.find("stale=true") != std::string::npos || Lower.find("stale=\"true\"") != std::string::npos;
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
        if (const DWORD Verdict = RedirectVerdict(T.CurrentUrl, Next, Flags, T.ErrorBuffer, sizeof T.ErrorBuffer)) {
            T.Override = Verdict;
            return false;
        }
        // A 303 points at another resource, fetched with GET (HEAD stays HEAD). libcurl switches
        // the request itself, but it would keep a custom verb such as DELETE.
        if (Code == 303 && IsCustomVerb(T.Plan.Verb)) curl_easy_setopt(T.Easy.get(), CURLOPT_CUSTOMREQUEST, nullptr);
        R.EngineText(Gen(T), INTERNET_STATUS_REDIRECT, Next);
        LeaveOriginHeaders(T, Next);
        // The security of the request changes.
        if (LowerScheme(T.CurrentUrl) != LowerScheme(Next)) R.EngineStatus(Gen(T), INTERNET_STATUS_STATE_CHANGE);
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
        // The server refused the answer this request carried. libcurl reads a scheme's challenge
        // once per handle until it answers one itself, so on a handle that answered from an
        // earlier challenge it would send the refused answer once more: as a browser, the refusal
        // stands instead. libcurl counts its resend as a redirect, so that is where it stops,
        // with the connection kept. A stale nonce is no refusal: that resend is libcurl's to make.
        if ((Code == 401 ? T.AnswerOut : T.ProxyAnswerOut) && !SaysStale(T.Block)) {
            long Follows = 0;
            curl_easy_getinfo(T.Easy.get(), CURLINFO_REDIRECT_COUNT, &Follows);
            T.RetryStopped = curl_easy_setopt(T.Easy.get(), CURLOPT_MAXREDIRS, Follows) == CURLE_OK;
        }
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

bool IsInterim(const TTransfer& T) { return !T.BlockIsConnect && T.BlockCode >= 100 && T.BlockCode < 200; }

/// Whether the block, just grown, stays within the limits. False ends the transfer with
/// T.Override set; a final block past the caller's limit is published first, as far as it came, so
/// that the caller finds it too large for its buffer, as it would the whole block.
bool WithinLimits(TTransfer& T) {
    const size_t Size = T.InterimBytes + T.Block.size();
    if (IsInterim(T)) {
        if (Size <= InterimBytesLimit) return true;
        T.Override = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "the interim responses exceed %zu bytes", InterimBytesLimit);
        return false;
    }
    if (Size > HeaderBlockLimit) {
        T.Override = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "the response header block exceeds %zu bytes", HeaderBlockLimit);
        return false;
    }
    // Trailers of a published response grow a block the caller already has.
    if (T.BlockIsConnect || !T.Plan.HeaderLimit || T.Block.size() <= T.Plan.HeaderLimit || T.IsPublished()) return true;
    if (!T.Block.ends_with("\r\n\r\n")) T.Block += "\r\n";
    RequestOf(T).EngineNumber(Gen(T), INTERNET_STATUS_RESPONSE_RECEIVED, static_cast<DWORD>(T.Block.size()));
    Publish(T, T.BlockCode, T.Block);
    T.Override = ERROR_INSUFFICIENT_BUFFER;
    std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "the response header block exceeds the %lu bytes the caller takes",
                  static_cast<unsigned long>(T.Plan.HeaderLimit));
    return false;
}

}  // namespace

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
        // The first answer on a server's connection says whether it multiplexes (ALPN chose h2).
        if (!T.BlockIsConnect) LearnProtocol(T, Line.starts_with("HTTP/2"));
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
        if (IsInterim(T) && ++T.InterimBlocks > InterimResponseLimit) {
            T.Override = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "more than %zu interim responses", InterimResponseLimit);
            return 0;
        }
        return WithinLimits(T) ? Length : 0;
    }
    if (Trim(Line).empty()) {
        T.Block += "\r\n";
        if (!WithinLimits(T)) return 0;
        if (IsInterim(T)) T.InterimBytes += T.Block.size();
        if (!T.BlockIsConnect) R.EngineNumber(Gen(T), INTERNET_STATUS_RESPONSE_RECEIVED, static_cast<DWORD>(T.Block.size()));
        return EndOfBlock(T) ? Length : 0;
    }
    std::string_view Content = Line;
    while (!Content.empty() && (Content.back() == '\r' || Content.back() == '\n')) Content.remove_suffix(1);
    T.Block.append(Content);
    T.Block += "\r\n";
    if (!WithinLimits(T)) return 0;
    if (common::StartsWithTextAscii(Content, "Location:")) {
        T.BlockHasLocation = true;
        T.BlockLocation = Trim(Content.substr(9));
    } else if (common::StartsWithTextAscii(Content, "Transfer-Encoding:")) {
        std::string Value(Trim(Content.substr(18)));
        Value = common::LowerAscii(Value);
        if (Value.find("chunked") != std::string::npos) T.Chunked = true;
    } else if (common::StartsWithTextAscii(Content, "Content-Length:") && !T.BlockIsConnect) {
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
    if (T.Draining) {   // read only to keep the connection: dropped, and cut once it is too long
        if (Length > T.DrainLeft) return 0;
        T.DrainLeft -= Length;
        T.Taken += Length;
        return Length;
    }
    if (!T.IsPublished()) {
        // Body bytes prove the response is final: libcurl skips the bodies of responses it retries.
        if (T.State == TTransfer::TState::Challenged) Publish(T, T.TentativeCode, T.TentativeBlock);
        else Publish(T, T.BlockCode, T.Block);
    }
    if (WaitsForItsConnection(T)) {
        T.Stilled = true;
        T.Become(TTransfer::TState::Paused);
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!RequestOf(T).EngineBody(Gen(T), AData, Length)) {
        T.Become(TTransfer::TState::Paused);
        return CURL_WRITEFUNC_PAUSE;
    }
    T.Taken += Length;
    return Length;
}

/// A PUT's body, handed out as libcurl sends it (and again from the start on a resend).
size_t ReadBody(char* ABuffer, size_t ASize, size_t ACount, void* AClient) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    const size_t Count = static_cast<size_t>(std::min<uint64_t>(ASize * ACount, T.Plan.BodySize() - T.UploadOffset));
    if (const TBodyFile* File = T.Plan.BodyFile.get()) {
        // Read as it goes out, a buffer at a time: memory stays the same whatever the file's size.
        ssize_t Got;
        do Got = pread(File->Fd, ABuffer, Count, static_cast<off_t>(T.UploadOffset));
        while (Got < 0 && errno == EINTR);
        if (Count > 0 && Got <= 0) {   // it shrank or failed since the send announced its length
            T.Override = ERROR_INTERNET_CONNECTION_ABORTED;
            std::snprintf(T.ErrorBuffer, sizeof T.ErrorBuffer, "the request body file '%s' %s at byte %llu",
                          File->Path.c_str(), Got < 0 ? std::strerror(errno) : "ended early",
                          static_cast<unsigned long long>(T.UploadOffset));
            return CURL_READFUNC_ABORT;
        }
        T.UploadOffset += static_cast<uint64_t>(Got);
        return static_cast<size_t>(Got);
    }
    std::memcpy(ABuffer, T.Plan.Body.data() + T.UploadOffset, Count);
    T.UploadOffset += Count;
    return Count;
}

int SeekBody(void* AClient, curl_off_t AOffset, int AOrigin) {
    TTransfer& T = *static_cast<TTransfer*>(AClient);
    if (AOrigin != SEEK_SET || AOffset < 0 || static_cast<uint64_t>(AOffset) > T.Plan.BodySize())
        return CURL_SEEKFUNC_FAIL;
    T.UploadOffset = static_cast<uint64_t>(AOffset);
    return CURL_SEEKFUNC_OK;
}

void ReleaseSockets(TTransfer& T) {
    TSocketRegistry& R = SocketRegistry();
    if (T.Using != CURL_SOCKET_BAD) {
        if (auto It = R.Sockets.find(T.Using); It != R.Sockets.end()) {
            std::erase(It->second.Users, &T);
            R.Recount(It->first, It->second);
        }
        T.Using = CURL_SOCKET_BAD;
    }
    for (curl_socket_t Socket : T.Opening)
        if (auto It = R.Sockets.find(Socket); It != R.Sockets.end() && It->second.Opener == &T) {
            It->second.Opener = nullptr;
            R.Recount(Socket, It->second);
        }
    T.Opening.clear();
}

int CloseSocketCallback(void* AClient, curl_socket_t ASocket) {
    auto& R = *static_cast<TSocketRegistry*>(AClient);
    std::vector<TTransfer*> Users;
    if (auto It = R.Sockets.find(ASocket); It != R.Sockets.end()) {
        TSocketUse& Use = It->second;
        Users.swap(Use.Users);
        if (Use.Opener) std::erase(Use.Opener->Opening, ASocket);
        for (TTransfer* U : Users) U->Using = CURL_SOCKET_BAD;
        if (auto Idle = R.Idle.find(Use.Server); Idle != R.Idle.end()) {
            Idle->second.erase(ASocket);
            if (Idle->second.empty()) R.Idle.erase(Idle);
        }
        if (Use.LocalPort >= 0) {
            auto [First, Last] = R.ByLocalPort.equal_range(Use.LocalPort);
            for (auto P = First; P != Last; ++P)
                if (P->second == ASocket) {
                    R.ByLocalPort.erase(P);
                    break;
                }
        }
        ForgetConnection(Use);
        R.Sockets.erase(It);
    }
    // Both statuses are decided at once: a resend between them would otherwise keep the first.
    // Only the requests on it now hear of it, never one that used it before.
    for (TTransfer* U : Users) RequestOf(*U).EngineConnectionClosed(Gen(*U));
    return close(ASocket);
}

}  // namespace transport::detail
