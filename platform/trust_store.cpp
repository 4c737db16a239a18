#include "platform/trust_store.h"

#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/known_folders.h"

namespace platform {

void AddTrustStoreTo(X509_STORE* store) {
    X509_STORE_load_path(store, X509_get_default_cert_dir());
    std::error_code ec;
    const std::filesystem::path folder = KnownFolderPath(KnownFolder::TrustStore);
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string extension = it->path().extension().string();
        if ((extension == ".pem" || extension == ".crt") && it->is_regular_file(ec))
            X509_STORE_load_file(store, it->path().c_str());
    }
}

}  // namespace platform
