// The BlueZ device world against kestrane-bluez-sim on a private bus: the
// devices, their GATT trees and handles as the simulated world shows them;
// reads, writes and notifications; and what it does when BlueZ is not well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ble/device_manager.h"
#include "host_fixture.h"
#include "platform/host/ble/bluez/bluez_world.h"
#include "platform/host/ble/bluez/bus_values.h"
#include "platform/host/ble/device_world.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/text.h"
#include "update/firmware_transfer.h"

namespace kestrane {
namespace {

// What kestrane-blesim answers a notify nobody has turned notifications on for.
const std::string NotSubscribed = "not sent: notifications are off (nobody subscribed)\n";

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Two paired devices: Ring-A1 on the standard layout with battery 87, and an unnamed one whose
// services are given in full, one of them with a long UUID.
const std::string TwoDevices = R"({ "devices": [
  { "name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "battery": 87, "otaInfo": "0000000000000201" },
  { "address": "c0ffee00a1b3",
    "services": [ { "uuid": "180f", "characteristics": [
                      { "uuid": "2a19", "properties": ["read", "notify"], "descriptors": ["2902"], "value": "33" } ] },
                  { "uuid": "12345678-9abc-def0-1234-56789abcdef0", "characteristics": [
                      { "uuid": "2a00", "properties": ["writeWithoutResponse"] } ] } ] }
] })";

// Returns the command's standard output, with standard error only where the command redirects it,
// and an empty string if popen fails.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The value of the first key=value line for key, or empty when there is none; the bus script
// reports its results this way.
std::string ValueOf(const std::string& lines, const std::string& key) {
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// A private bus with the simulator serving a device file; the world of this
// process (KESTRANE_BLE_BACKEND=bluez) uses it as its system bus.
class BluezWorld : public testing::HostTest {
protected:
    void SetUp() override { StartBus(TwoDevices, ""); }
    // Starts the private bus and simulator in a fresh temporary directory, then points this
    // process at them before the host fixture starts, so the world made in HostTest::SetUp already
    // sees the bus. The options go to the simulator script.
    void StartBus(const std::string& devices, const std::string& options) {
        char pattern[] = "/tmp/kestrane-bluez-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        simRoot_ = pattern;
        std::ofstream(simRoot_ + "/ble-devices.json") << devices;
        // KESTRANE_BLE_DEVICES is set empty so that only the file in the new root is served. The
        // script answers with DBUS_SYSTEM_BUS_ADDRESS, DBUS_PID and SIM_PID lines.
        std::string out = Shell("KESTRANE_HOST_ROOT=" + simRoot_ + " KESTRANE_BLE_DEVICES= KESTRANE_BLUEZ_SIM=" +
                                KESTRANE_BIN_DIR "/kestrane-bluez-sim " KESTRANE_SOURCE_DIR "/scripts/bluez-sim.sh " +
                                options);
        // Without the daemon's guid, as a system bus address is: a new
        // daemon on the same socket is the same bus.
        address_ = ValueOf(out, "DBUS_SYSTEM_BUS_ADDRESS");
        address_ = address_.substr(0, address_.find(",guid="));
        busPid_ = std::atoi(ValueOf(out, "DBUS_PID").c_str());
        simPid_ = std::atoi(ValueOf(out, "SIM_PID").c_str());
        ASSERT_FALSE(address_.empty()) << out;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        setenv("KESTRANE_BLE_BACKEND", "bluez", 1);
        // Two seconds for a connect, which the unresolved-services case reports as 2000 ms.
        host::SetBluezConnectLimit(2s);
        HostTest::SetUp();
    }
    // The fixture is torn down while its bus is still there. Then both processes are killed and
    // the directory removed.
    void TearDown() override {
        HostTest::TearDown();
        if (simPid_ > 0) ::kill(simPid_, SIGKILL);
        if (busPid_ > 0) ::kill(busPid_, SIGKILL);
        Shell("rm -rf " + simRoot_);
    }
    // kestrane-blesim on the simulator's devices.
    std::string Blesim(const std::string& args) const {
        // Errors are merged into the answer, so refusals such as NotSubscribed compare as text.
        return Shell("KESTRANE_HOST_ROOT=" + simRoot_ + " " KESTRANE_BIN_DIR "/kestrane-blesim " + args + " 2>&1");
    }
    // kestrane-blesim again until it answers `wanted` (5 s at most, every 50
    // ms); its last answer.
    std::string BlesimUntil(const std::string& args, const std::string& wanted) const {
        std::string answer = Blesim(args);
        // At most 100 tries 50 ms apart, about five seconds.
        for (int i = 0; i < 100 && answer != wanted; ++i) {
            std::this_thread::sleep_for(50ms);
            answer = Blesim(args);
        }
        return answer;
    }
    // BlueZ leaves the bus and a new one comes (a restart of the daemon).
    void RestartSimulator() {
        ::kill(simPid_, SIGKILL);
        std::this_thread::sleep_for(300ms);
        // Starts the simulator in the background on the same bus address, with its output in
        // sim.out; echo $! prints its process id.
        std::string out = Shell("DBUS_SYSTEM_BUS_ADDRESS='" + address_ + "' KESTRANE_HOST_ROOT=" + simRoot_ +
                                " KESTRANE_BLE_DEVICES= " KESTRANE_BIN_DIR "/kestrane-bluez-sim > " + simRoot_ +
                                "/sim.out 2>&1 & echo $!");
        simPid_ = std::atoi(out.c_str());
        // Waits up to five seconds for the simulator's ready line.
        for (int i = 0; i < 100 && Shell("cat " + simRoot_ + "/sim.out").find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
    }

    // The bus daemon dies, with BlueZ, and a new one comes at the same address.
    void RestartBus() {
        ::kill(simPid_, SIGKILL);
        ::kill(busPid_, SIGKILL);
        std::this_thread::sleep_for(300ms);
        // A new daemon at the same address, which the process reaches again because the guid was
        // cut from the address; its pid is printed on standard output.
        std::string out = Shell("dbus-daemon --session --fork --print-pid=1 --address='" + address_ + "'");
        busPid_ = std::atoi(out.c_str());
        ASSERT_GT(busPid_, 0) << out;
        RestartSimulator();
        // The restarted simulator must have reported ready, or the test stops here.
        ASSERT_THAT(Shell("cat " + simRoot_ + "/sim.out"), HasSubstr("ready")) << out;
    }

    // The simulator root directory and the guid-free bus address, then the pids of the bus daemon
    // and the simulator, 0 until known.
    std::string simRoot_, address_;
    pid_t busPid_ = 0, simPid_ = 0;
};

std::string UuidText(const BTH_LE_UUID& u) {
    // A short UUID prints in decimal, so 0x180f shows as 6159; a long one prints as GUID text.
    return u.IsShortUuid ? std::to_string(u.Value.ShortUuid) : platform::Narrow(host::GuidText(u.Value.LongUuid));
}

// Collects every present interface path of one class, enumerating until
// SetupDiEnumDeviceInterfaces fails. Each detail is read into a 4096-byte buffer whose cbSize is
// the fixed struct size, as SetupAPI expects. An interface whose detail cannot be read is skipped.
std::vector<std::wstring> InterfacePaths(host::DeviceWorld& w, const GUID& cls) {
    std::vector<std::wstring> paths;
    HDEVINFO set = w.SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof itf;
        if (!w.SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &itf)) break;
        std::vector<unsigned char> buffer(4096);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (w.SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, static_cast<DWORD>(buffer.size()), nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    w.SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// What the logic can learn of the devices through a world: names, hardware
// ids, interface paths, and each device's GATT tree with its handles.
std::string Describe(host::DeviceWorld& w) {
    std::ostringstream out;
    HDEVINFO set = w.SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr, DIGCF_PRESENT);
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!w.SetupDiEnumDeviceInfo(set, i, &info)) break;
        for (DWORD property : {SPDRP_FRIENDLYNAME, SPDRP_HARDWAREID}) {
            std::vector<BYTE> buffer(512);
            DWORD type = 0;
            out << (property == SPDRP_FRIENDLYNAME ? "name " : "id ");
            // A property the device lacks prints as (none), as the unnamed device's friendly name
            // does.
            if (w.SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, buffer.data(),
                                                    static_cast<DWORD>(buffer.size()), nullptr))
                out << platform::Narrow(reinterpret_cast<const wchar_t*>(buffer.data()));
            else
                out << "(none)";
            out << "\n";
        }
    }
    w.SetupDiDestroyDeviceInfoList(set);
    for (const auto& path : InterfacePaths(w, GUID_BLUETOOTHLE_DEVICE_INTERFACE)) {
        out << "device " << platform::Narrow(path) << "\n";
        HANDLE h = w.OpenInterface(path);
        std::vector<BTH_LE_GATT_SERVICE> services(10);
        USHORT count = 0;
        // The services HRESULT prints in hex, then the stream goes back to decimal for the
        // handles.
        out << "  services hr " << std::hex << w.BluetoothGATTGetServices(h, 10, services.data(), &count, 0) << std::dec
            << "\n";
        for (USHORT s = 0; s < count; ++s) {
            out << "  service " << UuidText(services[s].ServiceUuid) << " @" << services[s].AttributeHandle << "\n";
            for (const auto& itf : InterfacePaths(w, host::UuidGuid(services[s].ServiceUuid)))
                out << "    interface " << platform::Narrow(itf) << "\n";
            std::vector<BTH_LE_GATT_CHARACTERISTIC> chars(10);
            USHORT n = 0;
            w.BluetoothGATTGetCharacteristics(h, &services[s], 10, chars.data(), &n, 0);
            for (USHORT c = 0; c < n; ++c) {
                const auto& r = chars[c];
                out << "    char " << UuidText(r.CharacteristicUuid) << " @" << r.AttributeHandle << "/"
                    << r.CharacteristicValueHandle << " r" << int(r.IsReadable) << " w" << int(r.IsWritable) << " wn"
                    << int(r.IsWritableWithoutResponse) << " n" << int(r.IsNotifiable) << "\n";
                std::vector<BTH_LE_GATT_DESCRIPTOR> descs(4);
                USHORT k = 0;
                w.BluetoothGATTGetDescriptors(h, &chars[c], 4, descs.data(), &k, 0);
                for (USHORT d = 0; d < k; ++d)
                    out << "      desc " << UuidText(descs[d].DescriptorUuid) << " @" << descs[d].AttributeHandle
                        << " type " << descs[d].DescriptorType << "\n";
            }
        }
    }
    return out.str();
}

TEST_F(BluezWorld, ShowsThePairedDevicesTheirTreesAndHandlesAsTheSimulatedWorldDoes) {
    std::string bluez = Describe(host::Devices());
    // The simulated world is loaded from the same device text, so any difference lies in the BlueZ
    // world.
    host::LoadDevices(TwoDevices);
    host::SimulatedDeviceWorld simulated;
    EXPECT_EQ(bluez, Describe(simulated));
    EXPECT_THAT(bluez, HasSubstr("name Ring-A1\nid BTHLE\\Dev_c0ffee00a1b2\nname (none)\n"));
    EXPECT_THAT(bluez, HasSubstr("service 6159 @"));  // 0x180f, a short UUID
}

// Calls through the world on one characteristic of the standard layout.
struct Opened {
    HANDLE device = nullptr;
    std::vector<BTH_LE_GATT_SERVICE> services = std::vector<BTH_LE_GATT_SERVICE>(10);
    USHORT serviceCount = 0;
    // E_INVALIDARG until Open stores the real services result.
    HRESULT hr = E_INVALIDARG;

    // Finds a characteristic by matching a 16-bit value against a short UUID, or against Data1,
    // the first 32 bits, of a long one. The first match in service order wins. With no match it
    // records a test failure and returns a zeroed record.
    BTH_LE_GATT_CHARACTERISTIC Char(host::DeviceWorld& w, USHORT value) {
        for (USHORT s = 0; s < serviceCount; ++s) {
            std::vector<BTH_LE_GATT_CHARACTERISTIC> chars(10);
            USHORT n = 0;
            w.BluetoothGATTGetCharacteristics(device, &services[s], 10, chars.data(), &n, 0);
            for (USHORT c = 0; c < n; ++c) {
                const auto& u = chars[c].CharacteristicUuid;
                if ((u.IsShortUuid ? u.Value.ShortUuid : u.Value.LongUuid.Data1) == value) return chars[c];
            }
        }
        ADD_FAILURE() << "no characteristic " << std::hex << value;
        return {};
    }
};

Opened Open(host::DeviceWorld& w, const std::string& address) {
    Opened o;
    // The LE device interface path is built around the address.
    o.device = w.OpenInterface(L"\\\\?\\bthle#dev_" + platform::Widen(address) + L"#7&1a2b3c4d&0&" +
                               platform::Widen(address) + L"#{781aee18-7733-4ce4-add0-91f41c67b592}");
    o.hr = w.BluetoothGATTGetServices(o.device, 10, o.services.data(), &o.serviceCount, 0);
    return o;
}

// Reads through a 64-byte buffer and returns the bytes as lower-case hex, or the word failed for a
// failing HRESULT.
std::string ReadHex(host::DeviceWorld& w, Opened& o, USHORT value) {
    auto c = o.Char(w, value);
    std::vector<unsigned char> buffer(64);
    auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
    HRESULT hr = w.BluetoothGATTGetCharacteristicValue(o.device, &c, static_cast<ULONG>(buffer.size()), v, nullptr, 0);
    if (FAILED(hr)) return "failed";
    std::string hex;
    char two[3];
    for (ULONG i = 0; i < v->DataSize; ++i) {
        std::snprintf(two, sizeof two, "%02x", v->Data[i]);
        hex += two;
    }
    return hex;
}

HRESULT Write(host::DeviceWorld& w, Opened& o, USHORT value, std::vector<UCHAR> bytes) {
    auto c = o.Char(w, value);
    // The buffer holds the value header and exactly the given bytes, with DataSize set to their
    // count.
    std::vector<unsigned char> buffer(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + bytes.size());
    auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
    v->DataSize = static_cast<ULONG>(bytes.size());
    std::memcpy(v->Data, bytes.data(), bytes.size());
    return w.BluetoothGATTSetCharacteristicValue(o.device, &c, v, 0, 0);
}

// Turns notifications on or off by writing the subscribe flag, as a client characteristic
// configuration, to the characteristic's first descriptor.
HRESULT Notifications(host::DeviceWorld& w, Opened& o, USHORT value, bool on) {
    auto c = o.Char(w, value);
    std::vector<BTH_LE_GATT_DESCRIPTOR> descs(4);
    USHORT k = 0;
    w.BluetoothGATTGetDescriptors(o.device, &c, 4, descs.data(), &k, 0);
    BTH_LE_GATT_DESCRIPTOR_VALUE v{};
    v.DescriptorType = ClientCharacteristicConfiguration;
    v.ClientCharacteristicConfiguration.IsSubscribeToNotification = on;
    return w.BluetoothGATTSetDescriptorValue(o.device, &descs.at(0), &v, 0);
}

// Values OnValue delivers, as hex strings, with the thread that delivered each. The lock guards
// both, since the test reads them while the callback may still append.
struct Received {
    std::mutex lock;
    std::vector<std::string> values;
    std::vector<std::thread::id> threads;
    std::string Joined() {
        std::lock_guard<std::mutex> guard(lock);
        std::string all;
        for (const auto& v : values) all += v + " ";
        return all;
    }
    // Polls up to 200 times, 25 ms apart, about five seconds, for at least count values.
    bool WaitFor(std::size_t count) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (values.size() >= count) return true;
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
};

// Formats the new value as hex and appends it, with the calling thread's id, under the lock.
void OnValue(BTH_LE_GATT_EVENT_TYPE, PVOID parameter, PVOID context) {
    auto* event = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(parameter);
    auto& r = *static_cast<Received*>(context);
    std::string hex;
    char two[3];
    for (ULONG i = 0; i < event->CharacteristicValue->DataSize; ++i) {
        std::snprintf(two, sizeof two, "%02x", event->CharacteristicValue->Data[i]);
        hex += two;
    }
    std::lock_guard<std::mutex> guard(r.lock);
    r.values.push_back(hex);
    r.threads.push_back(std::this_thread::get_id());
}

// Registers OnValue for value changes of one characteristic, with r as its context; the
// registration must succeed.
BLUETOOTH_GATT_EVENT_HANDLE Register(host::DeviceWorld& w, Opened& o, USHORT value, Received& r) {
    BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION in{};
    in.NumCharacteristics = 1;
    in.Characteristics[0] = o.Char(w, value);
    BLUETOOTH_GATT_EVENT_HANDLE event = nullptr;
    EXPECT_EQ(w.BluetoothGATTRegisterEvent(o.device, CharacteristicValueChangedEvent, &in, OnValue, &r, &event, 0), S_OK);
    return event;
}

TEST_F(BluezWorld, ReadsWritesAndOrderedNotificationsGoThroughBlueZ) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    // The battery level 87 reads as hex 57.
    EXPECT_EQ(ReadHex(w, o, 0x2A19), "57");
    EXPECT_EQ(ReadHex(w, o, 0x0107), "0000000000000201");
    EXPECT_EQ(Write(w, o, 0x0402, {0x05, 0x00}), S_OK);
    // The simulator reports the bytes last written to 0402.
    EXPECT_EQ(Blesim("writes Ring-A1 0402"), "0500\n");
    // 0107 can be read but not written, so the write is refused with access denied.
    EXPECT_EQ(Write(w, o, 0x0107, {0x01}), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) << "not writable";

    Received received;
    Register(w, o, 0x0205, received);
    // Registering alone does not subscribe: until the descriptor is written, the simulator refuses
    // to notify.
    EXPECT_EQ(Blesim("notify Ring-A1 0205 01"), NotSubscribed) << "notifications are off";
    ASSERT_EQ(Notifications(w, o, 0x0205, true), S_OK);
    std::string expected;
    // Twenty notifications, 01 to 14 in hex, must arrive in the order sent.
    for (int i = 1; i <= 20; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", i);
        ASSERT_EQ(Blesim(std::string("notify Ring-A1 0205 ") + hex), "sent\n");
        expected += std::string(hex) + " ";
    }
    ASSERT_TRUE(received.WaitFor(20));
    EXPECT_EQ(received.Joined(), expected) << "in order";
    {
        std::lock_guard<std::mutex> guard(received.lock);
        // All of them arrive on one thread, and not on the test's.
        for (auto id : received.threads) EXPECT_EQ(id, received.threads[0]) << "one thread per device";
        EXPECT_NE(received.threads[0], std::this_thread::get_id());
    }
    ASSERT_EQ(Notifications(w, o, 0x0205, false), S_OK);
    // Turning notifications off takes effect a little later, so the simulator is asked until it
    // refuses.
    EXPECT_EQ(BlesimUntil("notify Ring-A1 0205 01", NotSubscribed), NotSubscribed) << "turning them off ends the session";
}

// A BlueZ whose characteristics do not offer AcquireNotify: notifications
// come as Value changes after StartNotify.
class BluezWorldWithoutAcquire : public BluezWorld {
protected:
    // --no-acquire gives the simulator's characteristics no AcquireNotify.
    void SetUp() override { StartBus(TwoDevices, "--no-acquire"); }
};

TEST_F(BluezWorldWithoutAcquire, NotificationsGoThroughStartNotifyInOrderAndStop) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x0205, received);
    ASSERT_EQ(Notifications(w, o, 0x0205, true), S_OK);
    std::string expected;
    for (int i = 1; i <= 5; ++i) {
        std::string hex = "0" + std::to_string(i);
        ASSERT_EQ(Blesim("notify Ring-A1 0205 " + hex), "sent\n");
        expected += hex + " ";
    }
    ASSERT_TRUE(received.WaitFor(5));
    EXPECT_EQ(received.Joined(), expected);
    ASSERT_EQ(Notifications(w, o, 0x0205, false), S_OK);
    EXPECT_EQ(Blesim("notify Ring-A1 0205 01"), NotSubscribed) << "StopNotify turned them off";
}

TEST_F(BluezWorldWithoutAcquire, ALinkDropRestartsNotificationsWithStartNotify) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x0205, received);
    ASSERT_EQ(Notifications(w, o, 0x0205, true), S_OK);
    // The device goes away for 300 ms and comes back; notifications must resume without being
    // turned on again.
    Blesim("present Ring-A1 off");
    std::this_thread::sleep_for(300ms);
    Blesim("present Ring-A1 on");
    ASSERT_EQ(BlesimUntil("notify Ring-A1 0205 aa", "sent\n"), "sent\n");
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Joined(), "aa ");
}

// Another local connection sends signals that only BlueZ or the bus may
// send, addressed to this process's connection (the bus filters by sender only
// what is sent to everyone): a notification, a link going down, BlueZ leaving.
// None of them is taken; what BlueZ itself sends still is.
TEST_F(BluezWorldWithoutAcquire, SignalsForgedByAnotherConnectionAreIgnored) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x0205, received);
    ASSERT_EQ(Notifications(w, o, 0x0205, true), S_OK);
    host::ClearCapturedDebugOutput();

    // This process's unique bus name, found by matching its pid in busctl's list.
    const std::string mine = Shell("busctl --system list --unique --no-legend | awk '$2 == " +
                                   std::to_string(::getpid()) + " {print $1}'");
    ASSERT_FALSE(mine.empty());
    // Only the first line of the answer is used as the destination.
    const std::string to = " --destination=" + mine.substr(0, mine.find('\n'));
    const std::string device = "/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2";
    // Every characteristic path of the device, so the forged Value change reaches whichever one
    // the world watches.
    const std::string characteristics =
        Shell("busctl --system tree --list org.bluez | grep '^" + device + "/service[0-9a-f]*/char[0-9a-f]*$'");
    ASSERT_FALSE(characteristics.empty());
    std::istringstream paths(characteristics);
    // A forged Value change to 0x66 on each characteristic, sent from busctl's own connection.
    for (std::string path; std::getline(paths, path);)
        Shell("busctl --system emit" + to + " " + path +
              " org.freedesktop.DBus.Properties PropertiesChanged 'sa{sv}as' org.bluez.GattCharacteristic1 1 Value ay 1 "
              "0x66 0");
    // A forged link loss on the device, then a forged departure of org.bluez from the bus.
    Shell("busctl --system emit" + to + " " + device +
          " org.freedesktop.DBus.Properties PropertiesChanged 'sa{sv}as' org.bluez.Device1 1 Connected b false 0");
    Shell("busctl --system emit" + to +
          " /org/freedesktop/DBus org.freedesktop.DBus NameOwnerChanged sss org.bluez :1.1 ''");
    // Gives the forged signals time to be delivered before anything is checked.
    std::this_thread::sleep_for(300ms);

    EXPECT_EQ(received.Joined(), "") << "a forged notification reached the logic";
    EXPECT_EQ(host::CapturedDebugOutput(), "") << "a forged link loss or departure was taken";
    // A real notification still gets through after the forgeries.
    ASSERT_EQ(Blesim("notify Ring-A1 0205 01"), "sent\n");
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Joined(), "01 ");
    EXPECT_EQ(ReadHex(w, o, 0x2A19), "57") << "the link is still up";
}

// BlueZ signals Value as changed on a read too; with an acquired session the
// logic receives what the device notified, once.
TEST_F(BluezWorld, AReadDuringANotificationSessionDoesNotRepeatAFrame) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x2A19, received);
    ASSERT_EQ(Notifications(w, o, 0x2A19, true), S_OK);
    ASSERT_EQ(Blesim("notify Ring-A1 2a19 42"), "sent\n");
    ASSERT_TRUE(received.WaitFor(1));
    // Three reads during the session, each of which makes BlueZ signal a Value change that must
    // not be passed on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadHex(w, o, 0x2A19), "57");
    ASSERT_EQ(Blesim("notify Ring-A1 2a19 43"), "sent\n");
    ASSERT_TRUE(received.WaitFor(2));
    // Extra time for any repeated frame to arrive before the list is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received.Joined(), "42 43 ");
}

// The device end of an acquired socket closing is a lost link: the
// notifications come back once the device is there again.
TEST_F(BluezWorld, AnAcquiredSocketClosedByTheDeviceIsALostLinkThatIsRestored) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x0205, received);
    ASSERT_EQ(Notifications(w, o, 0x0205, true), S_OK);
    Blesim("present Ring-A1 off");
    std::this_thread::sleep_for(300ms);
    Blesim("present Ring-A1 on");
    ASSERT_EQ(BlesimUntil("notify Ring-A1 0205 bb", "sent\n"), "sent\n");
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Joined(), "bb ");
    // The debug line names the closed socket as the cause.
    EXPECT_THAT(host::CapturedDebugOutput(),
                HasSubstr("BlueZ: c0ffee00a1b2: the notification socket was closed; the link is lost\n"));
}

TEST_F(BluezWorld, ALinkDropIsReconnectedWithItsNotificationsRestored) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x0205, received);
    ASSERT_EQ(Notifications(w, o, 0x0205, true), S_OK);

    Blesim("present Ring-A1 off");
    std::this_thread::sleep_for(300ms);
    // While the device is absent, a read fails.
    EXPECT_EQ(ReadHex(w, o, 0x2A19), "failed") << "a read while the link is down";
    Blesim("present Ring-A1 on");
    ASSERT_EQ(BlesimUntil("notify Ring-A1 0205 aa", "sent\n"), "sent\n") << "notifications restored without the logic asking";
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Joined(), "aa ");
    EXPECT_EQ(ReadHex(w, o, 0x2A19), "57");
    EXPECT_THAT(host::CapturedDebugOutput(), HasSubstr("BlueZ: c0ffee00a1b2 lost its link; reconnecting\n"));
}

TEST_F(BluezWorld, ABlueZThatLeavesAndComesBackGetsTheNotificationsBack) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x2A19, received);
    ASSERT_EQ(Notifications(w, o, 0x2A19, true), S_OK);
    // The simulator is killed and started again on the same bus; notifications must come back on
    // their own.
    RestartSimulator();
    ASSERT_EQ(BlesimUntil("notify Ring-A1 2a19 42", "sent\n"), "sent\n");
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Joined(), "42 ");
    EXPECT_THAT(host::CapturedDebugOutput(), HasSubstr("BlueZ: BlueZ left the system bus\n"));
}

// A write while the link is down is answered as failed with a debug line
// saying why, never taken as done; once the device is back writes arrive.
TEST_F(BluezWorld, AWriteDuringALostLinkFailsWithADebugLineAndLaterWritesArrive) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Blesim("present Ring-A1 off");
    std::this_thread::sleep_for(300ms);
    // The write fails as not connected, with a debug line naming the characteristic path and
    // BlueZ's error.
    EXPECT_EQ(Write(w, o, 0x0402, {0x07, 0x00}), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_THAT(host::CapturedDebugOutput(),
                ::testing::ContainsRegex("BlueZ: writing /org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/service[0-9a-f]+/"
                                         "char[0-9a-f]+ failed: org.bluez.Error.Failed Not connected"));
    Blesim("present Ring-A1 on");
    HRESULT hr = E_INVALIDARG;
    // Retries for up to five seconds until the link is back.
    for (int i = 0; i < 100 && hr != S_OK; ++i) {
        std::this_thread::sleep_for(50ms);
        hr = Write(w, o, 0x0402, {0x05, 0x00});
    }
    ASSERT_EQ(hr, S_OK);
    // Only 0500 reached the device; the 0700 written while it was away never did.
    EXPECT_EQ(Blesim("writes Ring-A1 0402"), "0500\n") << "the failed write never reached the device";
}

// A read while the link is down fails as the logic expects of a dropped
// device, with a debug line saying why; once the device is back reads answer.
TEST_F(BluezWorld, AReadDuringALostLinkFailsWithADebugLineAndLaterReadsAnswer) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Blesim("present Ring-A1 off");
    std::this_thread::sleep_for(300ms);
    // The read call is made directly to see its HRESULT, which ReadHex would fold into failed.
    auto c = o.Char(w, 0x2A19);
    std::vector<unsigned char> buffer(64);
    auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
    EXPECT_EQ(w.BluetoothGATTGetCharacteristicValue(o.device, &c, static_cast<ULONG>(buffer.size()), v, nullptr, 0),
              HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_THAT(host::CapturedDebugOutput(),
                ::testing::ContainsRegex("BlueZ: reading /org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/service[0-9a-f]+/"
                                         "char[0-9a-f]+ failed: org.bluez.Error."));
    Blesim("present Ring-A1 on");
    std::string read = "failed";
    for (int i = 0; i < 100 && read == "failed"; ++i) {
        std::this_thread::sleep_for(50ms);
        read = ReadHex(w, o, 0x2A19);
    }
    EXPECT_EQ(read, "57");
}

TEST_F(BluezWorld, ABusDaemonThatGoesAwayAndComesBackGetsTheNotificationsBack) {
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    ASSERT_EQ(o.hr, S_OK);
    Received received;
    Register(w, o, 0x0205, received);
    ASSERT_EQ(Notifications(w, o, 0x0205, true), S_OK);
    // Bus and simulator are both killed, and a new daemon comes at the same address.
    ASSERT_NO_FATAL_FAILURE(RestartBus());
    ASSERT_EQ(BlesimUntil("notify Ring-A1 0205 5a", "sent\n"), "sent\n") << "notifications restored on the new bus";
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Joined(), "5a ");
    EXPECT_EQ(ReadHex(w, o, 0x2A19), "57");
    EXPECT_THAT(host::CapturedDebugOutput(), HasSubstr("BlueZ: the system bus is back\n"));
}

// The link goes while an image is being written: the pieces written meanwhile
// fail with a debug line each, the device takes no torn image as complete,
// the transfer's state stays one a new start leaves, and once the device is
// back a new start brings every image over byte for byte.
class BluezFirmwareTransfer : public BluezWorld {
protected:
    void SetUp() override {
        // A single device on the standard layout, with a loader.
        StartBus(R"({"devices":[{"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard","loader":true}]})", "");
        // The firmware images are written under drive_c in the host root.
        std::filesystem::create_directories(Root() / "drive_c");
    }
    // Writes a repeatable image in which byte i is seed*31 + i*7 cut to 8 bits, so seed 1 begins
    // 1f then 26. It returns the image as hex with a newline, as the simulator prints it.
    std::string Image(const char* name, std::size_t size, unsigned seed) {
        std::string bytes, hex;
        char two[3];
        for (std::size_t i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>(seed * 31 + i * 7));
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes.back()));
            hex += two;
        }
        std::ofstream(Root() / "drive_c" / name, std::ios::binary) << bytes;
        return hex + "\n";
    }
    // Polls the debug output every 20 ms until the text appears or the limit passes, with a last
    // look after the deadline.
    static bool Logged(const std::string& text, std::chrono::milliseconds limit = 5s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (host::CapturedDebugOutput().find(text) != std::string::npos) return true;
        return host::CapturedDebugOutput().find(text) != std::string::npos;
    }
    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // Searching on from one past each match counts overlapping occurrences too.
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    kestrane::DeviceManager devices_{kestrane::DeviceManager::WithoutEndpoints{}};
};

TEST_F(BluezFirmwareTransfer, ALinkLostMidImageTearsNothingAndANewStartCompletesTheUpdate) {
    std::vector<std::string> images = {Image("bcmapp.spec", 100, 1), Image("bcmapp.bin", 45, 2),
                                       Image("stmapp.spec", 10, 3), Image("stmapp.bin", 25, 4)};
    {
        // Connects device 0 under the device lock, which is released at the block's end, before
        // the transfer starts.
        auto lock = devices_.LockDevices();
        devices_.EnumerateDevices();
        devices_.ConnectDevice(0);
        ASSERT_EQ(devices_.ConnectedDevices.size(), 1u) << host::CapturedDebugOutput();
    }
    // Before the second piece of the first image the link goes; before the
    // fourth it is back.
    std::atomic<int> pieces{0};
    std::atomic<bool> dropped{false}, back{false};
    // Each 500 ms sleep counts as a piece. Before the second piece the device is taken away, and
    // before the fourth it is brought back. Each flag records whether the matching BlueZ line was
    // logged.
    host::SetSleepHook([&](DWORD ms) {
        if (ms != 500) return;
        int piece = ++pieces;
        if (piece == 2) {
            Blesim("present Ring-A1 off");
            dropped = Logged("BlueZ: c0ffee00a1b2 lost its link; reconnecting\n");
        } else if (piece == 4) {
            Blesim("present Ring-A1 on");
            back = Logged("BlueZ: c0ffee00a1b2 reconnected; restoring");
            std::this_thread::sleep_for(200ms);  // its notifications are acquired again
        }
    });
    kestrane::BeginFirmwareTransfer(devices_, 0);
    // The transfer must reach 80 of 100 bytes before the checks go on.
    ASSERT_TRUE(Logged("\n writing: 80/100"));
    // The run is over when nothing is being sent; the wait lasts up to five seconds.
    auto idle = [] { return kestrane::FirmwareTransferSnapshot().Sending == 0; };
    for (int i = 0; i < 250 && !idle(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(idle()) << "the data run ended";
    ASSERT_TRUE(dropped && back);

    std::string debug = host::CapturedDebugOutput();
    // Pieces two and three fell in the outage, so there are two failed writes, each with its BlueZ
    // line.
    EXPECT_EQ(Count(debug, "\nWriteFailed "), 2u) << "each piece lost with the link, said";
    EXPECT_EQ(Count(debug, "BlueZ: writing /org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/"), 2u) << debug;
    EXPECT_EQ(debug.find("\nOTA FINISHED"), std::string::npos);
    // Image 0 was never completed on the device.
    EXPECT_THAT(Blesim("image Ring-A1 0"), HasSubstr("no image 0")) << "a torn image is never complete";
    auto state = kestrane::FirmwareTransferSnapshot();
    // The transfer's state is left at image 0, not paused, as a new start leaves it.
    EXPECT_EQ(state.ImageIndex, 0u);
    EXPECT_EQ(state.Paused, 0u);

    // The device is usable again: a new start sends the same image afresh, then the rest.
    host::SetSleepHook(nullptr);
    kestrane::BeginFirmwareTransfer(devices_, 0);
    ASSERT_TRUE(Logged("\nOTA FINISHED", 20s)) << host::CapturedDebugOutput();
    // Every image arrived byte for byte, and there is no fifth.
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(Blesim("image Ring-A1 " + std::to_string(i)), images[i]) << "image " << i;
    EXPECT_THAT(Blesim("image Ring-A1 4"), HasSubstr("no image 4"));
}

// BlueZ not well: each leaves a debug line and an answer the logic handles.
struct BadCase {
    // The case title, the simulator script options, whether BlueZ is on the bus at all, the
    // services result expected, and debug text that must appear.
    const char* what;
    const char* simOptions;
    bool simulator;  // false: the bus has no BlueZ at all
    HRESULT services;
    const char* debug;
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.what; }

class BluezNotWell : public BluezWorld, public ::testing::WithParamInterface<BadCase> {
protected:
    void SetUp() override { StartBus(TwoDevices, GetParam().simOptions); }
};

TEST_P(BluezNotWell, LeavesADebugLineAndAnAnswerTheLogicHandles) {
    const BadCase& c = GetParam();
    // For the no-BlueZ case the simulator is killed, so the bus has no org.bluez.
    if (!c.simulator) {
        ::kill(simPid_, SIGKILL);
        std::this_thread::sleep_for(200ms);
    }
    auto& w = host::Devices();
    Opened o = Open(w, "c0ffee00a1b2");
    if (!c.simulator) {
        // Without BlueZ the device cannot be opened and no interfaces are listed.
        EXPECT_EQ(o.device, INVALID_HANDLE_VALUE) << "no device at all";
        EXPECT_EQ(InterfacePaths(w, GUID_BLUETOOTHLE_DEVICE_INTERFACE).size(), 0u);
    } else {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(o.hr, c.services);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wait is bounded";
    }
    // Every case leaves its debug text.
    EXPECT_THAT(host::CapturedDebugOutput(), HasSubstr(c.debug));
}

// In the busy case the connect already under way is waited for, and the services still come with
// S_OK.
INSTANTIATE_TEST_SUITE_P(
    Cases, BluezNotWell,
    ::testing::Values(
        BadCase{"no BlueZ on the bus", "", false, S_OK, "BlueZ: no BlueZ on the system bus"},
        BadCase{"adapter off", "--adapter-off", true, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED),
                "BlueZ: adapter off: /org/bluez/hci0"},
        BadCase{"services never resolved", "--unresolved c0ffee00a1b2", true,
                HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED),
                "BlueZ: c0ffee00a1b2 did not resolve its services within 2000 ms"},
        BadCase{"a connect already under way", "--busy c0ffee00a1b2", true, S_OK,
                "BlueZ: c0ffee00a1b2: a connect is already under way; waiting for it\n"}),
    testing::CaseName());

// Devices that lack characteristics or services: the logic connects each,
// or not, by its own rules, as it would the same device on the simulated world.
struct MissingCase {
    // A device name, its services in the device file, the logic's own lines expected while
    // connecting it, and whether it ends up connected.
    const char* name;
    const char* services;  // the device's "services" in the device file
    const char* logged;    // the logic's lines while connecting it
    bool connected;
};

// BatteryOnly has just a readable battery level: the logic logs three missing characteristics yet
// connects it. NoRecognisedService offers neither and is not connected.
const MissingCase MissingCases[] = {
    {"BatteryOnly", R"([{"uuid":"180f","characteristics":[{"uuid":"2a19","properties":["read"]}]}])",
     "Success\nFAILURE CHAR\nFAILURE CHAR\nFAILURE CHAR\nSuccess\nfound battery\n", true},
    {"NoRecognisedService",
     R"([{"uuid":"1800","characteristics":[{"uuid":"2a00","properties":["read"]}]},{"uuid":"0003","characteristics":[]}])",
     "Success\n", false},
};

class BluezMissingCharacteristics : public BluezWorld {
protected:
    // The device file lists the cases in order, each address ending in its index: c0ffee00a1b0,
    // then c0ffee00a1b1.
    void SetUp() override {
        std::string devices = R"({"devices":[)";
        for (std::size_t i = 0; i < std::size(MissingCases); ++i)
            devices += std::string(i ? "," : "") + R"({"name":")" + MissingCases[i].name +
                       R"(","address":"c0ffee00a1b)" + std::to_string(i) + R"(","services":)" +
                       MissingCases[i].services + "}";
        StartBus(devices + "]}", "");
    }
};

TEST_F(BluezMissingCharacteristics, TheLogicsRulesForMissingOnesApply) {
    kestrane::DeviceManager devices{kestrane::DeviceManager::WithoutEndpoints{}};
    auto lock = devices.LockDevices();
    devices.EnumerateDevices();
    ASSERT_EQ(devices.EnumeratedDevices.size(), std::size(MissingCases));
    for (const auto& c : MissingCases) {
        std::uint32_t index = 0;
        // No enumeration order is assumed; each case's device is found by name.
        while (index < devices.EnumeratedDevices.size() &&
               devices.EnumeratedDevices[index]->Name != platform::Widen(c.name))
            ++index;
        ASSERT_LT(index, devices.EnumeratedDevices.size()) << c.name;
        host::ClearCapturedDebugOutput();
        std::size_t before = devices.ConnectedDevices.size();
        devices.ConnectDevice(index);
        std::istringstream lines(host::CapturedDebugOutput());
        std::string logic;
        // BlueZ's own lines are dropped, so only the logic's remain.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("BlueZ: ", 0) != 0) logic += line + "\n";
        EXPECT_EQ(logic, c.logged) << c.name;
        // The connected count grows by one only for a device the logic keeps.
        EXPECT_EQ(devices.ConnectedDevices.size() - before, c.connected ? 1u : 0u) << c.name;
    }
}

// Which world a process gets: $KESTRANE_BLE_BACKEND, else the simulated one
// when the device file exists, else BlueZ. Each case is a process of its own:
// the choice is made once.
struct ChoiceCase {
    const char* what;
    const char* backend;  // null: unset
    bool deviceFile;
    bool simulated;
};
std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.what; }

class BackendChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoice, FollowsTheVariableElseTheDeviceFile) {
    const ChoiceCase& c = GetParam();
    char pattern[] = "/tmp/kestrane-choice-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string root = pattern;
    // A fresh root for each case, so no device file from another case is seen.
    setenv("KESTRANE_HOST_ROOT", root.c_str(), 1);
    // Unset so that only the backend variable and the device file decide.
    unsetenv("KESTRANE_BLE_DEVICES");
    if (c.backend) setenv("KESTRANE_BLE_BACKEND", c.backend, 1);
    else unsetenv("KESTRANE_BLE_BACKEND");
    if (c.deviceFile) std::ofstream(root + "/ble-devices.json") << TwoDevices;
    EXPECT_EQ(host::UsesSimulatedDevices(), c.simulated);
    // The directory is removed once the choice has been read.
    Shell("rm -rf " + root);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackendChoice,
                         ::testing::Values(ChoiceCase{"unset with a device file", nullptr, true, true},
                                           ChoiceCase{"unset without a device file", nullptr, false, false},
                                           ChoiceCase{"bluez with a device file", "bluez", true, false},
                                           ChoiceCase{"simulated without a device file", "simulated", false, true}),
                         testing::CaseName());

// Each BlueZ error reaches the logic as an HRESULT it already handles.
TEST(BluezErrors, MapToTheHresultsTheLogicHandles) {
    struct Case {
        const char* name;
        DWORD win32;
    };
    // Each BlueZ or D-Bus error name paired with the Win32 code its HRESULT must carry; an unknown
    // name gives a general failure.
    for (const auto& c : {Case{"org.bluez.Error.NotConnected", ERROR_DEVICE_NOT_CONNECTED},
                          Case{"org.bluez.Error.Failed", ERROR_DEVICE_NOT_CONNECTED},
                          Case{"org.bluez.Error.NotReady", ERROR_DEVICE_NOT_CONNECTED},
                          Case{"org.freedesktop.DBus.Error.ServiceUnknown", ERROR_DEVICE_NOT_CONNECTED},
                          Case{"org.freedesktop.DBus.Error.NoReply", ERROR_DEVICE_NOT_CONNECTED},
                          Case{"org.bluez.Error.NotPermitted", ERROR_ACCESS_DENIED},
                          Case{"org.bluez.Error.NotSupported", ERROR_ACCESS_DENIED},
                          Case{"org.bluez.Error.ImproperlyConfigured", ERROR_ACCESS_DENIED},
                          Case{"org.bluez.Error.BREDR.ProfileUnavailable", ERROR_DEVICE_NOT_CONNECTED},
                          Case{"org.bluez.Error.InvalidValueLength", ERROR_INVALID_PARAMETER},
                          Case{"org.bluez.Error.DoesNotExist", ERROR_NOT_FOUND},
                          Case{"org.example.Unheard", ERROR_GEN_FAILURE}})
        EXPECT_EQ(host::bluez::HresultOfError(c.name), HRESULT_FROM_WIN32(c.win32)) << c.name;
    EXPECT_EQ(host::bluez::HresultOfError(""), S_OK);
}

TEST(BluezPaths, TheAttributeHandleIsTheLastFourHexDigits) {
    struct Case {
        const char* path;
        USHORT handle;
    };
    // The last component's trailing four hex digits give the handle: serviceabcd gives 0xabcd, and
    // char000f under service000e gives 0x000f. Device and adapter paths carry none and give 0.
    for (const auto& c : {Case{"/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/service0001", 0x0001},
                          Case{"/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/serviceabcd", 0xabcd},
                          Case{"/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/service000e/char000f", 0x000f},
                          Case{"/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/service000e/char000f/desc0011", 0x0011},
                          Case{"/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2/service000e/char000f/descriptor0012", 0x0012},
                          Case{"/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2", 0},
                          Case{"/org/bluez/hci0", 0}})
        EXPECT_EQ(host::bluez::HandleOfPath(c.path), c.handle) << c.path;
}

}  // namespace
}  // namespace kestrane
