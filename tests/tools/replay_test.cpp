// kestrane-blesim replay against the running service on simulated devices:
// a loop, and recordings that must not play at all. Beside the device
// simulator's replay thread, under every sanitizer.
#include <gtest/gtest.h>

#include <csignal>

#include "kestrane/client.h"
#include "service_on_devices.h"

namespace kestrane::e2e {
namespace {

namespace kc = kestrane::client;
using std::chrono::milliseconds;

// Runs kestrane-blesim replay with --loop as a child process. It collects the first byte of each
// notification the service forwards until eight arrive, then stops the child with SIGTERM and
// reaps it.
TEST_F(ServiceOnTwoDevices, AReplayWithLoopPlaysTheRecordingAgainUntilStopped) {
    const fs::path file = Root() / "short.jsonl";
    // Two notifications 40 ms apart. The second has an empty address and still plays, so the
    // device is found by its name.
    std::ofstream(file) << R"({"type":"hello","t_us":0,"devices":[]})" "\n"
                        << R"({"type":"notification","t_us":1000,"address":"c0ffee00a1b2","name":"Ring-A1","char":"0207","value":"01"})" "\n"
                        << R"({"type":"notification","t_us":41000,"address":"","name":"Ring-A1","char":"0207","value":"02"})" "\n";
    kc::Service service;
    service.Subscribe("Ring-A1", kc::ButtonCharacteristic);
    kc::FramedStream stream;
    std::string program = Program("kestrane-blesim");
    // posix_spawn takes a null-terminated array of char*; the casts only fit the literals to that
    // type.
    std::vector<char*> argv{program.data(), const_cast<char*>("replay"), const_cast<char*>(file.c_str()),
                            const_cast<char*>("--loop"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    std::string values;
    // Each value adds one digit, "01" giving 1. Next waits at most 2 s and an empty result ends
    // the loop, so a stalled replay fails the check below instead of hanging.
    while (values.size() < 8) {
        auto m = stream.Next(std::chrono::seconds(2));
        if (!m) break;
        if (auto* n = std::get_if<kc::Notification>(&*m)) values += std::to_string(n->Raw.at(0));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Four passes, each restarting from the first frame, in recorded order.
    EXPECT_EQ(values, "12121212");
}

// Each broken recording must exit 1, name its bad line on stderr, print nothing on stdout and send
// no frame. The good part then plays.
TEST_F(ServiceOnTwoDevices, ACorruptOrTruncatedRecordingIsReportedByLineAndNothingIsReplayed) {
    const std::string hello = R"({"type":"hello","t_us":0,"devices":[]})";
    auto note = [](int t, const std::string& device, const std::string& value) {
        return R"({"type":"notification","t_us":)" + std::to_string(t) + R"(,"address":"","name":")" + device +
               R"(","char":"0207","value":")" + value + R"("})";
    };
    const std::string good = hello + "\n" + note(1000, "Ring-A1", "01") + "\n" + note(2000, "Ring-A1", "02") + "\n";
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    // The corrupt line's value 01 is unquoted and a valid line follows it. The truncated case
    // stops mid-line without a newline. Ring-Z9 parses but names no simulated device. All three
    // are refused before any frame plays.
    const Case cases[] = {
        {"corrupt", good + "{\"type\":\"notification\",\"t_us\":3000,\"value\":01}\n" + note(4000, "Ring-A1", "04") + "\n",
         "line 4: not a JSON object; nothing replayed"},
        {"truncated", good + note(3000, "Ring-A1", "03").substr(0, 30), "line 4: cut short (the recording is truncated); nothing replayed"},
        {"a device the service lacks", good + note(3000, "Ring-Z9", "03") + "\n", "line 4: no simulated device Ring-Z9; nothing replayed"},
    };
    kc::Service service;
    service.Subscribe("Ring-A1", kc::ButtonCharacteristic);
    kc::FramedStream stream;
    for (const auto& c : cases) {
        const fs::path file = Root() / "bad.jsonl";
        // Each case overwrites the same file.
        std::ofstream(file) << c.text;
        Result r = Blesim({"replay", file.string()});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r;
        EXPECT_EQ(r.err, "kestrane-blesim: " + file.string() + ": " + c.error + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
    // A notification within 300 ms of the last case means some refused recording let a frame
    // through; other message kinds are tolerated.
    auto m = stream.Next(milliseconds(300));
    EXPECT_FALSE(m && std::holds_alternative<kc::Notification>(*m)) << "a frame was replayed";
    // The same file without its bad line plays.
    const fs::path file = Root() / "good.jsonl";
    std::ofstream(file) << good;
    // Control: the two good frames play, and the count is reported.
    EXPECT_EQ(Blesim({"replay", file.string()}).out, "replayed 2 frames\n");
}

}  // namespace
}  // namespace kestrane::e2e
