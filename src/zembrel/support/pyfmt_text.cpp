// The text half of pyfmt: UTF-8, character classes, strip, splitlines, title.
#include "zembrel/support/pyfmt.hpp"

#include <pcre2.h>

#include <clocale>
#include <memory>
#include <wctype.h>

namespace zembrel::pyfmt {

namespace {

// Decodes, classifies and rewrites UTF-8 text without failing on bad bytes. One decoder underlies
// the rest: sequence_length recognises a well-formed sequence, and next_code_point wraps it so
// that a bad byte becomes a surrogate escape, which append_utf8 turns back into the same byte.
// Character classes answer ASCII directly in most cases and ask PCRE2 patterns, compiled on first
// use, for the rest. Stripping and splitting cut the original bytes at positions found by
// decoding, while the case functions decode the whole text first because a letter's form can
// depend on its neighbours.
constexpr char32_t kReplacement = 0xFFFD;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Bytes below 0x80 decode as themselves, so only 0x80 to 0xFF arrive here and the result lies in
// U+DC80 to U+DCFF: 0xE9 becomes U+DCE9.
char32_t escape_byte(unsigned char byte) { return 0xDC00 + byte; }

// Length of the well-formed sequence at `pos`, or 0 when the byte there does not start one.
std::size_t sequence_length(std::string_view text, std::size_t pos, char32_t& out) {
    // Goes through unsigned char because plain char may be signed, and bytes from 0x80 up would
    // then compare as negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t need;
    char32_t c;
    // Only the second byte ever has a narrower range; the lead byte decides it, and the later
    // bytes use the full 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They fall
    // to the last branch along with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        if (b0 == 0xED) hi = 0x9F;       // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;       // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Checked before the loop so that a sequence cut off by the end of the text is refused without
    // reading past it.
    if (text.size() - pos < need) return 0;
    for (std::size_t i = 1; i < need; ++i) {
        const unsigned char b = byte(i);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and 3 * 64 + 0x29 is
        // 0xE9.
        c = (c << 6) | (b & 0x3F);
    }
    // `out` is set only on success, so callers must look at the returned length before using it.
    out = c;
    return need;
}

// Length of the ill-formed subsequence at `pos` (where sequence_length found none): a byte that
// cannot start a sequence alone, else the lead byte and the continuation bytes that fit it.
std::size_t maximal_subpart_length(std::string_view text, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A continuation byte or a byte that starts nothing is replaced on its own.
        return 1;
    }
    std::size_t length = 1;
    // E2 82 followed by 'A' stops at length 2, so both bytes become one replacement and 'A'
    // survives. ED A0 80 stops at once, because A0 is above the limit after ED, and gives three
    // replacements. The ranges must stay the same as those in sequence_length.
    while (length < need && pos + length < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos + length]);
        if (b < (length == 1 ? lo : 0x80) || b > (length == 1 ? hi : 0xBF)) break;
        ++length;
    }
    return length;
}

// Unicode categories come from PCRE2's tables, so they follow the Unicode version of the system
// library rather than a table copied in here.
class CategoryMatcher {
public:
    // Anchoring makes the pattern apply to the character at the start of the subject. A pattern
    // that does not compile leaves `code_` null, and the error details are not kept.
    explicit CategoryMatcher(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
    }
    ~CategoryMatcher() { pcre2_code_free(code_); }
    // The object owns the compiled pattern and frees it in its destructor, so a copy would free it
    // a second time.
    CategoryMatcher(const CategoryMatcher&) = delete;
    CategoryMatcher& operator=(const CategoryMatcher&) = delete;

    bool matches(char32_t c) const {
        // Without a compiled pattern nothing matches. What that means depends on the caller: a
        // non-ASCII character then counts as not alphanumeric, but as printable.
        if (code_ == nullptr) return false;
        std::string encoded;
        // append_utf8 would turn a surrogate escape into a lone byte, which is not valid UTF-8.
        // Callers have to exclude surrogates first, because the match below is told not to check
        // its subject.
        append_utf8(encoded, c);
        // Match data is made for each call, so the shared static matchers hold nothing that
        // changes between calls.
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        // A negative result covers both "no match" and an error; either one counts as not
        // matching.
        return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(encoded.data()), encoded.size(), 0,
                           PCRE2_NO_UTF_CHECK, data.get(), nullptr) >= 0;
    }

private:
    pcre2_code* code_ = nullptr;
};

const CategoryMatcher& non_printable_matcher() {
    // A local static is built on the first call, and C++ guarantees that this happens once even
    // when several threads arrive together. The other matchers below work the same way.
    static const CategoryMatcher matcher("[\\p{C}\\p{Z}]");
    return matcher;
}

const CategoryMatcher& alnum_matcher() {
    static const CategoryMatcher matcher("[\\p{L}\\p{N}]");
    return matcher;
}

const CategoryMatcher& decimal_matcher() {
    static const CategoryMatcher matcher("\\p{Nd}");
    return matcher;
}

const CategoryMatcher& cased_matcher() {
    static const CategoryMatcher matcher("\\p{Cased}");
    return matcher;
}

const CategoryMatcher& case_ignorable_matcher() {
    static const CategoryMatcher matcher("\\p{Case_Ignorable}");
    return matcher;
}

bool is_cased(char32_t c) {
    // ASCII is answered here without a pattern match.
    if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    return !is_surrogate(c) && c <= 0x10FFFF && cased_matcher().matches(c);
}

bool is_case_ignorable(char32_t c) {
    // Has no shortcut for ASCII, since some ASCII characters, the apostrophe among them, are
    // case-ignorable.
    return !is_surrogate(c) && c <= 0x10FFFF && case_ignorable_matcher().matches(c);
}

// Characters whose title case is more than one character (the C library maps one to one).
struct TitleExpansion {
    char32_t c;
    // Ends with a zero, which is where append_title stops copying.
    const char32_t* title;
};
// Searched from the front by append_title, so the order of the entries has no effect as long as no
// character appears twice.
constexpr TitleExpansion kTitleExpansions[] = {
    {0x00DF, U"Ss"}, {0x0149, U"\u02BCN"}, {0x01F0, U"J\u030C"}, {0x0390, U"\u0399\u0308\u0301"},
    {0x03B0, U"\u03A5\u0308\u0301"}, {0x0587, U"\u0535\u0582"}, {0x1E96, U"H\u0331"},
    {0x1E97, U"T\u0308"}, {0x1E98, U"W\u030A"}, {0x1E99, U"Y\u030A"}, {0x1E9A, U"A\u02BE"},
    {0x1F50, U"\u03A5\u0313"}, {0x1F52, U"\u03A5\u0313\u0300"}, {0x1F54, U"\u03A5\u0313\u0301"},
    {0x1F56, U"\u03A5\u0313\u0342"}, {0x1FB2, U"\u1FBA\u0345"}, {0x1FB4, U"\u0386\u0345"},
    {0x1FB6, U"\u0391\u0342"}, {0x1FB7, U"\u0391\u0342\u0345"}, {0x1FC2, U"\u1FCA\u0345"},
    {0x1FC4, U"\u0389\u0345"}, {0x1FC6, U"\u0397\u0342"}, {0x1FC7, U"\u0397\u0342\u0345"},
    {0x1FD2, U"\u0399\u0308\u0300"}, {0x1FD3, U"\u0399\u0308\u0301"}, {0x1FD6, U"\u0399\u0342"},
    {0x1FD7, U"\u0399\u0308\u0342"}, {0x1FE2, U"\u03A5\u0308\u0300"},
    {0x1FE3, U"\u03A5\u0308\u0301"}, {0x1FE4, U"\u03A1\u0313"}, {0x1FE6, U"\u03A5\u0342"},
    {0x1FE7, U"\u03A5\u0308\u0342"}, {0x1FF2, U"\u1FFA\u0345"}, {0x1FF4, U"\u038F\u0345"},
    {0x1FF6, U"\u03A9\u0342"}, {0x1FF7, U"\u03A9\u0342\u0345"}, {0xFB00, U"Ff"}, {0xFB01, U"Fi"},
    {0xFB02, U"Fl"}, {0xFB03, U"Ffi"}, {0xFB04, U"Ffl"}, {0xFB05, U"St"}, {0xFB06, U"St"},
    {0xFB13, U"\u0544\u0576"}, {0xFB14, U"\u0544\u0565"}, {0xFB15, U"\u0544\u056B"},
    {0xFB16, U"\u054E\u0576"}, {0xFB17, U"\u0544\u056D"},
};

// The C library's "C.UTF-8" locale carries the Unicode case mappings; made once, on first use.
locale_t utf8_locale() {
    // A locale object of its own leaves the program's global locale untouched. If it cannot be
    // made the value is null, and stays null for the whole run; callers then leave non-ASCII
    // letters unmapped.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// Narrower than is_space: a tab or 0x1F, for example, is white space but ends no line.
bool is_line_break(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case U'\v': case U'\f': case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// Does the work for all the strip functions: finds the first and last byte to keep and copies what
// lies between. `strippable` is given decoded code points, so a multi-byte character is judged as
// a whole.
template <class Keep>
std::string strip_where(std::string_view text, bool left, bool right, Keep&& strippable) {
    std::size_t begin = 0;
    if (left) {
        while (begin < text.size()) {
            // Decoding moves a copy, and `begin` follows only once the character is known to go.
            std::size_t next = begin;
            if (!strippable(next_code_point(text, next))) break;
            begin = next;
        }
    }
    std::size_t end = text.size();
    if (right) {
        // Walk forward remembering where the last run of strippable characters began, so that
        // ill-formed bytes are cut the same way from either side.
        std::size_t pos = begin, run_start = text.size();
        bool in_run = false;
        while (pos < text.size()) {
            const std::size_t here = pos;
            if (strippable(next_code_point(text, pos))) {
                // Only the start of the latest run matters. In " a b " the runs start at 2 and 4
                // after the left cut; the first is ended by 'b', the second reaches the end, and
                // the result is "a b".
                if (!in_run) run_start = here;
                in_run = true;
            } else {
                in_run = false;
            }
        }
        // A run counts only if it was still open when the text ended.
        end = in_run ? run_start : text.size();
    }
    return std::string(text.substr(begin, end - begin));
}

std::string strip_chars(std::string_view text, std::string_view chars, bool left, bool right) {
    // Decoded once so that the test compares code points, not bytes. With an empty `chars` nothing
    // is stripped.
    const std::u32string set = decode_utf8(chars);
    return strip_where(text, left, right,
                       [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}

// A capital sigma at the end of a word lowers to the final form: a cased character before it
// and none after it, looking past case-ignorable characters (apostrophes, accents) both ways.
bool is_final_sigma(const std::u32string& chars, std::size_t i) {
    std::size_t j = i;
    while (j > 0 && is_case_ignorable(chars[j - 1])) --j;
    // A sigma with no cased character before it, such as one standing alone, takes the ordinary
    // form.
    if (j == 0 || !is_cased(chars[j - 1])) return false;
    std::size_t k = i + 1;
    while (k < chars.size() && is_case_ignorable(chars[k])) ++k;
    // Reaching the end of the text or an uncased character, such as a blank, both count as the end
    // of the word.
    return k == chars.size() || !is_cased(chars[k]);
}

// Takes the whole text and an index instead of one character, because the capital sigma needs its
// neighbours.
void append_lower(std::string& out, const std::u32string& chars, std::size_t i) {
    const char32_t c = chars[i];
    if (c < 0x80) {
        append_utf8(out, c >= U'A' && c <= U'Z' ? c + 32 : c);
    } else if (c == 0x0130) {
        append_utf8(out, U'i');  // capital I with dot above keeps its dot as a combining mark
        append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
        append_utf8(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
    } else {
        const locale_t locale = utf8_locale();
        // Surrogates are passed through unmapped, so an escaped byte comes out of append_utf8 as
        // the byte it was.
        append_utf8(out, locale && !is_surrogate(c) ? static_cast<char32_t>(towlower_l(c, locale)) : c);
    }
}

void append_title(std::string& out, char32_t c) {
    if (c < 0x80) {
        append_utf8(out, c >= U'a' && c <= U'z' ? c - 32 : c);
        return;
    }
    // The table has to be tried before the C library, which could return only a single character
    // for these: U+00DF must become "Ss".
    for (const TitleExpansion& expansion : kTitleExpansions) {
        if (expansion.c != c) continue;
        for (const char32_t* p = expansion.title; *p != 0; ++p) append_utf8(out, *p);
        return;
    }
    const locale_t locale = utf8_locale();
    // Title case is a mapping of its own, not upper case: the digraph U+01C6 has the title form
    // U+01C5 but the upper form U+01C4. If the locale does not know the mapping, the result is
    // zero and the character is kept.
    const wctrans_t to_title = locale ? wctrans_l("totitle", locale) : static_cast<wctrans_t>(0);
    if (to_title == static_cast<wctrans_t>(0) || is_surrogate(c)) {
        append_utf8(out, c);
        return;
    }
    append_utf8(out, static_cast<char32_t>(towctrans_l(c, to_title, locale)));
}

}  // namespace

// ---- UTF-8 -------------------------------------------------------------------------------------

bool valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    char32_t c;
    while (pos < text.size()) {
        // The decoded value is not needed here, only whether a sequence was found and how long it
        // is.
        const std::size_t n = sequence_length(text, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    char32_t c;
    const std::size_t n = sequence_length(text, pos, c);
    // Exactly one byte is consumed on failure, so the caller's loop always moves forward and the
    // next byte gets its own chance to start a sequence.
    if (n == 0) return escape_byte(static_cast<unsigned char>(text[pos++]));
    pos += n;
    return c;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // No code point takes less than one byte, so this is enough for any input.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out += next_code_point(text, pos);
    return out;
}

std::string decode_replace(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t c;
        const std::size_t n = sequence_length(bytes, pos, c);
        if (n > 0) {
            // Well-formed sequences are copied as bytes, with no need to encode them again.
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            append_utf8(out, kReplacement);
            // Here a broken sequence is skipped as a unit, unlike in next_code_point, which steps
            // over it byte by byte. A cut-off E2 82 gives one U+FFFD here but two escapes there.
            pos += maximal_subpart_length(bytes, pos);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Must come before the surrogate test below, which would replace these escapes by U+FFFD and
    // lose the original byte.
    if (c >= 0xDC80 && c <= 0xDCFF) {
        out += static_cast<char>(c - 0xDC00);
        return;
    }
    if (is_surrogate(c) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // The lead byte holds the top bits and each later byte the next six: U+20AC is split into
        // 2, 2 and 0x2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reverses decode_utf8 byte for byte, ill-formed input included. The other direction need not
// hold: the escapes U+DCC3 U+DCA9 encode to C3 A9, which decodes as the single character U+00E9.
std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    // An ill-formed byte counts as one character, in line with how it is decoded.
    for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
    return count;
}

// ---- character classes -------------------------------------------------------------------------

bool is_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_space(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_space(next_code_point(text, pos))) return false;
    }
    return true;
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Keeps surrogates and values past U+10FFFF away from the matcher, which needs a character
    // that can be encoded.
    if (is_surrogate(c) || c > 0x10FFFF) return false;
    return alnum_matcher().matches(c);
}

bool is_printable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    if (is_surrogate(c) || c > 0x10FFFF) return false;
    return !non_printable_matcher().matches(c);
}

bool is_printable(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_printable(next_code_point(text, pos))) return false;
    }
    return true;
}

int decimal_value(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1;
    const CategoryMatcher& decimal = decimal_matcher();
    // `c` itself must be a digit before its neighbours are looked at, or the count below would
    // mean nothing.
    if (is_surrogate(c) || c > 0x10FFFF || !decimal.matches(c)) return -1;
    // Decimal digits come in runs of ten from zero to nine, and adjacent runs are whole, so the
    // position within the run of digits that holds `c` gives its value.
    int before = 0;
    while (before < 100 && decimal.matches(c - before - 1)) ++before;
    // For U+0665 the walk finds five digits before it, so the value is 5. Where several runs
    // touch, the remainder removes the whole ones: U+1D7D9 has eleven digits before it and is
    // worth 1. The limit of 100 bounds the walk.
    return before % 10;
}

// ---- text --------------------------------------------------------------------------------------

std::string strip(std::string_view text) {
    // The lambda picks the code point version of is_space; the bare name is overloaded and could
    // not be passed to the template.
    return strip_where(text, true, true, [](char32_t c) { return is_space(c); });
}
std::string lstrip(std::string_view text) {
    return strip_where(text, true, false, [](char32_t c) { return is_space(c); });
}
std::string rstrip(std::string_view text) {
    return strip_where(text, false, true, [](char32_t c) { return is_space(c); });
}
std::string strip(std::string_view text, std::string_view chars) {
    return strip_chars(text, chars, true, true);
}
std::string lstrip(std::string_view text, std::string_view chars) {
    return strip_chars(text, chars, true, false);
}
std::string rstrip(std::string_view text, std::string_view chars) {
    return strip_chars(text, chars, false, true);
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0, pos = 0;
    bool in_word = false;
    while (pos < text.size()) {
        const std::size_t here = pos;
        const bool space = is_space(next_code_point(text, pos));
        // A word is stored when the first white space after it is met, and further white space in
        // the same run adds nothing. For " ab c" that stores "ab" at byte 3.
        if (space && in_word) words.emplace_back(text.substr(start, here - start));
        if (!space && !in_word) start = here;
        in_word = !space;
    }
    // A word that runs to the end of the text has no white space after it to trigger the store, so
    // it is added here.
    if (in_word) words.emplace_back(text.substr(start));
    return words;
}

std::string collapse_whitespace(std::string_view text) {
    std::string joined;
    for (const std::string& word : split(text)) {
        // split returns no empty words, so `joined` is empty only before the first one and no
        // blank is put in front.
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

std::vector<std::string> splitlines(std::string_view text, bool keepends) {
    std::vector<std::string> lines;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const std::size_t here = pos;
        const char32_t c = next_code_point(text, pos);
        if (!is_line_break(c)) continue;
        // Takes \r\n as one line end; otherwise the \n would add an empty line of its own.
        if (c == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
        // `here` is where the line end starts and `pos` is just past it, so `keepends` only
        // chooses which of them closes the line. Two line ends in a row give an empty line between
        // them.
        lines.emplace_back(text.substr(start, (keepends ? pos : here) - start));
        start = pos;
    }
    // Stores a last line without a line end. When the text ends in one, `start` equals the size
    // and nothing is added.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string title(std::string_view text) {
    const std::u32string chars = decode_utf8(text);
    std::string out;
    out.reserve(text.size());
    bool previous_cased = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (previous_cased) {
            append_lower(out, chars, i);
        } else {
            append_title(out, c);
        }
        // Judged on the original character, not on what was written. An apostrophe is not cased,
        // so the letter after it starts anew and "they're" becomes "They'Re".
        previous_cased = is_cased(c);
    }
    return out;
}

std::string lower(std::string_view text) {
    // Decoded in full before anything is written, since append_lower may look both ahead and back
    // from a capital sigma.
    const std::u32string chars = decode_utf8(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < chars.size(); ++i) append_lower(out, chars, i);
    return out;
}

}  // namespace zembrel::pyfmt
