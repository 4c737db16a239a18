#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// Command lines of the form --name or --name=value: the process arguments as
// UTF-8, the typed option formatters, and the base of the setup program's and
// the desktop client's command lines, which parses an argument list into the
// options and writes the options back out as arguments.
namespace Bootstrapper {

// One option: its name (without hyphens) and the characters stripped from
// both ends of its value before it is parsed.
class ArgumentFormatterBase {
public:
    ArgumentFormatterBase(std::string name, std::string quote)
        : name(std::move(name)), quote(std::move(quote)) {}
    virtual ~ArgumentFormatterBase() = default;

    // Parses the value text; false leaves the value unchanged.
    virtual bool Parse(const std::string& value) = 0;
    // The argument that gives the current value; empty when it needs none.
    virtual void Format(std::string& out) const = 0;

    std::string name;
    std::string quote;

protected:
    std::string Strip(const std::string& value) const;
};

// A typed option bound to a value it does not own. bool: given as the bare
// name, never with a value. int: an optional sign and decimal digits within
// the 32-bit signed range. std::string: any value that is not empty.
template <typename T>
class ArgumentFormatter : public ArgumentFormatterBase {
public:
    ArgumentFormatter(std::string name, std::string quote, T* value)
        : ArgumentFormatterBase(std::move(name), std::move(quote)), value(value) {}

    bool Parse(const std::string& text) override;
    void Format(std::string& out) const override;

    T* value;
};

template <>
bool ArgumentFormatter<bool>::Parse(const std::string& text);
template <>
void ArgumentFormatter<bool>::Format(std::string& out) const;
template <>
bool ArgumentFormatter<int>::Parse(const std::string& text);
template <>
void ArgumentFormatter<int>::Format(std::string& out) const;
template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& text);
template <>
void ArgumentFormatter<std::string>::Format(std::string& out) const;

class CommandLine {
public:
    using Formatter = std::shared_ptr<ArgumentFormatterBase>;

    CommandLine() = default;
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    virtual ~CommandLine() = default;

    // Fills the options from an argument list. Arguments that are not known
    // options are kept, in order, in `others`; a known option whose value does
    // not parse is logged and left as it was.
    void Parse(const std::vector<std::string>& arguments);

    // Appends every present option once (in byte order of the names), then the
    // other arguments in their order.
    void ToArguments(std::vector<std::string>& out) const;

    // Stores the value through the option's formatter and marks it present.
    void SetOption(const std::shared_ptr<ArgumentFormatter<int>>& option, int value);
    void SetOption(const std::shared_ptr<ArgumentFormatter<std::string>>& option,
                   const std::string& value);
    void SetOption(const std::shared_ptr<ArgumentFormatter<bool>>& option, bool value);

    const std::map<std::string, Formatter>& Known() const { return known; }
    const std::map<std::string, Formatter>& Present() const { return present; }
    const std::vector<std::string>& Others() const { return others; }

protected:
    // Registers an option of type T bound to `value` (replacing an earlier one
    // of that name) and answers its formatter.
    template <typename T>
    std::shared_ptr<ArgumentFormatter<T>> RegisterOption(const std::string& name, T* value) {
        auto formatter = std::make_shared<ArgumentFormatter<T>>(name, "\"", value);
        known[name] = formatter;
        return formatter;
    }

    std::map<std::string, Formatter> known;
    std::map<std::string, Formatter> present;
    std::vector<std::string> others;
};

// One argument with the blanks and double quotes around it, and around the
// name and the value of a "name=value" argument, removed: "--locale = enUS"
// becomes "--locale=enUS".
std::string NormalizeArgument(const std::string& argument);

// The argument list that the program works with, made from the raw process
// arguments (without the program name): each normalised; a single argument
// that begins "--elevated --" (the elevated restart's form) is first cut into
// one argument per "--", and the pieces of two characters or less are dropped.
std::vector<std::string> NormalizeArguments(const std::vector<std::string>& raw);

// NormalizeArguments of this process's arguments.
void GetCommandLineArguments(std::vector<std::string>& out);

// Prepares a path for a command line: removes trailing spaces, tabs and
// backslashes, then puts a backslash before every single and double quote.
void EscapeArgument(std::string& text);

}  // namespace Bootstrapper
