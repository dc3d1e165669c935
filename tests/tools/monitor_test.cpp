// kestrane-monitor and kestrane-blesim replay against the running service on
// simulated devices: the monitor in a real terminal (tmux) and without one,
// what it says when it cannot reach the service, and a recorded session
// played again with its timing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <regex>

#include "kestrane/client.h"
#include "service_on_devices.h"

namespace kestrane::e2e {
namespace {

namespace kc = kestrane::client;
using nlohmann::json;
using std::chrono::milliseconds;

// A tmux server of the test's own, on a socket in the host root.
class Tmux {
public:
    explicit Tmux(const fs::path& root) : socket_((root / "tmux.sock").string()) {}
    ~Tmux() { Run({"kill-server"}); }
    Result Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-f", "/dev/null", "-S", socket_});
        return e2e::Run("/usr/bin/tmux", args);
    }
    std::string Screen() { return Run({"capture-pane", "-p", "-t", "monitor"}).out; }
    // Waits until the screen shows `text` (10 s at most).
    bool Shows(const std::string& text) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Screen().find(text) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return true;
    }

private:
    std::string socket_;
};

TEST_F(ServiceOnTwoDevices, MonitorInATerminalRedrawsEachStreamInPlaceWithRateFramesAndDecodedPose) {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed (scripts/bootstrap.sh installs it)";
    Tmux tmux(Root());
    // The pane outlives the monitor, so that what it last said can be read.
    std::string command = Monitor + " --subscribe pose6d Ring-A1 --subscribe button Ring-B2 --battery; sleep 30";
    ASSERT_EQ(tmux.Run({"new-session", "-d", "-s", "monitor", "-x", "180", "-y", "20", command}).status, 0);
    ASSERT_TRUE(tmux.Shows("Ring-B2")) << tmux.Screen();
    ASSERT_TRUE(Notifying("Ring-A1", "0205"));  // asked for: on while it runs

    // A button press, then a second and a half of poses at 20 Hz; the screen is read
    // as the last one shows, while the rate still holds.
    ASSERT_EQ(Blesim({"notify", "Ring-B2", "0207", "01"}).out, "sent\n");
    std::vector<Sent> frames;
    for (int i = 0; i < 30; ++i) frames.push_back({50 * i, "Ring-A1", "0205", PoseHex({i, -i, 100, 180, -180, 7})});
    Send(frames);
    ASSERT_TRUE(tmux.Shows("x=29 ")) << tmux.Screen();
    std::string screen = tmux.Screen();

    std::smatch m;
    std::regex pose(R"(Ring-A1 +pose6d +([0-9.]+)/s +(\d+) +(\d+) +87% +connected +(x=\S+ y=\S+ z=\S+ yaw=\S+ pitch=\S+ roll=\S+))");
    ASSERT_TRUE(std::regex_search(screen, m, pose)) << screen;
    double rate = std::stod(m[1]);
    EXPECT_GT(rate, 14.0) << screen;  // 20 Hz, sent by one program run a frame
    EXPECT_LT(rate, 26.0) << screen;
    EXPECT_EQ(m[2], "31") << screen;  // the 30 and Notifying()'s one
    EXPECT_EQ(m[3], "0") << screen;
    EXPECT_EQ(m[4], "x=29 y=-29 z=100 yaw=180 pitch=-180 roll=7") << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(Ring-B2 +button .* 1 +0 +42% +connected +state=1)"))) << screen;
    // In place: one header, not a scroll of screens.
    EXPECT_EQ(screen.find("DEVICE"), screen.rfind("DEVICE")) << screen;
    // Every column of every row starts under its heading, and all but the value fit 80 columns.
    auto lines = Lines(screen);
    auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("DEVICE", 0) == 0; });
    ASSERT_NE(header, lines.end()) << screen;
    EXPECT_LE(lines[0].size(), 80u) << lines[0];
    EXPECT_LE(header->size(), 80u) << *header;
    for (auto row = header + 1; row != lines.end() && row->rfind("Ring-", 0) == 0; ++row) {
        for (const char* heading : {"STATE", "LAST VALUE"}) {
            auto at = header->find(heading);
            EXPECT_TRUE(row->size() > at && row->at(at - 1) == ' ' && row->at(at) != ' ') << heading << ":\n" << screen;
        }
    }
    std::ofstream(Root() / "monitor-screen.txt") << screen;

    // Interrupted, it gives back what it subscribed and sums the session up.
    ASSERT_EQ(tmux.Run({"send-keys", "-t", "monitor", "C-c"}).status, 0);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Notifying("Ring-A1", "0205") && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(Notifying("Ring-A1", "0205"));
    EXPECT_FALSE(Notifying("Ring-B2", "0207"));
    ASSERT_TRUE(tmux.Shows("kestrane-monitor: summary")) << tmux.Screen();
    EXPECT_TRUE(std::regex_search(tmux.Screen(), std::regex(R"(\n  Ring-A1 +pose6d .* 31 +0 +87%)"))) << tmux.Screen();
}

TEST_F(ServiceOnTwoDevices, MonitorWithoutATerminalPrintsPlainLinesEachSecondAndSubscribesNothingUnasked) {
    kc::Service service;
    service.Subscribe("Ring-B2", kc::GestureCharacteristic);  // someone else's subscription
    Background monitor(Monitor, {"--seconds", "2.3"});
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(Notifying("Ring-A1", "0205"));  // nobody asked: nothing on
    ASSERT_EQ(Blesim({"notify", "Ring-B2", "0208", "05"}).out, "sent\n");
    const Result& r = monitor.Wait();
    ASSERT_EQ(r.status, 0) << r;

    auto lines = Lines(r.out);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    ASSERT_EQ(lines.size(), 4u) << r.out;  // seconds 1 and 2, two devices each
    std::regex row(R"(\d\d:\d\d:\d\d Ring-(A1|B2) .*connected.*)");
    EXPECT_NE(r.err.find("kestrane-monitor: summary\n"), std::string::npos) << r.err;
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, row)) << line;
    EXPECT_NE(lines[3].find("gesture"), std::string::npos) << r.out;
    EXPECT_NE(lines[3].find("code=5"), std::string::npos) << r.out;
    // The other client's subscription is still there, and nothing was added.
    EXPECT_TRUE(Notifying("Ring-B2", "0208"));
    EXPECT_FALSE(Notifying("Ring-A1", "0205"));
}

// The service answers a read that failed with 0xFFFFFFFF: a failed read,
// never a level.
TEST_F(ServiceOnTwoDevices, MonitorShowsAFailedBatteryReadAsFailed) {
    ASSERT_EQ(Blesim({"link", "Ring-B2", "down"}).status, 0);
    Result r = e2e::Run(Monitor, {"--battery", "--seconds", "1.5"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Ring-A1 .* 87% )"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Ring-B2 .* failed )"))) << r.out;
    EXPECT_EQ(r.out.find("4294967295"), std::string::npos) << r.out;
}

TEST_F(ServiceOnTwoDevices, MonitorRawPrintsEveryMessageAsHex) {
    kc::Service service;
    service.Subscribe("Ring-A1", kc::ButtonCharacteristic);
    Background monitor(Monitor, {"--raw", "--seconds", "1"});
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(Blesim({"notify", "Ring-A1", "0207", "2a"}).out, "sent\n");
    const Result& r = monitor.Wait();
    ASSERT_EQ(r.status, 0) << r;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("hello 01 00 3a 00 00 00 01 00 ", 0), 0u) << r.out;
    // type 2, 25-byte body, sequence 1, (timestamp), index 0, button, 1 byte: 2a, the sender's address
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("notification 02 00 19 00 00 00 01 00 00 00( ..){8} 00 00 07 02 01 00 2a c0 ff ee 00 a1 b2")))
        << r.out;
}

// kestrane-demo-client ended by a signal, or by its output going away,
// leaves nothing subscribed.
struct DemoEnd {
    std::string what;
    int signal;         // sent to it once it runs; 0: its output's reader goes instead
};

std::ostream& operator<<(std::ostream& out, const DemoEnd& c) { return out << c.what; }

class DemoClientEnd : public ServiceOnTwoDevices, public ::testing::WithParamInterface<DemoEnd> {};

TEST_P(DemoClientEnd, UnsubscribesWhatItSubscribed) {
    const DemoEnd& c = GetParam();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::string program = Program("kestrane-demo-client");
        ::execl(program.c_str(), program.c_str(), "30", "Ring-A1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Its output may wait in its buffer: the device says when the
    // subscription is on.
    auto on = Clock::now() + std::chrono::seconds(10);
    while (!Notifying("Ring-A1", "0205") && Clock::now() < on) std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(Notifying("Ring-A1", "0205"));
    if (c.signal) {
        ::kill(pid, c.signal);
    } else {
        ::close(out[0]);  // its next line has nowhere to go
    }
    // Frames keep it writing.
    int status = 0;
    pid_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        Blesim({"notify", "Ring-A1", "0205", PoseHex({1, 2, 3, 4, 5, 6})});
        std::this_thread::sleep_for(milliseconds(50));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    if (c.signal) ::close(out[0]);
    ASSERT_NE(done, 0) << "still running after 10 s";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_FALSE(Notifying("Ring-A1", "0205"));
}

INSTANTIATE_TEST_SUITE_P(Ends, DemoClientEnd,
                         ::testing::Values(DemoEnd{"SIGTERM", SIGTERM}, DemoEnd{"SIGINT", SIGINT},
                                           DemoEnd{"SIGPIPE", 0}),
                         [](const auto& info) { return info.param.what; });

// A link that drops and comes back: frames may come before the service has
// told of the return, and they are still the device's. No row and no
// recorded line is left without its device.
TEST_F(ServiceOnTwoDevices, MonitorKeepsADevicesRowsAndRecordingThroughALinkDrop) {
    const fs::path file = Root() / "drop.jsonl";
    Background monitor(Monitor, {"--record", file.string(), "--subscribe", "button", "Ring-A1", "--seconds", "4"});
    ASSERT_TRUE(HasLines(file, 1));
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(Blesim({"notify", "Ring-A1", "0207", "01"}).out, "sent\n");
    ASSERT_EQ(Blesim({"link", "Ring-A1", "down"}).status, 0);
    std::this_thread::sleep_for(milliseconds(600));  // the drop is told
    ASSERT_EQ(Blesim({"link", "Ring-A1", "up"}).status, 0);
    // At once, before the next look at the links.
    for (const char* v : {"02", "03", "04"}) ASSERT_EQ(Blesim({"notify", "Ring-A1", "0207", v}).out, "sent\n");
    const Result& r = monitor.Wait();
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out.find("#0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unknown"), std::string::npos) << r.out;
    int notifications = 0;
    for (const auto& line : Lines(ReadFile(file))) {
        auto j = json::parse(line);
        if (j["type"] != "notification") continue;
        ++notifications;
        EXPECT_EQ(j["name"], "Ring-A1") << line;
        EXPECT_EQ(j["address"], "c0ffee00a1b2") << line;
    }
    EXPECT_EQ(notifications, 4);
}

TEST_F(ServiceOnTwoDevices, MonitorLinesPrintEveryMessageDecodedWithItsDevice) {
    kc::Service service;
    service.Subscribe("Ring-A1", kc::ButtonCharacteristic);
    Background monitor(Monitor, {"--lines", "--seconds", "1"});
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(Blesim({"notify", "Ring-A1", "0207", "01"}).out, "sent\n");
    const Result& r = monitor.Wait();
    ASSERT_EQ(r.status, 0) << r;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} hello protocol 1, 2 devices: Ring-A1\(#0\) Ring-B2\(#1\))")))
        << r.out;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} Ring-A1 button #1 state=1)"))) << r.out;
}

TEST_F(ServiceOnTwoDevices, MonitorRecordKeepsAnExistingFileUnlessToldToOverwriteIt) {
    fs::path file = Root() / "session.jsonl";
    std::ofstream(file) << "an earlier session\n";
    Result kept = e2e::Run(Monitor, {"--record", file.string(), "--seconds", "0.2"});
    EXPECT_EQ(kept.status, 1) << kept;
    EXPECT_EQ(kept.err, "kestrane-monitor: " + file.string() + " exists: not overwritten (--overwrite replaces it)\n");
    EXPECT_EQ(ReadFile(file), "an earlier session\n");
    Result replaced = e2e::Run(Monitor, {"--record", file.string(), "--overwrite", "--seconds", "0.2"});
    EXPECT_EQ(replaced.status, 0) << replaced;
    EXPECT_EQ(ReadFile(file).rfind("{", 0), 0u) << "a recording now";
}

TEST_F(ServiceOnTwoDevices, MonitorRefusesToSubscribeADeviceThatIsNotConnected) {
    Result r = e2e::Run(Monitor, {"--subscribe", "button", "Ring-A1", "--subscribe", "pose6d", "Ring-Z9", "--seconds", "1"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "kestrane-monitor: cannot subscribe pose6d of Ring-Z9: no connected device has that name"
                     " (connected: Ring-A1, Ring-B2)\n");
    EXPECT_FALSE(Notifying("Ring-A1", "0207"));  // what it did subscribe, it gave back
}

class NoService : public HostRootTest {
protected:
    // A program of the test's own on port 20002 that says `greeting` to its
    // first client, then waits until that client leaves.
    void Stranger(const std::string& greeting) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(20002);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        stranger_ = std::thread([listener = listener_, greeting] {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            (void)!::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5000);  // until the client gives up
            ::close(fd);
        });
    }
    void EndStranger() {
        if (stranger_.joinable()) stranger_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    void TearDown() override {
        EndStranger();
        HostRootTest::TearDown();
    }

private:
    int listener_ = -1;
    std::thread stranger_;
};

void Put(std::string& out, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Message(std::uint16_t type, const std::string& body) {
    std::string out;
    Put(out, type, 2);
    Put(out, body.size(), 4);
    return out + body;
}

TEST(MonitorOptions, AWrongOptionIsNamedBeforeTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {{"--recrod", "x.jsonl"}, "unknown option: --recrod"},
        {{"--record"}, "--record needs a value"},
        {{"--subscribe", "pose6d"}, "--subscribe needs a stream and a device"},
        {{"--raw", "--lines"}, "--raw and --lines are two ways of printing each message: choose one"},
        {{"--overwrite"}, "--overwrite goes with --record FILE"},
    };
    for (const auto& c : cases) {
        Result r = e2e::Run(Monitor, c.args);
        EXPECT_EQ(r.status, 2) << c.reason;
        EXPECT_EQ(r.err.rfind("kestrane-monitor: " + c.reason + "\nusage: kestrane-monitor ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(NoService, MonitorCountsSequenceGapsAndDecodesWhatAStreamCarries) {
    TakeFixedPorts();
    std::string hello;
    Put(hello, 1, 2);
    Put(hello, 1000, 8);
    Put(hello, 0, 8);
    Put(hello, 1, 2);
    Put(hello, 10 + 4, 2);
    Put(hello, 0, 2);
    hello += std::string("\xc0\xff\xee\x00\xa1\xb2", 6) + "\x01\x04" "Ring";
    std::string stream = Message(1, hello);
    // Sequences 1, 2, then 5: two messages lost before the last.
    for (std::uint32_t sequence : {1u, 2u, 5u}) {
        std::string note;
        Put(note, sequence, 4);
        Put(note, 2000 + sequence, 8);
        Put(note, 0, 2);
        Put(note, 0x0205, 2);
        Put(note, 12, 2);
        for (int v : {-1, 2, -300, 32767, -32768, static_cast<int>(sequence)}) Put(note, static_cast<std::uint16_t>(v), 2);
        stream += Message(2, note);
    }
    Stranger(stream);
    Result r = e2e::Run(Monitor, {"--seconds", "1.2"});
    EndStranger();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(Ring +pose6d .* 3 +1 +- +connected +x=-1 y=2 z=-300 yaw=32767 pitch=-32768 roll=5)")))
        << r.out;
}

TEST_F(NoService, MonitorSaysWhenTheServiceIsNotRunningOrItsPortIsTakenByAnotherProgram) {
    TakeFixedPorts();
    struct Case {
        const char* what;
        std::string greeting;  // what a stranger on the port says; none: nobody listens
        bool listening;
        std::string message;
    };
    const Case cases[] = {
        {"nobody listens", "", false, "the service is not running: nothing listens on 127.0.0.1:20002"},
        {"a silent program", "", true, "127.0.0.1:20002 is taken by another program"},
        {"a program that speaks", "HTTP/1.1 400 Bad Request\r\n\r\n", true, "127.0.0.1:20002 is taken by another program"},
    };
    for (const auto& c : cases) {
        if (c.listening) Stranger(c.greeting);
        Result r = e2e::Run(Monitor, {"--seconds", "1"});
        EndStranger();
        EXPECT_EQ(r.status, 1) << c.what << ": " << r;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

// A program started beside the test and ended by it (SIGTERM), as a person
// ends the monitor.
class Started {
public:
    Started(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started() { Stop(); }
    // The exit status; -1 when it did not end by itself on SIGTERM.
    int Stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    int status_ = -1;
};

struct Recorded {
    std::string address, characteristic, value;
    std::uint64_t atUs;
};

std::vector<Recorded> Notifications(const std::string& text) {
    std::vector<Recorded> out;
    for (const auto& line : Lines(text)) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j["type"] == "notification")
            out.push_back({j["address"], j["char"], j["value"], j["t_us"]});
    }
    return out;
}

// Each device and stream in order: two devices' radio links are independent,
// so their frames may pass each other by less than a link's jitter.
std::map<std::string, std::vector<std::string>> PerStream(const std::vector<Recorded>& frames) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& f : frames) out[f.address + " " + f.characteristic].push_back(f.value);
    return out;
}

// Where each of `got` stands in `sent`: the same stream's same occurrence.
std::vector<std::size_t> Match(const std::vector<Recorded>& sent, const std::vector<Recorded>& got) {
    std::map<std::string, std::vector<std::size_t>> where;
    for (std::size_t i = 0; i < sent.size(); ++i) where[sent[i].address + " " + sent[i].characteristic].push_back(i);
    std::map<std::string, std::size_t> seen;
    std::vector<std::size_t> out;
    for (const auto& g : got) {
        std::string key = g.address + " " + g.characteristic;
        out.push_back(where[key].at(seen[key]++));
    }
    return out;
}

// A session of two devices and two streams with uneven spacing, as a
// person's hand makes it.
std::vector<std::pair<int, std::string>> SessionSpacing() {
    std::vector<std::pair<int, std::string>> out;
    int at = 0;
    for (int i = 0; i < 30; ++i) {
        at += 15 + (i * 37) % 50;
        out.emplace_back(at, i % 3 == 2 ? "b" : "p");
    }
    return out;
}

// The replay's timing, measured on the service's clock: this test and the
// service it starts run ahead of other programs when allowed (as root), so
// that what is measured is the replay rather than a busy machine.
class ReplayTiming : public ServiceOnTwoDevices {
protected:
    void SetUp() override {
        if (::setpriority(PRIO_PROCESS, 0, -10) != 0) std::cout << "NOTE: running at the usual priority\n";
        ServiceOnTwoDevices::SetUp();
    }
};

TEST_F(ReplayTiming, ARecordedSessionIsReplayedFrameForFrameWithItsTiming) {
    auto record = [&](const fs::path& file) {
        return std::vector<std::string>{"--record", file.string(), "--subscribe", "pose6d", "Ring-A1",
                                        "--subscribe", "button", "Ring-B2"};
    };
    // Waits until the recording holds `count` notifications (10 s at most).
    auto recorded = [&](const fs::path& file, std::size_t count) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Notifications(ReadFile(file)).size() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        std::this_thread::sleep_for(milliseconds(100));  // and nothing more comes
        return Notifications(ReadFile(file));
    };
    std::vector<Sent> frames;
    int i = 0;
    for (const auto& [at, kind] : SessionSpacing()) {
        ++i;
        if (kind == "p") frames.push_back({at, "Ring-A1", "0205", PoseHex({i, 2 * i, -i, 10, 20, 30})});
        else frames.push_back({at, "Ring-B2", "0207", i % 2 ? "01" : "00"});
    }
    const fs::path original = Root() / "session.jsonl";
    std::vector<Recorded> sent;
    {
        Started monitor(Monitor, record(original));
        ASSERT_TRUE(HasLines(original, 1));
        std::this_thread::sleep_for(milliseconds(300));  // subscribed by now
        Send(frames);
        sent = recorded(original, frames.size());
        ASSERT_EQ(monitor.Stop(), 0);
    }
    ASSERT_EQ(sent.size(), frames.size());

    struct Case {
        const char* what;
        const char* speed;
    };
    bool busy = false;  // the machine, in every attempt of some case
    for (const Case c : {Case{"at its own pace", "1"}, Case{"twice as fast", "2"}}) {
        const double speed = std::stod(c.speed);
        // A machine too busy to wake a thread in time shows as one late
        // frame; a replay that keeps no time is off in every attempt. A
        // thread of this test sleeping 1 ms at a time beside each attempt
        // tells which: how late it woke at worst.
        double best = 1e9, calmest = 1e9;
        for (int attempt = 1; attempt <= 3 && best > 5000; ++attempt) {
            const fs::path again = Root() / ("again-" + std::string(c.speed) + "-" + std::to_string(attempt) + ".jsonl");
            Started monitor(Monitor, record(again));
            ASSERT_TRUE(HasLines(again, 1)) << c.what;
            std::this_thread::sleep_for(milliseconds(300));
            std::atomic<bool> replaying{true};
            double late = 0;
            std::thread probe([&] {
                while (replaying) {
                    auto due = Clock::now() + milliseconds(1);
                    std::this_thread::sleep_until(due);
                    late = std::max(late, std::chrono::duration<double, std::micro>(Clock::now() - due).count());
                }
            });
            Result r = Blesim({"replay", original.string(), "--speed", c.speed});
            replaying = false;
            probe.join();
            ASSERT_EQ(r.status, 0) << c.what << ": " << r;
            EXPECT_EQ(r.out, "replayed 30 frames\n") << c.what;
            auto got = recorded(again, sent.size());
            ASSERT_EQ(monitor.Stop(), 0);
            ASSERT_EQ(got.size(), sent.size()) << c.what;
            ASSERT_EQ(PerStream(got), PerStream(sent)) << c.what;
            // Every spacing between frames of the original, as replayed.
            auto at = Match(sent, got);
            std::vector<std::uint64_t> when(sent.size());
            for (std::size_t n = 0; n < got.size(); ++n) when[at[n]] = got[n].atUs;
            double worst = 0;
            for (std::size_t n = 1; n < sent.size(); ++n) {
                double want = (sent[n].atUs - sent[n - 1].atUs) / speed;
                double had = static_cast<double>(when[n]) - static_cast<double>(when[n - 1]);
                worst = std::max(worst, std::abs(had - want));
            }
            best = std::min(best, worst);
            calmest = std::min(calmest, late);
            std::cout << "replay " << c.what << ", attempt " << attempt << ": worst spacing error " << worst
                      << " us over " << sent.size() << " frames; a sleeping thread woke up to " << late
                      << " us late\n";
        }
        if (best > 5000 && calmest > 5000) {
            busy = true;  // no attempt had a machine that could keep 5 ms
            continue;
        }
        EXPECT_LE(best, 5000) << c.what << ": a frame's spacing was off by more than 5 ms in every attempt";
    }
    if (busy) GTEST_SKIP() << "the machine was too busy to wake a thread within 5 ms: the timing was not measured";
}

}  // namespace
}  // namespace kestrane::e2e
