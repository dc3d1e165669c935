/*
 * Drives the framed notification stream end to end over loopback sockets. Each fixture test starts
 * the listener and waits until an accept is recorded. `FramedReader` then connects and splits the
 * bytes into little-endian frames: a 2-byte type, a 4-byte body length and the body. Bodies after
 * the hello begin with a 4-byte sequence and an 8-byte timestamp. Tests publish tables, link
 * changes, notifications and firmware events through `framed::` calls and compare the received
 * bytes field by field. Other tests check what happens to clients that read slowly, stop reading,
 * send or close.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "net/framed_stream.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using testing::HostTest;
using testing::WaitUntil;

// The port every reader connects to; the bind checks expect it as `:20002`.
constexpr unsigned short FramedPort = 20002;

// Reads `size` bytes from offset `at` as a little-endian unsigned number by walking from the last
// byte down, so {0x34, 0x12} gives 0x1234. `bytes.at` throws `std::out_of_range` if the string is
// too short.
std::uint64_t Le(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// One received frame: its type and the body that follows the 6-byte header.
struct Message {
    std::uint16_t type;
    std::string body;
    // Every body after the hello starts with this 4-byte sequence number at offset 0.
    std::uint32_t Sequence() const { return static_cast<std::uint32_t>(Le(body, 0, 4)); }
    // The 8-byte timestamp right after the sequence, at offsets 4 to 11.
    std::uint64_t Timestamp() const { return Le(body, 4, 8); }
};

// Reads whole messages off the stream, as a client does.
class FramedReader {
public:
    // A `receiveBuffer` of 0 passes the default on to the client; the slow-client tests pass 4096
    // so the socket fills sooner.
    explicit FramedReader(int receiveBuffer = 0) : client_(FramedPort, receiveBuffer) {}
    bool Connected() const { return client_.Connected(); }
    host::LoopbackClient& Client() { return client_; }

    // A message that has not wholly arrived within `wait` stays buffered for
    // the next call.
    bool Next(Message& m, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        // One deadline covers the whole message, not each receive.
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Only the 6-byte header is needed until it has arrived; after that the length at
            // offset 2 is added. For example, a length of 19 gives `need` 25.
            std::size_t need = 6;
            if (buffer_.size() >= 6) need += static_cast<std::size_t>(Le(buffer_, 2, 4));
            if (buffer_.size() >= need) {
                m.type = static_cast<std::uint16_t>(Le(buffer_, 0, 2));
                m.body = buffer_.substr(6, need - 6);
                buffer_.erase(0, need);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Asks only for the bytes still missing, so a receive never reaches past this message.
            std::string more = client_.Receive(need - buffer_.size(), left);
            // An empty receive ends the wait as a failure. Whatever was buffered stays for the
            // next call.
            if (more.empty()) return false;
            buffer_ += more;
        }
    }

    // For a client that receives by itself: bytes it got, then whole
    // messages out of them.
    void Feed(const std::string& bytes) { buffer_ += bytes; }
    // Splits one message out of bytes already fed, using the same header rule as `Next`. It never
    // receives, so a partial message waits for more `Feed` calls.
    bool Take(Message& m) {
        if (buffer_.size() < 6) return false;
        std::size_t need = 6 + static_cast<std::size_t>(Le(buffer_, 2, 4));
        if (buffer_.size() < need) return false;
        m.type = static_cast<std::uint16_t>(Le(buffer_, 0, 2));
        m.body = buffer_.substr(6, need - 6);
        buffer_.erase(0, need);
        return true;
    }

private:
    host::LoopbackClient client_;
    std::string buffer_;
};

// Builds a table entry as the publish calls take it.
framed::DeviceEntry Device(std::uint16_t index, std::array<std::uint8_t, 6> address, bool connected,
                           std::string name) {
    framed::DeviceEntry d;
    d.Index = index;
    d.Address = address;
    d.Connected = connected;
    d.Name = std::move(name);
    return d;
}

// The two addresses differ only in their last byte.
const std::array<std::uint8_t, 6> AddressA{0xc0, 0xff, 0xee, 0x00, 0xa1, 0xb2};
const std::array<std::uint8_t, 6> AddressB{0xc0, 0xff, 0xee, 0x00, 0xa1, 0xb3};

// The expected wire form of one table entry: a 2-byte size, a 2-byte index, 6 address bytes, a
// connected byte, a 1-byte name length and then the name. The size counts everything after itself,
// so "Ring-A1" gives 10 + 7 = 17.
std::string EntryBytes(std::uint16_t index, const std::array<std::uint8_t, 6>& address, bool connected,
                       const std::string& name) {
    std::string out;
    std::uint16_t size = static_cast<std::uint16_t>(10 + name.size());
    out += static_cast<char>(size & 0xFF);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(index & 0xFF);
    out += static_cast<char>(index >> 8);
    out.append(reinterpret_cast<const char*>(address.data()), 6);
    out += static_cast<char>(connected ? 1 : 0);
    out += static_cast<char>(name.size());
    return out + name;
}

class FramedStream : public HostTest {
protected:
    // The first recorded accept shows the listener is already waiting, so readers connecting after
    // this find it.
    void SetUp() override {
        HostTest::SetUp();
        framed::StartFramedStreamListener();
        ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    }

    // A connected reader past its hello, once the stream counts it.
    FramedReader& Connect(int receiveBuffer = 0) {
        // Readers are held by pointer, so references returned earlier stay valid when the vector
        // grows.
        readers_.push_back(std::make_unique<FramedReader>(receiveBuffer));
        FramedReader& r = *readers_.back();
        EXPECT_TRUE(r.Connected());
        Message hello;
        // Consumes the hello, so the first message a test reads is the first one published after
        // connecting.
        EXPECT_TRUE(r.Next(hello));
        EXPECT_EQ(hello.type, framed::Hello);
        return r;
    }

    std::vector<std::unique_ptr<FramedReader>> readers_;
};

TEST_F(FramedStream, ListensOnLoopbackUnlessAnAddressIsConfigured) {
    // The socket prefix is cut from the listen record up to its first comma. The bind record must
    // start with the same prefix, so both calls were made on one socket.
    std::string s = host::RecordedCalls("listen")[0].args;
    EXPECT_EQ(host::RecordedCalls("bind")[0].args, s.substr(0, s.find(',')) + ", 127.0.0.1:20002, 16");
}

// A plain test without the fixture, so it sets up its own host root, world and call recording
// before starting the listener.
TEST(FramedStreamAddress, AConfiguredListeningAddressReplacesLoopback) {
    char pattern[] = "/tmp/kestrane-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path root = pattern;
    // Points the host at the new temporary directory, overwriting any earlier value.
    setenv("KESTRANE_HOST_ROOT", pattern, 1);
    // No device file here: without this the world would be BlueZ's, whose bus
    // thread reads the environment while this test changes it.
    setenv("KESTRANE_BLE_BACKEND", "simulated", 0);
    host::ResetWorld();
    host::SetRecordCalls(true);
    std::filesystem::create_directories(root / "services" / "KestraneService");
    // The service configuration that sets `ListenAddress`, found through `KESTRANE_SERVICE_NAME`
    // below.
    std::ofstream(root / "services" / "KestraneService" / "config.json")
        << R"({"name": "KestraneService", "parameters": {"ListenAddress": "0.0.0.0"}})";
    setenv("KESTRANE_SERVICE_NAME", "KestraneService", 1);
    framed::StartFramedStreamListener();
    ASSERT_TRUE(WaitUntil([] { return !host::RecordedCalls("accept").empty(); }));
    // Cleared once the listener is up, so later tests do not see this service name.
    unsetenv("KESTRANE_SERVICE_NAME");
    std::string s = host::RecordedCalls("listen")[0].args;
    EXPECT_EQ(host::RecordedCalls("bind")[0].args, s.substr(0, s.find(',')) + ", 0.0.0.0:20002, 16");
    // The error_code overload of `remove_all` keeps a failed cleanup from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

TEST_F(FramedStream, TheHelloComesFirstWithTheVersionTheClockBaseAndTheDeviceTable) {
    // Published before any client connects, so the table reaches this reader only through its
    // hello.
    framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1"), Device(framed::NoIndex, AddressB, false, "Odd")},
                               false);
    std::uint64_t before = framed::MonotonicMicros();
    auto wallBefore = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    FramedReader reader;
    Message hello;
    ASSERT_TRUE(reader.Next(hello));
    EXPECT_EQ(hello.type, framed::Hello);
    // Hello body: version at 0, monotonic clock base at 2, wall clock in microseconds since the
    // epoch at 10, and the device table from 18.
    EXPECT_EQ(Le(hello.body, 0, 2), 1u);
    std::uint64_t base = Le(hello.body, 2, 8);
    EXPECT_GE(base, before);
    EXPECT_LE(base, framed::MonotonicMicros());
    auto wall = static_cast<std::int64_t>(Le(hello.body, 10, 8));
    EXPECT_GE(wall, wallBefore);
    // Allows five seconds for connecting and the hello to arrive.
    EXPECT_LT(wall, wallBefore + 5'000'000);
    // The table is a 2-byte count, 2 here, then the entries. `NoIndex` is written as 0xFFFF.
    EXPECT_EQ(hello.body.substr(18), std::string("\x02\x00", 2) + EntryBytes(0, AddressA, true, "Ring-A1") +
                                         EntryBytes(0xFFFF, AddressB, false, "Odd"));
}

TEST_F(FramedStream, TheHelloShowsADeviceWhoseLinkDroppedAsNotConnectedAtItsIndex) {
    framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1"), Device(1, AddressB, true, "B")}, false);
    // After the link drop, the hello still lists B at index 1, now marked not connected.
    framed::PublishLinkChange(framed::Disconnected, Device(1, AddressB, false, "B"));
    FramedReader reader;
    Message hello;
    ASSERT_TRUE(reader.Next(hello));
    EXPECT_EQ(hello.body.substr(18), std::string("\x02\x00", 2) + EntryBytes(0, AddressA, true, "Ring-A1") +
                                         EntryBytes(1, AddressB, false, "B"));
}

struct TypeCase {
    std::string what;
    std::function<void()> publish;
    std::uint16_t type;
    // Body bytes after the sequence and timestamp. For notifications these are: index,
    // characteristic id, 2-byte value length, the value, then 6 address bytes, all zero when no
    // address is known.
    std::string afterTimestamp;  // the body from offset 12
};

std::string Bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// Each case's `publish` may also send earlier messages; only the last one received is checked
// against `type` and `afterTimestamp`.
std::vector<TypeCase> TypeCases() {
    const unsigned char pose[12] = {10, 0, 0xf6, 0xff, 100, 0, 0xb4, 0, 0x4c, 0xff, 0, 0};
    auto connectA = [] { framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1")}, false); };
    return {
        {"notification with its characteristic",
         [pose] {
             // Registers id 0x0205 for device 1's characteristic 0x2c; it shows up as bytes 0x05,
             // 0x02 after the index.
             framed::NoteCharacteristic(1, 0x2c, 0x0205);
             framed::PublishNotification(123456789, 1, 0x2c, pose, sizeof pose);
         },
         framed::Notification,
         Bytes({1, 0, 0x05, 0x02, 12, 0}) + std::string(reinterpret_cast<const char*>(pose), 12) + std::string(6, '\0')},
        {"notification of an unknown characteristic",
         [] {
             const unsigned char b = 1;
             // Nothing was noted for 0x77, so the characteristic id field is 0.
             framed::PublishNotification(123456789, 3, 0x77, &b, 1);
         },
         framed::Notification, Bytes({3, 0, 0, 0, 1, 0, 1}) + std::string(6, '\0')},
        {"notification with no value", [] { framed::PublishNotification(123456789, 2, 0x77, nullptr, 0); },
         framed::Notification, Bytes({2, 0, 0, 0, 0, 0}) + std::string(6, '\0')},
        {"device connected", connectA, framed::DeviceEvent,
         Bytes({1, 0, 0, 0}) + EntryBytes(0, AddressA, true, "Ring-A1")},
        {"device reconnected at a new index",
         [] {
             framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1")}, false);
             // Device kind 3 with index 1: A comes back at a new index, and B's entry alone is not
             // reported.
             framed::PublishDeviceTable({Device(framed::NoIndex, AddressB, false, "B"), Device(1, AddressA, true, "Ring-A1")},
                                        false);
         },
         framed::DeviceEvent, Bytes({3, 0, 1, 0}) + EntryBytes(1, AddressA, true, "Ring-A1")},
        {"device disconnected",
         [] {
             framed::PublishDeviceTable({Device(0, AddressB, true, "B"), Device(1, AddressA, true, "Ring-A1")}, false);
             // Dropping B from the table reports kind 2 with B's old index 0 and its last entry,
             // which still says connected.
             framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1")}, false);
         },
         framed::DeviceEvent, Bytes({2, 0, 0, 0}) + EntryBytes(0, AddressB, true, "B")},
        {"link dropped, with the index the device keeps",
         [] {
             framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1"), Device(1, AddressB, true, "B")}, false);
             framed::PublishLinkChange(framed::Disconnected, Device(1, AddressB, false, "B"));
         },
         framed::DeviceEvent, Bytes({2, 0, 1, 0}) + EntryBytes(1, AddressB, false, "B")},
        {"a device whose link dropped is reconnected, not connected, by a reconnect of every device",
         [] {
             framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1")}, false);
             framed::PublishLinkChange(framed::Disconnected, Device(0, AddressA, false, "Ring-A1"));
             framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1")}, false);
         },
         framed::DeviceEvent, Bytes({3, 0, 0, 0}) + EntryBytes(0, AddressA, true, "Ring-A1")},
        {"list rebuilt",
         [] { framed::PublishDeviceTable({Device(framed::NoIndex, AddressB, false, "B")}, true); },
         framed::DeviceEvent, Bytes({4, 0, 0xff, 0xff, 1, 0}) + EntryBytes(0xFFFF, AddressB, false, "B")},
        {"firmware progress", [] { framed::PublishFirmwareProgress(2, 3, 160, 4096); }, framed::DeviceEvent,
         Bytes({5, 0, 2, 0, 3, 160, 0, 0, 0, 0, 0x10, 0, 0})},
        {"firmware end after every image", [] { framed::PublishFirmwareEnd(0, true); }, framed::DeviceEvent,
         Bytes({6, 0, 0, 0, 0})},
        {"firmware end after a failure", [] { framed::PublishFirmwareEnd(0, false); }, framed::DeviceEvent,
         Bytes({6, 0, 0, 0, 1})},
    };
}

class MessageTypes : public FramedStream, public ::testing::WithParamInterface<TypeCase> {};

// Each case's last message is the one it is about.
TEST_P(MessageTypes, CarryTheirFieldsAfterTheSequenceAndTimestamp) {
    const TypeCase& c = GetParam();
    FramedReader& reader = Connect();
    std::uint64_t before = framed::MonotonicMicros();
    c.publish();
    std::uint64_t after = framed::MonotonicMicros();
    Message m, last;
    // Sequences count from 1 after the hello and must rise by exactly one for each message, with
    // no gaps.
    std::uint32_t expected = 1;
    // Reads until 300 ms pass with nothing new, so `last` is the final message the case caused.
    while (reader.Next(m, std::chrono::milliseconds(300))) {
        EXPECT_EQ(m.Sequence(), expected++);
        last = m;
    }
    ASSERT_GT(expected, 1u) << "no message";
    EXPECT_EQ(last.type, c.type);
    if (c.type == framed::Notification) {
        // Notifications carry the timestamp passed to the publish call; every other type is
        // stamped from the monotonic clock during `publish`.
        EXPECT_EQ(last.Timestamp(), 123456789u);
    } else {
        EXPECT_GE(last.Timestamp(), before);
        EXPECT_LE(last.Timestamp(), after);
    }
    EXPECT_EQ(last.body.substr(12), c.afterTimestamp);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageTypes, ::testing::ValuesIn(TypeCases()), testing::CaseName());

TEST_F(FramedStream, ASlowClientSeesTheGapsOfWhatItLost) {
    FramedReader& slow = Connect(4096);
    const unsigned char value[12] = {};
    // Far more than the queue and the socket buffers hold, published well within
    // the second after which a client that takes nothing is dropped.
    constexpr std::uint32_t published = 20000, later = 10;
    Message m;
    std::uint32_t previous = 0, received = 0, gaps = 0;
    auto drain = [&] {
        // Stops after two seconds with nothing arriving. Sequences must only rise, and any jump of
        // more than one counts as a gap.
        while (slow.Next(m, std::chrono::seconds(2))) {
            ASSERT_GT(m.Sequence(), previous);
            gaps += m.Sequence() != previous + 1;
            // The timestamp says which publication it was: numbers and messages agree.
            EXPECT_EQ(m.Timestamp() + 1, m.Sequence());
            previous = m.Sequence();
            ++received;
        }
    };
    // All 20000 are published before any reading starts, so the queue and the 4096-byte buffer
    // overflow.
    for (std::uint32_t i = 0; i < published; ++i) framed::PublishNotification(i, 0, 0, value, sizeof value);
    drain();
    EXPECT_LT(received, published);
    // What comes after a loss says so by its number, wherever the loss fell.
    for (std::uint32_t i = published; i < published + later; ++i)
        framed::PublishNotification(i, 0, 0, value, sizeof value);
    drain();
    EXPECT_GT(gaps, 0u);
    // The last publication, 20009, has sequence 20010, so the final message got through even after
    // losses.
    EXPECT_EQ(previous, published + later);
}

TEST_F(FramedStream, AClientThatStopsReadingIsDroppedWhileAReadingOneGoesOn) {
    FramedReader& stalled = Connect(4096);
    FramedReader& reading = Connect();
    // Large values fill the stalled client's buffers within moments.
    const std::vector<unsigned char> value(8000);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint32_t got = 0;
    Message m;
    // Keeps publishing until a shutdown is recorded (the stalled client being dropped) or ten
    // seconds pass, draining the reading client between batches.
    while (std::chrono::steady_clock::now() < until && host::RecordedCalls("shutdown").empty()) {
        for (int i = 0; i < 20; ++i) framed::PublishNotification(0, 0, 0, value.data(), value.size());
        while (reading.Next(m, std::chrono::milliseconds(20))) ++got;
    }
    EXPECT_GT(got, 0u);
    while (reading.Next(m, std::chrono::milliseconds(300))) ++got;
    std::size_t before = got;
    framed::PublishNotification(0, 0, 0, value.data(), value.size());
    while (reading.Next(m, std::chrono::milliseconds(300))) ++got;
    EXPECT_GT(got, before);
    // The peer close on the reader that never read shows it was the client dropped.
    EXPECT_TRUE(stalled.Client().ClosedByPeer(std::chrono::seconds(10)));
}

TEST_F(FramedStream, BytesFromTheClientEndNothing) {
    FramedReader& reader = Connect();
    // A byte sent to the service must not end or disturb the stream.
    ASSERT_TRUE(reader.Client().Send("x"));
    const unsigned char b = 7;
    framed::PublishNotification(5, 0, 0, &b, 1);
    Message m;
    ASSERT_TRUE(reader.Next(m));
    EXPECT_EQ(m.type, framed::Notification);
    // Offset 18 is the first value byte, after index, characteristic id and value length.
    EXPECT_EQ(m.body.at(18), 7);
}

// A close looks like a half-close until something is sent: the next
// messages find it gone.
TEST_F(FramedStream, AClientThatLeavesIsNoLongerCountedOnceSentTo) {
    {
        // The reader closes at the end of this block.
        FramedReader reader;
        Message hello;
        ASSERT_TRUE(reader.Next(hello));
        EXPECT_TRUE(framed::HasFramedClients());
    }
    const unsigned char b = 1;
    // Publishing on every poll gives the service the sends through which it finds the closed
    // socket.
    EXPECT_TRUE(WaitUntil([&] {
        framed::PublishNotification(0, 0, 0, &b, 1);
        return !framed::HasFramedClients();
    }));
}

const std::array<std::uint8_t, 6> AddressC{0xc0, 0xff, 0xee, 0x00, 0xa1, 0xb4};

// The six address bytes in order, as they follow the value in a notification.
std::string AddressBytes(const std::array<std::uint8_t, 6>& a) { return std::string(a.begin(), a.end()); }

// A registration outlives the reconnects that move its device: each
// notification names the device by the index of the table the client was
// told last (and its address), never by the index it was registered at.
TEST_F(FramedStream, ANotificationNamesItsDeviceInTheTableTheClientWasLastTold) {
    framed::PublishDeviceTable({Device(0, AddressA, true, "Ring-A1"), Device(1, AddressB, true, "Ring-B2")}, true);
    FramedReader& reader = Connect();
    framed::DeviceEntry b = Device(1, AddressB, true, "Ring-B2");
    // Id 0x0207 is registered for B's 0x2c. The same device and characteristic return the same
    // registration; another address gets a different one.
    const std::uint16_t registration = framed::NoteRegistration(b, 0x2c, 0x0207);
    ASSERT_NE(registration, 0);
    EXPECT_EQ(framed::NoteRegistration(b, 0x2c, 0x0207), registration);
    EXPECT_NE(framed::NoteRegistration(Device(1, AddressC, true, "Ring-C3"), 0x2c, 0x0207), registration);
    const unsigned char one = 1;
    struct Step {
        std::function<void()> change;
        std::uint16_t index;
    };
    const std::vector<Step> steps = {
        {[] {}, 1},
        // Ring-A1 goes: Ring-B2 is now first, another device second.
        {[] { framed::PublishDeviceTable({Device(0, AddressB, true, "Ring-B2"), Device(1, AddressC, true, "Ring-C3")}, true); },
         0},
        // Its link drops: it keeps its index.
        {[] { framed::PublishLinkChange(framed::Disconnected, Device(0, AddressB, false, "Ring-B2")); }, 0},
        // Not connected after a reconnect: no index, its address says who.
        {[] { framed::PublishDeviceTable({Device(framed::NoIndex, AddressB, false, "Ring-B2"), Device(0, AddressC, true, "Ring-C3")}, true); },
         framed::NoIndex},
    };
    // After each change, a notification with the registration must report B's current index, the
    // id 0x0207 and B's address.
    for (const auto& step : steps) {
        step.change();
        // Registered at index 1, whatever index it has now.
        framed::PublishNotification(7, 1, 0x2c, &one, 1, registration);
        Message m;
        // Skips the device events the change caused, up to the notification.
        do {
            ASSERT_TRUE(reader.Next(m));
        } while (m.type != framed::Notification);
        EXPECT_EQ(Le(m.body, 12, 2), step.index);
        EXPECT_EQ(Le(m.body, 14, 2), 0x0207u);
        EXPECT_EQ(m.body.substr(19), AddressBytes(AddressB));
    }
}

// A client that reads, however slowly, loses messages (and sees the gaps),
// not its connection.
TEST_F(FramedStream, AClientThatReadsSlowlyGetsGapsAndKeepsItsConnection) {
    // A 4096-byte receive buffer makes it fall behind quickly.
    FramedReader& slow = Connect(4096);
    const std::vector<unsigned char> value(1000);
    std::uint32_t previous = 0, gaps = 0, received = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 10; ++i) framed::PublishNotification(0, 0, 0, value.data(), value.size());
        // About 4 KB a second: far slower than what comes, never stopped.
        std::string part = slow.Client().Receive(200, std::chrono::milliseconds(50));
        ASSERT_FALSE(part.empty()) << "dropped after " << received << " messages";
        slow.Feed(part);
        Message m;
        while (slow.Take(m)) {
            ASSERT_GT(m.Sequence(), previous);
            gaps += m.Sequence() != previous + 1;
            previous = m.Sequence();
            ++received;
        }
    }
    EXPECT_GT(gaps, 0u);
    // A wait of zero checks only the current state, without waiting for a close.
    EXPECT_FALSE(slow.Client().ClosedByPeer(std::chrono::milliseconds(0)));
}

TEST_F(FramedStream, AClientThatClosesItsSendingSideStillReceives) {
    FramedReader& reader = Connect();
    // Only the client's sending side closes; it can still receive.
    reader.Client().ShutdownSend();
    // The service sees the end of what it sends before anything follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const unsigned char b = 9;
    framed::PublishNotification(5, 0, 0, &b, 1);
    Message m;
    ASSERT_TRUE(reader.Next(m));
    EXPECT_EQ(m.type, framed::Notification);
    EXPECT_EQ(m.body.at(18), 9);
    // Still counted: a half-close alone does not end the client.
    EXPECT_TRUE(framed::HasFramedClients());
}

}  // namespace
}  // namespace kestrane
