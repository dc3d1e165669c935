// A fresh host world for each test: its own host root, devices, faults,
// recorded calls, captured debug output and instant sleeps.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <ostream>
#include <filesystem>
#include <string>

#include "platform/host/host_control.h"

namespace kestrane::testing {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrane-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("KESTRANE_HOST_ROOT", root_.c_str(), 1);
        setenv("KESTRANE_BLE_BACKEND", "simulated", 0);  // a test of the BlueZ world says so first
        host::ResetWorld();
        host::CaptureDebugOutput(true);
        host::CaptureStandardOutput(true);
        host::SetRecordCalls(true);
        host::SetInstantSleeps(true);
    }

    void TearDown() override {
        host::ResetWorld();  // devices stop sending before the test's receivers go
        host::SetSleepHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void UseDevices(const std::string& json) { host::LoadDevices(json); }
    static std::string Debug() { return host::CapturedDebugOutput(); }
    static std::string StandardOutput() { return host::CapturedStandardOutput(); }
    static void ClearDebug() { host::ClearCapturedDebugOutput(); }
    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace kestrane::testing

namespace kestrane::testing {

// Readable names for table cases: the case's `what`, as an identifier.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::string name;
        bool upper = true;
        for (char c : std::string(info.param.what)) {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
                upper = false;
            } else {
                upper = true;
            }
        }
        return name.empty() ? std::to_string(info.index) : name;
    }
};

}  // namespace kestrane::testing

namespace kestrane {

// Table cases print as their `what` in test names and failure messages.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.what, os) {
    return os << c.what;
}

}  // namespace kestrane
