// The host layer's shared helpers: hex text, case-blind names, descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host_fixture.h"
#include "platform/host/case_blind.h"
#include "platform/host/hex.h"
#include "platform/host/posix_io.h"
#include "platform/host/printable.h"
#include "platform/host/host_control.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace kestrane {
namespace {

// Row: input text, whether it must parse, and the bytes expected when it does.
struct HexCase {
    const char* what;
    const char* text;
    bool valid;
    std::vector<std::uint8_t> bytes;
};

class HexParsing : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexParsing, AcceptsOnlyPairsOfHexDigits) {
    auto parsed = host::ParseHex(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().valid);
    if (parsed) {
        EXPECT_EQ(*parsed, GetParam().bytes);
    }
}

// Empty text parses to no bytes and digits of either case are accepted; an odd count, a 0x prefix,
// a sign or a leading blank each reject the whole text.
INSTANTIATE_TEST_SUITE_P(Texts, HexParsing,
                         ::testing::Values(HexCase{"empty", "", true, {}},
                                           HexCase{"either case", "0aFf", true, {0x0a, 0xff}},
                                           HexCase{"odd count", "abc", false, {}},
                                           HexCase{"not a digit", "zz", false, {}},
                                           HexCase{"prefix", "0x12", false, {}},
                                           HexCase{"sign", "-1", false, {}},
                                           HexCase{"blank", " 1", false, {}}),
                         testing::CaseName());

TEST(HexText, IsTwoLowerCaseDigitsAByteAndRoundTrips) {
    std::vector<std::uint8_t> bytes{0x00, 0x5a, 0xff};
    EXPECT_EQ(host::HexText(bytes), "005aff");
    // ParseHex accepts HexText's lower-case output back, giving the same three bytes.
    EXPECT_EQ(host::ParseHex(host::HexText(bytes)), bytes);
}

TEST(CaseBlindNames, CompareWithoutCaseButNotWithoutLength) {
    // Paths equal apart from case match, but a prefix of a longer name does not; LowerAscii lowers
    // the letters and keeps digits and the dash.
    EXPECT_TRUE(host::SameIgnoringCase(L"\\\\?\\BTHLE#Dev_C0FFEE", L"\\\\?\\bthle#dev_c0ffee"));
    EXPECT_FALSE(host::SameIgnoringCase(L"Kestrane", L"Kestrane2"));
    EXPECT_EQ(host::LowerAscii("C0FFEE-Ring"), "c0ffee-ring");
}

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOverOnMove) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        host::UniqueFd first(fd);
        // The move must leave `first` empty and hand its descriptor to `second`, so it is closed
        // once, when `second` leaves the scope.
        host::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), fd);
    }
    // F_GETFD failing with EBADF shows the descriptor was closed at the scope's end.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(RetryOnEintr, CallsAgainOnlyWhileInterrupted) {
    int calls = 0;
    // The call fails with EINTR on calls 1 and 2 and with EAGAIN on call 3, so retrying must stop
    // at call 3 with -1 and errno still EAGAIN, never reaching call 4, which would return 0.
    int result = host::RetryOnEintr([&] {
        ++calls;
        errno = calls < 3 ? EINTR : EAGAIN;
        return calls < 4 ? -1 : 0;
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(WriteAll, HandsOverEveryByte) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    host::UniqueFd reader(pipe[0]), writer(pipe[1]);
    std::string text(10000, 'k');
    ASSERT_TRUE(host::WriteAll(writer.get(), text));
    // Closing the write end lets read return 0 once the data is drained, ending the loop.
    writer.reset();
    // The buffer is twice the written size, so any extra bytes would show as a longer result.
    std::string got(20000, '\0');
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(reader.get(), got.data() + total, got.size() - total)) > 0;) total += n;
    EXPECT_EQ(got.substr(0, total), text);
}

}  // namespace
}  // namespace kestrane

namespace kestrane {
namespace {

// Text from a device or a peer, shown on a terminal or written into a line of
// a log: nothing in it can act on the terminal or start a line of its own.
struct PrintableCase {
    // Row: raw input bytes and the exact text Printable must return; `what` also becomes the test
    // name.
    const char* what;
    std::string text;
    std::string shown;
};

class PrintableText : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableText, EscapesWhatATerminalOrALogWouldObey) {
    EXPECT_EQ(host::Printable(GetParam().text), GetParam().shown);
}

// Escapes are \xHH with upper-case digits, one per byte, e.g. \r\n becomes \x0D\x0A. Valid UTF-8
// letters pass. Control bytes, DEL, the backslash, C1 controls and the line separator encoded as
// UTF-8 are escaped byte by byte, as are bytes that are not UTF-8 and overlong forms.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableText,
    ::testing::Values(PrintableCase{"plain names pass", "Ring-A1 left", "Ring-A1 left"},
                      PrintableCase{"other scripts pass", "Ring-\xc3\xa9\xe2\x82\xac\xf0\x9f\x91\x8d",
                                    "Ring-\xc3\xa9\xe2\x82\xac\xf0\x9f\x91\x8d"},
                      PrintableCase{"a line end cannot forge a line", "a\r\nFAKE", "a\\x0D\\x0AFAKE"},
                      PrintableCase{"an escape sequence cannot retitle or clear", "\x1b]0;owned\x07\x1b[2J",
                                    "\\x1B]0;owned\\x07\\x1B[2J"},
                      PrintableCase{"the backslash itself, so escapes stay unambiguous", "a\\x41", "a\\x5Cx41"},
                      PrintableCase{"DEL", "a\x7f", "a\\x7F"},
                      PrintableCase{"a C1 control in UTF-8 (CSI)", "a\xc2\x9b" "2J", "a\\xC2\\x9B2J"},
                      PrintableCase{"the line separator", "a\xe2\x80\xa8" "b", "a\\xE2\\x80\\xA8b"},
                      PrintableCase{"bytes that are not UTF-8", "a\x9b\xff\xc3", "a\\x9B\\xFF\\xC3"},
                      PrintableCase{"an overlong form", "\xe0\x80\x8a", "\\xE0\\x80\\x8A"},
                      PrintableCase{"NUL", std::string("a\0b", 3), "a\\x00b"}),
    [](const ::testing::TestParamInfo<PrintableCase>& info) {
        // Keeps only the letters and digits of `what` as the test name, e.g. "a C1 control in
        // UTF-8 (CSI)" becomes aC1controlinUTF8CSI; the cast keeps a negative char from reaching
        // isalnum.
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

TEST(PeerTextInDebugLines, IsEscapedSoItCannotStartALine) {
    // The wide form escapes by code point with at least two upper-case digits: U+0085 gives \x85
    // and U+2029 gives \x2029, while other non-ASCII letters pass.
    EXPECT_EQ(platform::PeerText(L"bye\n12:00 FORGED\x1b[2J\\"), L"bye\\x0A12:00 FORGED\\x1B[2J\\x5C");
    EXPECT_EQ(platform::PeerText(L"Ring-\u00e9\u20ac"), L"Ring-\u00e9\u20ac");
    EXPECT_EQ(platform::PeerText(L"a\u0085b\u2029"), L"a\\x85b\\x2029");
}

// A service's debug output file: bounded, with one previous file kept.
class DebugLogFile : public testing::HostTest {
protected:
    // Output must reach the file rather than be captured; TearDown clears the service name and
    // resets the limit to 0 so later tests do not inherit them.
    void SetUp() override {
        HostTest::SetUp();
        host::CaptureDebugOutput(false);
        ::setenv("KESTRANE_SERVICE_NAME", "KestraneService", 1);
    }
    void TearDown() override {
        ::unsetenv("KESTRANE_SERVICE_NAME");
        host::SetDebugLogLimit(0);
        HostTest::TearDown();
    }
    // Reads a file under the root whole and in binary; a missing file gives an empty string.
    std::string Read(const char* name) const {
        std::ifstream in(Root() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(DebugLogFile, IsRotatedAtItsLimitKeepingOnePreviousFile) {
    host::SetDebugLogLimit(4096);
    std::string written;
    for (int i = 0; i < 200; ++i) {
        // Each line is 99 to 101 bytes, so 200 of them come to about 20000 bytes, several times
        // the 4096 limit.
        const std::string line = "\n line " + std::to_string(i) + " " + std::string(90, 'x');
        platform::OutputDebugStringW(platform::FromUtf8(line).c_str());
        written += line;
    }
    const std::string current = Read("debug.log"), previous = Read("debug.log.1");
    EXPECT_LE(current.size(), 4096u);
    EXPECT_LE(previous.size(), 4096u);
    // The previous file must hold over 3896 bytes, within about two lines of the limit, so
    // rotation does not happen long before a write would overflow.
    EXPECT_GT(previous.size(), 4096u - 200u) << "rotated long before the limit";
    // Whole writes only, the newest at the end, nothing between the two lost.
    EXPECT_EQ(written.substr(written.size() - previous.size() - current.size()), previous + current);
    EXPECT_FALSE(std::filesystem::exists(Root() / "debug.log.2"));
    struct stat s {};
    ASSERT_EQ(::stat((Root() / "debug.log").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
}

TEST_F(DebugLogFile, AWriteLargerThanTheLimitStillGoesWhole) {
    host::SetDebugLogLimit(64);
    platform::OutputDebugStringW(L"small");
    platform::OutputDebugStringW(std::wstring(200, L'y').c_str());
    // With a 64-byte limit the 200-byte write cannot fit beside "small", so the file is rotated
    // and the write lands whole in a new file above the limit rather than being cut.
    EXPECT_EQ(Read("debug.log"), std::string(200, 'y'));
    EXPECT_EQ(Read("debug.log.1"), "small");
}

}  // namespace
}  // namespace kestrane
