// The policies a transfer applies: which certificate faults a request accepts, and which
// redirects it may follow. Engine thread (the TLS callbacks run inside libcurl's handshake).
#include <cstdio>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transport/transfer_internal.h"

namespace transport::detail {

namespace {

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

}  // namespace

CURLcode IgnoreDateContext(CURL*, void* AContext, void*) {
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(AContext), SSL_VERIFY_PEER, VerifyIgnoringDate);
    return CURLE_OK;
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
