#include "bootstrapper/command_line.h"

#include <cstdint>
#include <limits>

#include <pcre.h>

#include "core/log/log.h"
#include "core/process/process_info.h"

namespace Bootstrapper {
namespace {

// Removed from both ends of an argument, and of its name and value.
const std::string kTrimmed = std::string(" \f\n\r\t\v\"");
const std::string kSeparator = "=";

std::string Trim(const std::string& text, const std::string& set) {
    const size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

bool ParseInt32(const std::string& s, int& out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

std::string ArgumentFormatterBase::Strip(const std::string& value) const {
    return Trim(value, quote);
}

template <>
bool ArgumentFormatter<bool>::Parse(const std::string& text) {
    if (!Strip(text).empty()) return false;
    *value = true;
    return true;
}

template <>
void ArgumentFormatter<bool>::Format(std::string& out) const {
    out = *value ? "--" + name : std::string();
}

template <>
bool ArgumentFormatter<int>::Parse(const std::string& text) {
    return ParseInt32(Strip(text), *value);
}

template <>
void ArgumentFormatter<int>::Format(std::string& out) const {
    out = "--" + name + "=" + std::to_string(*value);
}

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& text) {
    std::string s = Strip(text);
    if (s.empty()) return false;
    *value = std::move(s);
    return true;
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& out) const {
    out = "--" + name + "=" + *value;
}

void CommandLine::Parse(const std::vector<std::string>& arguments) {
    const char* error = nullptr;
    int error_offset = 0;
    // The whole argument must match: "$" matches only at the very end.
    pcre* pattern = pcre_compile("^--([a-z_-]+)(?:=(.*))?$", PCRE_DOLLAR_ENDONLY, &error,
                                 &error_offset, nullptr);
    if (!pattern) {
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelError)
            << "Failed to compile command line argument regex!";
        return;
    }
    for (const std::string& argument : arguments) {
        int groups[3 * 3];
        const int matched = pcre_exec(pattern, nullptr, argument.data(),
                                      static_cast<int>(argument.size()), 0, 0, groups, 9);
        if (matched < 2) {
            others.push_back(argument);
            continue;
        }
        const std::string name = argument.substr(groups[2], groups[3] - groups[2]);
        auto known_option = known.find(name);
        if (known_option == known.end()) {
            others.push_back(argument);
            continue;
        }
        TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelDebug)
            << "Found known command line argument: " << name;
        const std::string value = matched >= 3 && groups[4] >= 0
                                      ? argument.substr(groups[4], groups[5] - groups[4])
                                      : std::string();
        if (known_option->second->Parse(value)) {
            present[name] = known_option->second;
        } else {
            TARN_LOG(tarn::log::GetMainSource(), tarn::log::kLevelWarning)
                << "Failed to parse command line argument \"" << name << "\" with value \"" << value
                << "\"";
        }
    }
    pcre_free(pattern);
}

void CommandLine::ToArguments(std::vector<std::string>& out) const {
    for (const auto& [name, formatter] : present) {
        std::string text;
        formatter->Format(text);
        if (!text.empty()) out.push_back(std::move(text));
    }
    out.insert(out.end(), others.begin(), others.end());
}

void CommandLine::SetOption(const std::shared_ptr<ArgumentFormatter<int>>& option, int value) {
    *option->value = value;
    present[option->name] = option;
}

void CommandLine::SetOption(const std::shared_ptr<ArgumentFormatter<std::string>>& option,
                            const std::string& value) {
    *option->value = value;
    present[option->name] = option;
}

void CommandLine::SetOption(const std::shared_ptr<ArgumentFormatter<bool>>& option, bool value) {
    *option->value = value;
    present[option->name] = option;
}

std::string NormalizeArgument(const std::string& argument) {
    const size_t separator = argument.find(kSeparator);
    if (separator == std::string::npos) return Trim(argument, kTrimmed);
    return Trim(argument.substr(0, separator), kTrimmed) + kSeparator +
           Trim(argument.substr(separator + kSeparator.size()), kTrimmed);
}

std::vector<std::string> NormalizeArguments(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    if (raw.size() == 1 && raw[0].rfind("--elevated --", 0) == 0) {
        const std::string& all = raw[0];
        size_t start = 0;
        while (start < all.size()) {
            size_t next = all.find("--", start + 2);
            if (next == std::string::npos) next = all.size();
            std::string piece = NormalizeArgument(all.substr(start, next - start));
            if (piece.size() > 2) out.push_back(std::move(piece));
            start = next;
        }
        return out;
    }
    for (const std::string& argument : raw) out.push_back(NormalizeArgument(argument));
    return out;
}

void GetCommandLineArguments(std::vector<std::string>& out) {
    const Korvalen::Process::Arguments arguments;
    std::vector<std::string> raw;
    for (size_t i = 1; i < arguments.Count(); ++i) raw.emplace_back(arguments[i]);
    out = NormalizeArguments(raw);
}

void EscapeArgument(std::string& text) {
    const size_t last = text.find_last_not_of(" \t\\");
    text.erase(last == std::string::npos ? 0 : last + 1);
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\'' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    text = std::move(escaped);
}

}  // namespace Bootstrapper
