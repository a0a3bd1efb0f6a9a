// The listing `zembrel memory` prints: two lines per fact in the order given (read_all gives newest
// first), the body never shown. Pure text over the facts.
//
//   tests-run-with-make-check  (2026-12-16)  from docs/plan.md
//     Tests run with make check
#pragma once

#include <string>
#include <vector>

#include "zembrel/memory/store.hpp"

namespace zembrel::memory {

// "Nothing recorded yet.\n" for no facts; otherwise per fact the head line (slug, "  (", the local
// date of written_at, ")", and "  from <source>" when there is a source) and "  <summary>", every
// line ended by a line feed.
std::string render(const std::vector<Fact>& facts);

}  // namespace zembrel::memory
