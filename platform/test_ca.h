#pragma once

// Test support: a certificate authority made at test time, signer certificates
// issued by it, and revocation lists, written as PEM files. Only tests include
// this header.

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/known_folders.h"

namespace platform::testing {

struct TestIdentity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string cert_path;
    std::string key_path;

    TestIdentity() = default;
    TestIdentity(const TestIdentity&) = delete;
    TestIdentity& operator=(const TestIdentity&) = delete;
    TestIdentity(TestIdentity&& o) noexcept { *this = std::move(o); }
    TestIdentity& operator=(TestIdentity&& o) noexcept {
        std::swap(key, o.key);
        std::swap(cert, o.cert);
        cert_path.swap(o.cert_path);
        key_path.swap(o.key_path);
        return *this;
    }
    ~TestIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

struct CertOptions {
    std::string common_name = "Test Signer";
    std::string organization;  // empty: no O attribute
    long not_before_days = -1;
    long not_after_days = 30;
    bool code_signing_usage = true;
    std::string subject_alt_name;  // e.g. "DNS:localhost,IP:127.0.0.1"; empty: none
};

namespace detail {

inline void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    Check(f != nullptr, "open output");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

inline long NextSerial() {
    static long serial = 1000;
    return ++serial;
}

inline TestIdentity Issue(const std::string& dir, const std::string& name, const CertOptions& o,
                          const TestIdentity* ca) {
    TestIdentity id;
    id.key = EVP_EC_gen("P-256");
    Check(id.key != nullptr, "key");
    id.cert = X509_new();
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), NextSerial());
    X509_gmtime_adj(X509_getm_notBefore(id.cert), o.not_before_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), o.not_after_days * 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* subject = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1,
                               -1, 0);
    if (!o.organization.empty())
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(o.organization.data()),
                                   static_cast<int>(o.organization.size()), -1, 0);
    X509* issuer_cert = ca ? ca->cert : id.cert;
    EVP_PKEY* issuer_key = ca ? ca->key : id.key;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuer_cert));
    if (ca) {
        AddExtension(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        if (o.code_signing_usage)
            AddExtension(id.cert, issuer_cert, NID_ext_key_usage, "codeSigning");
        else
            AddExtension(id.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        if (!o.subject_alt_name.empty())
            AddExtension(id.cert, issuer_cert, NID_subject_alt_name, o.subject_alt_name.c_str());
    } else {
        AddExtension(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(id.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    AddExtension(id.cert, issuer_cert, NID_subject_key_identifier, "hash");
    Check(X509_sign(id.cert, issuer_key, EVP_sha256()) > 0, "sign certificate");
    id.cert_path = dir + "/" + name + ".pem";
    id.key_path = dir + "/" + name + ".key";
    WritePem(id.cert_path, id.cert, nullptr);
    WritePem(id.key_path, nullptr, id.key);
    return id;
}

}  // namespace detail

// A self-signed authority; `cert_path` can be copied into a trust store.
inline TestIdentity MakeTestCa(const std::string& dir, const std::string& name) {
    CertOptions o;
    o.common_name = name;
    o.organization = "Test Authority";
    o.not_after_days = 365;
    return detail::Issue(dir, name, o, nullptr);
}

inline TestIdentity MakeTestSigner(const TestIdentity& ca, const std::string& dir,
                                   const std::string& name, const CertOptions& options) {
    return detail::Issue(dir, name, options, &ca);
}

// A TLS identity for a local server, issued by `ca`: the common name
// "localhost" and the names of `subject_alt_name` ("DNS:localhost,IP:127.0.0.1").
inline TestIdentity MakeTestServerIdentity(const TestIdentity& ca, const std::string& dir,
                                           const std::string& name,
                                           const std::string& subject_alt_name) {
    CertOptions o;
    o.common_name = "localhost";
    o.code_signing_usage = false;
    o.subject_alt_name = subject_alt_name;
    return detail::Issue(dir, name, o, &ca);
}

// Puts the certificate of `ca` into the machine root's trust store as
// "<name>.pem", so that the program's TLS peers and signatures from it are trusted.
inline void TrustTestCa(const TestIdentity& ca, const std::string& name) {
    const std::string store = KnownFolderPath(KnownFolder::TrustStore);
    std::filesystem::create_directories(store);
    std::filesystem::copy_file(ca.cert_path, store + "/" + name + ".pem",
                               std::filesystem::copy_options::overwrite_existing);
}

// A revocation list of `ca` naming `revoked`, written to `path`.
inline void WriteRevocationList(const TestIdentity& ca, const TestIdentity& revoked,
                                const std::string& path) {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert));
    ASN1_TIME* now = ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0);
    ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), 30, 0);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked.cert));
    X509_REVOKED_set_revocationDate(entry, now);
    X509_CRL_add0_revoked(crl, entry);
    X509_CRL_sort(crl);
    detail::Check(X509_CRL_sign(crl, ca.key, EVP_sha256()) > 0, "sign revocation list");
    FILE* f = std::fopen(path.c_str(), "w");
    detail::Check(f != nullptr, "open revocation list");
    PEM_write_X509_CRL(f, crl);
    std::fclose(f);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
}

}  // namespace platform::testing
