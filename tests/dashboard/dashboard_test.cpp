// kestrane-dashboard against the running service on simulated devices: the
// page in a real browser (what it plots against the frames the devices sent),
// and its WebSocket as a program sees it (slow and closed pages).
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrane/client.h"
#include "page_driver.h"
#include "platform/host/ble/device_simulator.h"

namespace kestrane::e2e {
namespace {

namespace kc = kestrane::client;

// Packs each value as a 16-bit little-endian integer, spelled as four lowercase hex digits with
// the low byte first. Negative values wrap through uint16_t, so -2 becomes 0xFFFE and is written
// "feff", while 300 (0x012C) is written "2c01". The five-byte buffer holds the four digits and
// snprintf's terminating NUL.
std::string HexOf(const std::vector<int>& int16s) {
    std::string out;
    char four[5];
    for (int v : int16s) {
        auto u = static_cast<std::uint16_t>(v);
        std::snprintf(four, sizeof four, "%02x%02x", u & 0xFF, u >> 8);
        out += four;
    }
    return out;
}

// Asks the device simulator to send a notification of `hex` on one characteristic of one device.
// It counts as sent only when the command exits with status 0 and prints exactly "sent\n". Any
// other output counts as a failure, even with status 0.
bool Notify(const std::string& device, const std::string& characteristic, const std::string& hex) {
    auto r = host::SendDeviceCommand({"notify", device, characteristic, hex});
    return r.status == 0 && r.out == "sent\n";
}

// Each test gets its own root directory, with the two simulated rings described in SetUp. The
// dashboard it starts lives in dashboard_ and is killed when the fixture ends.
class Dashboard : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        TakeFixedPorts();
        // The battery levels given here, 87 and 42, are the values that the battery tests expect
        // to read back from the devices.
        WriteDevices(R"({"devices": [
            {"name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87},
            {"name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42}]})");
    }

    void StartService() {
        // An ASSERT inside a void helper leaves only the helper. The calling test goes on unless
        // gtest's fatal-failure check stops it.
        ASSERT_EQ(Service({"-install"}).status, 0);
        ASSERT_EQ(Sc({"start", "KestraneService"}).status, 0);
        Client framed(20002);  // waits until the listener is up
        ASSERT_TRUE(framed.Connected());
    }

    void StartDashboard(const std::vector<std::string>& options = {}) {
        // Port 0 lets the system pick the HTTP port. Extra options are appended after it, so a
        // test can add flags such as --framed-port or --drop-after.
        std::vector<std::string> words{Program("kestrane-dashboard"), "--port", "0"};
        words.insert(words.end(), options.begin(), options.end());
        dashboard_ = Background(words, Root() / "dashboard.out", Root() / "dashboard.err");
        auto port = dashboard_.WaitFor("http://127\\.0\\.0\\.1:(\\d+)/", false);
        ASSERT_TRUE(port) << dashboard_.Err();
        port_ = static_cast<unsigned short>(std::stoi(*port));
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Waits for the dashboard to say `pattern` on stderr.
    bool Says(const std::string& pattern) const { return dashboard_.WaitFor(pattern, true).has_value(); }

    // Move-assigning a new Background here hands the old process, if any, to the temporary, whose
    // destructor kills it.
    Background dashboard_;
    unsigned short port_ = 0;
};

#if KESTRANE_BROWSER_TESTS
// The longest browser test: two devices send a second of pose frames with buttons and gestures
// mixed in, and every value must reach the page intact and in order. It also checks the time axis,
// the layout in a narrow window and battery reads, and ends with a screenshot.
TEST_F(Dashboard, PlotsEveryFrameEachDeviceSentAndShowsItsBattery) {
    StartService();
    StartDashboard();
    Browser browser(Root() / "browser");
    ASSERT_EQ(browser.Error(), "");
    auto tab = browser.Open(Url());
    // Waits until the page has seen the service running and its table of both devices, before any
    // frame is sent. If this fails, the whole dashboard object is printed to show what the page
    // did receive.
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.service.running && Object.keys(dashboard.devices).length == 2"))
        << browser.Evaluate(tab, "JSON.stringify(dashboard)");

    // A client of the service stays subscribed to all three characteristics on both devices for
    // the whole test.
    kc::Service service;
    const std::vector<std::string> devices{"Ring-A1", "Ring-B2"};
    for (const auto& d : devices)
        for (auto c : {kc::Pose6DCharacteristic, kc::ButtonCharacteristic, kc::GestureCharacteristic})
            service.Subscribe(d, c);

    // Per device index: the pose6D values and the (characteristic, value)
    // events in the order they were sent; a second of slow turns.
    std::map<int, std::vector<std::vector<int>>> poses;
    // Per device index, each event is stored as a (characteristic, value) pair, so it can be
    // compared with the page's [ch, value] pairs as plain JSON arrays.
    std::map<int, std::vector<std::vector<int>>> events;
    const int steps = 50;
    for (int step = 0; step < steps; ++step) {
        for (int index = 0; index < 2; ++index) {
            std::vector<int> pose;
            for (int axis = 0; axis < 6; ++axis)
                pose.push_back(static_cast<int>(std::lround((300 + 150 * axis) * std::sin(0.2 * step + axis + 2 * index))));
            ASSERT_TRUE(Notify(devices[index], "0205", HexOf(pose)));
            poses[index].push_back(pose);
            // Each device presses its button once every ten steps: device 0 at steps 3, 13, 23, 33
            // and 43, device 1 one step later. The value alternates by twenty-step half: step 3
            // sends 1, step 13 sends 0, step 23 sends 1, and so on.
            if (step % 10 == 3 + index) {
                ASSERT_TRUE(Notify(devices[index], "0207", step % 20 < 10 ? "01" : "00"));
                events[index].push_back({kc::ButtonCharacteristic, step % 20 < 10 ? 1 : 0});
            }
            // Each device sends one gesture: device 0 sends 5 at step 27, and device 1 sends 6 at
            // step 37. Prefixing "0" turns the single digit into the one-byte hex "05" or "06".
            if (step == 27 + 10 * index) {
                ASSERT_TRUE(Notify(devices[index], "0208", "0" + std::to_string(5 + index)));
                events[index].push_back({kc::GestureCharacteristic, 5 + index});
            }
        }
        // Fifty steps at 20 ms each spread the frames over about one second, matching the "second
        // of slow turns" described above.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Builds, per device index, the pose samples the page stores under characteristic 0x0205, with
    // each sample's first element dropped. This leaves the six axis values that were sent. It also
    // takes the page's events as [ch, value] pairs. Object.fromEntries gives string keys, hence
    // the std::to_string lookups below.
    const std::string plotted =
        "Object.fromEntries(Object.values(dashboard.devices).map(d => [d.index, {"
        "poses: d.samples[0x0205].map(s => s.slice(1)), events: d.events.map(e => [e.ch, e.value])}]))";
    // Waits until every device shows at least all fifty poses. The exact comparison that follows
    // then catches extra, missing, reordered or altered frames.
    ASSERT_TRUE(browser.WaitUntil(tab, "Object.values(" + plotted + ").every(d => d.poses.length >= " + std::to_string(steps) + ")"))
        << browser.Evaluate(tab, "JSON.stringify(" + plotted + ")");
    json got = browser.Evaluate(tab, plotted);
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(got[std::to_string(index)]["poses"], json(poses[index])) << "device " << index;
        EXPECT_EQ(got[std::to_string(index)]["events"], json(events[index])) << "device " << index;
    }
    EXPECT_EQ(browser.Evaluate(tab, "dashboard.lost"), json(0));

    // The plots have a time axis: a tick each second of the five shown, "now" at the right edge.
    EXPECT_EQ(browser.Evaluate(tab, "dashboard.timeAxis.map(t => t.label)"),
              json({"-5 s", "-4 s", "-3 s", "-2 s", "-1 s", "now"}));
    // The positions fit a 576-pixel plot at 115.2 pixels per second, rounded: 345.6 gives 346 and
    // 460.8 gives 461.
    EXPECT_EQ(browser.Evaluate(tab, "dashboard.timeAxis.map(t => t.x)"), json({0, 115, 230, 346, 461, 576}));
    // The cards wrap to the window: in a narrow one, a card is no wider than the page.
    EXPECT_EQ(browser.Evaluate(tab,
                               "document.body.style.width = '420px';"
                               "[...document.querySelectorAll('section')].every(c => c.getBoundingClientRect().right <= 420)"),
              json(true));
    // Restores the width so that the battery checks and the screenshot see the normal layout.
    browser.Evaluate(tab, "document.body.style.width = ''");

    // The battery is read when the page asks, from the device itself.
    browser.Evaluate(tab, "document.querySelector('section[data-index=\"0\"] button').click()");
    browser.Evaluate(tab, "dashboard.readBattery('Ring-B2')");
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.devices[0].battery && dashboard.devices[1].battery"));
    // Expects the levels written into the device file in SetUp, which shows the values came from
    // the simulated devices.
    EXPECT_EQ(browser.Evaluate(tab, "[dashboard.devices[0].battery.level, dashboard.devices[1].battery.level]"),
              json({87, 42}));
    EXPECT_TRUE(browser.WaitUntil(tab, "document.body.innerText.includes('battery 42 %')"));

    // The screenshot goes to the build's shots directory. Its path is printed so it can be found
    // after the run.
    fs::path shot = fs::path(KESTRANE_DASHBOARD_SHOTS) / "dashboard.png";
    ASSERT_TRUE(browser.Screenshot(tab, shot));
    std::cout << "screenshot: " << shot.string() << "\n";
}

// The service answers a read that failed with 0xFFFFFFFF: a failed read,
// never a level.
TEST_F(Dashboard, ShowsAFailedBatteryReadAsFailedNotAsALevel) {
    // Ring-B2's link is taken down before the read, so the read fails.
    StartService();
    StartDashboard();
    Browser browser(Root() / "browser");
    ASSERT_EQ(browser.Error(), "");
    auto tab = browser.Open(Url());
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.service.running && Object.keys(dashboard.devices).length == 2"));
    ASSERT_EQ(host::SendDeviceCommand({"link", "Ring-B2", "down"}).status, 0);
    browser.Evaluate(tab, "dashboard.readBattery('Ring-B2')");
    // First waits for any battery answer for Ring-B2. The text checks below then decide how that
    // answer is shown.
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.devices[1].battery")) << browser.Evaluate(tab, "JSON.stringify(dashboard.devices)");
    EXPECT_TRUE(browser.WaitUntil(tab, "/battery: .*failed/.test(document.querySelector('section[data-index=\"1\"]').innerText)"))
        << browser.Evaluate(tab, "document.body.innerText");
    // 4294967295 is 0xFFFFFFFF in decimal, so the raw failure value must never appear as a level.
    EXPECT_EQ(browser.Evaluate(tab, "document.body.innerText.includes('4294967295')"), json(false));
}

TEST_F(Dashboard, SaysTheServiceIsNotRunningUntilItRunsThenShowsItsDevices) {
    // The dashboard starts while no service is installed, so the page's first status must be the
    // "not running" message.
    StartDashboard();
    Browser browser(Root() / "browser");
    ASSERT_EQ(browser.Error(), "");
    auto tab = browser.Open(Url());
    EXPECT_TRUE(browser.WaitUntil(tab, "document.getElementById('status').textContent.includes('service is not running')"))
        << browser.Evaluate(tab, "document.body.innerText");
    // The service is started while the page is already open. The page must notice this on its own
    // and then show both device cards.
    StartService();
    EXPECT_TRUE(browser.WaitUntil(tab, "document.getElementById('status').textContent == 'connected to the service' && "
                                       "document.querySelectorAll('section.device').length == 2"))
        << browser.Evaluate(tab, "document.body.innerText");
    // A tab closed ends its session at once.
    ASSERT_TRUE(Says("page connected \\(1 open\\)"));
    browser.Close(tab);
    EXPECT_TRUE(Says("page closed \\(0 open\\)")) << dashboard_.Err();
}


// A framed stream of the test's own: what a service in the middle of a
// firmware update sends, without waiting for one.
class FramedStreamOfOurOwn {
public:
    // The acceptor binds loopback on port 0. Port() reports the chosen port, which is passed to
    // the dashboard as --framed-port. Accept() blocks until the dashboard connects, so it must
    // come after StartDashboard.
    FramedStreamOfOurOwn() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}), socket_(io_) {}
    std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    void Accept() { acceptor_.accept(socket_); }
    // Each frame is a 2-byte little-endian type, a 4-byte little-endian body length, then the
    // body. For example, type 3 with a 25-byte body starts with the bytes 03 00 19 00 00 00.
    void Send(std::uint16_t type, const std::string& body) {
        std::string m = Le(type, 2) + Le(body.size(), 4) + body;
        boost::asio::write(socket_, boost::asio::buffer(m));
    }
    // Writes the low `size` bytes of v, lowest first; for example, Le(0x0207, 2) yields the bytes
    // 07 02.
    static std::string Le(std::uint64_t v, int size) {
        std::string out;
        for (int i = 0; i < size; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    }
    // An entry is a 2-byte index, six address bytes (five fixed, then `last`), a connected flag
    // byte, a one-byte name length and the name. The whole entry is prefixed with its own 2-byte
    // length. For example, Entry(0, "Ring-A1") has 17 bytes after that prefix, so the prefix is 11
    // 00.
    static std::string Entry(std::uint16_t index, const std::string& name, char last = '\xb2', bool connected = true) {
        std::string rest = Le(index, 2) + std::string("\xc0\xff\xee\x00\xa1", 5) + last + std::string(1, connected ? '\x01' : '\x00') +
                           static_cast<char>(name.size()) + name;
        return Le(rest.size(), 2) + rest;
    }
    // Shut down first: a program started since (the browser) may hold the
    // socket too.
    void Close() {
        // Errors are ignored, since the dashboard may already have closed its end.
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
};

// Here the test itself plays the service on the framed stream, so firmware update events can be
// sent without a real update.
TEST_F(Dashboard, ShowsFirmwareUpdateProgressAsTheStreamReportsIt) {
    FramedStreamOfOurOwn stream;
    StartDashboard({"--framed-port", stream.Port()});
    stream.Accept();
    using S = FramedStreamOfOurOwn;
    // A type-1 message whose last two parts are an entry count of 1 and the single Ring-A1 entry.
    // The page needs this device before update events for index 0 can be shown.
    stream.Send(1, S::Le(1, 2) + S::Le(5, 8) + S::Le(6, 8) + S::Le(1, 2) + S::Entry(0, "Ring-A1"));
    Browser browser(Root() / "browser");
    ASSERT_EQ(browser.Error(), "");
    auto tab = browser.Open(Url());
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.devices[0] && dashboard.devices[0].name == 'Ring-A1'"));
    struct Case {
        int image, sent, size;
        std::string shown;
    };
    // Each percentage is sent * 100 / size: for example, 512 of 2048 is 25 %, and 4096 of 4096 is
    // 100 %.
    const Case cases[] = {
        {0, 0, 1024, "image 0, 0 of 1024 bytes (0 %)"},
        {1, 512, 2048, "image 1, 512 of 2048 bytes (25 %)"},
        {3, 4096, 4096, "image 3, 4096 of 4096 bytes (100 %)"},
    };
    // Sequence numbers start at 1 and rise by one per message. The second 8-byte field is 1000
    // times the sequence number.
    std::uint32_t seq = 0;
    for (const auto& c : cases) {
        ++seq;
        // An event of kind 5 for device index 0. Its own part is a 1-byte image number, then the
        // 4-byte bytes sent and the 4-byte total size.
        stream.Send(3, S::Le(seq, 4) + S::Le(1000 * seq, 8) + S::Le(5, 2) + S::Le(0, 2) + S::Le(c.image, 1) +
                           S::Le(c.sent, 4) + S::Le(c.size, 4));
        EXPECT_TRUE(browser.WaitUntil(tab, "document.body.innerText.includes('" + c.shown + "')"))
            << c.shown << ": " << browser.Evaluate(tab, "document.body.innerText");
    }
    // Kind 6 carries a single outcome byte: 1 is shown as failed and 0 as succeeded. Failure is
    // sent first, so the success text must appear after it.
    for (auto [outcome, shown] : {std::pair{1, "firmware update failed"}, std::pair{0, "firmware update succeeded"}}) {
        ++seq;
        stream.Send(3, S::Le(seq, 4) + S::Le(1000 * seq, 8) + S::Le(6, 2) + S::Le(0, 2) + S::Le(outcome, 1));
        EXPECT_TRUE(browser.WaitUntil(tab, std::string("document.body.innerText.includes('") + shown + "')"))
            << shown << ": " << browser.Evaluate(tab, "document.body.innerText");
    }
}
// A page opened in the middle of a session starts from the state the
// dashboard kept: no loss made up from old numbers, the links as they are
// now, the firmware update's outcome; losses are the page's, not a device's;
// and once the service is gone no card says connected.
TEST_F(Dashboard, ANewPageStartsFromTheStateAsItIsNow) {
    // Here too the test plays the service: the page opens only after many messages have passed,
    // and then more are sent to it.
    FramedStreamOfOurOwn stream;
    StartDashboard({"--framed-port", stream.Port()});
    stream.Accept();
    using S = FramedStreamOfOurOwn;
    stream.Send(1, S::Le(1, 2) + S::Le(5, 8) + S::Le(6, 8) + S::Le(2, 2) + S::Entry(0, "Ring-A1") +
                       S::Entry(1, "Ring-B2", '\xb3'));
    // Sends a type-3 event with the running header (sequence, 1000 * sequence, kind, device index)
    // followed by the kind's own bytes.
    auto event = [&](std::uint32_t seq, std::uint16_t kind, std::uint16_t index, const std::string& own) {
        stream.Send(3, S::Le(seq, 4) + S::Le(1000 * seq, 8) + S::Le(kind, 2) + S::Le(index, 2) + own);
    };
    // Sends a type-2 frame with a one-byte value of 1 on 0x0207 for the given device index,
    // followed by that device's address bytes.
    auto button = [&](std::uint32_t seq, std::uint16_t index, char last) {
        stream.Send(2, S::Le(seq, 4) + S::Le(1000 * seq, 8) + S::Le(index, 2) + S::Le(0x0207, 2) + S::Le(1, 2) + "\x01" +
                           std::string("\xc0\xff\xee\x00\xa1", 5) + last);
    };
    // Far into the session: a firmware update of Ring-A1 ends well, frames
    // follow, Ring-B2's link drops.
    event(612, 6, 0, std::string(1, '\0'));
    // The first message is an outcome 0 (success) for Ring-A1 at sequence 612. Sequences 613 to
    // 699 follow, 87 button frames for device 0.
    for (std::uint32_t seq = 613; seq < 700; ++seq) button(seq, 0, '\xb2');
    // A kind-2 event carrying Ring-B2's entry with the connected flag cleared.
    event(700, 2, 1, S::Entry(1, "Ring-B2", '\xb3', false));
    ASSERT_TRUE(Says("reading the framed stream"));
    // The pause lets the dashboard take in everything sent, so the page opened next starts from a
    // state that already includes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of it through the dashboard

    Browser browser(Root() / "browser");
    ASSERT_EQ(browser.Error(), "");
    auto tab = browser.Open(Url());
    ASSERT_TRUE(browser.WaitUntil(tab, "document.querySelectorAll('section.device').length == 2"))
        << browser.Evaluate(tab, "document.body.innerText");
    // Sequence 701 directly follows the 700 the dashboard last had. The page never saw 612 to 700
    // itself, yet it must report no loss.
    button(701, 0, '\xb2');
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.lastSeq == 701")) << browser.Evaluate(tab, "JSON.stringify(dashboard)");
    EXPECT_EQ(browser.Evaluate(tab, "dashboard.lost"), json(0));
    EXPECT_EQ(browser.Evaluate(tab, "[dashboard.devices[0].connected, dashboard.devices[1].connected]"), json({true, false}));
    EXPECT_TRUE(browser.WaitUntil(tab, "document.body.innerText.includes('firmware update succeeded')"))
        << browser.Evaluate(tab, "document.body.innerText");

    // Three messages lost: the page says so once, and no card claims them.
    button(705, 0, '\xb2');
    // Sequence 705 right after 701 skips 702, 703 and 704, which makes the three lost messages.
    EXPECT_TRUE(browser.WaitUntil(tab, "document.getElementById('lost').textContent.includes('3 messages lost')"))
        << browser.Evaluate(tab, "document.body.innerText");
    EXPECT_EQ(browser.Evaluate(tab, "[...document.querySelectorAll('section.device')].some(c => /lost/.test(c.innerText))"),
              json(false));

    // Closing the framed stream makes the service appear gone to the dashboard. The open page and
    // a page opened afterwards must then both show every device as not connected.
    stream.Close();
    EXPECT_TRUE(browser.WaitUntil(tab, "!dashboard.service.running && "
                                       "[...document.querySelectorAll('section.device .meta')].every("
                                       "m => !/· connected/.test(m.textContent))"))
        << browser.Evaluate(tab, "document.body.innerText") << dashboard_.Err();
    auto later = browser.Open(Url());
    EXPECT_TRUE(browser.WaitUntil(later, "document.querySelectorAll('section.device').length == 2 && "
                                         "Object.values(dashboard.devices).every(d => !d.connected)"))
        << browser.Evaluate(later, "JSON.stringify(dashboard.devices)");
}
#endif  // KESTRANE_BROWSER_TESTS

// The status the dashboard answers a request with, made as a browser would
// (an upgrade to /ws when `upgrade`), with the Host and Origin given (no
// Origin header when empty).
int StatusOf(unsigned short port, bool upgrade, const std::string& host, const std::string& origin) {
    namespace http = boost::beast::http;
    // Sends one raw HTTP/1.1 request (version 11) and reads only the response header. A closed or
    // unanswered connection gives -1.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    http::request<http::empty_body> request(http::verb::get, upgrade ? "/ws" : "/", 11);
    request.set(http::field::host, host);
    if (!origin.empty()) request.set(http::field::origin, origin);
    if (upgrade) {
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        // The key and version 13 are the fields a WebSocket upgrade request needs, so the
        // dashboard treats the request as a real upgrade.
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        request.set(http::field::sec_websocket_version, "13");
    }
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> response;
    // Without skip, read_header for a 101 answer would still expect a body to follow.
    response.skip(upgrade);  // a 101 has no body to wait for
    boost::beast::error_code ec;
    http::read_header(socket, buffer, response, ec);
    return ec ? -1 : static_cast<int>(response.get().result_int());
}

TEST_F(Dashboard, AnswersOnlyItsOwnAddressAndPagesAndRefusesOthersBeforeTheUpgrade) {
    StartDashboard();
    const std::string p = ":" + std::to_string(port_);
    struct Case {
        const char* what;
        bool upgrade;
        std::string host, origin;
        int status;
    };
    const Case cases[] = {
        {"its own page", false, "127.0.0.1" + p, "", 200},
        {"its own page by name", false, "localhost" + p, "", 200},
        {"its own page's WebSocket", true, "127.0.0.1" + p, "http://127.0.0.1" + p, 101},
        {"its own page's WebSocket by name", true, "localhost" + p, "http://localhost" + p, 101},
        {"a program's WebSocket (no origin)", true, "127.0.0.1" + p, "", 101},
        {"another site's page", true, "127.0.0.1" + p, "http://evil.example", 403},
        {"another port's page", true, "127.0.0.1" + p, "http://127.0.0.1:1", 403},
        {"a look-alike origin", true, "127.0.0.1" + p, "http://127.0.0.1" + p + ".evil.example", 403},
        {"a rebound name, page", false, "evil.example" + p, "", 403},
        {"a rebound name, WebSocket", true, "evil.example" + p, "http://evil.example" + p, 403},
        {"no host at all", false, "", "", 403},
    };
    // Each case opens a fresh connection, so one refusal cannot affect the next case.
    for (const Case& c : cases) EXPECT_EQ(StatusOf(port_, c.upgrade, c.host, c.origin), c.status) << c.what;
}

// One page sends a 64 KiB message. That page must be closed while the other page stays open.
TEST_F(Dashboard, AMessageLargerThanAPageSendsClosesThatPageOnly) {
    StartService();
    StartDashboard();
    WebSocketClient big(port_, "/ws");
    WebSocketClient other(port_, "/ws");
    ASSERT_TRUE(Says("page connected \\(2 open\\)"));
    big.Send(std::string(64 * 1024, ' '));
    // Drains the big client until its connection closes or two seconds pass with nothing, after
    // which the closed state is checked.
    while (big.Receive(std::chrono::seconds(2))) {
    }
    EXPECT_TRUE(big.Closed());
    EXPECT_FALSE(other.Closed());
}

// Only names found in the device table the dashboard sent may lead to a battery read. Requests for
// other names must get no battery answer.
TEST_F(Dashboard, BatteryReadsAreMadeOnlyForDevicesOfTheTable) {
    StartService();
    StartDashboard();
    WebSocketClient page(port_, "/ws");
    ASSERT_TRUE(Says("page connected"));
    // The table first, so the page's request can be checked against it.
    for (bool tabled = false; !tabled;) {
        auto m = page.Receive(std::chrono::seconds(10));
        ASSERT_TRUE(m) << "no device table";
        tabled = json::parse(*m).value("type", "") == "devices";
    }
    // A name is what the service's next command for every application acts on.
    for (const char* name : {"Elsewhe", "nobody", "Ring-B2"}) page.Send(std::string(R"({"read":"battery","name":")") + name + "\"}");
    // The three requests are sent in order, with Ring-B2 last. Collection stops at Ring-B2's
    // answer or after five silent seconds, so any battery answer for the other two names makes the
    // list differ.
    std::vector<std::string> answered;
    while (auto m = page.Receive(std::chrono::seconds(5))) {
        json j = json::parse(*m);
        if (j.value("type", "") != "battery") continue;
        answered.push_back(j.value("name", ""));
        if (answered.back() == "Ring-B2") break;
    }
    EXPECT_EQ(answered, std::vector<std::string>{"Ring-B2"});
}

TEST_F(Dashboard, RunningOutOfDescriptorsIsWaitedOutWithoutSpinning) {
    // 40 descriptors: a few dozen idle connections take the last of them.
    dashboard_ = Background({"/usr/bin/prlimit", "--nofile=40:40", Program("kestrane-dashboard"), "--port", "0"},
                            Root() / "dashboard.out", Root() / "dashboard.err");
    // prlimit caps the dashboard at 40 descriptors, so the 60 idle clients below use up what is
    // left. The port is read the same way StartDashboard does.
    auto port = dashboard_.WaitFor("http://127\\.0\\.0\\.1:(\\d+)/", false);
    ASSERT_TRUE(port) << dashboard_.Err();
    port_ = static_cast<unsigned short>(std::stoi(*port));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(Says("cannot accept a page")) << dashboard_.Err();

    // Returns the dashboard's user plus system CPU time in milliseconds. Parsing starts after the
    // last ')' because the command name in /proc/<pid>/stat may itself contain spaces or
    // parentheses. The first field after it is field 3, and fields 14 and 15 are the two times in
    // clock ticks.
    auto cpu = [&] {
        std::string stat = ReadFile("/proc/" + std::to_string(dashboard_.Pid()) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) ticks += std::stol(field);
        return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
    };
    const long before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Using less than 200 ms of CPU over one second of wall time shows the dashboard waits instead
    // of retrying accept in a tight loop.
    EXPECT_LT(cpu() - before, 200) << "the dashboard spins while it cannot accept";
    const std::string err = dashboard_.Err();
    std::size_t lines = 0;
    // Counts every occurrence of the message. The dashboard must report the shortage once, not
    // once per failed accept.
    for (auto at = err.find("cannot accept a page"); at != std::string::npos; at = err.find("cannot accept a page", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;

    // Polls every 100 ms, for up to ten seconds, until a plain page request is answered with 200
    // again.
    idle.clear();  // their connections end, and the dashboard takes pages again
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = -1;
    while (status != 200 && Clock::now() < deadline) {
        status = StatusOf(port_, false, "127.0.0.1:" + std::to_string(port_), "");
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
}

TEST_F(Dashboard, DropsAPageThatTakesNothingWhileAnotherGetsEveryFrame) {
    StartService();
    // The dashboard is told to drop a page that stays behind for half a second.
    StartDashboard({"--drop-after", "0.5"});
    // The small receive buffer and the fact that this client never reads let its side fill up
    // after a few frames.
    WebSocketClient slow(port_, "/ws", 4096);  // never reads
    ASSERT_TRUE(Says("page connected \\(1 open\\)"));
    WebSocketClient fast(port_, "/ws");
    ASSERT_TRUE(Says("page connected \\(2 open\\)"));
    kc::Service service;  // subscribed for the whole test
    service.Subscribe("Ring-A1", kc::Pose6DCharacteristic);

    // Values of 400 bytes (the first two count) fill the slow page's buffers soon.
    const int frames = 1000;
    // HexOf({n}) gives four hex digits, so n sits in the first two bytes. 796 filler digits make
    // 800 digits, or 400 bytes. The filler character alternates with n's parity, so consecutive
    // frames differ throughout.
    auto value = [](int n) {
        std::string hex = HexOf({n});
        return hex + std::string(796, n % 2 ? 'a' : '5');
    };
    std::vector<std::string> got;
    std::vector<std::uint32_t> sequences;
    // The fast page is read on its own thread while frames are sent. It keeps only notification
    // messages, and it stops after frames + 1 of them or after twenty silent seconds.
    std::thread reader([&] {
        while (got.size() < frames + 1u) {
            auto m = fast.Receive(std::chrono::seconds(20));
            if (!m) return;
            json j = json::parse(*m);
            if (j.value("type", "") != "notification") continue;
            got.push_back(j.value("raw", ""));
            sequences.push_back(j.value("seq", 0u));
        }
    });
    std::vector<std::string> sent;
    auto started = Clock::now();
    // The loop stops at the first frame that fails to send. The size check after the join turns
    // that into a failure.
    for (int n = 0; n < frames; ++n) {
        sent.push_back(value(n));
        if (!Notify("Ring-A1", "0205", sent.back())) break;
    }
    std::cout << "sent " << sent.size() << " frames in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
    // Long after the slow page fell behind: one frame more finds it still behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Sent after a 600 ms pause, longer than the 500 ms drop-after limit, this extra frame finds
    // the slow page still behind.
    sent.push_back(value(frames));
    EXPECT_TRUE(Notify("Ring-A1", "0205", sent.back()));
    reader.join();
    ASSERT_EQ(sent.size(), frames + 1u);
    EXPECT_EQ(got, sent) << "the page that reads got every frame, in order";
    // The sequence numbers the fast page saw must rise by exactly one, so no frame was skipped or
    // repeated for it.
    for (std::size_t i = 1; i < sequences.size(); ++i) ASSERT_EQ(sequences[i], sequences[i - 1] + 1) << "at " << i;
    EXPECT_TRUE(Says("page dropped: it read too slowly for 500 ms \\(1 open\\)")) << dashboard_.Err();

    // Whatever the slow page still has buffered is counted. It must end closed, having received
    // fewer notifications than were sent.
    std::size_t slowGot = 0;
    while (auto m = slow.Receive(std::chrono::seconds(2)))
        if (json::parse(*m).value("type", "") == "notification") ++slowGot;
    EXPECT_TRUE(slow.Closed());
    EXPECT_LT(slowGot, sent.size());
}

}  // namespace
}  // namespace kestrane::e2e
