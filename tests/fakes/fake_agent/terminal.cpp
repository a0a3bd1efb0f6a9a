/*
 * Decodes terminal input bytes into keys and paints whole screens on a terminal held in raw mode.
 * KeyDecoder is a state machine whose state outlives each feed call, so an escape sequence or
 * paste split over several reads still decodes; flush settles a lone ESC after a quiet spell.
 * RawTerminal saves the terminal's settings before changing them and puts them back when
 * destroyed, and its drawing goes out through write_all.
 */
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "text.hpp"

namespace fake_agent {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// Turns "\r\n" and a lone "\r" into one "\n" each: "a\r\nb\rc" becomes "a\nb\nc".
std::string as_typed(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
    std::vector<Key> keys;
    for (char c : bytes) take(c, keys);
    return keys;
}

std::vector<Key> KeyDecoder::flush() {
    std::vector<Key> keys;
    // Only a waiting ESC is settled; a half-read sequence or paste stays open until its remaining
    // bytes come.
    if (state_ == State::escape) {
        keys.push_back({Key::Kind::escape, ""});
        state_ = State::normal;
    }
    return keys;
}

void KeyDecoder::append_text(char c, std::vector<Key>& keys) {
    // Neighbouring characters of one feed call share a text key: "ab\rc" gives text "ab", enter,
    // text "c".
    if (!keys.empty() && keys.back().kind == Key::Kind::text) {
        keys.back().text += c;
    } else {
        keys.push_back({Key::Kind::text, std::string(1, c)});
    }
}

void KeyDecoder::take(char c, std::vector<Key>& keys) {
    switch (state_) {
        case State::paste:
            paste_ += c;
            // The tail is compared after every byte, so an end marker split between reads is
            // found. Until then control bytes such as Ctrl-C are plain paste content.
            if (paste_.size() >= kPasteEnd.size() && paste_.compare(paste_.size() - kPasteEnd.size(), kPasteEnd.size(), kPasteEnd) == 0) {
                paste_.resize(paste_.size() - kPasteEnd.size());
                keys.push_back({Key::Kind::paste, as_typed(std::move(paste_))});
                paste_.clear();
                state_ = State::normal;
            }
            return;
        case State::sequence:
            // A byte from 0x40 to 0x7e ends a sequence; the digits and semicolons of its
            // parameters lie below that range and are collected.
            if (static_cast<unsigned char>(c) >= 0x40 && static_cast<unsigned char>(c) <= 0x7e) {
                end_sequence(c, keys);
            } else {
                sequence_ += c;
            }
            return;
        case State::escape:
            if (c == '[' || c == 'O') {
                state_ = State::sequence;
                sequence_.clear();
                return;
            }
            // ESC then an ordinary key: the Escape key came just before it.
            keys.push_back({Key::Kind::escape, ""});
            // Leaves the switch instead of returning, so the byte itself is decoded below as well.
            // A second ESC thus yields one Escape key and starts waiting again.
            state_ = State::normal;
            break;
        case State::normal:
            break;
    }
    switch (c) {
        case '\x1b': state_ = State::escape; return;
        // Raw mode no longer turns carriage returns into line feeds, so Enter and a typed line
        // feed arrive as different bytes.
        case '\r': keys.push_back({Key::Kind::enter, ""}); return;
        case '\n': keys.push_back({Key::Kind::newline, ""}); return;
        case '\x7f':
        case '\b': keys.push_back({Key::Kind::backspace, ""}); return;
        case '\x03': keys.push_back({Key::Kind::ctrl_c, ""}); return;
        case '\x04': keys.push_back({Key::Kind::ctrl_d, ""}); return;
        case '\x15': keys.push_back({Key::Kind::ctrl_u, ""}); return;
        default: break;
    }
    // The cast keeps UTF-8 bytes above 0x7f from counting as negative where char is signed;
    // control bytes not handled above are dropped.
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') append_text(c, keys);
}

void KeyDecoder::end_sequence(char final, std::vector<Key>& keys) {
    state_ = State::normal;
    (void)keys;
    // Only the paste start has an effect; arrow keys and other sequences end here and produce no
    // key.
    if (final == '~' && sequence_ == "200") {
        state_ = State::paste;
        paste_.clear();
    }
}

RawTerminal::RawTerminal(int in, int out) : in_(in), out_(out) {
    if (::tcgetattr(in_, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    termios raw = saved_;
    ::cfmakeraw(&raw);
    // A read waits for at least one byte, with no timeout of its own.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_, TCSANOW, &raw) != 0) throw std::system_error(errno, std::generic_category(), "tcsetattr");
    raw_ = true;
    // Written only once both terminal calls succeeded, because a throwing constructor runs no
    // destructor to undo it.
    write_all("\x1b[?1049h\x1b[?2004h\x1b[?25l\x1b[H\x1b[2J");
}

RawTerminal::~RawTerminal() {
    write_all("\x1b[?2004l\x1b[?25h\x1b[?1049l");
    if (raw_) ::tcsetattr(in_, TCSANOW, &saved_);
}

TerminalSize RawTerminal::size() const {
    winsize size{};
    if (::ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) return {size.ws_col, size.ws_row};
    return {};
}

void RawTerminal::paint(const std::vector<std::string>& lines, TerminalSize size) const {
    // At least 1 each, since the row count below divides by the columns.
    const std::size_t rows = std::max<std::size_t>(1, size.rows);
    const std::size_t cols = std::max<std::size_t>(1, size.cols);
    // Rounds up: at 80 columns a line of 81 takes (81 + 79) / 80 = 2 rows. An empty line still
    // takes one.
    const auto rows_of = [cols](const std::string& line) { return std::max<std::size_t>(1, (columns(line) + cols - 1) / cols); };
    // Walks back from the last line while whole lines fit. With 3 rows and lines taking 1, 2 and 1
    // rows, the last two are drawn.
    std::size_t first = lines.size();
    std::size_t used = 0;
    while (first > 0 && used + rows_of(lines[first - 1]) <= rows) used += rows_of(lines[--first]);
    std::string frame = "\x1b[H";
    for (std::size_t i = first; i < lines.size(); ++i) {
        // Blank the rows the line will take first: a row only overwritten keeps the length of its
        // old text, and captures would show that as trailing blanks. Every row is cleared right
        // before it is drawn, so no capture ever finds the screen blank.
        const std::size_t line_rows = rows_of(lines[i]);
        frame += "\x1b[2K";
        // Erase-line clears a single row, so the cursor steps down through a wrapped line's other
        // rows, then back up by as many before drawing.
        for (std::size_t r = 1; r < line_rows; ++r) frame += "\x1b[B\x1b[2K";
        if (line_rows > 1) frame += "\x1b[" + std::to_string(line_rows - 1) + "A";
        frame += "\r" + lines[i];
        // No line end follows the last line, as on the bottom row it would scroll the screen.
        if (i + 1 < lines.size()) frame += "\r\n";
    }
    // Erases what a taller previous frame left below.
    frame += "\x1b[J";
    write_all(frame);
}

void RawTerminal::write_all(std::string_view text) const {
    while (!text.empty()) {
        const ssize_t n = ::write(out_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Any other failure drops the rest quietly, so the destructor can call this without
        // throwing.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace fake_agent
