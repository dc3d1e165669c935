// The GATT trees BlueZ may report for a device: missing, repeated or
// excessive services, characteristics and descriptors, handles in the
// Handle property or only in the path, or in neither, UUIDs that are none,
// parents that are not there, properties of the wrong type. The tree the
// world makes of them has every handle unique and not 0, each record under
// its own parent, everything in handle order, each object either kept or
// said to be left out (once), and is the same however often it is read and
// whatever other devices report.
//
// An input is text, one object a line:
//   KINDS PATH UUID [h=HANDLE] [H=TEXT] [p=PARENT] [f=FLAG,FLAG] [a]
// KINDS: s service, c characteristic, d descriptor (several: one path with
// several interfaces). PATH and PARENT are under the device unless they
// begin with "/"; UUID "~180f" is the Bluetooth base UUID with 0x180f. h= is
// the Handle property as a number, H= as text (the wrong type), a is
// NotifyAcquired.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/host/ble/bluez/gatt_tree.h"

namespace {

using host::bluez::Objects;
using host::bluez::Properties;

const std::string Dev = "/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2";
const char* const ServiceIface = "org.bluez.GattService1";
const char* const CharIface = "org.bluez.GattCharacteristic1";
const char* const DescIface = "org.bluez.GattDescriptor1";

std::string Under(const std::string& path) { return !path.empty() && path[0] == '/' ? path : Dev + "/" + path; }

Objects Parse(const std::string& text) {
    Objects objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kinds, path, uuid;
        if (!(words >> kinds >> path >> uuid)) continue;
        if (uuid.size() == 5 && uuid[0] == '~') uuid = "0000" + uuid.substr(1) + "-0000-1000-8000-00805f9b34fb";
        Properties p;
        p["UUID"] = uuid;
        std::string parent;
        for (std::string w; words >> w;) {
            if (w.rfind("h=", 0) == 0) {
                try {
                    p["Handle"] = static_cast<std::int64_t>(std::stoll(w.substr(2), nullptr, 0));
                } catch (...) {
                    p["Handle"] = std::int64_t{-1};
                }
            } else if (w.rfind("H=", 0) == 0) {
                p["Handle"] = w.substr(2);
            } else if (w.rfind("p=", 0) == 0) {
                parent = Under(w.substr(2));
            } else if (w.rfind("f=", 0) == 0) {
                std::vector<std::string> flags;
                std::istringstream list(w.substr(2));
                for (std::string f; std::getline(list, f, ',');) flags.push_back(f);
                p["Flags"] = flags;
            } else if (w == "a") {
                p["NotifyAcquired"] = false;
            }
        }
        auto& ifaces = objects[Under(path)];
        for (char k : kinds) {
            Properties q = p;
            if (k == 's') ifaces[ServiceIface] = q;
            if (k == 'c') {
                q["Service"] = parent;
                ifaces[CharIface] = q;
            }
            if (k == 'd') {
                q["Characteristic"] = parent;
                ifaces[DescIface] = q;
            }
        }
    }
    return objects;
}

std::string Render(const host::bluez::GattTree& tree) {
    std::ostringstream out;
    for (const auto& s : tree.services) {
        out << s.path << "=" << s.record.AttributeHandle << "\n";
        for (const auto& c : s.characteristics) {
            out << " " << c.path << "=" << c.record.AttributeHandle << "/" << c.record.CharacteristicValueHandle << " "
                << int(c.record.IsReadable) << int(c.record.IsWritable) << int(c.record.IsWritableWithoutResponse)
                << int(c.record.IsNotifiable) << int(c.record.IsIndicatable) << int(c.acquirable) << "\n";
            for (std::size_t i = 0; i < c.descriptors.size(); ++i)
                out << "  " << c.descriptorPaths[i] << "=" << c.descriptors[i].AttributeHandle << "\n";
        }
    }
    for (const auto& why : tree.leftOut) out << "- " << why << "\n";
    return out.str();
}

bool SameUuid(const BTH_LE_UUID& record, const Properties& p) {
    auto guid = host::bluez::ParseGuid(host::bluez::Text(p, "UUID"));
    if (!guid) return false;
    BTH_LE_UUID expected = host::bluez::UuidRecord(*guid);
    if (expected.IsShortUuid != record.IsShortUuid) return false;
    return record.IsShortUuid ? expected.Value.ShortUuid == record.Value.ShortUuid
                              : expected.Value.LongUuid == record.Value.LongUuid;
}

bool HasFlag(const Properties& p, const char* flag) {
    for (const auto& f : host::bluez::Texts(p, "Flags"))
        if (f == flag) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Objects objects = Parse(std::string(reinterpret_cast<const char*>(data), size));
    const auto tree = host::bluez::ReadGattTree(Dev, objects);

    std::set<USHORT> handles;
    auto unique = [&](USHORT h, const std::string& path) {
        FUZZ_CHECK(h != 0, "handle 0 kept for " + path);
        FUZZ_CHECK(handles.insert(h).second, "handle " + std::to_string(h) + " twice, again for " + path);
    };
    auto object = [&](const std::string& path, const char* iface) -> const Properties& {
        auto o = objects.find(path);
        FUZZ_CHECK(o != objects.end() && o->second.count(iface), path + " kept as " + iface + " it is not");
        return o->second.at(iface);
    };
    std::size_t kept = 0;
    USHORT lastService = 0;
    for (const auto& s : tree.services) {
        ++kept;
        const Properties& sp = object(s.path, ServiceIface);
        unique(s.record.AttributeHandle, s.path);
        FUZZ_CHECK(s.record.AttributeHandle == host::bluez::HandleOf(s.path, sp), "service handle not BlueZ's: " + s.path);
        FUZZ_CHECK(s.record.AttributeHandle > lastService, "services out of handle order at " + s.path);
        FUZZ_CHECK(SameUuid(s.record.ServiceUuid, sp), "service UUID not the one reported: " + s.path);
        lastService = s.record.AttributeHandle;
        USHORT lastChar = 0;
        for (const auto& c : s.characteristics) {
            ++kept;
            const Properties& cp = object(c.path, CharIface);
            const auto& r = c.record;
            unique(r.AttributeHandle, c.path);
            unique(r.CharacteristicValueHandle, c.path + " (value)");
            FUZZ_CHECK(r.AttributeHandle == host::bluez::HandleOf(c.path, cp), "characteristic handle not BlueZ's");
            FUZZ_CHECK(r.CharacteristicValueHandle == r.AttributeHandle + 1, "value handle not the next: " + c.path);
            FUZZ_CHECK(host::bluez::Text(cp, "Service") == s.path, c.path + " kept under a service not its own");
            FUZZ_CHECK(r.ServiceHandle == s.record.AttributeHandle, "characteristic's service handle wrong: " + c.path);
            FUZZ_CHECK(r.AttributeHandle > lastChar, "characteristics out of handle order at " + c.path);
            FUZZ_CHECK(SameUuid(r.CharacteristicUuid, cp), "characteristic UUID not the one reported: " + c.path);
            FUZZ_CHECK(bool(r.IsReadable) == HasFlag(cp, "read") && bool(r.IsWritable) == HasFlag(cp, "write") &&
                           bool(r.IsWritableWithoutResponse) == HasFlag(cp, "write-without-response") &&
                           bool(r.IsNotifiable) == HasFlag(cp, "notify") &&
                           bool(r.IsIndicatable) == HasFlag(cp, "indicate"),
                       "flags not the ones reported: " + c.path);
            FUZZ_CHECK(!c.acquirable || r.IsNotifiable || r.IsIndicatable, "acquirable without notifying: " + c.path);
            lastChar = r.AttributeHandle;
            FUZZ_CHECK(c.descriptors.size() == c.descriptorPaths.size(), "descriptors and their paths apart");
            USHORT lastDesc = 0;
            for (std::size_t i = 0; i < c.descriptors.size(); ++i) {
                ++kept;
                const auto& d = c.descriptors[i];
                const Properties& dp = object(c.descriptorPaths[i], DescIface);
                unique(d.AttributeHandle, c.descriptorPaths[i]);
                FUZZ_CHECK(host::bluez::Text(dp, "Characteristic") == c.path, "descriptor kept under another");
                FUZZ_CHECK(d.CharacteristicHandle == r.AttributeHandle && d.ServiceHandle == s.record.AttributeHandle,
                           "descriptor's parents' handles wrong: " + c.descriptorPaths[i]);
                FUZZ_CHECK(d.AttributeHandle > lastDesc, "descriptors out of handle order");
                FUZZ_CHECK(SameUuid(d.DescriptorUuid, dp), "descriptor UUID not the one reported");
                lastDesc = d.AttributeHandle;
            }
        }
    }
    // Each GATT object of the device is kept or said to be left out, once.
    std::size_t reported = 0;
    std::map<std::string, int> leftOut;
    for (const auto& [path, ifaces] : objects) {
        if (path.compare(0, Dev.size() + 1, Dev + "/") != 0) continue;
        for (const char* iface : {ServiceIface, CharIface, DescIface}) reported += ifaces.count(iface);
    }
    for (const auto& why : tree.leftOut) {
        auto colon = why.find(": ");
        FUZZ_CHECK(colon != std::string::npos && colon + 2 < why.size(), "left out without a reason: " + why);
        FUZZ_CHECK(objects.count(why.substr(0, colon)), "left out something never reported: " + why);
    }
    FUZZ_CHECK(kept + tree.leftOut.size() == reported,
               std::to_string(kept) + " kept and " + std::to_string(tree.leftOut.size()) + " left out of " +
                   std::to_string(reported));

    // Stable: read again, and without what other devices report.
    const std::string first = Render(tree);
    FUZZ_CHECK(Render(host::bluez::ReadGattTree(Dev, objects)) == first, "a second read differs");
    Objects own;
    for (const auto& [path, ifaces] : objects)
        if (path.compare(0, Dev.size() + 1, Dev + "/") == 0) own[path] = ifaces;
    FUZZ_CHECK(Render(host::bluez::ReadGattTree(Dev, own)) == first, "other devices' objects changed the tree");
    return 0;
}
