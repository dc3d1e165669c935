/*
 * Tests DownloadAndExtractBundle, which fetches a zip bundle to BundlePath and writes the four
 * images it finds by name into the download folder. The Bundle fixture builds the served archive
 * at Source with WriteArchive and reads the download folder back as a map of names to bytes. Tests
 * compare that map through Summary, along with standard output and the debug text. Table-driven
 * suites cover name lookup, failures that stop the extraction, and URL schemes. Single tests cover
 * failed downloads, replaced images, missing or blocked output paths, the image size bound and
 * links at the output paths.
 */
#include "update/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "local_server.h"
#include "platform/url_download.h"
#include "update_fixture.h"
#include "update/zip_reader.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

namespace fs = std::filesystem;
using testing::Entry;
using testing::Method;
using testing::ReadBytes;
using testing::WriteBytes;

using Files = std::map<std::string, std::string>;

// Files by name, each as its text when short, else its size and a hash, so a
// failure prints readably.
Files Summary(const Files& files) {
    // Data of 64 bytes or fewer is shown as text, so the specs print in full, while each binary
    // prints as, say, "70000 bytes #" followed by its hash.
    Files out;
    for (const auto& [name, data] : files)
        out[name] = data.size() <= 64 ? data
                                      : std::to_string(data.size()) + " bytes #" +
                                            std::to_string(std::hash<std::string>{}(data));
    return out;
}

std::string Binary(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed;
    // A linear congruential sequence, keeping the bits from 16 up and truncating them to a char.
    // The same seed always gives the same bytes, so expected maps built at start-up match what the
    // archives hold.
    for (char& c : out) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    return out;
}

// The specs mix \r\n and \n line ends, so only a byte-exact extraction matches them.
const std::string BcmSpec = "bcmapp spec: version 2.1\r\nsize=4096\n";
const std::string BcmBin = Binary(70000, 1);
const std::string StmSpec = "stmapp spec: version 1.9\r\n";
// A long run that deflates well, followed by a noisy tail.
const std::string StmBin = std::string(50000, '\x5a') + Binary(3000, 2);

const Files AllFour = {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin}, {"stmapp.spec", StmSpec},
                       {"stmapp.bin", StmBin}};

// Specs are stored and binaries deflated by default, so each run reads both methods.
std::vector<Entry> FourEntries() {
    return {{"bcmapp.spec", BcmSpec, Method::Stored},
            {"bcmapp.bin", BcmBin},
            {"stmapp.spec", StmSpec, Method::Stored},
            {"stmapp.bin", StmBin}};
}

class Bundle : public testing::UpdateTest {
protected:
    fs::path Source() const { return Root() / "served" / "bundle.zip"; }
    std::wstring SourceUrl() { return ServedUrl(Source()); }

    void Serve(const std::vector<Entry>& entries) const { testing::WriteArchive(Source(), entries); }

    // Every file in the download folder, by name.
    Files Outputs() const {
        Files out;
        if (!fs::exists(Downloads())) return out;
        for (const auto& e : fs::directory_iterator(Downloads()))
            if (e.is_regular_file()) out[e.path().filename().string()] = ReadBytes(e.path());
        return out;
    }
};

TEST_F(Bundle, ASuccessfulRunWritesTheFourImagesSilently) {
    fs::create_directories(Downloads());
    auto entries = FourEntries();
    // README.txt, placed between the bcm and stm entries, matches none of the four names and is
    // not written.
    entries.insert(entries.begin() + 2, Entry{"README.txt", "not an image"});
    Serve(entries);
    testing::LocalServer server(Source().parent_path(), Root() / "server");
    ASSERT_TRUE(server.Started());

    DownloadAndExtractBundle(server.Url("bundle.zip"));

    EXPECT_EQ(Summary(Outputs()), Summary(AllFour));
    // The downloaded bundle stays at BundlePath, byte for byte as served.
    EXPECT_EQ(ReadBytes(BundlePath()), ReadBytes(Source()));
    EXPECT_EQ(Debug(), "");
    EXPECT_EQ(StandardOutput(), "");
    auto calls = host::RecordedCalls("URLDownloadToFileW");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "null, " + platform::ToUtf8(server.Url("bundle.zip")) + ", C:OTABundle.zip, 0, null");
}

// Extraction works through these rows in this order, so a failing row leaves the earlier rows'
// images written and the later ones not.
TEST_F(Bundle, TheEntryTableNamesTheFixedDownloadPathsInOrder) {
    EXPECT_EQ(BundleEntryTable(), (std::vector<std::string>{"C:\\Users\\Pellamyr\\Downloads\\bcmapp.spec",
                                                            "C:\\Users\\Pellamyr\\Downloads\\bcmapp.bin",
                                                            "C:\\Users\\Pellamyr\\Downloads\\stmapp.spec",
                                                            "C:\\Users\\Pellamyr\\Downloads\\stmapp.bin"}));
}

struct LookupCase {
    const char* what;
    std::vector<Entry> entries;
    Files expected;
};

class BundleLookup : public Bundle, public ::testing::WithParamInterface<LookupCase> {};

// Each case serves its entries and expects exactly the listed files, nothing on standard output
// and no debug text.
TEST_P(BundleLookup, FindsEachImageByItsNameAlone) {
    const LookupCase& c = GetParam();
    fs::create_directories(Downloads());
    Serve(c.entries);
    DownloadAndExtractBundle(SourceUrl());
    EXPECT_EQ(Summary(Outputs()), Summary(c.expected));
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(Debug(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleLookup,
    ::testing::Values(
        LookupCase{"folders and capital letters",
                   {{"firmware/v2/bcmapp.spec", BcmSpec},
                    {"firmware\\BCMAPP.BIN", BcmBin},
                    {"stmapp.spec", StmSpec, Method::Stored},
                    {"D:StmApp.Bin", StmBin}},
                   AllFour},
        LookupCase{"first match in directory order wins",
                   {{"new/bcmapp.spec", "first"}, {"old/BCMAPP.SPEC", "second"}, {"bcmapp.bin", BcmBin},
                    {"stmapp.spec", StmSpec}, {"stmapp.bin", StmBin}, {"bcmapp.spec", "third"}},
                   {{"bcmapp.spec", "first"}, {"bcmapp.bin", BcmBin}, {"stmapp.spec", StmSpec},
                    {"stmapp.bin", StmBin}}},
        LookupCase{"a folder named like an image never matches",
                   {{"bcmapp.spec/", ""}, {"bcmapp.spec/bcmapp.bin", BcmBin}, {"bcmapp.spec", BcmSpec},
                    {"stmapp.spec", StmSpec}, {"stmapp.bin", StmBin}},
                   AllFour},
        LookupCase{"near names are passed over",
                   {{"bcmapp.spec.bak", "no"}, {"old_bcmapp.spec", "no"}, {"bcmapp.spe", "no"},
                    {"bcmapp.bin ", "no"}, {"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin},
                    {"stmapp.spec", StmSpec}, {"stmapp.bin", StmBin}},
                   AllFour},
        LookupCase{"an empty image is written empty",
                   {{"bcmapp.spec", ""}, {"bcmapp.bin", "", Method::Stored}, {"stmapp.spec", StmSpec},
                    {"stmapp.bin", StmBin}},
                   {{"bcmapp.spec", ""}, {"bcmapp.bin", ""}, {"stmapp.spec", StmSpec}, {"stmapp.bin", StmBin}}}),
    testing::CaseName());

// In these cases the number after "cannot find file in zip" is 0 where no entry has a row's name,
// and 1 where one has it but cannot be extracted.
struct FailureCase {
    const char* what;
    std::vector<Entry> entries;
    std::optional<std::string> raw;  // the bundle's bytes, instead of an archive of `entries`
    std::string damage;              // the first byte of this text in the archive is flipped
    std::string output;
    Files written;
};

class BundleFailure : public Bundle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BundleFailure, ReportsOnStandardOutputAndStops) {
    const FailureCase& c = GetParam();
    // The skip looks only at the last entry, which is where the Bzip2 case puts it. The second
    // argument asks whether libzip can compress with that method.
    if (!c.entries.empty() && c.entries.back().method == Method::Bzip2 &&
        !zip_compression_method_supported(ZIP_CM_BZIP2, 1))
        GTEST_SKIP() << "this libzip cannot write bzip2";
    fs::create_directories(Downloads());
    std::string bytes = c.raw ? *c.raw : testing::ArchiveBytes(Root() / "scratch.zip", c.entries);
    if (!c.damage.empty()) {
        // Flips the low bit of the first occurrence. A Stored entry's data appears verbatim in the
        // archive, so this spoils the data and not the headers, and the entry then fails its CRC
        // check.
        auto at = bytes.find(c.damage);
        ASSERT_NE(at, std::string::npos);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    }
    // Written directly rather than through WriteArchive, so raw and damaged bytes can be served
    // too.
    WriteBytes(Source(), bytes);

    DownloadAndExtractBundle(SourceUrl());

    EXPECT_EQ(StandardOutput(), c.output);
    EXPECT_EQ(Summary(Outputs()), Summary(c.written));
    EXPECT_EQ(Debug(), "");
}

const std::string DamagedStm = "stm spec payload that gets damaged";

// Unreadable or empty bundles write nothing. A failing row stops the extraction: earlier images
// stay, the failing row leaves no file and later rows are not tried. The missing stmapp.spec shows
// this by leaving stmapp.bin unwritten. A first-matching bcmapp.spec with the directory attribute
// is still the match, so the first row fails and nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleFailure,
    ::testing::Values(
        FailureCase{"not a zip archive", {}, std::string("PK but not really an archive"), "",
                    "failed to open zip file\n\n", {}},
        FailureCase{"empty bundle file", {}, std::string(), "", "failed to open zip file\n\n", {}},
        FailureCase{"stmapp.spec missing ends the loop",
                    {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin}, {"stmapp.bin", StmBin}},
                    std::nullopt,
                    "",
                    "cannot find file in zip(0)\n",
                    {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin}}},
        FailureCase{"first bcmapp.spec carries the directory attribute",
                    {{"x/bcmapp.spec", BcmSpec, Method::Stored, false, true}, {"bcmapp.spec", BcmSpec},
                     {"bcmapp.bin", BcmBin}, {"stmapp.spec", StmSpec}, {"stmapp.bin", StmBin}},
                    std::nullopt,
                    "",
                    "file_index = folder\n",
                    {}},
        FailureCase{"encrypted bcmapp.bin",
                    {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin, Method::Deflated, true},
                     {"stmapp.spec", StmSpec}, {"stmapp.bin", StmBin}},
                    std::nullopt,
                    "",
                    "cannot find file in zip(1)\n",
                    {{"bcmapp.spec", BcmSpec}}},
        FailureCase{"damaged stmapp.spec fails its CRC",
                    {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin}, {"stmapp.spec", DamagedStm, Method::Stored},
                     {"stmapp.bin", StmBin}},
                    std::nullopt,
                    DamagedStm,
                    "cannot find file in zip(1)\n",
                    {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin}}},
        FailureCase{"a compression other than stored or deflate",
                    {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", BcmBin, Method::Bzip2}},
                    std::nullopt,
                    "",
                    "cannot find file in zip(1)\n",
                    {{"bcmapp.spec", BcmSpec}}}),
    testing::CaseName());

TEST_F(Bundle, AFailedDownloadWithoutABundleOnlyReportsBoth) {
    fs::create_directories(Downloads());
    // No bundle is served at this URL, so the download fails. With no earlier bundle, opening
    // fails too.
    DownloadAndExtractBundle(SourceUrl());  // nothing served
    EXPECT_EQ(Debug(), "\n Download Error");
    EXPECT_EQ(StandardOutput(), "failed to open zip file\n\n");
    EXPECT_EQ(Summary(Outputs()), Summary(Files{}));
    EXPECT_FALSE(fs::exists(BundlePath()));
}

TEST_F(Bundle, AFailedDownloadExtractsTheOlderBundle) {
    fs::create_directories(Downloads());
    // An earlier complete bundle sits at BundlePath; the served one holds only a newer
    // bcmapp.spec.
    testing::WriteArchive(BundlePath(), FourEntries());
    Serve({{"bcmapp.spec", "newer"}});
    testing::LocalServer server(Source().parent_path(), Root() / "server");
    ASSERT_TRUE(server.Started());

    // This path ends in a failed download, as Debug shows. The earlier bundle is then extracted
    // without a message.
    DownloadAndExtractBundle(server.Url("truncated/bundle.zip"));

    EXPECT_EQ(Debug(), "\n Download Error");
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(Summary(Outputs()), Summary(AllFour));
}

TEST_F(Bundle, ExistingImagesAreReplacedNotAppendedTo) {
    fs::create_directories(Downloads());
    // Each old file is longer than its new image, so any leftover tail would show in the
    // comparison.
    for (const auto& [name, data] : AllFour) WriteBytes(Downloads() / name, std::string(200000, '#') + data);
    Serve(FourEntries());
    DownloadAndExtractBundle(SourceUrl());
    EXPECT_EQ(Summary(Outputs()), Summary(AllFour));
}

// With no download folder, no image can be written, yet no message appears and the folder is not
// created.
TEST_F(Bundle, AMissingDownloadFolderWritesNothingAndTriesEveryRow) {
    Serve(FourEntries());
    DownloadAndExtractBundle(SourceUrl());
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(Debug(), "");
    EXPECT_FALSE(fs::exists(Downloads()));

    // Only the last row's lookup can speak: the three before it went by silently.
    auto withoutLast = FourEntries();
    // Drops stmapp.bin, the last row.
    withoutLast.pop_back();
    Serve(withoutLast);
    DownloadAndExtractBundle(SourceUrl());
    EXPECT_EQ(StandardOutput(), "cannot find file in zip(0)\n");
    EXPECT_FALSE(fs::exists(Downloads()));
}

TEST_F(Bundle, AnImageThatCannotBeWrittenIsPassedOver) {
    // A folder holding a file stands where bcmapp.bin would be written.
    fs::create_directories(Downloads() / "bcmapp.bin" / "in-the-way");
    Serve(FourEntries());
    DownloadAndExtractBundle(SourceUrl());
    Files expected = AllFour;
    expected.erase("bcmapp.bin");
    // The other three images are written. The blocked one is skipped without a message and its
    // folder is left as it was.
    EXPECT_EQ(Summary(Outputs()), Summary(expected));
    EXPECT_TRUE(fs::is_directory(Downloads() / "bcmapp.bin" / "in-the-way"));
    EXPECT_EQ(StandardOutput(), "");
    EXPECT_EQ(Debug(), "");
}

// Patches the uncompressed size an archive declares for its entries (the
// local header's and the central directory's) to `declared`.
std::string WithDeclaredSize(std::string bytes, std::uint32_t declared) {
    // Writes declared as four little-endian bytes, offset bytes past every occurrence of
    // signature.
    auto patch = [&](const std::string& signature, std::size_t offset) {
        for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1))
            for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
    };
    // Local file headers keep the uncompressed size at offset 22; central directory headers keep
    // it at offset 24.
    patch(std::string("PK\x03\x04", 4), 22);
    patch(std::string("PK\x01\x02", 4), 24);
    return bytes;
}

// The oversized bcmapp.bin fails its row: bcmapp.spec is written, the older bcmapp.bin is kept
// untouched and the stm rows are never reached.
TEST_F(Bundle, AnImageAboveTheBoundEndsTheExtractionAndKeepsNothingOfIt) {
    fs::create_directories(Downloads());
    // Zeros deflate to almost nothing: a small bundle, a huge image.
    const std::string huge(static_cast<std::size_t>(MaxImageSize) + 4096, '\0');
    std::string bytes = testing::ArchiveBytes(Root() / "scratch.zip", {{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", huge},
                                                                        {"stmapp.spec", StmSpec}, {"stmapp.bin", StmBin}});
    // Keeps the bundle itself small, so only the extracted size can cross the bound.
    ASSERT_LT(bytes.size(), MaxImageSize / 64);
    WriteBytes(Source(), bytes);
    WriteBytes(Downloads() / "bcmapp.bin", "older image");

    DownloadAndExtractBundle(SourceUrl());

    EXPECT_EQ(StandardOutput(), "cannot find file in zip(1)\n");
    EXPECT_EQ(Summary(Outputs()), Summary(Files{{"bcmapp.spec", BcmSpec}, {"bcmapp.bin", "older image"}}))
        << "nothing of the oversized image is kept";
}

TEST_F(Bundle, AnImageHoldingMoreThanItDeclaresIsCutOffAtTheBound) {
    fs::create_directories(Downloads());
    const std::string huge(static_cast<std::size_t>(MaxImageSize) + 4096, '\0');
    std::string bytes = testing::ArchiveBytes(Root() / "scratch.zip", {{"bcmapp.spec", huge}});
    // The only entry now declares 1000 bytes while holding more than MaxImageSize.
    WriteBytes(BundlePath(), WithDeclaredSize(bytes, 1000));

    ZipReader reader = *ZipReader::Open(BundlePath());
    std::uint64_t handed = 0;
    // Extracting entry 0 must fail and must hand the sink no more than MaxImageSize bytes in
    // total, whatever the entry declares.
    EXPECT_FALSE(reader.ExtractTo(0, MaxImageSize, [&](const std::uint8_t*, std::size_t size) { handed += size; }));
    EXPECT_LE(handed, MaxImageSize);
}

TEST_F(Bundle, LinksPlantedAtTheOutputPathsAreReplacedNeverWrittenThrough) {
    fs::create_directories(Downloads());
    const fs::path victim = Root() / "victim.txt", other = Root() / "other.txt";
    WriteBytes(victim, "precious");
    WriteBytes(other, "also precious");
    fs::create_symlink(victim, Downloads() / "bcmapp.bin");
    fs::create_symlink(other, Downloads() / "stmapp.spec.partial");       // where a new file would go
    fs::create_symlink(Root() / "absent", Downloads() / "bcmapp.spec");  // dangling
    Serve(FourEntries());

    DownloadAndExtractBundle(SourceUrl());

    // Both link targets keep their text, the dangling link's target is not created, and each image
    // ends as a regular file in place of its link.
    EXPECT_EQ(ReadBytes(victim), "precious");
    EXPECT_EQ(ReadBytes(other), "also precious");
    EXPECT_FALSE(fs::exists(Root() / "absent"));
    for (const auto& [name, data] : AllFour) EXPECT_FALSE(fs::is_symlink(Downloads() / name)) << name;
    EXPECT_EQ(Summary(Outputs()), Summary(AllFour));
    EXPECT_EQ(StandardOutput(), "");
}

struct SchemeCase {
    const char* what;
    std::wstring prefix;
};

class BundleScheme : public Bundle, public ::testing::WithParamInterface<SchemeCase> {};

// The bundle exists at a local path, but each URL names it with a scheme other than http or https,
// or with none. The capital case shows the check ignores case. The refusal comes before any
// download call is made.
TEST_P(BundleScheme, OnlyHttpAndHttpsBundlesAreFetched) {
    fs::create_directories(Downloads());
    Serve(FourEntries());
    DownloadAndExtractBundle(GetParam().prefix + platform::FromUtf8(Source().string()));
    EXPECT_EQ(Debug(), "\n Download Error");
    EXPECT_EQ(StandardOutput(), "failed to open zip file\n\n");
    EXPECT_EQ(Summary(Outputs()), Summary(Files{})) << "a local file was copied into the downloads";
    EXPECT_TRUE(host::RecordedCalls("URLDownloadToFileW").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleScheme,
                         ::testing::Values(SchemeCase{"file", L"file://"}, SchemeCase{"capital file", L"FILE://"},
                                           SchemeCase{"ftp", L"ftp://127.0.0.1"}, SchemeCase{"no scheme", L""}),
                         testing::CaseName());

// The local server answers with a redirect to a file URL for the served bundle. Following it must
// not yield a bundle, so nothing is extracted.
TEST_F(Bundle, RedirectsToAnotherSchemeAreNotFollowed) {
    fs::create_directories(Downloads());
    Serve(FourEntries());
    testing::LocalServer server(Source().parent_path(), Root() / "redirecting");
    ASSERT_TRUE(server.Started());
    DownloadAndExtractBundle(server.Url("redirect-to?file://" + Source().string()));
    EXPECT_EQ(StandardOutput(), "failed to open zip file\n\n");
    EXPECT_EQ(Summary(Outputs()), Summary(Files{}));
}

}  // namespace
}  // namespace kestrane
