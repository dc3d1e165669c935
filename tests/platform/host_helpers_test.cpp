// The host layer's shared helpers: hex text, case-blind names, descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host_fixture.h"
#include "platform/host/case_blind.h"
#include "platform/host/hex.h"
#include "platform/host/posix_io.h"

namespace kestrane {
namespace {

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
    EXPECT_EQ(host::ParseHex(host::HexText(bytes)), bytes);
}

TEST(CaseBlindNames, CompareWithoutCaseButNotWithoutLength) {
    EXPECT_TRUE(host::SameIgnoringCase(L"\\\\?\\BTHLE#Dev_C0FFEE", L"\\\\?\\bthle#dev_c0ffee"));
    EXPECT_FALSE(host::SameIgnoringCase(L"Kestrane", L"Kestrane2"));
    EXPECT_EQ(host::LowerAscii("C0FFEE-Ring"), "c0ffee-ring");
}

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOverOnMove) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        host::UniqueFd first(fd);
        host::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), fd);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(RetryOnEintr, CallsAgainOnlyWhileInterrupted) {
    int calls = 0;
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
    writer.reset();
    std::string got(20000, '\0');
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(reader.get(), got.data() + total, got.size() - total)) > 0;) total += n;
    EXPECT_EQ(got.substr(0, total), text);
}

}  // namespace
}  // namespace kestrane
