// Text from outside (folder names, role names, agent-written prompts) on its way into a terminal,
// where a control character is not text but an action: Ctrl-U kills the typed line, Ctrl-C
// interrupts, ESC starts a sequence that can end a bracketed paste early and turn the rest of the
// text into keystrokes. Stateless.
#pragma once

#include <string>
#include <string_view>

namespace zembrel::terminal_text {

// The C0 controls U+0000-U+001F, DEL and the C1 controls U+0080-U+009F (Unicode category Cc).
bool is_control(char32_t c);

// True when `text` holds a control character, or a byte 0x80-0x9F outside a UTF-8 sequence (what
// a terminal reading 8-bit controls takes for a C1 control).
bool has_control(std::string_view text);

// `text` as it may go into a bracketed paste: line feeds and tabs kept (a multi-line prompt is one
// paste), a carriage return read as a line break (CR LF as one), every other control character
// and every stray byte 0x80-0x9F dropped. Any other text, ill-formed bytes included, is unchanged.
std::string paste_safe(std::string_view text);

// `text` as it may be shown in a message: every control character written as repr() writes it
// ("\t", "\n", "\r", else "\x1b" and the like), a stray byte 0x80-0x9F as "\x9b"; everything
// else, backslashes and ill-formed bytes included, unchanged. For text from outside in a message
// that does not quote it (a command line's arguments), so it cannot act on the terminal.
std::string escaped(std::string_view text);

}  // namespace zembrel::terminal_text
