// Stores per-user text values (REG_SZ, UTF-16 with its terminator) under the
// current user's "Software\Korvalen\<SUBKEY>" of the machine root's hive
// (KORVALEN_ROOT), as the programs read them: the demo points the service
// hosts at its stand-ins on loopback this way.
//
//   korvalen_set_user_value SUBKEY NAME=TEXT...

#include <cstdio>
#include <string>
#include <vector>

#include "core/registry/registry.h"
#include "core/text/utf.h"
#include "platform/registry.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: korvalen_set_user_value SUBKEY NAME=TEXT...\n");
        return 2;
    }
    char key[Korvalen::Registry::kKeyPathSize];
    Korvalen::Registry::MakeUserKeyPath(argv[1], key);
    for (int i = 2; i < argc; ++i) {
        const std::string item = argv[i];
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "korvalen_set_user_value: '%s' is not NAME=TEXT\n", argv[i]);
            return 2;
        }
        const std::string text = item.substr(eq + 1);
        std::vector<char16_t> wide(text.size() + 1, 0);
        Korvalen::String::Utf8ToWide(wide.data(), static_cast<uint32_t>(wide.size()), text.c_str());
        size_t length = 0;
        while (wide[length] != 0) ++length;
        const uint32_t error = platform::RegistrySetValue(
            platform::RegistryHive::CurrentUser, key, item.substr(0, eq), platform::kRegSz,
            wide.data(), static_cast<uint32_t>((length + 1) * sizeof(char16_t)));
        if (error != 0) {
            std::fprintf(stderr, "korvalen_set_user_value: cannot store %s (error %u)\n",
                         item.substr(0, eq).c_str(), error);
            return 1;
        }
    }
    return 0;
}
