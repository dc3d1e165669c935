// One long framed-stream session through churn, against the running service
// on simulated devices: links that drop and come back, a device removed and
// added again, several reconnects (145), a firmware update that fails and one
// that succeeds, a burst, and a slow reader beside a fast one. Message by
// message: every notification names the device that sent it (each value
// carries its sender), and every gap a client sees stands for messages the
// service really sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "programs.h"

namespace kestrane::e2e {
namespace {

constexpr std::uint16_t NoIndex = 0xFFFF;

std::uint64_t Le(const std::string& b, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
    return v;
}

std::string HexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

struct Message {
    std::uint16_t type = 0;
    std::string body;
    std::uint32_t Sequence() const { return static_cast<std::uint32_t>(Le(body, 0, 4)); }
};

// Reads the framed stream on a thread of its own, keeping every message.
// A slow reader takes a few bytes at a time, pausing between reads, until
// told to catch up.
class Reader {
public:
    explicit Reader(bool slow) : slow_(slow), client_(20002, slow ? 4096 : 0) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Reader() {
        stop_ = true;
        thread_.join();
    }
    bool Connected() const { return client_.Connected(); }
    void CatchUp() { slow_ = false; }
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }
    // Waits until a message satisfies `match` (10 s at most).
    template <typename Match>
    bool WaitFor(Match match, std::chrono::seconds wait = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            for (const auto& m : Messages())
                if (match(m)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    void Run() {
        std::string buffer;
        while (!stop_) {
            Bytes got = client_.Receive(slow_ ? 120 : 65536, std::chrono::milliseconds(slow_ ? 40 : 5));
            buffer.append(got.begin(), got.end());
            while (buffer.size() >= 6 && buffer.size() >= 6 + Le(buffer, 2, 4)) {
                std::size_t size = 6 + static_cast<std::size_t>(Le(buffer, 2, 4));
                Message m{static_cast<std::uint16_t>(Le(buffer, 0, 2)), buffer.substr(6, size - 6)};
                buffer.erase(0, size);
                std::lock_guard<std::mutex> guard(lock_);
                messages_.push_back(std::move(m));
            }
            if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    std::atomic<bool> slow_;
    Client client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Message> messages_;  // guarded by lock_
};

struct Device {
    const char* name;
    const char* address;
    int number;  // the first value of each of its poses
};
const Device Devices[] = {{"Ring-A1", "c0ffee00a1b2", 1}, {"Ring-B2", "c0ffee00a1b3", 2}, {"Ring-C3", "c0ffee00a1b4", 3}};

// A pose; `padding` zero bytes after it make a larger value.
std::string PoseHex(int number, int counter, std::size_t padding = 0) {
    std::string out;
    char four[5];
    for (int v : {number, counter & 0x7FFF, counter >> 15, 0, 0, 0}) {
        auto u = static_cast<std::uint16_t>(v);
        std::snprintf(four, sizeof four, "%02x%02x", u & 0xFF, u >> 8);
        out += four;
    }
    return out + std::string(2 * padding, '0');
}

class ChurnScenario : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
        ::setenv("KESTRANE_CLOUD_ENDPOINT", "http://127.0.0.1:9", 1);  // the version check finds nothing
        WriteDevices(R"({"devices": [
            {"name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard"},
            {"name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard"},
            {"name": "Ring-C3", "address": "c0ffee00a1b4", "layout": "standard", "loader": true}]})");
        ASSERT_EQ(Service({"-install"}).status, 0);
        fs::create_directories(Root() / "drive_c");
        ASSERT_EQ(Sc({"start", "KestraneService"}).status, 0);
    }
    void TearDown() override {
        Sc({"stop", "KestraneService"});
        HostRootTest::TearDown();
    }

    // One notification from a device; its value says who sent it and which
    // it was. Kept as sent when the simulator delivered it.
    void Notify(const Device& d) {
        int counter = ++counters_[d.number];
        if (Blesim({"notify", d.name, "0205", PoseHex(d.number, counter)}).out == "sent\n")
            sent_[d.number].push_back(counter);
    }
    void NotifyAll(int rounds = 3) {
        for (int r = 0; r < rounds; ++r)
            for (const auto& d : Devices) Notify(d);
    }
    void Control(int code) { ASSERT_EQ(Sc({"control", "KestraneService", std::to_string(code)}).status, 0) << code; }
    void Target(const std::string& name) {
        Client names(19999);
        ASSERT_TRUE(names.Connected());
        names.Send(name);
        ASSERT_EQ(names.Receive(4), HexBytes("61636365"));
    }

    std::map<int, int> counters_;
    std::map<int, std::vector<int>> sent_;  // device number -> counters delivered by the simulator
};

TEST_F(ChurnScenario, EveryNotificationNamesItsSenderAndEveryGapIsReal) {
    auto started = Clock::now();
    Reader fast(false), slow(true);
    ASSERT_TRUE(fast.Connected());
    ASSERT_TRUE(slow.Connected());
    // Both have their hello before anything else is sent: both number the
    // same messages from 1.
    ASSERT_TRUE(fast.WaitFor([](const Message& m) { return m.type == 1; }));
    ASSERT_TRUE(slow.WaitFor([](const Message& m) { return m.type == 1; }));
    auto eventSeen = [&](std::uint16_t kind, const char* address) {
        return fast.WaitFor([&](const Message& m) {
            if (m.type != 3 || Le(m.body, 12, 2) != kind) return false;
            return !address || (m.body.size() >= 26 && HexOf(m.body.substr(20, 6)) == address);
        });
    };

    for (const auto& d : Devices) {
        Target(d.name);
        Control(130);  // pose6D
    }
    NotifyAll();

    // A burst far beyond what the slow reader takes (and the system's
    // buffers hold): it loses messages.
    constexpr int Burst = 12000;
    {
        std::ofstream file(Root() / "burst.jsonl");
        file << R"({"type":"hello","t_us":0,"raw":"","version":1,"wall_us":0,"devices":[]})" << "\n";
        for (int i = 0; i < Burst; ++i) {
            const Device& d = Devices[i % 3];
            int counter = ++counters_[d.number];
            sent_[d.number].push_back(counter);
            file << R"({"type":"notification","t_us":)" << 1000 + 100 * i << R"(,"seq":)" << i + 1
                 << R"(,"index":0,"address":")" << d.address << R"(","name":")" << d.name
                 << R"(","char":"0205","value":")" << PoseHex(d.number, counter, 228) << R"(","raw":""})" << "\n";
        }
    }
    Result burst = Blesim({"replay", (Root() / "burst.jsonl").string()});
    ASSERT_EQ(burst.status, 0) << burst;
    auto notifications = [&] {
        std::size_t n = 0;
        for (const auto& m : fast.Messages()) n += m.type == 2;
        return n;
    };
    std::size_t expected = 0;
    for (const auto& [number, list] : sent_) expected += list.size();
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (notifications() < expected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(notifications(), expected) << "the burst reached the fast reader";

    // Ring-B2's link drops and comes back; it sends at once, before the
    // service has looked at the links again.
    ASSERT_EQ(Blesim({"link", "Ring-B2", "down"}).status, 0);
    ASSERT_TRUE(eventSeen(2, "c0ffee00a1b3"));
    Notify(Devices[1]);  // nothing goes while the link is down
    ASSERT_EQ(Blesim({"link", "Ring-B2", "up"}).status, 0);
    Notify(Devices[1]);
    Notify(Devices[1]);
    ASSERT_TRUE(eventSeen(3, "c0ffee00a1b3"));
    NotifyAll();

    // Ring-A1 goes; a reconnect moves Ring-B2 and Ring-C3 up.
    ASSERT_EQ(Blesim({"present", "Ring-A1", "off"}).status, 0);
    ASSERT_TRUE(eventSeen(2, "c0ffee00a1b2"));
    Control(145);
    NotifyAll();
    // It comes back: present, with no index until the next reconnect.
    ASSERT_EQ(Blesim({"present", "Ring-A1", "on"}).status, 0);
    ASSERT_TRUE(eventSeen(1, "c0ffee00a1b2"));
    NotifyAll();
    Control(145);
    NotifyAll();

    // A firmware update of Ring-C3 fails (no image files), then one succeeds.
    Target("Ring-C3");
    Control(146);
    ASSERT_TRUE(fast.WaitFor([](const Message& m) { return m.type == 3 && Le(m.body, 12, 2) == 6; }));
    NotifyAll(1);
    const char* images[] = {"bcmapp.spec", "bcmapp.bin", "stmapp.spec", "stmapp.bin"};
    for (const char* image : images) std::ofstream(Root() / "drive_c" / image, std::ios::binary) << std::string(20, 'k');
    Control(146);
    auto ends = [&] {
        int n = 0;
        for (const auto& m : fast.Messages()) n += m.type == 3 && Le(m.body, 12, 2) == 6;
        return n;
    };
    deadline = Clock::now() + std::chrono::seconds(20);
    while (ends() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ends(), 2);
    Control(145);
    NotifyAll();

    // The end: every notification sent is in, and the slow reader catches up.
    expected = 0;
    for (const auto& [number, list] : sent_) expected += list.size();
    deadline = Clock::now() + std::chrono::seconds(10);
    while (notifications() < expected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow.CatchUp();
    const std::uint32_t last = fast.Messages().back().Sequence();
    EXPECT_TRUE(slow.WaitFor([&](const Message& m) { return m.type != 1 && m.Sequence() == last; }))
        << "the slow reader, still connected, reaches the last message";
    std::cout << "scenario ran " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
              << " s\n";

    // The fast reader: no gap, and each notification attributed through the
    // table it was told (hello, then the events), to the device its value
    // names.
    std::vector<Message> all = fast.Messages();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all[0].type, 1);
    std::map<std::string, std::uint16_t> table;  // address -> index
    auto readEntry = [](const std::string& body, std::size_t at, std::string& address) {
        address = HexOf(body.substr(at + 4, 6));
        return static_cast<std::uint16_t>(Le(body, at + 2, 2));
    };
    auto readTable = [&](const std::string& body, std::size_t at) {
        table.clear();
        std::size_t count = Le(body, at, 2);
        at += 2;
        for (std::size_t i = 0; i < count; ++i) {
            std::string address;
            std::uint16_t index = readEntry(body, at, address);
            table[address] = index;
            at += 2 + Le(body, at, 2);
        }
    };
    readTable(all[0].body, 18);
    std::map<int, std::vector<int>> received;
    std::map<std::string, int> numberOf;
    for (const auto& d : Devices) numberOf[d.address] = d.number;
    int fromDetachedDevice = 0, firmwareOutcomes[2] = {0, 0};
    for (std::size_t i = 1; i < all.size(); ++i) {
        const Message& m = all[i];
        ASSERT_EQ(m.Sequence(), i) << "a gap on the fast reader at message " << i;
        if (m.type == 3) {
            auto kind = Le(m.body, 12, 2);
            std::string address;
            if (kind == 1 || kind == 2 || kind == 3) {
                std::uint16_t index = readEntry(m.body, 16, address);
                if (kind == 2 && index == NoIndex)
                    table.erase(address);
                else if (kind != 2 || !table.count(address))
                    table[address] = index;
            } else if (kind == 4) {
                readTable(m.body, 16);
            } else if (kind == 6) {
                ++firmwareOutcomes[static_cast<unsigned char>(m.body.at(16)) == 0 ? 0 : 1];
            }
            continue;
        }
        if (m.type != 2) continue;
        std::size_t size = Le(m.body, 16, 2);
        ASSERT_EQ(m.body.size(), 18 + size + 6) << "message " << i;
        std::string value = m.body.substr(18, size);
        int number = static_cast<int>(Le(value, 0, 2));
        int counter = static_cast<int>(Le(value, 2, 2) | Le(value, 4, 2) << 15);
        std::string address = HexOf(m.body.substr(18 + size, 6));
        std::uint16_t index = static_cast<std::uint16_t>(Le(m.body, 12, 2));
        ASSERT_EQ(numberOf[address], number) << "message " << i << " names " << address;
        auto row = table.find(address);
        std::uint16_t told = row == table.end() ? NoIndex : row->second;
        EXPECT_EQ(index, told) << "message " << i << " from " << address;
        fromDetachedDevice += index == NoIndex;
        received[number].push_back(counter);
    }
    // Ring-B2 and Ring-C3 stayed: each of their notifications came once, in
    // order; Ring-A1's came in order, none twice.
    EXPECT_EQ(received[2], sent_[2]);
    EXPECT_EQ(received[3], sent_[3]);
    std::set<int> once(received[1].begin(), received[1].end());
    EXPECT_EQ(once.size(), received[1].size());
    EXPECT_TRUE(std::is_sorted(received[1].begin(), received[1].end()));
    EXPECT_EQ(firmwareOutcomes[0], 1) << "one update succeeded";
    EXPECT_EQ(firmwareOutcomes[1], 1) << "one failed";

    // The slow reader: it lost messages, and what it got under each number
    // is the very message the fast reader got under it, so each gap stands
    // for messages that were sent.
    std::vector<Message> slowAll = slow.Messages();
    std::uint32_t previous = 0, gaps = 0, lost = 0;
    for (std::size_t i = 1; i < slowAll.size(); ++i) {
        const Message& m = slowAll[i];
        ASSERT_GT(m.Sequence(), previous);
        ASSERT_LT(m.Sequence(), all.size());
        const Message& same = all[m.Sequence()];
        EXPECT_EQ(m.type, same.type);
        EXPECT_EQ(m.body.substr(4), same.body.substr(4)) << "message " << m.Sequence();
        if (m.Sequence() != previous + 1) ++gaps, lost += m.Sequence() - previous - 1;
        previous = m.Sequence();
    }
    EXPECT_GT(gaps, 0u) << "the slow reader lost nothing: the scenario did not test its gaps";
    EXPECT_EQ(lost + slowAll.size() - 1, previous);
    std::cout << "fast reader: " << all.size() - 1 << " messages; slow reader: " << slowAll.size() - 1 << " in "
              << gaps << " gaps; notifications from a device with no index: " << fromDetachedDevice << "\n";
}

}  // namespace
}  // namespace kestrane::e2e
