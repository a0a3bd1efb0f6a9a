// Regular expressions over UTF-8 text (PCRE2 with UTF and Unicode properties). Build a Regex once
// and keep it (a function-local `static const Regex`): compiling is the expensive part.
//
// The syntax is PCRE2's, which reads the usual Python patterns the same way, including
// `(?P<name>...)`. Differences worth knowing:
// - `\w`, `\d`, `\s` and `\b` are Unicode-aware (letters, digits and spaces of every script),
//   unless Options::ascii is set;
// - `\Z` means the very end of the text (PCRE2's own `\Z` would also match before a final line
//   feed); `$` matches at the end and before a final line feed, as usual;
// - positions (start, end, pos) are byte offsets into the UTF-8 text, not code-point counts;
// - a text that is not valid UTF-8 is still searched: invalid bytes match nothing.
#pragma once

#include <pcre2.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrel::regex {

struct Options {
    bool ignore_case = false;
    bool multiline = false;  // ^ and $ at every line
    bool dotall = false;     // . matches a line feed too
    bool verbose = false;    // white space and # comments in the pattern are ignored
    bool ascii = false;      // \w, \d, \s, \b and case folding know only ASCII
};

using GroupNames = std::map<std::string, std::size_t, std::less<>>;

// One match: copies of the groups' texts, so it outlives the searched text.
class Match {
public:
    Match(std::vector<std::optional<std::string>> groups, std::vector<std::size_t> offsets,
          std::shared_ptr<const GroupNames> names)
        : groups_(std::move(groups)), offsets_(std::move(offsets)), names_(std::move(names)) {}

    // Group `n` (0 is the whole match); none when the group took no part in the match.
    // Throws InvalidValue "no such group" for a group the pattern does not have.
    const std::optional<std::string>& group(std::size_t n = 0) const;
    const std::optional<std::string>& group(std::string_view name) const;
    // Group text, or "" when the group took no part.
    std::string str(std::size_t n = 0) const { return group(n).value_or(""); }
    std::string str(std::string_view name) const { return group(name).value_or(""); }
    // Byte offsets of group `n` in the searched text; std::string::npos when it took no part.
    std::size_t start(std::size_t n = 0) const;
    std::size_t end(std::size_t n = 0) const;
    // Number of groups including group 0.
    std::size_t size() const { return groups_.size(); }

private:
    std::size_t index(std::string_view name) const;

    std::vector<std::optional<std::string>> groups_;
    std::vector<std::size_t> offsets_;  // start, end per group
    std::shared_ptr<const GroupNames> names_;
};

class Regex {
public:
    // Compiles `pattern`; throws InvalidValue "<reason> at position N" when it is malformed.
    explicit Regex(std::string_view pattern, Options options = {});

    // The first match at or after byte `pos`.
    std::optional<Match> search(std::string_view text, std::size_t pos = 0) const;
    // A match that starts exactly at `pos`.
    std::optional<Match> match(std::string_view text, std::size_t pos = 0) const;
    // A match that covers the whole text.
    std::optional<Match> fullmatch(std::string_view text) const;
    // Every non-overlapping match, left to right. An empty match right after another empty
    // match at the same place is skipped, so the scan always moves on.
    std::vector<Match> finditer(std::string_view text) const;
    // The text with the first `count` matches (all when 0) replaced. In `replacement`, \1..\99,
    // \g<1> and \g<name> stand for groups (empty when a group took no part), \\ for a backslash
    // and \n \t \r \f \v \a for those characters; \ before another ASCII letter is refused with
    // InvalidValue; \ before anything else stays as written.
    std::string sub(std::string_view text, std::string_view replacement, std::size_t count = 0) const;
    std::string sub(std::string_view text, const std::function<std::string(const Match&)>& replace,
                    std::size_t count = 0) const;
    // The pieces between matches, with the texts of the pattern's groups between them (none for a
    // group that took no part); at most `maxsplit` splits when not 0.
    std::vector<std::optional<std::string>> split(std::string_view text, std::size_t maxsplit = 0) const;

    const std::string& pattern() const { return pattern_; }
    // Number of capturing groups, not counting group 0.
    std::size_t group_count() const;

private:
    std::optional<Match> run(std::string_view text, std::size_t pos, unsigned flags) const;

    std::string pattern_;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, &pcre2_code_free};
    std::shared_ptr<const GroupNames> names_;
};

}  // namespace zembrel::regex
