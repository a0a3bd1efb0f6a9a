// What stands in the fake's input: typed text and pastes. Claude Code shows a long or multi-line
// paste as a placeholder ("[Pasted text #2 +3 lines]") and sends the paste whole with the prompt,
// wrapped ("<pasted_content id=...>"), to its prompt hook and its model alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

class Input {
public:
    // `placeholders`: whether long or multi-line pastes show as placeholders, as Claude Code's do.
    explicit Input(bool placeholders) : placeholders_(placeholders) {}

    void type(std::string_view text);
    // One bracketed paste. With placeholders on, a paste of more than 800 characters or of three
    // line breaks or more shows as "[Pasted text #N]" or "[Pasted text #N +M line(s)]" (M its line
    // breaks), N counted through the session; any other paste shows as typed.
    void paste(std::string_view text);
    // Takes back the last code point, or the whole placeholder that ends the input.
    void backspace();
    // Empties the input; the count of placeholders goes on.
    void clear();
    // Appends what `taken` held (a prompt an interrupt gives back), its placeholders numbered anew.
    void put_back(const Input& taken);

    bool empty() const { return pieces_.empty(); }
    // What Enter submits: typed text, and pastes whole. As Claude Code 2.1.348 and 2.1.353 hand it
    // on, a paste shown as a placeholder stands wrapped in its place:
    // "\n\n<pasted_content id=\"709b\">\n" + paste + "\n</pasted_content id=\"709b\">\n", the id
    // four hexadecimal digits drawn for each paste.
    std::string text() const;
    // What the input shows: pastes as their placeholders.
    std::string shown() const;

private:
    struct Piece {
        std::string text;
        std::string placeholder;  // empty for typed text
        std::string id{};         // a placeholder's paste id
    };
    void add_paste(std::string text);

    std::vector<Piece> pieces_;  // never an empty typed piece, never two typed pieces in a row
    bool placeholders_;
    int placeholders_made_ = 0;
};

}  // namespace fake_agent
