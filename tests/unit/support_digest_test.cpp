/*
 * Checks SHA-1 digests against fixed values, and random UUIDs against their written form and for
 * repeats.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "zembrel/support/regex.hpp"
#include "zembrel/support/sha1.hpp"
#include "zembrel/support/uuid.hpp"

namespace zembrel {
namespace {

TEST(Sha1, GivesLowercaseHexDigests) {
    EXPECT_EQ(sha1::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1::sha1_hex("é"), "bf15be717ac1b080b4f1c456692825891ff5073d");
    // The explicit length keeps the zero byte and the b; without it the string would end at a, and
    // the two digests compared next would be equal.
    EXPECT_EQ(sha1::sha1_hex(std::string("a\0b", 3)).size(), 40u);
    EXPECT_NE(sha1::sha1_hex(std::string("a\0b", 3)), sha1::sha1_hex("a"));
}

TEST(Sha1, PadsEveryLengthAroundABlockBoundary) {
    // Lengths where the padding and the length field fall into one block, straddle two, or fill
    // a block exactly.
    struct Case {
        std::size_t length;
        const char* digest;
    };
    // Padding adds at least one marker byte and eight length bytes: 55 + 9 = 64 just fills a
    // block, 63 and 64 need another, and 119 and 120 repeat the edge one block later.
    const Case cases[] = {
        {55, "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},  {63, "0ddc4e0cccd9a12850deb5abb0853a4425559fec"},
        {64, "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},  {65, "78c741ddc482e4cdf8c474a0876347a0905b6233"},
        {119, "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"}, {120, "ceb2821639c4b6dcb10bce0e522ca2e608ce056d"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha1::sha1_hex(std::string(c.length, 'x')), c.digest) << c.length;
    EXPECT_EQ(sha1::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1::sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes are exactly 15625 blocks of 64, so the padding takes a block of its own.
    EXPECT_EQ(sha1::sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Uuid, GivesDistinctVersionFourUuids) {
    // The fixed 4 is the version digit; 8, 9, a and b are the digits whose top two bits are 10,
    // the variant.
    const regex::Regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid::uuid4();
        EXPECT_TRUE(canonical.fullmatch(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zembrel
