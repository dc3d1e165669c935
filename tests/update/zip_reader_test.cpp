/*
 * Tests the update's zip reader. A table pins the rule that matches an entry name regardless of
 * its folder and ASCII case. A fixture test writes an archive with a directory, a stored entry and
 * a deflated entry, then reads each back by index.
 */
#include "update/zip_reader.h"

#include <gtest/gtest.h>

#include "archive.h"
#include "update_fixture.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::Entry;
using testing::Method;

// The name as stored in the archive, the name looked for, and whether they must match.
struct NameCase {
    const char* what;
    std::string stored;
    std::string wanted;
    bool matches;
};

class ZipNameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZipNameRule, ComparesTheNameWithoutItsFolderAndAsciiCase) {
    const NameCase& c = GetParam();
    EXPECT_EQ(MatchesIgnoringFolder(c.stored, c.wanted), c.matches);
}

// The folder is whatever comes before the last slash, backslash or colon. Only ASCII letters fold,
// so 0xC9 and 0xE9 stay different. 0x0E does not match the dot either, even though the two differ
// only in the 0x20 bit that separates ASCII upper and lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipNameRule,
    ::testing::Values(NameCase{"same name", "bcmapp.bin", "bcmapp.bin", true},
                      NameCase{"slash folder", "a/b/bcmapp.bin", "bcmapp.bin", true},
                      NameCase{"backslash folder", "a\\bcmapp.bin", "bcmapp.bin", true},
                      NameCase{"drive colon", "C:bcmapp.bin", "bcmapp.bin", true},
                      NameCase{"last separator of mixed ones counts", "a\\b/c:bcmapp.bin", "bcmapp.bin", true},
                      NameCase{"ascii case ignored", "Fw/BcmApp.BIN", "bcmapp.bin", true},
                      NameCase{"other letters compared exactly", "caf\xC9.bin", "caf\xE9.bin", false},
                      NameCase{"name ending in a separator", "bcmapp.bin/", "bcmapp.bin", false},
                      NameCase{"prefix of the stored name", "bcmapp.bin.old", "bcmapp.bin", false},
                      NameCase{"stored name longer in front", "xbcmapp.bin", "bcmapp.bin", false},
                      NameCase{"case-folding is only for letters", "bcmapp\x0e""bin", "bcmapp.bin", false}),
    testing::CaseName());

class ZipReaderTest : public testing::UpdateTest {};

TEST_F(ZipReaderTest, ExtractsStoredAndDeflatedEntriesWhole) {
    // A 1 MiB payload that is not one repeated byte: i=1 gives 7919>>5 = 247. Extracting it with a
    // limit of exactly 1<<20 must succeed, so a limit equal to the size is allowed.
    std::string large(1 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
    auto file = Root() / "a.zip";
    testing::WriteArchive(file, {{"dir/", ""}, {"s", "stored text", Method::Stored}, {"d", large}});
    // Entry indexes follow the order written: 0 is the folder, 1 the stored entry, 2 the deflated
    // one.
    auto reader = ZipReader::Open(file);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->IsDirectory(0));
    EXPECT_FALSE(reader->IsDirectory(1));
    auto stored = reader->Extract(1, 1 << 20);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), "stored text");
    auto deflated = reader->Extract(2, 1 << 20);
    ASSERT_TRUE(deflated);
    EXPECT_TRUE(std::string(deflated->begin(), deflated->end()) == large);
    EXPECT_FALSE(reader->Locate("nothing"));
    EXPECT_FALSE(reader->Extract(3, 1 << 20));  // past the last entry
}

TEST_F(ZipReaderTest, AMissingFileDoesNotOpen) { EXPECT_FALSE(ZipReader::Open(Root() / "none.zip")); }

}  // namespace
}  // namespace kestrane
