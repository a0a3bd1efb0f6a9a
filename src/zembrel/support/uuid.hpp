// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace zembrel::uuid {

// A new random UUID in canonical lowercase form, e.g. "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
// Throws OsError when the kernel's random source fails.
std::string uuid4();

}  // namespace zembrel::uuid
