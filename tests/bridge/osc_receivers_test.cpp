// What kestrane-bridge sends over OSC, as three receivers others wrote
// decode it: liblo's oscdump, pyliblo's dump_osc and Pure Data's oscparse;
// a multicast group, a target held to a rate, and one that cannot be reached.
#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace kestrane::e2e {
namespace {

using Decoded = std::map<std::string, std::vector<std::string>>;  // address: each message's arguments

// Removes one pair of surrounding double quotes, which oscdump puts around string arguments.
std::string Unquote(const std::string& w) {
    return w.size() >= 2 && w.front() == '"' && w.back() == '"' ? w.substr(1, w.size() - 2) : w;
}

// "00000000.00000001 /a/b ii 1 2" (in a bundle: its timetag first) or "/a/b ii 1 2".
Decoded FromOscdump(const std::string& text) {
    Decoded out;
    for (const auto& line : Lines(text)) {
        std::istringstream words(line);
        std::string address, types, w, args;
        words >> address;
        // A first word that does not start with '/' is a bundle's timetag, so the address is the
        // next word. Type tags are read and dropped.
        if (!address.empty() && address[0] != '/') words >> address;
        if (address.empty() || address[0] != '/') continue;
        words >> types;
        while (words >> w) args += (args.empty() ? "" : " ") + Unquote(w);
        out[address].push_back(args);
    }
    return out;
}

// "/a/b ,ii 1 2"
Decoded FromDumpOsc(const std::string& text) {
    Decoded out;
    for (const auto& line : Lines(text)) {
        // dump_osc lines start with the address; any other line is skipped.
        if (line.empty() || line[0] != '/') continue;
        std::istringstream words(line);
        std::string address, types, w, args;
        words >> address >> types;
        while (words >> w) args += (args.empty() ? "" : " ") + w;
        out[address].push_back(args);
    }
    return out;
}

// "osc: kestrane Ring-A1 pose6d 1 2": the address's three parts, then the arguments.
Decoded FromPd(const std::string& text) {
    Decoded out;
    for (const auto& line : Lines(text)) {
        // Pd's print lines start with "osc: " followed by the address parts separated by spaces.
        // Three parts are assumed, which fits the /kestrane/NAME/STREAM addresses here.
        if (line.rfind("osc: ", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::string a, b, c, w, args;
        words >> a >> b >> c;
        while (words >> w) args += (args.empty() ? "" : " ") + w;
        out["/" + a + "/" + b + "/" + c].push_back(args);
    }
    return out;
}

// The map is ordered by address, so equal Decoded values give equal strings and EXPECT_EQ shows a
// readable difference.
std::string Show(const Decoded& d) {
    std::string s;
    for (const auto& [address, messages] : d) {
        s += address + ":";
        for (const auto& m : messages) s += " [" + m + "]";
        s += "\n";
    }
    return s;
}

// The datagrams as they come, for what the decoders do not show.
class RawUdp {
public:
    RawUdp() {
        // The socket is non-blocking, so Drain stops once no datagram is waiting.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding loopback to port 0 lets the kernel choose a free port, which getsockname then
        // reads back.
        socklen_t size = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~RawUdp() { ::close(fd_); }
    int Port() const { return port_; }
    std::vector<Bytes> Drain() {
        std::vector<Bytes> out;
        std::uint8_t buffer[65536];
        // The loop ends when recv returns -1 on an empty queue. 65536 bytes holds any UDP
        // datagram.
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;) out.emplace_back(buffer, buffer + n);
        return out;
    }

private:
    int fd_ = -1, port_ = 0;
};

class BridgeOscReceivers : public BridgeTest {};

TEST_F(BridgeOscReceivers, ThreeReceiversDecodeEveryValueAndEventAsSent) {
    // The five ports are: three direct receivers, the multicast group and the rate-limited target.
    const std::vector<int> ports = FreePorts(SOCK_DGRAM, 5);
    const int direct[3] = {ports[0], ports[1], ports[2]};
    const int group = ports[3], limited = ports[4];
    // In a network of the test's own, the loopback interface carries the group.
    e2e::Run("/usr/sbin/ip", {"link", "set", "lo", "multicast", "on"});
    e2e::Run("/usr/sbin/ip", {"route", "add", "224.0.0.0/4", "dev", "lo"});

    // netreceive -u -b takes raw UDP bytes on direct[2], then oscparse, list trim and print give
    // the "osc: ..." lines FromPd reads. The connect lines chain objects 0 to 3 in order.
    std::ofstream(File("receive.pd")) << "#N canvas 0 0 450 300 12;\n"
                                      << "#X obj 10 10 netreceive -u -b " << direct[2] << ";\n"
                                      << "#X obj 10 40 oscparse;\n#X obj 10 70 list trim;\n#X obj 10 100 print osc;\n"
                                      << "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n#X connect 2 0 3 0;\n";
    Spawned oscdump("oscdump", {"-L", std::to_string(direct[0])}, File("oscdump.txt"));
    // PYTHONUNBUFFERED makes dump_osc's lines reach the file as they are printed.
    Spawned dumpOsc("dump_osc", {std::to_string(direct[1])}, File("dump_osc.txt"), {"PYTHONUNBUFFERED=1"});
    Spawned pd("puredata", {"-nogui", "-noaudio", "-nomidi", "-stderr", File("receive.pd").string()}, File("pd.txt"));
    Spawned multicast("oscdump", {"-L", "osc.udp://239.255.70.1:" + std::to_string(group)}, File("multicast.txt"));
    RawUdp raw;
    Spawned slow("oscdump", {"-L", std::to_string(limited)}, File("limited.txt"));
    for (int port : {direct[0], direct[1], direct[2], group, limited})
        ASSERT_TRUE(Eventually([&] { return UdpBound(port); })) << "no receiver on UDP port " << port << "\n"
                                                               << pd.Output() << dumpOsc.Output();

    // Seven targets. ttl=0 keeps the group's datagrams on this host, and one host cannot be
    // resolved; the other targets must still get everything.
    auto bridge = StartBridge({"--osc", "127.0.0.1:" + std::to_string(direct[0]),
                               "--osc", "127.0.0.1:" + std::to_string(direct[1]),
                               "--osc", "127.0.0.1:" + std::to_string(direct[2]),
                               "--osc", "239.255.70.1:" + std::to_string(group) + " ttl=0",
                               "--osc", "127.0.0.1:" + std::to_string(limited) + " rate=5",
                               "--osc", "no-such-host.invalid:9000",
                               "--osc", "127.0.0.1:" + std::to_string(raw.Port()),
                               "--battery", "1"});
    Send({{0, "Ring-A1", "0205", PoseHex({10, -10, 100, 180, -180, 0})},
          {10, "Ring-A1", "0207", "01"},
          {20, "Ring-A1", "0207", "01"},  // no change: not sent
          {30, "Ring-A1", "0206", "d4fe0700"},
          {40, "Ring-A1", "0208", "05"},
          {50, "Ring-A1", "0205", PoseHex({-32768, 32767, 0, 1, -1, 2})},
          {60, "Ring-A1", "0207", "00"},
          {70, "Ring-A1", "0208", "05"},
          {80, "Ring-A1", "0208", "06"}});
    // A burst of motion: every value to the plain targets, at most five a
    // second (the last one always) to the limited one.
    auto burstStart = Clock::now();
    std::vector<Sent> burst;
    for (int k = 0; k < 12; ++k) burst.push_back({k * 5, "Ring-A1", "0205", PoseHex({100 + k, 0, 0, 0, 0, 0})});
    Send(burst);
    double burstSeconds = std::chrono::duration<double>(Clock::now() - burstStart).count();
    ASSERT_EQ(Blesim({"link", "Ring-B2", "down"}).status, 0);
    ASSERT_TRUE(Eventually([&] { return Count(oscdump.Output(), "/kestrane/Ring-B2/disconnected") == 1; }))
        << oscdump.Output();
    ASSERT_EQ(Blesim({"link", "Ring-B2", "up"}).status, 0);

    // Each stream starts with the device's value before anything is sent. The repeated button 01
    // and the repeated gesture 05 at 70 are skipped. Ring-B2 connects twice, at start and after
    // its link comes back.
    Decoded expected = {
        {"/kestrane/Ring-A1/connected", {"0 c0ffee00a1b2"}},
        {"/kestrane/Ring-A1/battery", {"87"}},  // read every second, sent on change
        {"/kestrane/Ring-B2/battery", {"42"}},
        {"/kestrane/Ring-B2/connected", {"1 c0ffee00a1b3", "1 c0ffee00a1b3"}},
        {"/kestrane/Ring-B2/disconnected", {"1 c0ffee00a1b3"}},
        {"/kestrane/Ring-A1/pose6d", {"1 1 1 1 1 1", "10 -10 100 180 -180 0", "-32768 32767 0 1 -1 2"}},
        {"/kestrane/Ring-A1/point2d", {"1 1", "-300 7"}},
        {"/kestrane/Ring-A1/button", {"0", "1", "0"}},
        {"/kestrane/Ring-A1/gesture", {"0", "5", "6"}},
    };
    // The twelve burst values, x = 100 to 111, follow at every unthrottled target.
    for (int k = 0; k < 12; ++k) expected["/kestrane/Ring-A1/pose6d"].push_back(std::to_string(100 + k) + " 0 0 0 0 0");

    struct Receiver {
        const char* what;
        const Spawned& program;
        Decoded (*decode)(const std::string&);
    } receivers[] = {{"oscdump", oscdump, FromOscdump},
                     {"dump_osc", dumpOsc, FromDumpOsc},
                     {"puredata", pd, FromPd},
                     {"oscdump on the multicast group", multicast, FromOscdump}};
    for (const auto& r : receivers) {
        // Eventually's result is ignored. It only waits up to 5 s, so the EXPECT below shows the
        // difference.
        Eventually([&] { return r.decode(r.program.Output()) == expected; }, 5);
        EXPECT_EQ(Show(r.decode(r.program.Output())), Show(expected)) << r.what << "\n" << r.program.Output();
    }
    // Bundles with the immediate timetag (the decoders show their own clock
    // for those): the datagrams as they came.
    auto datagrams = raw.Drain();
    EXPECT_GE(datagrams.size(), 20u);
    // These 16 bytes are "#bundle" with its NUL, then the 64-bit timetag 1, which OSC defines as
    // immediate.
    const std::string head("#bundle\0\0\0\0\0\0\0\0\1", 16);
    // The min keeps a short datagram from being read past its end, so it fails the comparison
    // instead.
    for (const auto& d : datagrams) EXPECT_EQ(std::string(d.begin(), d.begin() + std::min<std::size_t>(16, d.size())), head);

    // The value held back goes once its turn comes.
    Eventually([&] {
        auto p = FromOscdump(slow.Output())["/kestrane/Ring-A1/pose6d"];
        return !p.empty() && p.back() == "111 0 0 0 0 0";
    }, 2);
    // Up to 2 s is allowed for the held-back value 111 to arrive before the limited output is
    // read.
    Decoded held = FromOscdump(slow.Output());
    auto poses = held["/kestrane/Ring-A1/pose6d"];
    ASSERT_FALSE(poses.empty());
    EXPECT_EQ(poses.back(), "111 0 0 0 0 0");
    // The bound is the 3 poses before the burst, plus 5 a second over the burst, plus slack. A
    // burst of 0.6 s gives 3 + 3 + 2 + 2 = 10.
    EXPECT_LE(poses.size(), static_cast<std::size_t>(3 + burstSeconds * 5 + 2 + 2)) << Show(held);
    // Strictly fewer than all 15, so the rate limit did drop values.
    EXPECT_LT(poses.size(), 3u + 12u) << Show(held);
    EXPECT_EQ(held["/kestrane/Ring-A1/button"], expected["/kestrane/Ring-A1/button"]);  // never thinned
    EXPECT_EQ(held["/kestrane/Ring-A1/gesture"], expected["/kestrane/Ring-A1/gesture"]);

    EXPECT_NE(bridge->Output().find("OSC target no-such-host.invalid:9000: "), std::string::npos) << bridge->Output();
    // The unreachable target is reported once, not on every send.
    EXPECT_EQ(Count(bridge->Output(), "OSC target no-such-host.invalid:9000: "), 1) << bridge->Output();
    EXPECT_EQ(bridge->Stop(SIGTERM), 0) << bridge->Output();
}

// A device whose name holds characters an OSC address or MQTT topic cannot.
class BridgeOddlyNamedDevice : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        TakeFixedPorts();
        WriteDevices(R"({"devices": [
            {"name": "R#1/a+b", "address": "c0ffee00a1b2", "layout": "standard"}]})");
        ASSERT_EQ(Service({"-install"}).status, 0);
        ASSERT_EQ(Sc({"start", "KestraneService"}).status, 0);
        // A framed client on port 20002 confirms the service is serving before the test begins.
        Client framed(20002);
        ASSERT_TRUE(framed.Connected());
    }
};

TEST_F(BridgeOddlyNamedDevice, IsSentUnderASafeNameAndTheBridgeSaysSo) {
    int port = FreePort(SOCK_DGRAM);
    Spawned oscdump("oscdump", {"-L", std::to_string(port)}, Root() / "oscdump.txt");
    ASSERT_TRUE(Eventually([&] { return UdpBound(port); }));
    // {index} puts the device index into the address, and only the button stream is subscribed.
    Spawned bridge(Bridge, {"--osc", "127.0.0.1:" + std::to_string(port), "--osc-address", "/k/{name}/{index}/{stream}",
                            "--subscribe", "button", "R#1/a+b"},
                   Root() / "bridge.log");
    // The notify is retried until the simulator answers "sent\n".
    ASSERT_TRUE(Eventually([&] { return Blesim({"notify", "R#1/a+b", "0207", "01"}).out == "sent\n"; }));
    ASSERT_TRUE(Eventually([&] { return Count(oscdump.Output(), "/button") == 1; })) << oscdump.Output();
    std::string got = oscdump.Output();
    // '#', '/' and '+' each become '_'. oscdump shows the type tags "is" for the connected
    // message's index 0 and address.
    EXPECT_NE(got.find("/k/R_1_a_b/0/connected is 0 \"c0ffee00a1b2\""), std::string::npos) << got;
    EXPECT_NE(got.find("/k/R_1_a_b/0/button i 1"), std::string::npos) << got;
    EXPECT_NE(bridge.Output().find("device name \"R#1/a+b\" is not a valid OSC address part or MQTT topic level; "
                                   "sent as \"R_1_a_b\""),
              std::string::npos)
        << bridge.Output();
    // The service stops: its devices are gone for the receivers too.
    ASSERT_EQ(Sc({"stop", "KestraneService"}).status, 0);
    // Stopping the service must produce a disconnected message under the same safe name.
    EXPECT_TRUE(Eventually([&] { return oscdump.Output().find("/k/R_1_a_b/0/disconnected is 0 \"c0ffee00a1b2\"") !=
                                        std::string::npos; }))
        << oscdump.Output();
    EXPECT_EQ(bridge.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::e2e
