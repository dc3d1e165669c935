/*
 * Turns a JSON device file into simulated devices and keeps them in one process-wide world. The
 * file is read on the first World() call, from the path in the devices environment variable or
 * else ble-devices.json under the host root. ParseDeviceFile checks it strictly, and then the
 * streams of its devices are started. A file that fails to parse leaves the world empty and says
 * why on stderr. Each device gets a GATT tree, from an explicit "services" list or from the
 * standard layout, and Build numbers its attribute handles in order. Later callers change presence
 * and link by name or address, or replace every device with LoadDevices, under the world's lock.
 */
#include "platform/host/ble/simulated_world.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/host/ble/descriptor_types.h"
#include "platform/host/case_blind.h"
#include "platform/host/hex.h"
#include "platform/host/handles.h"
#include "platform/host/host_control.h"
#include "platform/host/host_root.h"
#include "platform/text.h"

namespace host {
namespace {

using nlohmann::json;

// The base of the standard layout's own long UUIDs; KestraneUuid replaces Data1 of a copy with a
// 16-bit value.
constexpr GUID KestraneBase = {0, 0, 0x1000, {0x80, 0x00, 0xA0, 0xE5, 0xE9, 0x00, 0x00, 0x00}};

// True when g is the Bluetooth base with a 16-bit value in Data1. The base rebuilt from g's low 16
// bits must equal g, and the upper 16 bits must be zero. ParseUuid uses this to turn such long
// text back into a short UUID.
bool IsBluetoothBase(const GUID& g) {
    GUID base = BaseUuid(static_cast<USHORT>(g.Data1 & 0xFFFF));
    return (g.Data1 >> 16) == 0 && g == base;
}

// Hex text of the device file; a readable reason when it is not.
Bytes BytesOf(const std::string& text, const std::string& what) {
    // Odd length is rejected first, so the ParseHex failure below only ever means non-hex text.
    // For example, "abc" fails as odd and "zz" fails as not hexadecimal.
    if (text.size() % 2 != 0) throw std::runtime_error(what + ": odd number of hex digits");
    auto bytes = ParseHex(text);
    if (!bytes) throw std::runtime_error(what + ": not hexadecimal: " + text);
    return *bytes;
}

// A misspelt key would otherwise be a setting silently left at its default.
void OnlyKnownKeys(const json& object, std::initializer_list<const char*> known, const std::string& where) {
    // Also throws for anything that is not an object, so each caller checks shape and keys in one
    // step. The error names the first unknown key found.
    if (!object.is_object()) throw std::runtime_error(where + " must be an object");
    for (const auto& item : object.items()) {
        bool found = false;
        for (const char* key : known) found = found || item.key() == key;
        if (!found) throw std::runtime_error(where + ": unknown key \"" + item.key() + "\"");
    }
}

BTH_LE_UUID ShortUuid(USHORT value) {
    BTH_LE_UUID u{};
    u.IsShortUuid = TRUE;
    u.Value.ShortUuid = value;
    return u;
}

BTH_LE_UUID LongUuid(const GUID& g) {
    BTH_LE_UUID u{};
    u.IsShortUuid = FALSE;
    u.Value.LongUuid = g;
    return u;
}

// Accepts exactly four hex digits as a short UUID, so "180f" gives 0x180F. Otherwise it accepts
// only the dashed 8-4-4-4-12 form; anything else throws, including extra text after the last
// group.
BTH_LE_UUID ParseUuid(const std::string& text) {
    if (text.size() == 4) {
        unsigned value = 0;
        for (char c : text) {
            int d = HexDigitValue(c);
            if (d < 0) throw std::runtime_error("bad UUID: " + text);
            value = value * 16 + static_cast<unsigned>(d);
        }
        return ShortUuid(static_cast<USHORT>(value));
    }
    static const int groups[] = {8, 4, 4, 4, 12};
    std::string hex;
    std::size_t pos = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '-') throw std::runtime_error("bad UUID: " + text);
            ++pos;
        }
        for (int k = 0; k < groups[g]; ++k, ++pos) {
            if (pos >= text.size() || HexDigitValue(text[pos]) < 0)
                throw std::runtime_error("bad UUID: " + text);
            hex += text[pos];
        }
    }
    if (pos != text.size()) throw std::runtime_error("bad UUID: " + text);
    Bytes b = BytesOf(hex, "UUID");
    GUID g{};
    // The 16 bytes are packed big-endian: the first four into Data1, the next two into each of
    // Data2 and Data3, and the last eight into Data4 in order.
    g.Data1 = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    g.Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + static_cast<std::size_t>(i)];
    // Long text that lies on the Bluetooth base comes back short, so the same UUID written either
    // way gives the same short record.
    if (IsBluetoothBase(g)) return ShortUuid(static_cast<USHORT>(g.Data1));
    return LongUuid(g);
}

// For a long UUID this is the low 16 bits of Data1. For the standard layout's UUIDs it is the
// value given to k, so k(0x0205) gives 0x0205, which FindByValue then looks up.
USHORT ShortValueOf(const BTH_LE_UUID& u) {
    return u.IsShortUuid ? u.Value.ShortUuid : static_cast<USHORT>(u.Value.LongUuid.Data1 & 0xFFFF);
}

GUID KestraneUuid(USHORT value) {
    GUID g = KestraneBase;
    g.Data1 = value;
    return g;
}

// A characteristic as read from the file, before Build gives it handles. Its properties stay as
// text until Build checks them.
struct CharSpec {
    BTH_LE_UUID uuid;
    std::vector<std::string> properties;
    std::vector<BTH_LE_UUID> descriptors;
    Bytes value;
};
struct ServiceSpec {
    BTH_LE_UUID uuid;
    std::vector<CharSpec> characteristics;
};

// A whole number from the file, `fallback` when absent. Refused unless it is
// a number within [least, most]: converting one out of range is undefined.
template <typename Integer>
Integer NumberIn(const json& d, const char* key, Integer fallback, double least, double most) {
    if (!d.contains(key)) return fallback;
    const json& v = d.at(key);
    // A non-number becomes least - 1, so it fails the range check below with the same message. NaN
    // fails too, since every comparison with it is false.
    double number = v.is_number() ? v.get<double>() : least - 1;
    if (!(number >= least && number <= most))
        throw std::runtime_error(std::string("\"") + key + "\" must be a number from " + std::to_string(static_cast<long long>(least)) +
                                 " to " + std::to_string(static_cast<long long>(most)));
    // Fractions pass and are truncated, so 2.5 for a uint8_t gives 2. Out-of-range values throw: a
    // battery of 300 fails with "must be a number from 0 to 255".
    return static_cast<Integer>(number);
}

// A stream's period is a whole number of microseconds.
constexpr double MostPerSecond = 1000000;

// Three services are built on the long base through k, and one uses short UUIDs. Every
// characteristic that notifies carries the single descriptor in cccd. Only battery, otaInfo and
// loader come from the device's entry, and loader sets the second byte of status to 1.
std::vector<ServiceSpec> StandardLayout(const json& d) {
    auto k = [](USHORT v) { return LongUuid(KestraneUuid(v)); };
    std::vector<std::string> notify{"notify"}, write{"write"}, read{"read"};
    std::vector<BTH_LE_UUID> cccd{ShortUuid(0x2902)};
    Bytes battery{NumberIn<std::uint8_t>(d, "battery", 100, 0, 255)};
    Bytes otaInfo = BytesOf(d.value("otaInfo", std::string("0000000000000000")), "otaInfo");
    Bytes status{0, static_cast<std::uint8_t>(d.value("loader", false) ? 1 : 0)};
    return {
        {k(0x0002),
         {{k(0x0205), notify, cccd, {}},
          {k(0x0206), notify, cccd, {}},
          {k(0x0207), notify, cccd, {}},
          {k(0x0208), notify, cccd, {}}}},
        {k(0x0004), {{k(0x0402), write, {}, {}}}},
        {k(0x0001),
         {{k(0x0102), {"write", "notify"}, cccd, {}},
          {k(0x0103), write, {}, {}},
          {k(0x0107), read, {}, otaInfo},
          {k(0x0109), read, {}, status}}},
        {ShortUuid(0x180F), {{ShortUuid(0x2A19), {"read", "notify"}, cccd, battery}}},
    };
}

// Each service needs a uuid. Characteristics, properties, descriptors and value are optional and
// default to empty. A value is hex text, so "0a64" gives the two bytes 0x0A and 0x64.
std::vector<ServiceSpec> ExplicitLayout(const json& services) {
    if (!services.is_array()) throw std::runtime_error("\"services\" must be a list");
    std::vector<ServiceSpec> out;
    for (const auto& s : services) {
        OnlyKnownKeys(s, {"uuid", "characteristics"}, "a service");
        ServiceSpec spec{ParseUuid(s.at("uuid").get<std::string>()), {}};
        for (const auto& c : s.value("characteristics", json::array())) {
            OnlyKnownKeys(c, {"uuid", "properties", "descriptors", "value"}, "a characteristic");
            CharSpec cs{ParseUuid(c.at("uuid").get<std::string>()), {}, {}, {}};
            for (const auto& p : c.value("properties", json::array()))
                cs.properties.push_back(p.get<std::string>());
            for (const auto& dsc : c.value("descriptors", json::array()))
                cs.descriptors.push_back(ParseUuid(dsc.get<std::string>()));
            cs.value = BytesOf(c.value("value", std::string()), "value");
            spec.characteristics.push_back(std::move(cs));
        }
        out.push_back(std::move(spec));
    }
    return out;
}

// Numbers attribute handles from 1 in file order. A service takes one handle, a characteristic two
// (declaration, then value), and a descriptor one. In the standard layout the first service is 1;
// its first characteristic is 2, with value 3 and descriptor 4; the next characteristic is 5, 6,
// 7; the second service is 14.
void Build(VirtualDevice& dev, const std::vector<ServiceSpec>& layout) {
    USHORT handle = 0;
    int position = 0;
    for (const auto& s : layout) {
        VirtualService vs;
        vs.record.ServiceUuid = s.uuid;
        vs.record.AttributeHandle = ++handle;
        vs.interfaceClass = UuidGuid(s.uuid);
        wchar_t pos[8];
        // The service's 1-based position on the device, as four hex digits ("0001" for the first),
        // keeps each service's path distinct even when two services share a UUID.
        std::swprintf(pos, 8, L"%04x", ++position);
        std::wstring uuid = GuidText(vs.interfaceClass);
        std::wstring addr = platform::Widen(dev.address);
        vs.interfacePath = L"\\\\?\\BTHLEDevice#{" + uuid + L"}_Dev_VID&000000_PID&0000_REV&0000_" +
                           addr + L"#8&1a2b3c4d&0&" + pos + L"#{" + uuid + L"}";
        for (const auto& c : s.characteristics) {
            VirtualCharacteristic vc;
            vc.record.ServiceHandle = vs.record.AttributeHandle;
            vc.record.CharacteristicUuid = c.uuid;
            vc.record.AttributeHandle = ++handle;
            vc.record.CharacteristicValueHandle = ++handle;
            // An unknown property name throws, so a misspelling fails the whole file instead of
            // silently leaving a flag clear.
            for (const auto& p : c.properties) {
                if (p == "read") vc.record.IsReadable = TRUE;
                else if (p == "write") vc.record.IsWritable = TRUE;
                else if (p == "writeWithoutResponse") vc.record.IsWritableWithoutResponse = TRUE;
                else if (p == "notify") vc.record.IsNotifiable = TRUE;
                else if (p == "indicate") vc.record.IsIndicatable = TRUE;
                else if (p == "broadcast") vc.record.IsBroadcastable = TRUE;
                else throw std::runtime_error("unknown characteristic property: " + p);
            }
            vc.shortValue = ShortValueOf(c.uuid);
            for (const auto& du : c.descriptors) {
                BTH_LE_GATT_DESCRIPTOR d{};
                d.ServiceHandle = vs.record.AttributeHandle;
                d.CharacteristicHandle = vc.record.AttributeHandle;
                d.DescriptorUuid = du;
                // The type comes from the descriptor UUID's 16-bit value. SetDescriptorValue
                // changes state only for the client-configuration type.
                d.DescriptorType = DescriptorTypeOf(ShortValueOf(du));
                d.AttributeHandle = ++handle;
                vc.descriptors.push_back(d);
            }
            vc.value = c.value;
            vs.characteristics.push_back(std::move(vc));
        }
        dev.services.push_back(std::move(vs));
    }
}

// The address is required and is stored in canonical lowercase. hardwareId may be one string or a
// list, and defaults to one id built from the address. present and interface both default to true.
std::shared_ptr<VirtualDevice> ParseDevice(const json& d, DWORD devInst) {
    OnlyKnownKeys(d,
                  {"address", "name", "hardwareId", "present", "interface", "streams", "linkDelayMs", "services",
                   "layout", "battery", "otaInfo", "loader"},
                  "a device");
    auto dev = std::make_shared<VirtualDevice>();
    dev->devInst = devInst;
    if (!d.contains("address")) throw std::runtime_error("a device needs an \"address\"");
    std::string address = d.at("address").get<std::string>();
    auto canonical = CanonicalAddress(address);
    if (!canonical)
        throw std::runtime_error("\"address\" must be 12 hex digits, or 6 pairs with colons: " + address);
    dev->address = *canonical;
    if (d.contains("name")) dev->name = platform::FromUtf8(d.at("name").get<std::string>());
    if (d.contains("hardwareId")) {
        const json& h = d.at("hardwareId");
        if (h.is_string()) {
            dev->hardwareIds.push_back(platform::FromUtf8(h.get<std::string>()));
        } else {
            for (const auto& id : h) dev->hardwareIds.push_back(platform::FromUtf8(id.get<std::string>()));
        }
    } else {
        dev->hardwareIds.push_back(L"BTHLE\\Dev_" + platform::Widen(dev->address));
    }
    dev->present = d.value("present", true);
    dev->hasInterface = d.value("interface", true);
    dev->interfacePath = L"\\\\?\\bthle#dev_" + platform::Widen(dev->address) + L"#7&1a2b3c4d&0&" +
                         platform::Widen(dev->address) +
                         L"#{781aee18-7733-4ce4-add0-91f41c67b592}";
    if (d.contains("streams")) {
        const json& s = d.at("streams");
        OnlyKnownKeys(s, {"pose6d", "button", "gesture", "point2d", "stamped"}, "\"streams\"");
        // Each rate is capped at MostPerSecond so that its period stays a whole number of
        // microseconds. An absent rate is 0.
        dev->streams.pose6d = NumberIn<unsigned>(s, "pose6d", 0, 0, MostPerSecond);
        dev->streams.button = NumberIn<unsigned>(s, "button", 0, 0, MostPerSecond);
        dev->streams.gesture = NumberIn<unsigned>(s, "gesture", 0, 0, MostPerSecond);
        dev->streams.point2d = NumberIn<unsigned>(s, "point2d", 0, 0, MostPerSecond);
        dev->streams.stamped = s.value("stamped", false);
    }
    if (d.contains("linkDelayMs")) {
        // An hour is beyond any connection interval a device could ask for.
        dev->link->SetDelay(std::chrono::milliseconds(NumberIn<long long>(d, "linkDelayMs", 0, 0, 3600000)));
    }
    // "services" wins over "layout". "standard" is the only known layout, and it is also the
    // default.
    if (d.contains("services"))
        Build(*dev, ExplicitLayout(d.at("services")));
    else if (d.value("layout", std::string("standard")) == "standard")
        Build(*dev, StandardLayout(d));
    else
        throw std::runtime_error("unknown layout: " + d.at("layout").get<std::string>());
    return dev;
}

// The world, together with the flag that loads the device file into it exactly once.
struct WorldHolder {
    BleWorld world;
    std::once_flag loaded;
};

WorldHolder& Holder() {
    static WorldHolder* holder = new WorldHolder;  // never destroyed: device threads
    return *holder;
}

// Runs under call_once from World(), so it runs at most once. A missing or unreadable file gives
// no devices and no message, while a file that fails to parse is reported on stderr and left
// unused.
void LoadDeviceFileOnce() {
    const char* env = std::getenv("KESTRANE_BLE_DEVICES");
    std::filesystem::path path = env && *env ? std::filesystem::path(env) : HostRoot() / "ble-devices.json";
    std::ifstream in(path);
    if (!in) return;  // no device file: no devices
    std::stringstream text;
    text << in.rdbuf();
    try {
        Holder().world.devices = ParseDeviceFile(text.str());
        for (const auto& dev : Holder().world.devices) StartStreams(dev);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrane host: device file %s not used: %s\n", path.c_str(), e.what());
    }
}

}  // namespace

// The Bluetooth base UUID with value in Data1; UuidGuid uses it to widen a short UUID.
GUID BaseUuid(USHORT value) {
    return GUID{value, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
}

GUID UuidGuid(const BTH_LE_UUID& uuid) {
    return uuid.IsShortUuid ? BaseUuid(uuid.Value.ShortUuid) : uuid.Value.LongUuid;
}

// Lower-case hex with no braces; Build wraps it in braces for interface paths. The 36 characters
// plus the terminator fit in the 40-wide buffer.
std::wstring GuidText(const GUID& g) {
    wchar_t buf[40];
    std::swprintf(buf, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return buf;
}

// Linear search over the tree, where the first match wins; callers hold the world lock.
VirtualCharacteristic* VirtualDevice::FindCharacteristic(USHORT attributeHandle) {
    for (auto& s : services)
        for (auto& c : s.characteristics)
            if (c.record.AttributeHandle == attributeHandle) return &c;
    return nullptr;
}

// When two characteristics share a 16-bit value, the first in service order is returned.
VirtualCharacteristic* VirtualDevice::FindByValue(USHORT shortValue) {
    for (auto& s : services)
        for (auto& c : s.characteristics)
            if (c.shortValue == shortValue) return &c;
    return nullptr;
}

VirtualService* VirtualDevice::FindService(USHORT attributeHandle) {
    for (auto& s : services)
        if (s.record.AttributeHandle == attributeHandle) return &s;
    return nullptr;
}

// Device numbers start at 1 and follow file order. Each becomes the device's devInst and appears
// in every error about it, as in "device 2: address ... is already device 1's". JSON errors are
// rethrown as runtime_error, so callers need to catch only one type.
std::vector<std::shared_ptr<VirtualDevice>> ParseDeviceFile(const std::string& text) {
    std::vector<std::shared_ptr<VirtualDevice>> out;
    try {
        json doc = json::parse(text);
        if (!doc.is_object() || !doc.contains("devices") || !doc.at("devices").is_array())
            throw std::runtime_error("expected an object with a \"devices\" list");
        OnlyKnownKeys(doc, {"devices"}, "the file");
        DWORD devInst = 1;
        for (const auto& d : doc.at("devices")) {
            std::shared_ptr<VirtualDevice> device;
            try {
                device = ParseDevice(d, devInst);
            } catch (const std::exception& e) {
                throw std::runtime_error("device " + std::to_string(devInst) + ": " + e.what());
            }
            // Addresses are compared after canonicalizing, so "AA:BB:CC:DD:EE:FF" and
            // "aabbccddeeff" collide.
            for (const auto& earlier : out)
                if (earlier->address == device->address)
                    throw std::runtime_error("device " + std::to_string(devInst) + ": address " + device->address +
                                             " is already device " + std::to_string(earlier->devInst) + "'s");
            out.push_back(std::move(device));
            ++devInst;
        }
    } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
    }
    return out;
}

// A 17-character address must have a colon at every third place. "AA:BB:CC:DD:EE:FF" keeps the 12
// digits and returns "aabbccddeeff". Any other length must already be 12 hex digits, so 13
// characters fail.
std::optional<std::string> CanonicalAddress(const std::string& text) {
    std::string digits;
    if (text.size() == 17) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 3 == 2) {
                if (text[i] != ':') return std::nullopt;
            } else {
                digits += text[i];
            }
        }
    } else {
        digits = text;
    }
    if (digits.size() != 12) return std::nullopt;
    for (char c : digits)
        if (HexDigitValue(c) < 0) return std::nullopt;
    return LowerAscii(digits);
}

namespace {
std::filesystem::path DeviceFilePath() {
    const char* env = std::getenv("KESTRANE_BLE_DEVICES");
    return env && *env ? std::filesystem::path(env) : HostRoot() / "ble-devices.json";
}
}  // namespace

// Checks the file the way World() would load it, without touching the world or starting streams. A
// missing file is not a problem, but an unreadable one is.
std::optional<std::string> DeviceFileProblem() {
    std::filesystem::path path = DeviceFilePath();
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    std::ifstream in(path);
    if (!in) return "device file " + path.string() + " cannot be read";
    std::stringstream text;
    text << in.rdbuf();
    try {
        ParseDeviceFile(text.str());
    } catch (const std::exception& e) {
        return "device file " + path.string() + ": " + e.what();
    }
    return std::nullopt;
}

BleWorld& World() {
    std::call_once(Holder().loaded, LoadDeviceFileOnce);
    return Holder().world;
}

// The text is parsed before the lock is taken, so bad text throws and the current devices stay in
// place. World() is called first so that the file's one-time load cannot later overwrite these
// devices.
void LoadDevices(const std::string& json) {
    auto devices = ParseDeviceFile(json);
    BleWorld& world = World();
    {
        std::lock_guard<std::mutex> guard(world.lock);
        world.devices = devices;
    }
    for (const auto& dev : devices) StartStreams(dev);
}

// Address input in either form is canonicalized. Other text is lowercased only for the address
// comparison, and is matched against names exactly as given. Callers hold the world lock.
std::shared_ptr<VirtualDevice> FindDevice(BleWorld& world, const std::string& nameOrAddress) {
    std::string lowered = CanonicalAddress(nameOrAddress).value_or(LowerAscii(nameOrAddress));
    for (const auto& dev : world.devices)
        if (dev->address == lowered || (dev->name && platform::ToUtf8(*dev->name) == nameOrAddress)) return dev;
    return nullptr;
}

namespace {
// Guards presenceHook alone, apart from the world lock, so that the hook is never called while
// either lock is held.
std::mutex presenceHookLock;
std::function<void(const std::string&, bool)> presenceHook;
}  // namespace

void SetPresenceHook(std::function<void(const std::string& address, bool present)> hook) {
    std::lock_guard<std::mutex> guard(presenceHookLock);
    presenceHook = std::move(hook);
}

bool SetDevicePresent(const std::string& nameOrAddress, bool present) {
    BleWorld& world = World();
    std::string address;
    {
        std::lock_guard<std::mutex> guard(world.lock);
        auto dev = FindDevice(world, nameOrAddress);
        if (!dev) return false;
        dev->present = present;
        address = dev->address;
    }
    // The hook is copied under its lock and called after both locks are released. This way it may
    // take the world lock or replace the hook without deadlocking.
    std::function<void(const std::string&, bool)> hook;
    {
        std::lock_guard<std::mutex> guard(presenceHookLock);
        hook = presenceHook;
    }
    if (hook) hook(address, present);
    return true;
}

// Changes only the flag; unlike presence, no hook hears of it.
bool SetDeviceLink(const std::string& nameOrAddress, bool up) {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    auto dev = FindDevice(world, nameOrAddress);
    if (!dev) return false;
    dev->linkUp = up;
    return true;
}

// Devices without an interface are left out. linkUp reports Reachable(), not the raw flag.
std::vector<DeviceWorld::Node> SimulatedDeviceWorld::DeviceNodes() {
    BleWorld& world = World();
    std::lock_guard<std::mutex> guard(world.lock);
    std::vector<Node> nodes;
    for (const auto& dev : world.devices)
        if (dev->hasInterface) nodes.push_back({dev->interfacePath, dev->name, dev->devInst, dev->present, dev->Reachable()});
    return nodes;
}

// The world lock is released before ResetRegistrations, which may wait for a running callback. A
// callback that makes a GATT call takes the world lock, so holding it here would keep that
// callback from ever finishing.
void SimulatedDeviceWorld::Forget() {
    BleWorld& world = World();
    {
        std::lock_guard<std::mutex> guard(world.lock);
        world.devices.clear();
    }
    ResetRegistrations();
}

}  // namespace host
