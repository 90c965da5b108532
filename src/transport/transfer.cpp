// One transfer on libcurl: the options of a send, how its outcome is reported, and its state
// table. The callbacks are in transfer_callbacks.cpp, the TLS and redirect policies in
// transfer_policy.cpp. Everything here runs on the engine thread, except SetupTransfer (the sender).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "transport/decoding.h"
#include "transport/states.h"
#include "transport/transfer_internal.h"
#include "common/text.h"

namespace transport::detail {


std::string_view Trim(std::string_view AText) {
    while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
    while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t' || AText.back() == '\r' || AText.back() == '\n'))
        AText.remove_suffix(1);
    return AText;
}

std::string LowerScheme(const std::string& AUrl) {
    std::string Scheme = AUrl.substr(0, AUrl.find(':'));
    Scheme = common::LowerAscii(Scheme);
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

std::string OriginOf(const std::string& AUrl) {
    std::string Origin;
    if (CURLU* U = curl_url()) {
        char *Scheme = nullptr, *Host = nullptr, *Port = nullptr;
        if (curl_url_set(U, CURLUPART_URL, AUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(U, CURLUPART_SCHEME, &Scheme, 0) == CURLUE_OK &&
            curl_url_get(U, CURLUPART_HOST, &Host, 0) == CURLUE_OK &&
            curl_url_get(U, CURLUPART_PORT, &Port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            Origin = common::LowerAscii(std::string(Scheme) + "://" + Host + ":" + Port);
        curl_free(Scheme);
        curl_free(Host);
        curl_free(Port);
        curl_url_cleanup(U);
    }
    return Origin;
}

void LeaveOriginHeaders(TTransfer& T, const std::string& ANext) {
    // libcurl itself keeps a program's Authorization and Cookie lines from another origin; a
    // Proxy-Authorization line is for a proxy only where the request goes through one in the
    // clear, and otherwise goes to the server, so it must not follow either.
    if (!T.Plan.Proxy.empty() && LowerScheme(ANext) == "http") return;
    if (OriginOf(T.CurrentUrl) == OriginOf(ANext)) return;
    TSlistHandle Kept;
    bool Dropped = false;
    for (const curl_slist* Item = T.HeaderList.get(); Item; Item = Item->next) {
        if (common::StartsWithTextAscii(Item->data, "Proxy-Authorization:")) {
            Dropped = true;
            continue;
        }
        curl_slist* Longer = curl_slist_append(Kept.get(), Item->data);
        if (!Longer) return;   // out of memory: the list stays as it was
        (void)Kept.release();
        Kept.reset(Longer);
    }
    if (!Dropped) return;
    // Read by libcurl when it builds the next request of the follow, after this callback.
    curl_easy_setopt(T.Easy.get(), CURLOPT_HTTPHEADER, Kept.get());
    T.HeaderList = std::move(Kept);
}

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


void Publish(TTransfer& T, DWORD ACode, std::string ABlock) {
    T.Become(TTransfer::TState::Published);
    T.EverPublished = true;
    T.PublishedCode = ACode;
    RequestOf(T).EngineResponse(Gen(T), ACode, std::move(ABlock));
}

void MaybeReportSent(TTransfer& T) {
    if (!T.HeadOut || T.Reported31) return;
    if (T.BodyOut >= T.Plan.BodySize()) {
        T.Reported31 = true;
        if (T.State == TTransfer::TState::Sending) T.Become(TTransfer::TState::Waiting);
        RequestOf(T).EngineNumber(Gen(T), INTERNET_STATUS_REQUEST_SENT, static_cast<DWORD>(T.BytesOut));
    } else if (T.BodyOut - T.BodyReported >= SentProgressStep) {
        // A large body's progress as it goes, so that a program can show it.
        T.BodyReported = T.BodyOut;
        RequestOf(T).EngineNumber(Gen(T), INTERNET_STATUS_REQUEST_SENT, static_cast<DWORD>(T.BytesOut));
    }
}

namespace {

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
    case S::Held: return "Held";
    case S::Ended: return "Ended";
    }
    return "?";
}

bool Legal(TTransfer::TState AFrom, TTransfer::TState ATo) {
    using S = TTransfer::TState;
    if (AFrom == S::Ended) return false;
    switch (ATo) {
    case S::Connecting: return AFrom == S::Prepared || AFrom == S::Sending || AFrom == S::Waiting;
    // A new connection for the next hop is made while Waiting; libcurl may send a request again
    // on a fresh connection when a reused one failed.
    case S::Sending: return AFrom == S::Connecting || AFrom == S::Sending || AFrom == S::Waiting || AFrom == S::Challenged;
    case S::Waiting: return AFrom == S::Sending || AFrom == S::Challenged;
    case S::Challenged: return AFrom == S::Waiting;
    case S::Published: return AFrom == S::Waiting || AFrom == S::Challenged || AFrom == S::Connecting || AFrom == S::Paused;
    case S::Paused: return AFrom == S::Published;
    case S::Held: return AFrom == S::Published;
    case S::Ended: return true;
    default: return false;
    }
}

}  // namespace

void TTransfer::Become(TState ANext) {
    CheckTransition(Legal(State, ANext), "transfer", this, StateName(State), StateName(ANext));
    const TState Before = State;
    State = ANext;
    if (Before == TState::Paused) Stilled = false;
    // A limit that begins to apply, or another one (Sending has its own), may be due before the
    // watchdog's next look.
    using S = TState;
    if (ANext == S::Sending || ANext == S::Waiting || (ANext == S::Published && Before == S::Paused))
        if (const auto Limit = IdleLimit(*this)) LookBy(LastActivity + *Limit / 2);
}

std::optional<std::chrono::milliseconds> IdleLimit(const TTransfer& ATransfer) {
    const DWORD Limit = ATransfer.State == TTransfer::TState::Sending ? ATransfer.Plan.Timeouts.Send
                                                                      : ATransfer.Plan.Timeouts.Receive;
    // The rest of a body nobody reads is not worth a long wait: a resend waits behind it.
    if (ATransfer.Draining) return std::min(std::chrono::milliseconds(std::min(Limit, NoTimeoutFrom)), DrainIdleLimit);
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
    // HTTP/2 only where TLS lets the server choose it (ALPN), never by prior knowledge on plain
    // http. A request waits for a connection being opened to its server rather than opening
    // another, in case that one multiplexes.
    const bool OffersHttp2 = S.Http2 && LowerScheme(S.Url) == "https";
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(OffersHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    if (OffersHttp2) Set(CURLOPT_PIPEWAIT, 1L);
    Set(CURLOPT_MAXAGE_CONN, IdleConnectionAge);
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_PATH_AS_IS, 1L);
    if (curl_easy_setopt(E, CURLOPT_URL, S.Url.c_str()) != CURLE_OK) {
        AError = ERROR_INTERNET_INVALID_URL;
        return false;
    }
    if (!S.Agent.empty()) Set(CURLOPT_USERAGENT, S.Agent.c_str());

    const std::string& Verb = S.Verb;
    const bool ReadsBody = Verb == "PUT" || S.BodyFile;   // through the read and seek callbacks
    if (ReadsBody) {
        // The seek rewinds the body for a retry on a fresh connection, an authentication leg or a
        // redirect that keeps it; a file's body is read from the file as it goes, never held.
        T.Uploads = true;
        Set(CURLOPT_READFUNCTION, ReadBody);
        Set(CURLOPT_READDATA, static_cast<void*>(&T));
        Set(CURLOPT_SEEKFUNCTION, SeekBody);
        Set(CURLOPT_SEEKDATA, static_cast<void*>(&T));
        // A file's body may be gigabytes: larger reads and sends cost far fewer system calls,
        // and the buffer is still the same whatever the file's size.
        if (S.BodyFile) Set(CURLOPT_UPLOAD_BUFFERSIZE, UploadBufferSize);
    }
    if (Verb == "HEAD") {
        Set(CURLOPT_NOBODY, 1L);
    } else if (Verb == "GET" && !S.HasBody) {
        Set(CURLOPT_HTTPGET, 1L);
    } else if (Verb == "PUT") {
        // As an upload, not a custom verb: libcurl then turns it into a GET without a body on a
        // 303 and keeps method and body on 301, 302, 307 and 308.
        Set(CURLOPT_UPLOAD, 1L);
        Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(S.BodySize()));
    } else {
        // libcurl keeps a custom verb across every redirect; EndOfBlock drops it for a 303.
        if (Verb != "POST") Set(CURLOPT_CUSTOMREQUEST, Verb.c_str());
        if (S.BodyFile) {
            Set(CURLOPT_POST, 1L);
            Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(S.BodySize()));
        } else if (S.HasBody || Verb == "POST") {
            Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(S.Body.size()));
            Set(CURLOPT_POSTFIELDS, S.Body.data());
        }
    }
    // A redirect keeps the method and its body, except 303 (RFC 9110 15.4.4): libcurl would turn a
    // body sent with a POST into a GET after 301 and 302 as well.
    Set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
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

    // The body comes as sent: the request decodes it as it is read (decoding.h says why).
    // Set either way: a resend may take over an earlier send's handle.
    Set(CURLOPT_ACCEPT_ENCODING, S.Decode ? OfferedCodings : nullptr);
    Set(CURLOPT_HTTP_CONTENT_DECODING, 0L);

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

    const bool AnyName =
        (S.Flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID) || (S.SecurityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
    const bool AnyDate =
        (S.Flags & INTERNET_FLAG_IGNORE_CERT_DATE_INVALID) || (S.SecurityFlags & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
    const bool AnyIssuer = (S.SecurityFlags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0;
    // All three lifted: nothing of the certificate is checked, as curl -k does.
    Set(CURLOPT_SSL_VERIFYPEER, AnyName && AnyDate && AnyIssuer ? 0L : 1L);
    Set(CURLOPT_SSL_VERIFYHOST, AnyName ? 0L : 2L);
    if (S.Trust.Override) {
        Set(CURLOPT_CAINFO, S.Trust.CaFile.empty() ? nullptr : S.Trust.CaFile.c_str());
        Set(CURLOPT_CAPATH, S.Trust.CaPath.empty() ? nullptr : S.Trust.CaPath.c_str());
    }
    // A file of its own is read again for each new connection: one the program rewrites is
    // trusted as it is now, not as libcurl cached it.
    if (S.Trust.Override && !S.Trust.CaFile.empty()) Set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    const uintptr_t Relaxed = (AnyDate ? RelaxDate : 0) | (AnyIssuer ? RelaxIssuer : 0);
    if (Relaxed && !(AnyName && AnyDate && AnyIssuer)) {
        Set(CURLOPT_SSL_CTX_FUNCTION, RelaxedContext);
        Set(CURLOPT_SSL_CTX_DATA, reinterpret_cast<void*>(Relaxed));
        // libcurl matches pooled connections and cached TLS sessions by its TLS options, which do
        // not include the context callback. These two do nothing with OpenSSL but are compared,
        // one per relaxed check, so a connection opened with a check relaxed never serves a
        // request that keeps it.
        Set(CURLOPT_SSL_OPTIONS, static_cast<long>((AnyDate ? CURLSSLOPT_NO_REVOKE : 0) |
                                                   (AnyIssuer ? CURLSSLOPT_REVOKE_BEST_EFFORT : 0)));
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
    // Kept by each connection for as long as it lives, which may be longer than its session's:
    // so it names the engine's registry, not the session or the transfer.
    Set(CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
    Set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&SocketRegistry()));
    Set(CURLOPT_RESOLVER_START_FUNCTION, ResolverStart);
    Set(CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&T));
    Set(CURLOPT_PREREQFUNCTION, PreRequest);
    Set(CURLOPT_PREREQDATA, static_cast<void*>(&T));
    if (!Ok) AError = ERROR_INTERNET_INTERNAL_ERROR;
    return Ok;
}

void FinishTransfer(TTransfer& T, CURLcode AResult) {
    TRequest& R = RequestOf(T);
    // libcurl was kept from answering a refusal again (EndOfBlock): the challenge stands.
    if (AResult == CURLE_TOO_MANY_REDIRECTS && T.RetryStopped && T.State == TTransfer::TState::Challenged)
        AResult = CURLE_OK;
    DWORD Error = 0;
    std::string Text;
    if (AResult != CURLE_OK) {
        Error = T.Override ? T.Override : MapCurlResult(AResult, T.Easy.get(), T);
        Text = T.ErrorBuffer[0] ? T.ErrorBuffer : curl_easy_strerror(AResult);
        if (Error == ERROR_INTERNET_CANNOT_CONNECT && (T.SocketErrno == EMFILE || T.SocketErrno == ENFILE))
            Text = T.SocketErrno == EMFILE ? "the process is out of file descriptors (EMFILE): no socket could be opened"
                                           : "the system is out of file descriptors (ENFILE): no socket could be opened";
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

