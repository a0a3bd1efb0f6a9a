// SHA-1 digests, for names derived from content (not for security).
#pragma once

#include <string>
#include <string_view>

namespace zembrel::sha1 {

// The SHA-1 digest of `data` as 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view data);

}  // namespace zembrel::sha1
