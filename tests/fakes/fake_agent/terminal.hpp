// The fake's terminal: raw mode, keys as the pane sends them, and whole-screen painting.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

struct Key {
    enum class Kind { text, paste, enter, newline, escape, backspace, ctrl_c, ctrl_d, ctrl_u };
    Kind kind;
    std::string text;  // for `text` and `paste`
    bool operator==(const Key&) const = default;
};

// Turns the bytes read from the terminal into keys. A bracketed paste (ESC[200~ ... ESC[201~) is
// one key whatever it holds, its carriage returns read back as the line feeds they were (tmux turns
// line feeds into carriage returns when it pastes). Other escape sequences are dropped; a lone ESC
// is the Escape key once no further byte follows it (`flush`).
class KeyDecoder {
public:
    std::vector<Key> feed(std::string_view bytes);
    // Call when no byte came for a short while: a waiting ESC becomes the Escape key.
    std::vector<Key> flush();
    bool escape_pending() const { return state_ == State::escape; }

private:
    enum class State { normal, escape, sequence, paste };
    void take(char c, std::vector<Key>& keys);
    void end_sequence(char final, std::vector<Key>& keys);
    void append_text(char c, std::vector<Key>& keys);
    State state_ = State::normal;
    std::string sequence_;
    std::string paste_;
};

// A terminal's size in character cells.
struct TerminalSize {
    std::size_t cols = 80;
    std::size_t rows = 24;
};

// Raw mode on a terminal for the object's lifetime, with the alternate screen, bracketed paste on
// and the cursor hidden; everything restored on destruction. Reads go to `in`, drawing to `out`.
// Throws std::system_error when `in` is no terminal.
class RawTerminal {
public:
    RawTerminal(int in, int out);
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    ~RawTerminal();

    // The terminal's size now (80 x 24 when it cannot be read).
    TerminalSize size() const;
    // Draws `lines` from the top of a terminal of `size`, overwriting the previous screen in place
    // (no cleared moment a screen capture could catch), keeping the last lines when they do not fit.
    void paint(const std::vector<std::string>& lines, TerminalSize size) const;

private:
    void write_all(std::string_view text) const;
    int in_;
    int out_;
    termios saved_{};
    bool raw_ = false;
};

}  // namespace fake_agent
