// Signs files in place: replaces any certificate table at the end of each file
// by one holding a new signature over the bytes before it, and keeps (or, with
// --embed, sets) the data attached to the signature.
//
//   korvalen_sign --cert signer.pem --key signer.key [--chain more.pem]
//                 [--embed data.json] FILE...

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/code_signature.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: korvalen_sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] "
                 "[--embed DATA] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, chain, embed_path;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--cert") {
            ok = value(&cert);
        } else if (arg == "--key") {
            ok = value(&key);
        } else if (arg == "--chain") {
            ok = value(&chain);
        } else if (arg == "--embed") {
            ok = value(&embed_path);
        } else if (arg == "--") {
            for (++i; i < argc; ++i) files.push_back(argv[i]);
        } else if (!arg.empty() && arg[0] == '-') {
            ok = false;
        } else {
            files.push_back(arg);
        }
        if (!ok) return Usage();
    }
    if (cert.empty() || key.empty() || files.empty()) return Usage();

    std::string embedded;
    if (!embed_path.empty()) {
        std::ifstream in(embed_path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "korvalen_sign: cannot read %s\n", embed_path.c_str());
            return 1;
        }
        std::ostringstream s;
        s << in.rdbuf();
        embedded = s.str();
    }
    int failures = 0;
    for (const std::string& file : files) {
        std::string error;
        const uint32_t err = platform::SignFile(file, cert, key, chain,
                                                embed_path.empty() ? nullptr : &embedded, &error);
        if (err) {
            std::fprintf(stderr, "korvalen_sign: %s (error %u)\n", error.c_str(), err);
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
