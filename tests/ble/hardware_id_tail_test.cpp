/*
 * Tests MatchesHardwareIdTail, which compares the last three characters of a hardware ID with the
 * three characters just before a marker in an interface path, logs both as Name and Path, and
 * matches only on exact, case-sensitive equality. DevicePath looks for "#{". ServicePath looks for
 * a '#' only from index 22 on. When there is no marker, fewer than three characters before it, or
 * a hardware ID shorter than three, nothing is compared or logged.
 */
#include <gtest/gtest.h>

#include "ble/hardware_id_tail.h"
#include "host_fixture.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::HostTest;

const char* const DevicePathA1b2 =
    "\\\\?\\bthle#dev_c0ffee00a1b2#7&1a2b3c4d&0&c0ffee00a1b2#{781aee18-7733-4ce4-add0-91f41c67b592}";
const char* const ServicePathA1b2 =
    "\\\\?\\bthledevice#{00000002-0000-1000-8000-a0e5e9000000}_dev_vid&000000_pid&0000_rev&0000_"
    "c0ffee00a1b2#8&1a2b3c4d&0&0001#{00000002-0000-1000-8000-a0e5e9000000}";

struct TailCase {
    const char* what;
    std::string hardwareId;
    std::string path;
    TailVariant variant;
    bool matches;
    std::string line;
};

class HardwareIdTail : public HostTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(HardwareIdTail, ComparesTheLastThreeCharactersWithThoseBeforeTheMarker) {
    const TailCase& c = GetParam();
    EXPECT_EQ(MatchesHardwareIdTail(c.hardwareId, c.path, c.variant), c.matches) << c.what;
    EXPECT_EQ(Debug(), c.line) << c.what;
}

// In "abcdefghijklmnopqrs123#", the '#' sits at index 22, so "123" is compared and matches. In
// "ab123#…xyz#tail", the '#' at index 5 is skipped and the later one after "xyz" is used, so "123"
// meets "xyz" and fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareIdTail,
    ::testing::Values(
        TailCase{"device path tail matches", "BTHLE\\Dev_c0ffee00a1b2", DevicePathA1b2, TailVariant::DevicePath,
                 true, "Name: 1b2 Path: 1b2\n"},
        TailCase{"letter case differs", "BTHLE\\Dev_C0FFEE00A1B2", DevicePathA1b2, TailVariant::DevicePath, false,
                 "Name: 1B2 Path: 1b2\n"},
        TailCase{"path in upper case", "BTHLE\\Dev_c0ffee00a1b2", "\\\\?\\BTHLE#DEV_X#7&0&C0FFEE00A1B2#{781A}",
                 TailVariant::DevicePath, false, "Name: 1b2 Path: 1B2\n"},
        TailCase{"other tail", "BTHLE\\Dev_c0ffee00a1b3", DevicePathA1b2, TailVariant::DevicePath, false,
                 "Name: 1b3 Path: 1b2\n"},
        TailCase{"device marker missing", "BTHLE\\Dev_c0ffee00a1b2", "\\\\?\\bthle#dev_c0ffee00a1b2",
                 TailVariant::DevicePath, false, ""},
        TailCase{"fewer than three before the marker", "abc", "ab#{x", TailVariant::DevicePath, false, ""},
        TailCase{"exactly three before the marker", "xabc", "abc#{x", TailVariant::DevicePath, true,
                 "Name: abc Path: abc\n"},
        TailCase{"hardware ID of two characters", "b2", DevicePathA1b2, TailVariant::DevicePath, false, ""},
        TailCase{"empty hardware ID", "", DevicePathA1b2, TailVariant::DevicePath, false, ""},
        TailCase{"service path tail matches", "BTHLE\\Dev_c0ffee00a1b2", ServicePathA1b2, TailVariant::ServicePath,
                 true, "Name: 1b2 Path: 1b2\n"},
        TailCase{"service variant ignores a marker before position 22", "xyz123",
                 "ab123#cdefghijklmnopqrstuvwxyz#tail", TailVariant::ServicePath, false, "Name: 123 Path: xyz\n"},
        TailCase{"service marker at position 22", "xx123", "abcdefghijklmnopqrs123#", TailVariant::ServicePath,
                 true, "Name: 123 Path: 123\n"},
        TailCase{"service path shorter than 22", "BTHLE\\Dev_a1b2", "short#path#", TailVariant::ServicePath,
                 false, ""},
        TailCase{"upper-case hardware ID never matches a service path", "BTHLE\\Dev_C0FFEE00A1B2",
                 ServicePathA1b2, TailVariant::ServicePath, false, "Name: 1B2 Path: 1b2\n"}),
    testing::CaseName());

}  // namespace
}  // namespace kestrane
