/*
 * Fills buffers from the kernel's random source, looping until every byte has arrived, and builds
 * UUID text from 16 such bytes. Six of the 128 bits are overwritten with fixed version and variant
 * marks, which leaves 122 random ones.
 */
#include "zembrel/support/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "zembrel/support/errors.hpp"

namespace zembrel::uuid {

void random_bytes(unsigned char* out, std::size_t size) {
#if defined(__APPLE__)
    // getentropy hands out at most 256 bytes a call.
    for (std::size_t got = 0; got < size;) {
        const std::size_t chunk = std::min<std::size_t>(size - got, 256);
        if (getentropy(out + got, chunk) != 0) throw_os_error("getentropy", "");
        got += chunk;
    }
#else
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(out + got, size - got, 0);
        // An interrupted call delivered nothing, so it is simply repeated; a short count is kept
        // and the loop asks for the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error("getrandom", "");
        got += static_cast<std::size_t>(n);
    }
#endif
}

std::string uuid4() {
    std::uint8_t bytes[16];
    random_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace zembrel::uuid
