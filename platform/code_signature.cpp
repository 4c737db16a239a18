#include "platform/code_signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

constexpr char kTrailerMagic[8] = {'K', 'V', 'C', 'E', 'R', 'T', 'T', 'B'};
constexpr size_t kTrailerSize = 16;
constexpr size_t kEntryHeaderSize = 8;
// A table beyond this size is not one of ours.
constexpr uint64_t kMaxTableSize = 64ull << 20;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

void FreeCertStack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
void FreeCertStackShallow(STACK_OF(X509) * s) {
    sk_X509_free(s);
}
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStack>>;
using CertRefsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStackShallow>>;

uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void PutLe(std::string* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool HasSuffix(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Adds every certificate and revocation list of the PEM file to the store;
// answers the number of revocation lists.
int LoadPemIntoStore(X509_STORE* store, const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (!infos) return 0;
    int crls = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) X509_STORE_add_cert(store, info->x509);
        if (info->crl) {
            X509_STORE_add_crl(store, info->crl);
            ++crls;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return crls;
}

// Certificates without a revocation list of their issuer are accepted; only a
// list that names the certificate makes it fail.
int IgnoreMissingRevocationList(int ok, X509_STORE_CTX* ctx) {
    if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
    return ok;
}

StorePtr LoadTrustStore() {
    StorePtr store(X509_STORE_new());
    if (!store) return store;
    const std::string folder = KnownFolderPath(KnownFolder::TrustStore);
    int crls = 0;
    if (!SafeFromOtherUsers(folder, "The trust store")) return store;  // trusts nothing
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (HasSuffix(name, ".pem") || HasSuffix(name, ".crt") || HasSuffix(name, ".crl"))
                crls += LoadPemIntoStore(store.get(), folder + "/" + name);
        }
        ::closedir(dir);
    }
    if (crls) {
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        X509_STORE_set_verify_cb(store.get(), IgnoreMissingRevocationList);
    }
    return store;
}

SignatureInfo Verdict(SignatureVerdict v, uint32_t trust_result, uint32_t last_error) {
    SignatureInfo info;
    info.verdict = v;
    info.trust_result = trust_result;
    info.last_error = last_error;
    return info;
}

bool ReadOrganization(X509* cert, std::string* out) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
    if (index < 0) return false;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return false;
    out->assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    // A name with a NUL inside would compare as its part before the NUL.
    if (out->find('\0') != std::string::npos) {
        out->clear();
        return false;
    }
    return true;
}

// The certificate of the first signer among those the CMS carries (a new
// reference), or null.
X509* FindSigner(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1) return nullptr;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
    CertStackPtr certs(CMS_get1_certs(cms));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
        X509* c = sk_X509_value(certs.get(), i);
        if (CMS_SignerInfo_cert_cmp(si, c) == 0) {
            X509_up_ref(c);
            return c;
        }
    }
    return nullptr;
}

// The chain's verdict for the signer, with the CMS's own certificates as
// intermediates.
SignatureInfo VerifyChain(X509* signer, STACK_OF(X509) * bundled) {
    StorePtr store = LoadTrustStore();
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), signer, bundled))
        return Verdict(SignatureVerdict::kError, kTrustSubjectNotTrusted, kErrorNotEnoughMemory);
    const int ok = X509_verify_cert(ctx.get());
    if (ok == 1) {
        // A certificate restricted to other uses does not sign code.
        const uint32_t flags = X509_get_extension_flags(signer);
        if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
            return Verdict(SignatureVerdict::kNotTrusted, kTrustSubjectNotTrusted,
                           kTrustSubjectNotTrusted);
        return Verdict(SignatureVerdict::kValid, 0, 0);
    }
    switch (X509_STORE_CTX_get_error(ctx.get())) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Verdict(SignatureVerdict::kExpired, kTrustCertificateExpired,
                           kTrustCertificateExpired);
        case X509_V_ERR_CERT_REVOKED:
            return Verdict(SignatureVerdict::kRevoked, kTrustExplicitDistrust,
                           kTrustExplicitDistrust);
        default:
            return Verdict(SignatureVerdict::kNotTrusted, kTrustSubjectNotTrusted,
                           kTrustSubjectNotTrusted);
    }
}

}  // namespace

uint32_t ReadCertificateTable(int fd, std::vector<CertificateEntry>* entries,
                              uint64_t* content_size) {
    entries->clear();
    struct stat st;
    if (::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    *content_size = file_size;
    if (file_size < kTrailerSize) return kErrorSuccess;
    unsigned char trailer[kTrailerSize];
    if (!ReadExactlyAt(fd, trailer, kTrailerSize, file_size - kTrailerSize))
        return Win32ErrorFromErrno(errno);
    if (std::memcmp(trailer + 8, kTrailerMagic, 8) != 0) return kErrorSuccess;
    const uint64_t table_size = uint64_t(Le32(trailer)) | uint64_t(Le32(trailer + 4)) << 32;
    if (table_size > kMaxTableSize || table_size > file_size - kTrailerSize || table_size % 8)
        return kErrorFileCorrupt;
    const uint64_t table_start = file_size - kTrailerSize - table_size;
    std::string table(table_size, '\0');
    if (table_size && !ReadExactlyAt(fd, table.data(), table_size, table_start))
        return Win32ErrorFromErrno(errno);
    const auto* p = reinterpret_cast<const unsigned char*>(table.data());
    size_t pos = 0;
    while (pos < table.size()) {
        if (table.size() - pos < kEntryHeaderSize) return kErrorFileCorrupt;
        const uint32_t length = Le32(p + pos);
        if (length < kEntryHeaderSize || length > table.size() - pos) return kErrorFileCorrupt;
        CertificateEntry e;
        e.revision = Le16(p + pos + 4);
        e.type = Le16(p + pos + 6);
        e.data.assign(table, pos + kEntryHeaderSize, length - kEntryHeaderSize);
        entries->push_back(std::move(e));
        pos += (static_cast<size_t>(length) + 7) & ~size_t{7};
    }
    *content_size = table_start;
    return kErrorSuccess;
}

std::string BuildCertificateTable(const std::vector<CertificateEntry>& entries) {
    std::string table;
    for (const CertificateEntry& e : entries) {
        PutLe(&table, kEntryHeaderSize + e.data.size(), 4);
        PutLe(&table, e.revision, 2);
        PutLe(&table, e.type, 2);
        table += e.data;
        table.append((8 - table.size() % 8) % 8, '\0');
    }
    const uint64_t size = table.size();
    PutLe(&table, size, 8);
    table.append(kTrailerMagic, 8);
    return table;
}

SignatureInfo VerifyFileSignature(int fd) {
    std::vector<CertificateEntry> entries;
    uint64_t content_size = 0;
    const uint32_t read = ReadCertificateTable(fd, &entries, &content_size);
    if (read == kErrorFileCorrupt)
        return Verdict(SignatureVerdict::kMalformed, kTrustNoSignature, kErrorFileCorrupt);
    if (read) return Verdict(SignatureVerdict::kError, kTrustNoSignature, read);
    const CertificateEntry* signature = nullptr;
    for (const CertificateEntry& e : entries)
        if (e.type == kCertificateTypeSignedData && !signature) signature = &e;
    if (!signature)
        return Verdict(SignatureVerdict::kNoSignature, kTrustNoSignature, kTrustNoSignature);

    const auto* der = reinterpret_cast<const unsigned char*>(signature->data.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature->data.size())));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return Verdict(SignatureVerdict::kMalformed, kTrustNoSignature, kTrustBadSignatureEncoding);
    }

    if (content_size > INT32_MAX)
        return Verdict(SignatureVerdict::kError, kTrustNoSignature, kErrorFileTooLarge);
    std::string content(content_size, '\0');
    if (content_size && !ReadExactlyAt(fd, content.data(), content_size, 0))
        return Verdict(SignatureVerdict::kError, kTrustNoSignature, Win32ErrorFromErrno(errno));
    BioPtr content_bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!content_bio)
        return Verdict(SignatureVerdict::kError, kTrustNoSignature, kErrorNotEnoughMemory);

    // A signature that carries no certificate of its signer cannot be checked at all.
    if (X509* present = FindSigner(cms.get()); present) {
        X509_free(present);
    } else {
        return Verdict(SignatureVerdict::kMalformed, kTrustNoSignature, kTrustBadSignatureEncoding);
    }

    // First the digest and the signature value alone: a change to the file shows here.
    StorePtr empty(X509_STORE_new());
    if (CMS_verify(cms.get(), nullptr, empty.get(), content_bio.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        SignatureInfo info =
            Verdict(SignatureVerdict::kBadDigest, kTrustBadDigest, kTrustBadDigest);
        if (X509* signer = FindSigner(cms.get()); signer) {
            info.has_organization = ReadOrganization(signer, &info.organization);
            X509_free(signer);
        }
        return info;
    }
    CertRefsPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return Verdict(SignatureVerdict::kMalformed, kTrustNoSignature, kTrustBadSignatureEncoding);
    X509* signer = sk_X509_value(signers.get(), 0);
    CertStackPtr bundled(CMS_get1_certs(cms.get()));
    SignatureInfo info = VerifyChain(signer, bundled.get());
    ERR_clear_error();
    info.has_organization = ReadOrganization(signer, &info.organization);
    return info;
}

uint32_t SignFile(const std::string& path, const std::string& cert_pem, const std::string& key_pem,
                  const std::string& chain_pem, const std::string* embedded_data,
                  std::string* error_text) {
    auto fail = [&](uint32_t code, const std::string& what) {
        if (error_text) *error_text = what;
        ERR_clear_error();
        return code;
    };
    X509Ptr cert;
    KeyPtr key;
    CertStackPtr chain(sk_X509_new_null());
    {
        BioPtr bio(BIO_new_file(cert_pem.c_str(), "r"));
        if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) return fail(kErrorFileNotFound, "cannot read the certificate " + cert_pem);
    }
    {
        BioPtr bio(BIO_new_file(key_pem.c_str(), "r"));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!key) return fail(kErrorFileNotFound, "cannot read the private key " + key_pem);
    }
    if (!chain_pem.empty()) {
        BioPtr bio(BIO_new_file(chain_pem.c_str(), "r"));
        if (!bio) return fail(kErrorFileNotFound, "cannot read the chain " + chain_pem);
        while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            sk_X509_push(chain.get(), c);
        ERR_clear_error();
    }

    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(Win32ErrorFromErrnoForPath(errno, path.c_str()), "cannot open " + path);
    std::vector<CertificateEntry> entries;
    uint64_t content_size = 0;
    uint32_t err = ReadCertificateTable(fd, &entries, &content_size);
    std::string content;
    if (!err) {
        content.resize(content_size);
        if (content_size && !ReadExactlyAt(fd, content.data(), content_size, 0))
            err = Win32ErrorFromErrno(errno);
    }
    if (!err && content_size > INT32_MAX) err = kErrorFileTooLarge;
    if (err) {
        ::close(fd);
        return fail(err, "cannot read " + path);
    }

    BioPtr content_bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CmsPtr cms(
        CMS_sign(cert.get(), key.get(), chain.get(), content_bio.get(), CMS_BINARY | CMS_DETACHED));
    unsigned char* der = nullptr;
    const int der_len = cms ? i2d_CMS_ContentInfo(cms.get(), &der) : -1;
    if (der_len <= 0) {
        ::close(fd);
        return fail(kErrorGenFailure, "cannot build the signature");
    }

    std::vector<CertificateEntry> table;
    table.push_back({kCertificateRevision2, kCertificateTypeSignedData,
                     std::string(reinterpret_cast<char*>(der), static_cast<size_t>(der_len))});
    OPENSSL_free(der);
    for (CertificateEntry& e : entries) {
        if (e.type == kCertificateTypeSignedData) continue;
        if (embedded_data && e.type == kCertificateTypeEmbeddedData) continue;
        table.push_back(std::move(e));
    }
    if (embedded_data)
        table.push_back({kCertificateRevision2, kCertificateTypeEmbeddedData, *embedded_data});
    const std::string bytes = BuildCertificateTable(table);

    bool ok = ::ftruncate(fd, static_cast<off_t>(content_size)) == 0;
    uint64_t offset = content_size;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            done += static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
    }
    ok = ok && ::fsync(fd) == 0;
    err = ok ? kErrorSuccess : Win32ErrorFromErrno(errno);
    ::close(fd);
    return err ? fail(err, "cannot write the signature to " + path) : kErrorSuccess;
}

}  // namespace platform
