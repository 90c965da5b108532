// The policies a transfer applies: which certificate faults a request accepts, which redirects it
// may follow, and how far a multiplexed connection is read ahead of its paused streams' readers.
// Engine thread (the TLS callbacks run inside libcurl's handshake).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transport/transfer_internal.h"

namespace transport::detail {

namespace {

bool DateFault(int AError) { return AError == X509_V_ERR_CERT_HAS_EXPIRED || AError == X509_V_ERR_CERT_NOT_YET_VALID; }

/// The faults of a chain whose issuer is not known: no trusted root at its end, a self-signed
/// certificate included. A bad signature or a certificate that may not issue others is not one.
bool IssuerFault(int AError) {
    switch (AError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return true;
    default:
        return false;
    }
}

/// Accepts a fault the request relaxes, and only that; OpenSSL goes on checking the rest of the
/// chain, so a fault it does not relax still fails the handshake.
template <uintptr_t Relaxed>
int VerifyRelaxed(int AOk, X509_STORE_CTX* AStore) {
    if (AOk) return 1;
    const int Error = X509_STORE_CTX_get_error(AStore);
    if (((Relaxed & RelaxDate) && DateFault(Error)) || ((Relaxed & RelaxIssuer) && IssuerFault(Error))) {
        X509_STORE_CTX_set_error(AStore, X509_V_OK);   // else the handshake's verify result keeps the error
        return 1;
    }
    return 0;
}

}  // namespace

CURLcode RelaxedContext(CURL*, void* AContext, void* ARelaxed) {
    SSL_verify_cb Verify = nullptr;
    switch (reinterpret_cast<uintptr_t>(ARelaxed)) {
    case RelaxDate: Verify = VerifyRelaxed<RelaxDate>; break;
    case RelaxIssuer: Verify = VerifyRelaxed<RelaxIssuer>; break;
    case RelaxDate | RelaxIssuer: Verify = VerifyRelaxed<RelaxDate | RelaxIssuer>; break;
    default: return CURLE_OK;
    }
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(AContext), SSL_VERIFY_PEER, Verify);
    return CURLE_OK;
}

bool CheckCaFile(const std::string& APath, std::string& AText) {
    const std::string Name = "the certificate authorities file '" + APath + "'";
    FILE* File = std::fopen(APath.c_str(), "re");
    if (!File) {
        AText = Name + " cannot be read: " + std::strerror(errno);
        return false;
    }
    // The first certificate is enough to know the file is one: a system bundle holds over a
    // hundred, and parsing them all took tens of milliseconds on every send.
    X509* First = PEM_read_X509(File, nullptr, nullptr, nullptr);
    const int ReadErrno = std::ferror(File) ? errno : 0;
    std::fclose(File);
    ERR_clear_error();   // what OpenSSL noted while reading is this check's alone
    if (First) {
        X509_free(First);
        return true;
    }
    // Trusting nothing would fail every server with a misleading "unknown authority".
    AText = ReadErrno ? Name + " cannot be read: " + std::strerror(ReadErrno) : Name + " holds no PEM certificate";
    return false;
}

DWORD RedirectVerdict(const std::string& AFrom, const std::string& ANext, DWORD AFlags, char* AText, size_t ATextSize) {
    const std::string From = LowerScheme(AFrom), To = LowerScheme(ANext);
    if (To != "http" && To != "https") {
        std::snprintf(AText, ATextSize, "redirect to a %s: URL refused", To.c_str());
        return ERROR_HTTP_REDIRECT_FAILED;
    }
    if (From == "http" && To == "https" && !(AFlags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS)) {
        std::snprintf(AText, ATextSize, "redirect from http to https refused");
        return ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR;
    }
    if (From == "https" && To == "http" && !(AFlags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP)) {
        std::snprintf(AText, ATextSize, "redirect from https to http refused");
        return ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
    }
    return 0;
}

namespace {

// A connection's read-ahead that has not shrunk for this long is held by readers that stopped:
// its other streams go on, at the cost of at most a window more for each such stream.
constexpr auto StillLimit = std::chrono::seconds(1);

/// What libcurl holds for a paused transfer: the body it counted beyond what the write callback
/// took (its pause buffer, which it fills while the connection's other streams are read).
uint64_t HeldFor(TTransfer& T) {
    curl_off_t Counted = 0;
    curl_easy_getinfo(T.Easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &Counted);
    return static_cast<uint64_t>(Counted) > T.Taken ? static_cast<uint64_t>(Counted) - T.Taken : 0;
}

uint64_t ReadAhead(const TSocketUse& AUse) {
    uint64_t Ahead = 0;
    for (TTransfer* T : AUse.Users)
        if (T->State == TTransfer::TState::Paused) Ahead += HeldFor(*T);
    return Ahead;
}

/// Resumes a transfer paused by the engine; libcurl hands it what it held at once.
void Unstill(TTransfer& T, TClock::time_point ANow) {
    T.LastActivity = ANow;
    T.Watch = {};   // what arrived while it waited tells nothing
    T.Become(TTransfer::TState::Published);
    T.Replaying = true;
    curl_easy_pause(T.Easy.get(), CURLPAUSE_CONT);
    T.Replaying = false;
}

/// What libcurl took in for the waiting streams of a connection goes to their readers (as far as
/// their shares go), so that only the streams whose readers are behind hold the connection; a
/// stream that took it all waits again before it reads the connection.
void PassOnWhatWaits(TSocketUse& AUse, TClock::time_point ANow) {
    const std::vector<TTransfer*> Users = AUse.Users;
    for (TTransfer* T : Users) {
        if (!T->Stilled || T->State != TTransfer::TState::Paused || HeldFor(*T) == 0) continue;
        Unstill(*T, ANow);
        if (T->State != TTransfer::TState::Published) continue;   // paused again for its reader
        curl_easy_pause(T->Easy.get(), CURLPAUSE_RECV);
        T->Become(TTransfer::TState::Paused);
        T->Stilled = true;
    }
}

}  // namespace

std::vector<curl_socket_t>& StilledConnections() {
    static std::vector<curl_socket_t> Connections;
    return Connections;
}

bool WaitsForItsConnection(TTransfer& T) {
    // Bytes libcurl hands back from its pause buffer move no further data in: they must go on.
    if (!T.Plan.Http2 || T.Replaying || T.Using == CURL_SOCKET_BAD) return false;
    TSocketRegistry& R = SocketRegistry();
    const auto It = R.Sockets.find(T.Using);
    if (It == R.Sockets.end() || !It->second.Multiplexed) return false;
    TSocketUse& Use = It->second;
    if (Use.Stilled) return true;
    if (Use.Exempt) return false;
    // This libcurl never tells a stream's window below 32 MiB, nor keeps it closed once a paused
    // transfer resumes: only a connection nobody reads holds what its paused streams may receive.
    const uint64_t Ahead = ReadAhead(Use);
    if (Ahead <= MultiplexedReadAhead) return false;
    Use.Stilled = true;
    Use.Ahead = Ahead;
    Use.Shrank = TClock::now();
    StilledConnections().push_back(It->first);
    return true;
}

TClock::time_point ReleaseStilled(TClock::time_point ANow) {
    std::vector<curl_socket_t>& Connections = StilledConnections();
    TSocketRegistry& R = SocketRegistry();
    TClock::time_point Next = TClock::time_point::max();
    for (size_t I = 0; I < Connections.size();) {
        const auto It = R.Sockets.find(Connections[I]);
        if (It == R.Sockets.end()) {   // closed
            Connections.erase(Connections.begin() + static_cast<std::ptrdiff_t>(I));
            continue;
        }
        TSocketUse& Use = It->second;
        if (Use.Stilled) PassOnWhatWaits(Use, ANow);
        const uint64_t Ahead = ReadAhead(Use);
        if (Ahead < Use.Ahead) Use.Shrank = ANow;
        Use.Ahead = Ahead;
        const bool Settled = Ahead <= MultiplexedReadAhead / 2;
        if (Use.Exempt) {
            if (Settled) {
                Use.Exempt = false;
                Connections.erase(Connections.begin() + static_cast<std::ptrdiff_t>(I));
            } else {
                ++I;
            }
            continue;
        }
        const bool Stuck = ANow - Use.Shrank >= StillLimit;
        if (!Settled && !Stuck) {
            Next = std::min(Next, Use.Shrank + StillLimit);
            ++I;
            continue;
        }
        Use.Stilled = false;
        Use.Exempt = !Settled;
        const std::vector<TTransfer*> Users = Use.Users;
        for (TTransfer* T : Users)
            if (T->Stilled && T->State == TTransfer::TState::Paused) Unstill(*T, ANow);
        if (Use.Exempt) ++I;
        else Connections.erase(Connections.begin() + static_cast<std::ptrdiff_t>(I));
    }
    return Next;
}

}  // namespace transport::detail
