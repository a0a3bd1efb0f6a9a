/*
 * Turns a typed answer into consent; an empty line or any word besides y and yes declines.
 */
#include "zembrel/maintenance/questions.hpp"

#include "zembrel/support/pyfmt.hpp"

namespace zembrel::maintenance {

bool accepts(const std::optional<std::string>& answer) {
    if (!answer) return false;
    const std::string word = pyfmt::lower(pyfmt::strip(*answer));
    return word == "y" || word == "yes";
}

}  // namespace zembrel::maintenance
