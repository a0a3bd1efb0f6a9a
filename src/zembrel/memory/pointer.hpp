// The project memory's prompt pointer: the clause the hand-off puts in front of the work it names,
// so the receiving role first reads what the project already knows. Read-only; nothing cached, so
// a fact recorded by one role is pointed at from the very next hand-off.
#pragma once

#include <string>
#include <string_view>

namespace zembrel::memory {

// True when the project's memory directory holds at least one readable fact file: a file whose
// name ends in ".md", other than the index "MEMORY.md". A missing or unlistable directory has none.
bool has_memory(std::string_view root);

// "" while the project has no fact; else "first read <memory index path> for what is already
// known here, then " (lower case at the start, a blank at the end: it continues the sentence).
std::string prefill_pointer(std::string_view root);

}  // namespace zembrel::memory
