// Small text helpers every layer uses: joining names, and the one shape of the "unknown name"
// message ("Unknown agent 'x'. Known agents: a, b").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zembrel::strings {

// The items (anything that converts to std::string_view) with `separator` between them, in the
// order the range gives them.
template <typename Range>
std::string join(const Range& items, std::string_view separator = ", ") {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += separator;
        out += std::string_view(item);
        first = false;
    }
    return out;
}

// "Unknown <what> '<name>'. Known <known_what>: <known, joined by ", ">". `known` is joined in
// the order given: callers sort it where the message lists it sorted.
template <typename Range>
std::string unknown_message(std::string_view what, std::string_view name, std::string_view known_what,
                            const Range& known) {
    std::string message = "Unknown ";
    message += what;
    message += " '";
    message += name;
    message += "'. Known ";
    message += known_what;
    message += ": ";
    message += join(known);
    return message;
}

// The lines of `text`, each ended by LF, CR LF or a lone CR (the ending not included); a last line
// without an ending counts too. The views point into `text`.
std::vector<std::string_view> lines(std::string_view text);

// The pieces of `text` between the `separator`s, as Python's str.split(separator) gives them: one
// more piece than separators, empty ones included ("a\n" gives "a" and ""). Views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace zembrel::strings
