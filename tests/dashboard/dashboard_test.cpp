// kestrane-dashboard against the running service on simulated devices: the
// page in a real browser (what it plots against the frames the devices sent),
// and its WebSocket as a program sees it (slow and closed pages).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestrane/client.h"
#include "page_driver.h"
#include "platform/host/ble/device_simulator.h"

namespace kestrane::e2e {
namespace {

namespace kc = kestrane::client;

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

bool Notify(const std::string& device, const std::string& characteristic, const std::string& hex) {
    auto r = host::SendDeviceCommand({"notify", device, characteristic, hex});
    return r.status == 0 && r.out == "sent\n";
}

class Dashboard : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        TakeFixedPorts();
        WriteDevices(R"({"devices": [
            {"name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87},
            {"name": "Ring-B2", "address": "c0ffee00a1b3", "layout": "standard", "battery": 42}]})");
    }

    void StartService() {
        ASSERT_EQ(Service({"-install"}).status, 0);
        ASSERT_EQ(Sc({"start", "KestraneService"}).status, 0);
        Client framed(20002);  // waits until the listener is up
        ASSERT_TRUE(framed.Connected());
    }

    void StartDashboard(const std::vector<std::string>& options = {}) {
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

    Background dashboard_;
    unsigned short port_ = 0;
};

TEST_F(Dashboard, PlotsEveryFrameEachDeviceSentAndShowsItsBattery) {
    StartService();
    StartDashboard();
    Browser browser(Root() / "browser");
    ASSERT_EQ(browser.Error(), "");
    auto tab = browser.Open(Url());
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.service.running && Object.keys(dashboard.devices).length == 2"))
        << browser.Evaluate(tab, "JSON.stringify(dashboard)");

    kc::Service service;
    const std::vector<std::string> devices{"Ring-A1", "Ring-B2"};
    for (const auto& d : devices)
        for (auto c : {kc::Pose6DCharacteristic, kc::ButtonCharacteristic, kc::GestureCharacteristic})
            service.Subscribe(d, c);

    // Per device index: the pose6D values and the (characteristic, value)
    // events in the order they were sent.
    std::map<int, std::vector<std::vector<int>>> poses;
    std::map<int, std::vector<std::vector<int>>> events;
    for (int step = 0; step < 30; ++step) {
        for (int index = 0; index < 2; ++index) {
            std::vector<int> pose{step * 40 - 600, -step * 7, 100 + index, 180 * index - step, -180 + 3 * step,
                                  (step % 5) * (index ? -1 : 1) * 300};
            ASSERT_TRUE(Notify(devices[index], "0205", HexOf(pose)));
            poses[index].push_back(pose);
            if (step % 10 == 3 + index) {
                ASSERT_TRUE(Notify(devices[index], "0207", step % 20 < 10 ? "01" : "00"));
                events[index].push_back({kc::ButtonCharacteristic, step % 20 < 10 ? 1 : 0});
            }
            if (step == 17 + index) {
                ASSERT_TRUE(Notify(devices[index], "0208", "0" + std::to_string(5 + index)));
                events[index].push_back({kc::GestureCharacteristic, 5 + index});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string plotted =
        "Object.fromEntries(Object.values(dashboard.devices).map(d => [d.index, {"
        "poses: d.samples[0x0205].map(s => s.slice(1)), events: d.events.map(e => [e.ch, e.value])}]))";
    ASSERT_TRUE(browser.WaitUntil(tab, "Object.values(" + plotted + ").every(d => d.poses.length >= 30)"))
        << browser.Evaluate(tab, "JSON.stringify(" + plotted + ")");
    json got = browser.Evaluate(tab, plotted);
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(got[std::to_string(index)]["poses"], json(poses[index])) << "device " << index;
        EXPECT_EQ(got[std::to_string(index)]["events"], json(events[index])) << "device " << index;
    }
    EXPECT_EQ(browser.Evaluate(tab, "dashboard.lost"), json(0));

    // The battery is read when the page asks, from the device itself.
    browser.Evaluate(tab, "document.querySelector('section[data-index=\"0\"] button').click()");
    browser.Evaluate(tab, "dashboard.readBattery('Ring-B2')");
    ASSERT_TRUE(browser.WaitUntil(tab, "dashboard.devices[0].battery && dashboard.devices[1].battery"));
    EXPECT_EQ(browser.Evaluate(tab, "[dashboard.devices[0].battery.level, dashboard.devices[1].battery.level]"),
              json({87, 42}));
    EXPECT_TRUE(browser.WaitUntil(tab, "document.body.innerText.includes('battery 42 %')"));

    fs::path shot = fs::path(KESTRANE_DASHBOARD_SHOTS) / "dashboard.png";
    ASSERT_TRUE(browser.Screenshot(tab, shot));
    std::cout << "screenshot: " << shot.string() << "\n";
}

TEST_F(Dashboard, SaysTheServiceIsNotRunningUntilItRunsThenShowsItsDevices) {
    StartDashboard();
    Browser browser(Root() / "browser");
    ASSERT_EQ(browser.Error(), "");
    auto tab = browser.Open(Url());
    EXPECT_TRUE(browser.WaitUntil(tab, "document.getElementById('status').textContent.includes('service is not running')"))
        << browser.Evaluate(tab, "document.body.innerText");
    StartService();
    EXPECT_TRUE(browser.WaitUntil(tab, "document.getElementById('status').textContent == 'connected to the service' && "
                                       "document.querySelectorAll('section.device').length == 2"))
        << browser.Evaluate(tab, "document.body.innerText");
    // A tab closed ends its session at once.
    ASSERT_TRUE(Says("page connected \\(1 open\\)"));
    browser.Close(tab);
    EXPECT_TRUE(Says("page closed \\(0 open\\)")) << dashboard_.Err();
}

}  // namespace
}  // namespace kestrane::e2e
