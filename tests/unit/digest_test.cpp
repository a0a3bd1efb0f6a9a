/*
 * Checks SHA-1 digests against fixed values and random UUIDs against the version 4 layout.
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
    // The explicit length keeps the embedded NUL; hashing that stopped there would give the digest
    // of "a".
    EXPECT_EQ(sha1::sha1_hex(std::string("a\0b", 3)).size(), 40u);
    EXPECT_NE(sha1::sha1_hex(std::string("a\0b", 3)), sha1::sha1_hex("a"));
}

TEST(Uuid, GivesDistinctVersionFourUuids) {
    // The fixed 4 is the version digit, and [89ab] admits the variant bits 10.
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
