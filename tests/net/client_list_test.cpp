/*
 * Tests ClientList, the target device name and Connection under concurrency. ClientList tests
 * drive Append, Release and ForEach from several threads with socket numbers no descriptor has.
 * They check walk order, entry addresses that stay put, and Retained, the count of released
 * entries kept while a walk may still stand on them. ConnectionTest builds a real listener through
 * the platform seam with a LoopbackClient as peer, and counts closes and sends through
 * host::RecordedCalls. StalledClientTest adds a client that never reads and an 8 MiB send left
 * blocked, on which shutdown and deadlines are checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "net/endpoints.h"
#include "net_support.h"
#include "platform/host/sockets/sockets_control.h"

namespace kestrane {
namespace {

using testing::Entries;
using testing::HostTest;

// One thread appends sockets 0 to 19999 while this thread walks over and over. Each walk must see
// consecutive sockets from 0, each Active 1. Every entry an earlier walk saw must keep its
// address, and first keeps the longest walk so far as the reference.
TEST(ClientListTest, AWalkDuringAppendsSeesWholeEntriesInOrderThatNeverMove) {
    ClientList list;
    constexpr SOCKET Count = 20000;
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (SOCKET s = 0; s < Count; ++s) list.Append(s);
        done = true;
    });
    std::vector<ClientEntry*> first;
    while (!done) {
        SOCKET expected = 0;
        std::vector<ClientEntry*> seen;
        list.ForEach([&](ClientEntry& e) {
            EXPECT_EQ(e.Socket, expected++);
            EXPECT_EQ(e.Active.load(), 1u);
            seen.push_back(&e);
        });
        for (std::size_t i = 0; i < first.size() && i < seen.size(); ++i) ASSERT_EQ(first[i], seen[i]);
        if (seen.size() > first.size()) first = seen;
    }
    appender.join();
    // After the join, both Size and the Entries helper count all 20000.
    EXPECT_EQ(list.Size(), Count);
    EXPECT_EQ(Entries(list).size(), Count);
}

// Numbers no descriptor can have: releasing such an entry closes nothing.
SOCKET Fake(std::size_t i) { return (SOCKET{1} << 40) + i; }

TEST(ClientListTest, AReleasedEntryLeavesTheListAndIsFreedOnlyOnceNoWalkCanStandOnIt) {
    ClientList list;
    ClientEntry* entries[4];
    for (std::size_t i = 0; i < 4; ++i) entries[i] = &list.Append(Fake(i));

    // A walk stops on entry 1 while entries 1 and 2 are released and a
    // thousand more connections come and go.
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, resume = false;
    std::vector<SOCKET> seen;
    std::thread walker([&] {
        list.ForEach([&](ClientEntry& e) {
            seen.push_back(e.Socket);
            // The walker parks only at Fake(1). It signals arrived, then waits for resume while
            // still inside ForEach.
            if (e.Socket != Fake(1)) return;
            std::unique_lock<std::mutex> lock(m);
            arrived = true;
            cv.notify_all();
            cv.wait(lock, [&] { return resume; });
        });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return arrived; });
    }
    // While the walk is parked, entries 1 and 2 are released and then 1000 entries are appended
    // and released at once.
    list.Release(*entries[1]);
    list.Release(*entries[2]);
    for (std::size_t k = 0; k < 1000; ++k) list.Release(list.Append(Fake(100 + k)));
    // The 2 entries left listed are Fake(0) and Fake(3). Appended counts every append, 4 + 1000 =
    // 1004. Retained is the 2 released plus the 1000 churned, 1002, none freed while the walk is
    // parked.
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_EQ(list.Appended(), 1004u);
    EXPECT_EQ(list.Retained(), 1002u) << "nothing the walk could reach is freed while it runs";
    auto listed = testing::Snapshot(list);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].socket, Fake(0));
    EXPECT_EQ(listed[1].socket, Fake(3));

    {
        std::lock_guard<std::mutex> lock(m);
        resume = true;
    }
    cv.notify_all();
    walker.join();
    // The walk went on through what was its next entry when it stopped.
    EXPECT_EQ(seen, (std::vector<SOCKET>{Fake(0), Fake(1), Fake(2), Fake(3)}));

    // With no walk left, the next changes free all of it.
    list.Release(list.Append(Fake(5000)));
    // After the release of Fake(5000), at most that entry is still retained. The following Append
    // brings Retained to 0.
    EXPECT_LE(list.Retained(), 1u);
    list.Append(Fake(5001));
    EXPECT_EQ(list.Retained(), 0u);
}

// Walkers read, send on and go past entries while other threads append and
// release them: no walk ever meets a freed entry (AddressSanitizer), nothing
// is unguarded (ThreadSanitizer), and what was released is freed as it goes.
TEST(ClientListTest, ConcurrentWalksAppendsAndReleasesNeverMeetAFreedEntry) {
    ClientList list;
    // The 8 steady entries are never released. Each churner keeps 16 entries live and releases the
    // oldest once it holds 17, over 20000 cycles, with 2 churners against 3 walkers.
    constexpr std::size_t Steady = 8, Window = 16, Cycles = 20000, Churners = 2, Walkers = 3;
    for (std::size_t i = 0; i < Steady; ++i) list.Append(Fake(i));

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> walks{0}, mostRetained{0};
    std::vector<std::thread> walkers;
    for (std::size_t w = 0; w < Walkers; ++w)
        walkers.emplace_back([&, w] {
            std::size_t n = 0;
            while (!stop.load()) {
                std::vector<SOCKET> steady;
                list.ForEach([&](ClientEntry& e) {
                    // Steady sockets lie below Fake(8), and churned ones start at Fake(1000). Each
                    // walk must see all 8 steady entries in order, whatever the churn.
                    if (e.Socket < Fake(Steady)) steady.push_back(e.Socket);
                    if (e.Active.load() == 0) return;
                    // Releases go on meanwhile: a send either reaches the
                    // (fake) socket, which ends the connection, or is refused.
                    if ((++n + w) % 7 == 0 && e.Send("x") == SOCKET_ERROR) e.Active.store(0);
                    if (n % 64 == 0) std::this_thread::yield();
                });
                ASSERT_EQ(steady.size(), Steady);
                for (std::size_t i = 0; i < Steady; ++i) ASSERT_EQ(steady[i], Fake(i));
                walks.fetch_add(1);
            }
        });
    std::vector<std::thread> churners;
    for (std::size_t c = 0; c < Churners; ++c)
        churners.emplace_back([&, c] {
            std::deque<ClientEntry*> live;
            for (std::size_t i = 0; i < Cycles; ++i) {
                live.push_back(&list.Append(Fake(1000 + c * Cycles + i)));
                if (live.size() > Window) {
                    ClientEntry* gone = live.front();
                    live.pop_front();
                    // Active is cleared before Release, so walkers stop sending on the entry.
                    gone->Active.store(0);
                    list.Release(*gone);
                }
                // Keeps mostRetained as a running maximum. A failed compare_exchange_weak reloads
                // most, so the loop ends once retained no longer exceeds it.
                std::size_t retained = list.Retained(), most = mostRetained.load();
                while (retained > most && !mostRetained.compare_exchange_weak(most, retained)) {
                }
            }
            for (ClientEntry* e : live) list.Release(*e);
        });
    for (auto& t : churners) t.join();
    stop.store(true);
    for (auto& t : walkers) t.join();

    EXPECT_GT(walks.load(), 0u);
    EXPECT_EQ(list.Size(), Steady);
    // 8 + 2 × 20000 = 40008 appends in all.
    EXPECT_EQ(list.Appended(), Steady + Churners * Cycles);
    list.Release(list.Append(Fake(999)));
    list.Append(Fake(998));
    EXPECT_EQ(list.Retained(), 0u);
    std::cout << "[ churn    ] " << walks.load() << " walks; at most " << mostRetained.load()
              << " released entries waiting at once, of " << Churners * Cycles << "\n";
}

TEST(TargetDeviceNameTest, KeepsAtMostSevenBytesAndReadersSeeOnlyWholeValues) {
    // Ten bytes are cut to their first seven. A zero byte inside the value is kept, so "a\0b"
    // reads back as three bytes, and an empty name is accepted.
    SetTargetDeviceName("ABCDEFGHIJ");
    EXPECT_EQ(ReadTargetDeviceName(), "ABCDEFG");
    SetTargetDeviceName(std::string("a\0b", 3));
    EXPECT_EQ(ReadTargetDeviceName(), std::string("a\0b", 3));
    SetTargetDeviceName("");
    EXPECT_EQ(ReadTargetDeviceName(), "");

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Three writers loop on names of at most seven bytes. Each read must be exactly one of them,
    // or the empty name set before, never a mix of two.
    for (const char* name : {"Ring-A1", "Odd", "\xff\xfe\xfd\xfc\xfb\xfa\xf9"})
        writers.emplace_back([&stop, name] {
            while (!stop) SetTargetDeviceName(name);
        });
    for (int i = 0; i < 100000; ++i) {
        std::string seen = ReadTargetDeviceName();
        ASSERT_TRUE(seen == "" || seen == "Ring-A1" || seen == "Odd" || seen == "\xff\xfe\xfd\xfc\xfb\xfa\xf9")
            << seen;
    }
    stop = true;
    for (auto& w : writers) w.join();
}

// A connection over a listener on a free port, through the seam.
class ConnectionTest : public HostTest {
protected:
    // Starts Winsock 2.2, then binds a TCP listener to port "0" with AI_PASSIVE so the system
    // picks a free port, and reads the port back with getsockname.
    void SetUp() override {
        HostTest::SetUp();
        WSADATA data{};
        ASSERT_EQ(platform::WSAStartup(MAKEWORD(2, 2), &data), 0);
        listening_ = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ADDRINFOA hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        PADDRINFOA found = nullptr;
        ASSERT_EQ(platform::getaddrinfo(nullptr, "0", &hints, &found), 0);
        ASSERT_EQ(platform::bind(listening_, found->ai_addr, static_cast<int>(found->ai_addrlen)), 0);
        platform::freeaddrinfo(found);
        ASSERT_EQ(platform::listen(listening_, SOMAXCONN), 0);
        SOCKADDR local{};
        int length = sizeof local;
        ASSERT_EQ(platform::getsockname(listening_, &local, &length), 0);
        // For AF_INET, the first two bytes of sa_data hold the port high byte first. For example,
        // 0x1F then 0x90 gives 8080.
        port_ = static_cast<unsigned short>((static_cast<unsigned char>(local.sa_data[0]) << 8) |
                                            static_cast<unsigned char>(local.sa_data[1]));
    }
    // Blocks until a client connects, so each test constructs its LoopbackClient before calling
    // this.
    SOCKET Accept() { return platform::accept(listening_, nullptr, nullptr); }

    SOCKET listening_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

TEST_F(ConnectionTest, AReleasedConnectionIsClosedOnceAndNeverSentOnAgain) {
    host::LoopbackClient client(port_);
    Connection entry(Accept());
    ASSERT_NE(entry.Socket, INVALID_SOCKET);

    // Senders on several threads while the connection is released: every
    // frame arrives whole, and no send reaches the socket after it is closed.
    constexpr std::size_t FrameSize = 300;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    // Four threads each send 200 frames of 300 copies of one letter, and the connection is
    // released twice while they run.
    for (char letter : {'a', 'b', 'c', 'd'})
        senders.emplace_back([&, letter] {
            const std::string frame(FrameSize, letter);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) entry.Send(frame);
        });
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let some sends through first
    entry.Release();
    entry.Release();
    for (auto& s : senders) s.join();

    auto calls = host::RecordedCalls();
    std::size_t closes = 0, sendsAfterClose = 0, sends = 0;
    // Calls are recorded in order. Sends before the first closesocket count as delivered, and any
    // send after it counts against the test.
    for (const auto& c : calls) {
        if (c.call == "closesocket") ++closes;
        else if (c.call == "send") (closes ? sendsAfterClose : sends)++;
    }
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(sendsAfterClose, 0u);
    std::string arrived = client.Receive(sends * FrameSize);
    ASSERT_EQ(arrived.size(), sends * FrameSize);
    // Every delivered frame must arrive whole. Each 300-byte slice must be a single letter, so no
    // two sends were interleaved.
    for (std::size_t at = 0; at < arrived.size(); at += FrameSize)
        ASSERT_EQ(arrived.substr(at, FrameSize), std::string(FrameSize, arrived[at])) << "frame at " << at;
    EXPECT_TRUE(client.ClosedByPeer());

    EXPECT_FALSE(entry.Open());
    // After release, Send fails and sets WSAENOTCONN.
    EXPECT_EQ(entry.Send("x"), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAENOTCONN);
}

TEST_F(ConnectionTest, AFailedSendToANameClientMakesItInactiveAndEndsItsConnection) {
    host::LoopbackClient client(port_);
    ClientList list;
    ClientEntry& entry = list.Append(Accept());
    // 7 is the length of "Ring-A1".
    EXPECT_EQ(SendToNameClient(entry, "Ring-A1"), 7);
    EXPECT_EQ(entry.Active.load(), 1u);
    // The next send fails with WSAECONNRESET. The entry must turn inactive and its connection must
    // end, which the client sees as a close, yet the socket stays open.
    host::FailCall("send", 1, WSAECONNRESET);
    EXPECT_EQ(SendToNameClient(entry, "END"), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(entry.Active.load(), 0u);
    EXPECT_EQ(client.Receive(7), "Ring-A1");
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_TRUE(entry.Ended());
    EXPECT_TRUE(entry.Open());  // its reader closes it
    list.Release(entry);
}

TEST_F(ConnectionTest, AQueueGivesBackABurstsRoomOnceTheClientHasReadIt) {
    host::SetRecordCalls(false);
    host::LoopbackClient client(port_, 4096);
    Connection connection(Accept());
    ULONG nonBlocking = 1;
    // Non-blocking, so Post queues what the socket cannot take at once.
    ASSERT_EQ(platform::ioctlsocket(connection.Socket, FIONBIO, &nonBlocking), 0);
    const std::string frame(14, 'p');
    std::size_t posted = 0;
    bool started = false;
    // Posts 14-byte frames, each accepted whole, until something is queued and QueueRoom reaches
    // 128 KiB. The 256 KiB bound is passed with every Post.
    while (!connection.Queued() || connection.QueueRoom() < 128 * 1024) {
        ASSERT_EQ(connection.Post(frame, 256 * 1024, started), static_cast<int>(frame.size()));
        posted += frame.size();
    }
    std::string arrived;
    // Alternates Flush with client reads until every posted byte has arrived.
    while (arrived.size() < posted) {
        connection.Flush();
        arrived += client.Receive(1, std::chrono::milliseconds(100));
        arrived += client.Pending();
    }
    // Nothing is left to flush, and the room shrinks back to at most KeptQueueRoom.
    EXPECT_FALSE(connection.Flush());
    EXPECT_EQ(arrived, std::string(posted, 'p'));
    EXPECT_LE(connection.QueueRoom(), Connection::KeptQueueRoom);
    connection.Release();
}

// A client that never reads, and a send to it that cannot finish.
class StalledClientTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        host::SetRecordCalls(false);
        client_ = std::make_unique<host::LoopbackClient>(port_, 4096);
        connection_ = std::make_unique<Connection>(Accept());
        // An 8 MiB (8388608-byte) send to a client that never reads must still be pending after
        // 300 ms.
        stuck_ = std::async(std::launch::async, [this] { return connection_->Send(std::string(8 << 20, 's')); });
        // Once no byte has moved for a while, the send waits on the client.
        ASSERT_EQ(stuck_.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    void TearDown() override {
        // The reset lets a send that is still blocked return, so the wait and Release that follow
        // cannot hang.
        client_->Reset();  // frees the send if the test could not
        if (stuck_.valid()) stuck_.wait();
        connection_->Release();
        ConnectionTest::TearDown();
    }

    std::unique_ptr<host::LoopbackClient> client_;
    std::unique_ptr<Connection> connection_;
    std::future<int> stuck_;
};

// Shutdown must return within 2 s while the send is blocked. The send must then return short of 8
// MiB, and a later Send fails with WSAESHUTDOWN.
TEST_F(StalledClientTest, ShutdownDoesNotWaitForTheStalledSendAndEndsIt) {
    auto started = std::chrono::steady_clock::now();
    auto shut = std::async(std::launch::async, [this] { connection_->Shutdown(); });
    ASSERT_EQ(shut.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "Shutdown waited for the send";
    ASSERT_EQ(stuck_.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the stalled send goes on";
    EXPECT_LT(stuck_.get(), 8 << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(connection_->Ended());
    EXPECT_EQ(connection_->Send("x"), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), WSAESHUTDOWN);
}

// A second send with a deadline 200 ms after the start waits behind the stuck one only until then.
// It fails after between 200 ms and 2 s, and it leaves the connection open.
TEST_F(StalledClientTest, ASendWithADeadlineWaitsForTheStalledOneOnlyUntilThen) {
    auto started = std::chrono::steady_clock::now();
    auto late = std::async(std::launch::async, [this, started] {
        return connection_->Send("Ring-A1", started + std::chrono::milliseconds(200));
    });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "it waited past its deadline";
    EXPECT_EQ(late.get(), SOCKET_ERROR);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(connection_->Ended()) << "giving up on the wait sends nothing, so the stream is whole";
}

// An 8 MiB send with a 300 ms deadline must fail or come back short after about that long, 290 ms
// at least. It ends the connection, which the client sees as a close.
TEST_F(ConnectionTest, ASendWithADeadlineIsCutToTheTimeLeftAndEndsTheConnection) {
    host::SetRecordCalls(false);
    host::LoopbackClient client(port_, 4096);
    Connection connection(Accept(), 60000);
    auto started = std::chrono::steady_clock::now();
    auto sent = std::async(std::launch::async, [&] {
        return connection.Send(std::string(8 << 20, 's'), started + std::chrono::milliseconds(300));
    });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the send took its own bound";
    int n = sent.get();
    EXPECT_TRUE(n == SOCKET_ERROR || n < (8 << 20)) << n;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    EXPECT_TRUE(connection.Ended());
    EXPECT_TRUE(client.ClosedByPeer());
    connection.Release();
}

}  // namespace
}  // namespace kestrane
