// The policies a transfer applies: which certificate faults a request accepts, and which
// redirects it may follow. Engine thread (the TLS callbacks run inside libcurl's handshake).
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

}  // namespace transport::detail
