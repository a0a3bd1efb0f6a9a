/*
 * Keeps the input as a list of pieces, each either typed text or a paste standing behind a
 * placeholder. type and add_paste append pieces, backspace works on the last one, and text and
 * shown walk the same list to give what is sent and what is displayed.
 */
#include "input.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "text.hpp"

namespace fake_agent {

namespace {

// Claude Code 2.1.348 shows a paste as typed up to these sizes.
constexpr std::size_t kLongestShownPaste = 800;
constexpr std::size_t kMostLineBreaksShown = 2;

// A paste's id in Claude Code's wrapper: four hexadecimal digits, different each time.
std::string paste_id() {
    static std::mt19937 draw{std::random_device{}()};
    char id[5];
    // The mask leaves 16 bits, so the four digits and the terminating zero always fit; 0x9b gives
    // "009b".
    std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(draw() & 0xffffu));
    return id;
}

}  // namespace

void Input::type(std::string_view text) {
    if (text.empty()) return;
    // Typed text joins a typed piece at the end; after a placeholder it starts a new one.
    if (pieces_.empty() || !pieces_.back().placeholder.empty()) pieces_.push_back({});
    pieces_.back().text += text;
}

void Input::paste(std::string_view text) {
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!placeholders_ || (columns(text) <= kLongestShownPaste && breaks <= kMostLineBreaksShown)) {
        type(text);
        return;
    }
    add_paste(std::string(text));
}

void Input::add_paste(std::string text) {
    const auto breaks = std::count(text.begin(), text.end(), '\n');
    std::string placeholder = "[Pasted text #" + std::to_string(++placeholders_made_);
    // One break gives " +1 line", three give " +3 lines", none adds nothing.
    if (breaks > 0) placeholder += " +" + std::to_string(breaks) + (breaks == 1 ? " line" : " lines");
    pieces_.push_back({std::move(text), placeholder + "]", paste_id()});
}

void Input::backspace() {
    if (pieces_.empty()) return;
    Piece& last = pieces_.back();
    if (last.placeholder.empty()) {
        // One code point: its continuation bytes, then its lead byte.
        while (!last.text.empty() && (static_cast<unsigned char>(last.text.back()) & 0xc0) == 0x80) last.text.pop_back();
        if (!last.text.empty()) last.text.pop_back();
        // A typed piece emptied by this falls through and is removed, since empty() looks only at
        // the list.
        if (!last.text.empty()) return;
    }
    pieces_.pop_back();
}

void Input::clear() { pieces_.clear(); }

// Calls add_paste directly, so a placeholder stays one without being measured again. `taken` must
// be another Input, as the loop appends to this one's list while walking the other.
void Input::put_back(const Input& taken) {
    for (const Piece& piece : taken.pieces_) {
        if (piece.placeholder.empty()) {
            type(piece.text);
        } else {
            add_paste(piece.text);
        }
    }
}

std::string Input::text() const {
    std::string all;
    for (const Piece& piece : pieces_) {
        if (piece.placeholder.empty()) {
            all += piece.text;
        } else {
            all += "\n\n<pasted_content id=\"" + piece.id + "\">\n" + piece.text + "\n</pasted_content id=\"" + piece.id +
                   "\">\n";
        }
    }
    return all;
}

std::string Input::shown() const {
    std::string all;
    for (const Piece& piece : pieces_) all += piece.placeholder.empty() ? piece.text : piece.placeholder;
    return all;
}

}  // namespace fake_agent
