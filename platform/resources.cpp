#include "platform/resources.h"
#include "platform/ascii_case.h"

#include <map>
#include <mutex>
#include <optional>

namespace platform {
namespace detail {

__attribute__((weak)) std::span<const EmbeddedResource> EmbeddedResourceTable() {
    return {};
}

}  // namespace detail

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    }
    return true;
}

// Key of a test entry: upper-cased type, a NUL, upper-cased name.
std::string TestKey(std::string_view type, std::string_view name) {
    std::string key;
    key.reserve(type.size() + name.size() + 1);
    for (char c : type) key.push_back(AsciiUpper(c));
    key.push_back('\0');
    for (char c : name) key.push_back(AsciiUpper(c));
    return key;
}

struct TestEntries {
    std::mutex lock;
    // An empty optional marks a removed entry.
    std::map<std::string, std::optional<std::string>> entries;
};

TestEntries& Tests() {
    static TestEntries tests;
    return tests;
}

}  // namespace

std::span<const unsigned char> FindResource(std::string_view type, std::string_view name) {
    {
        TestEntries& tests = Tests();
        std::lock_guard<std::mutex> guard(tests.lock);
        if (!tests.entries.empty()) {
            auto it = tests.entries.find(TestKey(type, name));
            if (it != tests.entries.end()) {
                if (!it->second) return {};
                const std::string& bytes = *it->second;
                return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
            }
        }
    }
    for (const EmbeddedResource& r : detail::EmbeddedResourceTable()) {
        if (EqualsIgnoringCase(r.type, type) && EqualsIgnoringCase(r.name, name)) {
            return {r.data, r.size};
        }
    }
    return {};
}

void AddTestResource(std::string_view type, std::string_view name, std::string_view bytes) {
    TestEntries& tests = Tests();
    std::lock_guard<std::mutex> guard(tests.lock);
    tests.entries[TestKey(type, name)] = std::string(bytes);
}

void RemoveTestResource(std::string_view type, std::string_view name) {
    TestEntries& tests = Tests();
    std::lock_guard<std::mutex> guard(tests.lock);
    tests.entries[TestKey(type, name)] = std::nullopt;
}

void ResetTestResources() {
    TestEntries& tests = Tests();
    std::lock_guard<std::mutex> guard(tests.lock);
    tests.entries.clear();
}

}  // namespace platform
