// libcurl's results in the error codes the program knows.
#include <cerrno>

#include <openssl/x509_vfy.h>

#include "transport/engine.h"

namespace transport::detail {

DWORD MapCurlResult(CURLcode AResult, CURL* AEasy, const TTransfer& ATransfer) {
    switch (AResult) {
    case CURLE_OK:
        return ERROR_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Only http and https URLs are ever given to libcurl, so this is a redirect elsewhere or
        // a response without a status line (HTTP/0.9).
        return ATransfer.Redirects > 0 ? ERROR_HTTP_REDIRECT_FAILED : ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PARTIAL_FILE:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK:
        return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return ERROR_INVALID_PARAMETER;
    case CURLE_TOO_MANY_REDIRECTS:
        return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_OUT_OF_MEMORY:
        // libcurl refuses a header line above its own limit (100 KiB) this way, without a text.
        if (!ATransfer.EverPublished) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_BAD_CONTENT_ENCODING:
        return ERROR_INTERNET_DECODING_FAILED;
    case CURLE_SSL_CLIENTCERT:
        return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long Verify = X509_V_OK;
        curl_easy_getinfo(AEasy, CURLINFO_SSL_VERIFYRESULT, &Verify);
        if (Verify == X509_V_ERR_CERT_HAS_EXPIRED || Verify == X509_V_ERR_CERT_NOT_YET_VALID)
            return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        // The chain verified (or nothing was recorded): what failed is libcurl's own name check.
        if (Verify == X509_V_OK || Verify == X509_V_ERR_UNSPECIFIED || Verify == X509_V_ERR_HOSTNAME_MISMATCH ||
            Verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        return ERROR_INTERNET_INVALID_CA;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
        // libcurl reports broken chunked framing as a receive error too, and never clears its
        // socket errno: on a chunked response, a receive error whose errno has not moved since
        // the request went out came from the framing, not from the socket.
        long Errno = 0;
        curl_easy_getinfo(AEasy, CURLINFO_OS_ERRNO, &Errno);
        if (AResult == CURLE_RECV_ERROR && ATransfer.Chunked && Errno == ATransfer.ErrnoAtRequest)
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        if (Errno == ECONNRESET) return ERROR_INTERNET_CONNECTION_RESET;
        return ERROR_INTERNET_CONNECTION_ABORTED;
    }
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

}  // namespace transport::detail
