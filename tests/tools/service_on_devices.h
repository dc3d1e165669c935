// The service on two simulated devices for the tools' tests, and what
// those tests share: pose values as hex, lines of a text, programs beside
// the test.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "programs.h"

namespace kestrane::e2e {

inline const std::string Monitor = Program("kestrane-monitor");

inline std::string PoseHex(std::initializer_list<int> values) {
    std::string out;
    char two[5];
    for (int v : values) {
        auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        std::snprintf(two, sizeof two, "%02x%02x", u & 0xFF, u >> 8);
        out += two;
    }
    return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A program running beside the test, ended (if still running) with it.
class Background {
public:
    Background(const std::string& program, const std::vector<std::string>& args)
        : thread_([this, program, args] { result_ = Run(program, args); }) {}
    ~Background() { Wait(); }
    const Result& Wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    Result result_;
    std::thread thread_;
};

class ServiceOnTwoDevices : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        TakeFixedPorts();
        WriteDevices(R"({"devices": [
            {"name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87},
            {"name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42}]})");
        ASSERT_EQ(Service({"-install"}).status, 0);
        ASSERT_EQ(Sc({"start", "KestraneService"}).status, 0);
        Client framed(20002);  // waits until the listener is up
        ASSERT_TRUE(framed.Connected());
    }

    // Sends each (device, characteristic, value) at its offset from now.
    struct Sent {
        int atMs;
        std::string device, characteristic, value;
    };
    void Send(const std::vector<Sent>& frames) {
        auto start = Clock::now();
        for (const auto& f : frames) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(f.atMs));
            ASSERT_EQ(Blesim({"notify", f.device, f.characteristic, f.value}).out, "sent\n") << f.atMs;
        }
    }

    bool Notifying(const std::string& device, const std::string& characteristic) {
        return Blesim({"notify", device, characteristic, characteristic == "0205" ? PoseHex({0, 0, 0, 0, 0, 0}) : "00"})
                   .out == "sent\n";
    }

    // Waits until `path` holds at least `count` lines (10 s at most).
    bool HasLines(const fs::path& path, std::size_t count) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Lines(ReadFile(path)).size() < count) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

}  // namespace kestrane::e2e
