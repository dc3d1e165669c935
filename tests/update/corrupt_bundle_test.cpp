/*
 * Damages one known-good firmware bundle over and over and runs the bundle extraction on each
 * copy, checking that it neither crashes nor hangs and writes nothing outside a fixed set of
 * paths. The intact archive is first extracted once to prove it yields every image byte for byte.
 * With downloads made to fail, each later run extracts whatever damaged bytes were left at the
 * bundle path. Each run must print one of a small set of known messages, finish within five
 * seconds, and leave any image it did write identical to the original. The tally of messages must
 * show that damage reached opening, lookup and extraction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "archive.h"
#include "platform/url_download.h"
#include "update/bundle.h"
#include "update_fixture.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::Method;
using testing::ReadBytes;
using testing::WriteBytes;

class CorruptBundle : public testing::UpdateTest {};

// Fills every byte from the generator, so equal seeds give equal noise and a failing run can be
// replayed.
std::string Noise(std::size_t size, std::mt19937& rng) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

TEST_F(CorruptBundle, DamagedArchivesNeverCrashHangOrWriteElsewhere) {
    // A fixed seed makes both the image contents and the 400 damage patterns the same on every
    // run.
    std::mt19937 rng(0x4b657374);
    const std::map<std::string, std::string> images = {
        {"bcmapp.spec", "bcmapp spec text\n"},
        {"bcmapp.bin", Noise(9000, rng)},
        {"stmapp.spec", std::string(3000, 's')},
        {"stmapp.bin", Noise(4000, rng) + std::string(6000, '\0')},
    };
    // The archive mixes a directory entry, an upper-case name, a file that is not an image and
    // both stored and compressed entries, so damage can land in each kind of record.
    const std::string good = testing::ArchiveBytes(
        Root() / "scratch.zip", {{"fw/", ""},
                                 {"fw/bcmapp.spec", images.at("bcmapp.spec"), Method::Stored},
                                 {"fw/BCMAPP.BIN", images.at("bcmapp.bin")},
                                 {"notes.txt", "ignored"},
                                 {"stmapp.spec", images.at("stmapp.spec")},
                                 {"stmapp.bin", images.at("stmapp.bin"), Method::Stored}});
    fs::create_directories(Downloads());

    // Every path the extraction may leave under Root: the bundle, the folders above Downloads and
    // one file per image.
    std::set<fs::path> allowed = {DriveC(), BundlePath(), DriveC() / "Users", DriveC() / "Users" / "Pellamyr",
                                  Downloads()};
    for (const auto& [name, data] : images) allowed.insert(Downloads() / name);
    // Each run's standard output must be exactly one of these strings; the empty string is a run
    // that reported nothing.
    const std::set<std::string> lines = {"", "failed to open zip file\n\n", "cannot find file in zip(0)\n",
                                         "file_index = folder\n", "cannot find file in zip(1)\n"};

    // The intact bundle extracts cleanly, so every failure below is the damage's.
    host::FailCall("URLDownloadToFileW", 1, static_cast<std::uint32_t>(INET_E_DOWNLOAD_FAILURE), 0);
    WriteBytes(BundlePath(), good);
    DownloadAndExtractBundle(L"http://127.0.0.1:1/never-fetched.zip");
    ASSERT_EQ(StandardOutput(), "");
    for (const auto& [name, data] : images) ASSERT_TRUE(ReadBytes(Downloads() / name) == data) << name;

    // The central directory starts where the end record says (no archive comment).
    std::size_t directory = 0;
    // With no archive comment the end record is the last 22 bytes, and its 4-byte little-endian
    // directory offset sits 6 bytes from the end; bytes 00 10 00 00 there give 0x1000, that is
    // 4096.
    for (int i = 3; i >= 0; --i) directory = directory << 8 | static_cast<unsigned char>(good[good.size() - 6 + i]);
    ASSERT_LT(directory, good.size());

    // Every download fails, so each run extracts the damaged bundle left in place.
    host::SetRecordCalls(false);

    std::map<std::string, int> outcomes;
    for (int run = 0; run < 400; ++run) {
        std::string bad = good;
        // Every fourth run truncates the archive to a length from 0 to one byte short of whole;
        // the other runs flip between one and four bits.
        if (run % 4 == 0) {
            bad.resize(std::uniform_int_distribution<std::size_t>(0, good.size() - 1)(rng));
        } else {
            // Half the flips land in the central directory, where a single bit matters most.
            int flips = std::uniform_int_distribution<int>(1, 4)(rng);
            for (int f = 0; f < flips; ++f) {
                // Odd runs flip anywhere in the file; the remaining even runs (run % 4 == 2) flip
                // only from the central directory on.
                std::size_t from = run % 2 ? 0 : directory;
                std::size_t at = std::uniform_int_distribution<std::size_t>(from, good.size() - 1)(rng);
                bad[at] = static_cast<char>(bad[at] ^ (1 << std::uniform_int_distribution<int>(0, 7)(rng)));
            }
        }
        WriteBytes(BundlePath(), bad);
        // Earlier runs' images are removed so the existence check below sees only what this run
        // wrote.
        for (const auto& [name, data] : images) fs::remove(Downloads() / name);
        host::CaptureStandardOutput(true);

        auto start = std::chrono::steady_clock::now();
        DownloadAndExtractBundle(L"http://127.0.0.1:1/never-fetched.zip");
        auto took = std::chrono::steady_clock::now() - start;

        SCOPED_TRACE("run " + std::to_string(run));
        // The time bound is how a hang shows up: a run stuck in the extraction would exceed five
        // seconds.
        EXPECT_LT(took, std::chrono::seconds(5));
        std::string output = StandardOutput();
        EXPECT_TRUE(lines.count(output)) << output;
        ++outcomes[output];
        for (const auto& e : fs::recursive_directory_iterator(Root()))
            EXPECT_TRUE(allowed.count(e.path())) << "wrote " << e.path();
        // A damaged image is never passed off as a good one.
        for (const auto& [name, data] : images) {
            if (fs::exists(Downloads() / name)) {
                EXPECT_TRUE(ReadBytes(Downloads() / name) == data) << name;
            }
        }
        // Stops at the first failing run so one defect does not repeat its messages for hundreds
        // of runs.
        if (HasFailure()) break;
    }
    // The damage reached every stage: opening, lookup and extraction.
    EXPECT_GT(outcomes[""], 0);
    EXPECT_GT(outcomes["failed to open zip file\n\n"], 0);
    EXPECT_GT(outcomes["cannot find file in zip(0)\n"], 0);
    EXPECT_GT(outcomes["cannot find file in zip(1)\n"], 0);
    for (const auto& [output, count] : outcomes) std::printf("%4d runs: \"%s\"\n", count, output.c_str());
}

}  // namespace
}  // namespace kestrane
