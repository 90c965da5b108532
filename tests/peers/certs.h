#pragma once
/// Test certificates, generated once per process into a temporary directory: a test CA and server
/// certificates signed by it, plus one self-signed certificate from a CA nobody trusts. Keys are
/// EC P-256 in PEM files; every certificate carries SAN entries (no CN-only names).
///
/// Thread safety: Certificates() may be called from any thread; the first call generates.

#include <string>

namespace peers {

/// A certificate file and its private key file (PEM).
struct TCertPair {
    std::string Cert;
    std::string Key;
};

/// Which server certificate an https peer presents.
enum class TCertKind {
    Valid,        // signed by the test CA, SAN IP 127.0.0.1 + DNS localhost, valid now
    Expired,      // signed by the test CA, right names, validity ended yesterday
    NotYetValid,  // signed by the test CA, right names, validity starts tomorrow
    WrongName,    // signed by the test CA, valid now, SAN DNS other.example only
    SelfSigned,   // its own issuer (not the test CA), right names, valid now
};
constexpr TCertKind AllCertKinds[] = {TCertKind::Valid, TCertKind::Expired, TCertKind::NotYetValid,
                                      TCertKind::WrongName, TCertKind::SelfSigned};
const char* CertKindName(TCertKind AKind);

struct TCertificates {
    std::string Dir;      // the temporary directory holding every file below
    std::string CaFile;   // the test CA certificate: CURLOPT_CAINFO or SSL_CERT_FILE
    std::string CaKey;
    TCertPair Valid;
    TCertPair Expired;
    TCertPair NotYetValid;
    TCertPair WrongName;
    TCertPair SelfSigned;
    const TCertPair& For(TCertKind AKind) const;
};

/// The process's certificates, generated on the first call. Throws std::runtime_error when
/// generation fails. The directory is removed at process exit.
const TCertificates& Certificates();

/// Points SSL_CERT_FILE at the test CA (and clears SSL_CERT_DIR) so that code which honours the
/// usual OpenSSL overrides trusts the test CA and nothing else. Changes the process environment:
/// call it before starting threads that read it (e.g. at the top of a test, before any session).
void TrustTestCa();

}  // namespace peers
