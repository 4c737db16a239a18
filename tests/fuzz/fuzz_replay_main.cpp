// The plain-program form of a fuzz target: runs the target once over every
// input named on the command line (a file, or every file in a folder, in
// name order), after the target's own initialisation (which may write seeds
// into a folder named later on the line). A folder or file that is missing
// fails the run, so a renamed corpus cannot silently replay nothing; a fault
// in the target ends the program the way it would end the fuzzer (a
// sanitizer report or an abort), after the name of the input was printed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool Inputs(const std::filesystem::path& path, std::vector<std::filesystem::path>* out) {
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
        out->push_back(path);
        return true;
    }
    if (!std::filesystem::is_directory(path, error)) return false;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    out->insert(out->end(), files.begin(), files.end());
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s file-or-folder...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!Inputs(argv[i], &inputs)) {
            std::fprintf(stderr, "%s: no such input file or folder\n", argv[i]);
            return 1;
        }
    }
    for (const auto& input : inputs) {
        std::ifstream stream(input, std::ios::binary | std::ios::ate);
        std::vector<uint8_t> bytes(stream ? size_t(stream.tellg()) : 0);
        if (!stream || !stream.seekg(0) ||
            !stream.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
            std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
            return 1;
        }
        std::printf("%s (%zu bytes)\n", input.c_str(), bytes.size());
        std::fflush(stdout);
        // Like the fuzzer, an empty input still comes with a valid pointer.
        static const uint8_t kNothing = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
