#pragma once

struct x509_store_st;

namespace platform {

// Adds to an OpenSSL certificate store the certificate authorities HTTPS
// peers may chain to: the system's (its hashed certificate folder, read as
// needed) and every ".pem" or ".crt" file of the machine's trust store. The
// system's bundle file is not loaded: parsing all of it again for every
// transfer costs far more than the transfer itself.
void AddTrustStoreTo(x509_store_st* store);

}  // namespace platform
