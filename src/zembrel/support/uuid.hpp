// Random (version 4) UUIDs.
#pragma once

#include <cstddef>
#include <string>

namespace zembrel::uuid {

// A new random UUID in canonical lowercase form, e.g. "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
// Throws OsError when the kernel's random source fails.
std::string uuid4();

// Fills `size` bytes from the kernel's random source (getrandom; getentropy on macOS, which has
// no getrandom). Throws OsError when it fails.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace zembrel::uuid
