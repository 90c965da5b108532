/*
 * Makes a test CA and five server certificates in memory with OpenSSL, then writes each
 * certificate and private key to its own PEM file. Generate does the whole job: the CA comes
 * first, because the leaves it signs take their issuer name, key identifier and signature from it,
 * and a table then drives the leaves. Certificates keeps the one result in a function-local static
 * that TrustTestCa also reads. A failed Check throws std::runtime_error; the static then stays
 * uninitialised, so the next call generates again.
 */
#include "peers/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "peers/process.h"

namespace peers {

namespace {

struct TKeyDeleter {
    void operator()(EVP_PKEY* AKey) const noexcept { EVP_PKEY_free(AKey); }
};
struct TCertDeleter {
    void operator()(X509* ACert) const noexcept { X509_free(ACert); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyDeleter>;
using TCert = std::unique_ptr<X509, TCertDeleter>;

constexpr long Day = 24 * 60 * 60;

void Check(bool AOk, const char* AWhat) {
    if (!AOk) throw std::runtime_error(std::string("test certificates: ") + AWhat + " failed");
}

TKey NewKey() {
    // P-256 keys take a millisecond, where RSA would cost most of a test's start-up.
    TKey Key(EVP_EC_gen("P-256"));
    Check(Key != nullptr, "EC key generation");
    return Key;
}

// ACert needs its public key before this runs with "hash", which is computed from that key.
// AIssuer may be ACert itself, as it is for the CA and the self-signed leaf.
void AddExtension(X509* ACert, X509* AIssuer, int ANid, const char* AValue) {
    X509V3_CTX Context;
    X509V3_set_ctx_nodb(&Context);
    X509V3_set_ctx(&Context, AIssuer, ACert, nullptr, nullptr, 0);
    X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, ANid, AValue);
    Check(Extension != nullptr, "certificate extension");
    // X509_add_ext appends (-1) its own copy, so the extension made here still has to be freed.
    X509_add_ext(ACert, Extension, -1);
    X509_EXTENSION_free(Extension);
}

struct TCertTemplate {
    const char* CommonName;
    const char* AltNames;   // nullptr for the CA
    long NotBefore;         // seconds from now
    long NotAfter;
    bool IsCa;
};

// Signs with AIssuer/AIssuerKey, or with the certificate's own key when AIssuer is null.
TCert MakeCert(const TCertTemplate& ATemplate, EVP_PKEY* AKey, X509* AIssuer, EVP_PKEY* AIssuerKey, long ASerial) {
    TCert Cert(X509_new());
    Check(Cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(Cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), ASerial);
    // Both offsets are added to the current time. The expired leaf runs from -30 * 86400 =
    // -2592000 to -86400 seconds, so it ended a day ago.
    X509_gmtime_adj(X509_getm_notBefore(Cert.get()), ATemplate.NotBefore);
    X509_gmtime_adj(X509_getm_notAfter(Cert.get()), ATemplate.NotAfter);
    X509_set_pubkey(Cert.get(), AKey);
    X509_NAME* Name = X509_get_subject_name(Cert.get());
    X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrel tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ATemplate.CommonName), -1,
                               -1, 0);
    // The subject must be complete by now: without an issuer the certificate's own subject is
    // copied as the issuer name.
    X509* Issuer = AIssuer != nullptr ? AIssuer : Cert.get();
    X509_set_issuer_name(Cert.get(), X509_get_subject_name(Issuer));
    AddExtension(Cert.get(), Issuer, NID_subject_key_identifier, "hash");
    // The value is read from the issuer's subject key identifier, which the CA received in its own
    // MakeCert call.
    if (AIssuer != nullptr) AddExtension(Cert.get(), Issuer, NID_authority_key_identifier, "keyid:always");
    if (ATemplate.IsCa) {
        AddExtension(Cert.get(), Issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(Cert.get(), Issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(Cert.get(), Issuer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(Cert.get(), Issuer, NID_key_usage, "critical,digitalSignature");
        AddExtension(Cert.get(), Issuer, NID_ext_key_usage, "serverAuth");
        AddExtension(Cert.get(), Issuer, NID_subject_alt_name, ATemplate.AltNames);
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, or 0 on failure.
    Check(X509_sign(Cert.get(), AIssuerKey != nullptr ? AIssuerKey : AKey, EVP_sha256()) > 0, "X509_sign");
    return Cert;
}

// Writes the certificate when ACert is given and the key otherwise, so a call passes exactly one
// of them. The key is written without encryption.
void WritePem(const std::string& APath, X509* ACert, EVP_PKEY* AKey) {
    FILE* File = std::fopen(APath.c_str(), "w");
    Check(File != nullptr, "opening a PEM file");
    bool Ok = ACert != nullptr ? PEM_write_X509(File, ACert) == 1
                               : PEM_write_PrivateKey(File, AKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first in the expression so that the file is closed even after a failed write;
    // it also reports errors from flushing the last buffer.
    Ok = std::fclose(File) == 0 && Ok;
    Check(Ok, "writing a PEM file");
}

TCertPair WritePair(const std::string& ADir, const char* AName, X509* ACert, EVP_PKEY* AKey) {
    TCertPair Pair{ADir + "/" + AName + ".crt", ADir + "/" + AName + ".key"};
    WritePem(Pair.Cert, ACert, nullptr);
    WritePem(Pair.Key, nullptr, AKey);
    return Pair;
}

TCertificates Generate() {
    TCertificates Out;
    Out.Dir = detail::MakeDir("certs");
    const char* RightNames = "IP:127.0.0.1,DNS:localhost";

    TKey CaKey = NewKey();
    TCert Ca = MakeCert({"Ostrel Test CA", nullptr, -Day, 3650 * Day, true}, CaKey.get(), nullptr, nullptr, 1);
    Out.CaFile = Out.Dir + "/ca.crt";
    Out.CaKey = Out.Dir + "/ca.key";
    WritePem(Out.CaFile, Ca.get(), nullptr);
    WritePem(Out.CaKey, nullptr, CaKey.get());

    struct TLeaf {
        const char* File;
        TCertTemplate Template;
        bool SelfSigned;
        // A pointer to member, so each table row names the field of Out that its file pair goes
        // to.
        TCertPair TCertificates::*Slot;
    };
    const TLeaf Leaves[] = {
        {"valid", {"localhost", RightNames, -Day, 365 * Day, false}, false, &TCertificates::Valid},
        {"expired", {"localhost", RightNames, -30 * Day, -Day, false}, false, &TCertificates::Expired},
        {"not-yet-valid", {"localhost", RightNames, Day, 365 * Day, false}, false, &TCertificates::NotYetValid},
        {"wrong-name", {"other.example", "DNS:other.example", -Day, 365 * Day, false}, false, &TCertificates::WrongName},
        {"self-signed", {"localhost", RightNames, -Day, 365 * Day, false}, true, &TCertificates::SelfSigned},
    };
    // The CA took serial 1, so the leaves get 2 to 6 and no two certificates share a number.
    long Serial = 2;
    for (const TLeaf& L : Leaves) {
        TKey Key = NewKey();
        TCert Cert = L.SelfSigned ? MakeCert(L.Template, Key.get(), nullptr, nullptr, Serial++)
                                  : MakeCert(L.Template, Key.get(), Ca.get(), CaKey.get(), Serial++);
        Out.*L.Slot = WritePair(Out.Dir, L.File, Cert.get(), Key.get());
    }
    return Out;
}

}  // namespace

const char* CertKindName(TCertKind AKind) {
    switch (AKind) {
        case TCertKind::Valid: return "valid";
        case TCertKind::Expired: return "expired";
        case TCertKind::NotYetValid: return "not-yet-valid";
        case TCertKind::WrongName: return "wrong-name";
        case TCertKind::SelfSigned: return "self-signed";
    }
    return "?";
}

const TCertPair& TCertificates::For(TCertKind AKind) const {
    switch (AKind) {
        case TCertKind::Valid: return Valid;
        case TCertKind::Expired: return Expired;
        case TCertKind::NotYetValid: return NotYetValid;
        case TCertKind::WrongName: return WrongName;
        case TCertKind::SelfSigned: return SelfSigned;
    }
    return Valid;
}

const TCertificates& Certificates() {
    static const TCertificates Instance = Generate();
    return Instance;
}

void TrustTestCa() {
    // The final 1 replaces a value already in the environment. The directory variable is cleared
    // as well, since CAs found through it would be trusted beside the test CA.
    setenv("SSL_CERT_FILE", Certificates().CaFile.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
}

}  // namespace peers
