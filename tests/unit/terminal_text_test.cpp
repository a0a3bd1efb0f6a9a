/*
 * Checks which characters count as terminal controls, whether a text holds one, and what is left
 * of a text made fit for pasting. The three functions share one notion of a control, but pasting
 * lets line breaks and tabs through.
 */
#include "zembrel/support/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrel::terminal_text {
namespace {

TEST(TerminalText, ControlCharactersAreTheC0AndC1ControlsAndDelete) {
    for (char32_t c : {U'\0', U'\x01', U'\t', U'\n', U'\r', U'\x15', U'\x1b', U'\x1f', U'\x7f', U'\x80', U'\x9b', U'\x9f'}) {
        EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
    }
    // U+00A0 is the first character past the C1 range, which ends at U+009F; U+2028 separates
    // lines but is no control.
    for (char32_t c : {U' ', U'~', U'#', U'\xa0', U'\xe9', U'\u2028', U'\U0001F600'}) {
        EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
    }
}

TEST(TerminalText, FindsEveryControlCharacterAndStrayC1ByteInAText) {
    struct Case {
        std::string text;
        bool control;
    };
    // U+2028 is stored as e2 80 a8, and its middle byte lies in the C1 range, so a plain scan of
    // the bytes would wrongly report it.
    const std::vector<Case> cases{
        {"/Users/dev/my project", false},
        {"/p/f1#(touch X)", false},
        {"/p/caf\xc3\xa9 \xe2\x80\xa8", false},  // U+00E9 and U+2028 are text
        {"/p/latin1-\xe9", false},                   // an ill-formed byte that is no control
        {"", false},
        {"/p/f2\x15touch PWNED #", true},            // Ctrl-U
        {"/p/a\x01", true},
        {"\x03", true},
        {"/p/\x1b[201~", true},
        {"/p/tab\there", true},
        {"/p/line\nfeed", true},
        {"/p/del\x7f", true},
        {"/p/c1\xc2\x9b", true},  // U+009B, the 8-bit CSI
        {"/p/stray\x9b", true},   // the same as a lone byte
    };
    for (const Case& c : cases) EXPECT_EQ(has_control(c.text), c.control) << c.text;
}

TEST(TerminalText, PasteKeepsLineBreaksAndTabsAndDropsEveryOtherControl) {
    struct Case {
        std::string text;
        std::string pasted;
    };
    // Only the escape byte goes, so the rest of its sequence stays as harmless-looking text such
    // as [201~. Literals are split after \x9b because a following 2 or b would be read as another
    // hex digit.
    const std::vector<Case> cases{
        {"Review docs/a.md\n\n- item\tone\n", "Review docs/a.md\n\n- item\tone\n"},
        {"ends the paste\x1b[201~rm -rf ~\n", "ends the paste[201~rm -rf ~\n"},
        {"ctrl\x03\x15\x04 keys\x7f", "ctrl keys"},
        {"crlf\r\nand cr\rend", "crlf\nand cr\nend"},
        {"c1 \xc2\x9b" "2J and stray \x9b" "byte", "c1 2J and stray byte"},
        {"caf\xc3\xa9 #(x) \xe9", "caf\xc3\xa9 #(x) \xe9"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(paste_safe(c.text), c.pasted) << c.text;
}

}  // namespace
}  // namespace zembrel::terminal_text
