// A device's GATT tree as BlueZ reports it, read into the records and
// handles the logic sees: handles unique, from the Handle property or the
// path, and whatever cannot be kept left out with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "platform/host/ble/bluez/gatt_tree.h"

namespace kestrane {
namespace {

using host::bluez::Objects;

// The device's object path; every relative path in the cases is joined to it.
const std::string Dev = "/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2";

// One GATT object: its interface's kind, path under the device, UUID, the
// path of its parent under the device, and its Handle property (-1: none).
struct Entry {
    char kind;  // 's'ervice, 'c'haracteristic, 'd'escriptor
    const char* path;
    const char* uuid;
    const char* parent;
    // -1 leaves the object without a Handle property, so only its path can give the handle.
    long handle;
};

// Builds the object map that ReadGattTree reads, keyed by path and then interface name. Each
// object gets the properties BlueZ gives its kind: the UUID, the Handle when one is given, and the
// link to its parent as Device, Service or Characteristic.
Objects Build(const std::vector<Entry>& entries) {
    Objects objects;
    for (const auto& e : entries) {
        // A path already starting with /org/ is taken whole, which lets a case place an object
        // under another device.
        const std::string path = std::string(e.path).rfind("/org/", 0) == 0 ? e.path : Dev + e.path;
        host::bluez::Properties p;
        p["UUID"] = std::string(e.uuid);
        if (e.handle >= 0) p["Handle"] = std::int64_t{e.handle};
        const char* iface = "org.bluez.GattService1";
        if (e.kind == 's') p["Device"] = Dev;
        if (e.kind == 'c') {
            iface = "org.bluez.GattCharacteristic1";
            p["Service"] = Dev + e.parent;
            // Every characteristic is read and notify; no case varies the flags.
            p["Flags"] = std::vector<std::string>{"read", "notify"};
        }
        if (e.kind == 'd') {
            iface = "org.bluez.GattDescriptor1";
            p["Characteristic"] = Dev + e.parent;
        }
        objects[path][iface] = p;
    }
    return objects;
}

// "s16 c18/19 d20 | <left out>": handles in decimal, paths under the device.
std::string Render(const host::bluez::GattTree& tree) {
    std::string out;
    for (const auto& s : tree.services) {
        out += "s" + std::to_string(s.record.AttributeHandle) + " ";
        for (const auto& c : s.characteristics) {
            out += "c" + std::to_string(c.record.AttributeHandle) + "/" +
                   std::to_string(c.record.CharacteristicValueHandle) + " ";
            for (const auto& d : c.descriptors) out += "d" + std::to_string(d.AttributeHandle) + " ";
        }
    }
    out += "|";
    for (auto why : tree.leftOut) {
        if (why.rfind(Dev, 0) == 0) why = why.substr(Dev.size());
        out += " " + why + ";";
    }
    return out;
}

const char* const Battery = "0000180f-0000-1000-8000-00805f9b34fb";
const char* const Level = "00002a19-0000-1000-8000-00805f9b34fb";
const char* const Cccd = "00002902-0000-1000-8000-00805f9b34fb";

struct TreeCase {
    const char* what;
    std::vector<Entry> entries;
    const char* tree;
};

TEST(BluezTree, HandlesAreUniqueAndWhatCannotBeKeptIsSaid) {
    // Handles print in decimal, so 0x10 shows as s16, and a characteristic at 0x12 shows as
    // c18/19, its value handle being the next one. Char0013 is left out because 19 is already
    // char0012's value handle. Charffff has no next handle for a value. A "battery" UUID is not a
    // UUID, so the service drops and its children follow it with their own reasons. The dev_..._9
    // path begins with Dev's text but is not under it, and it is left out with no reason.
    const TreeCase cases[] = {
        TreeCase{"handles from the Handle property when the paths carry none",
                 {{'s', "/svcA", Battery, "", 0x10},
                  {'c', "/svcA/chrB", Level, "/svcA", 0x12},
                  {'d', "/svcA/chrB/dscC", Cccd, "/svcA/chrB", 0x14}},
                 "s16 c18/19 d20 |"},
        TreeCase{"the path's handle without the property",
                 {{'s', "/service0010", Battery, "", -1},
                  {'c', "/service0010/char0012", Level, "/service0010", -1},
                  {'d', "/service0010/char0012/descriptor0014", Cccd, "/service0010/char0012", -1}},
                 "s16 c18/19 d20 |"},
        TreeCase{"the property wins over the path",
                 {{'s', "/service0010", Battery, "", 0x30}}, "s48 |"},
        TreeCase{"a repeated handle keeps the first path",
                 {{'s', "/service0010", Battery, "", -1}, {'s', "/serviceB", Battery, "", 0x10}},
                 "s16 | /serviceB: handle 16 taken;"},
        TreeCase{"a characteristic whose value handle is taken",
                 {{'s', "/service0010", Battery, "", -1},
                  {'c', "/service0010/char0012", Level, "/service0010", -1},
                  {'c', "/service0010/char0013", Level, "/service0010", -1}},
                 "s16 c18/19 | /service0010/char0013: handle 19 taken;"},
        TreeCase{"the last handle has no room for a value",
                 {{'s', "/service0010", Battery, "", -1}, {'c', "/service0010/charffff", Level, "/service0010", -1}},
                 "s16 | /service0010/charffff: no attribute handle;"},
        TreeCase{"no handle at all",
                 {{'s', "/service", Battery, "", -1}}, "| /service: no attribute handle;"},
        TreeCase{"a service without a UUID takes its characteristics and descriptors with it",
                 {{'s', "/service0010", "battery", "", -1},
                  {'c', "/service0010/char0012", Level, "/service0010", -1},
                  {'d', "/service0010/char0012/descriptor0014", Cccd, "/service0010/char0012", -1}},
                 "| /service0010: no UUID; /service0010/char0012: its service is not in the tree; "
                 "/service0010/char0012/descriptor0014: its characteristic is not in the tree;"},
        TreeCase{"a characteristic of a service elsewhere",
                 {{'s', "/service0010", Battery, "", -1}, {'c', "/service0010/char0012", Level, "/service0020", -1}},
                 "s16 | /service0010/char0012: its service is not in the tree;"},
        TreeCase{"another device's objects are not this one's",
                 {{'s', "/service0010", Battery, "", -1},
                  {'s', "/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2_9/service0020", Battery, "", -1}},
                 "s16 |"}};
    // Each case is read twice from the same objects, and the two renders must match.
    for (const auto& c : cases) {
        Objects objects = Build(c.entries);
        auto tree = host::bluez::ReadGattTree(Dev, objects);
        EXPECT_EQ(Render(tree), c.tree) << c.what;
        EXPECT_EQ(Render(host::bluez::ReadGattTree(Dev, objects)), Render(tree))
            << c.what << ": the same objects, the same tree";
    }
}

}  // namespace
}  // namespace kestrane
