/*
 * Builds a device's GattTree from object-manager data in three passes, for services, then
 * characteristics, then descriptors. Each pass works over candidates sorted by handle, then by
 * path, so the result does not depend on the order of the input map. One set of claimed handles
 * keeps every handle unique across all passes. Each pass finds its parents through the position
 * maps filled by the pass before it. Any object that is rejected is recorded in leftOut with a
 * reason.
 */
#include "platform/host/ble/bluez/gatt_tree.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include "platform/host/ble/descriptor_types.h"

namespace host::bluez {
namespace {

constexpr const char* ServiceIface = "org.bluez.GattService1";
constexpr const char* CharIface = "org.bluez.GattCharacteristic1";
constexpr const char* DescIface = "org.bluez.GattDescriptor1";

BTH_LE_GATT_DESCRIPTOR_TYPE DescriptorType(const BTH_LE_UUID& u) {
    // A long UUID always gives CustomDescriptor. A short UUID is looked up in DescriptorTypeOf.
    return u.IsShortUuid ? DescriptorTypeOf(u.Value.ShortUuid) : CustomDescriptor;
}

// One object of an interface, in the order handles are given out: by
// handle, then by path, whatever order the objects came in.
struct Candidate {
    USHORT handle;
    std::string path;
    const Properties* properties;
    // Equal handles are ordered by path, so objects with handle 0 keep a fixed order and are then
    // rejected one by one by claim.
    bool operator<(const Candidate& o) const { return std::tie(handle, path) < std::tie(o.handle, o.path); }
};

}  // namespace

// The Handle property is used only when it is an int64 from 1 to 0xFFFF. Otherwise, for example
// Handle 0 on ".../char0010", the handle comes from the path, which here gives 16.
USHORT HandleOf(const std::string& path, const Properties& properties) {
    auto it = properties.find("Handle");
    if (it != properties.end())
        if (auto* v = std::get_if<std::int64_t>(&it->second); v && *v > 0 && *v <= 0xFFFF)
            return static_cast<USHORT>(*v);
    return HandleOfPath(path);
}

GattTree ReadGattTree(const std::string& devicePath, const Objects& objects) {
    GattTree tree;
    // The trailing slash keeps "/dev_A" from matching objects under "/dev_AB".
    const std::string prefix = devicePath + "/";
    std::map<std::string, std::vector<Candidate>> of;  // by interface
    for (const auto& [path, ifaces] : objects) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        // An object that carries more than one of these interfaces becomes a candidate for each of
        // them.
        for (const char* iface : {ServiceIface, CharIface, DescIface}) {
            auto i = ifaces.find(iface);
            if (i != ifaces.end()) of[iface].push_back({HandleOf(path, i->second), path, &i->second});
        }
    }
    std::set<USHORT> taken;
    // Takes the handles an object needs; false, with why, when it cannot.
    auto claim = [&](const Candidate& c, std::initializer_list<unsigned> handles, std::optional<GUID> uuid) {
        std::string why;
        if (!uuid) why = "no UUID";
        for (unsigned h : handles)
            if (why.empty() && (h == 0 || h > 0xFFFF)) why = "no attribute handle";
            else if (why.empty() && taken.count(static_cast<USHORT>(h))) why = "handle " + std::to_string(h) + " taken";
        if (!why.empty()) {
            tree.leftOut.push_back(c.path + ": " + why);
            return false;
        }
        for (unsigned h : handles) taken.insert(static_cast<USHORT>(h));
        return true;
    };
    auto sorted = [&](const char* iface) {
        // Copies the list; of[iface] yields an empty list when the device has no objects of that
        // kind.
        auto list = of[iface];
        std::sort(list.begin(), list.end());
        return list;
    };

    std::map<std::string, std::size_t> servicePos;
    for (const auto& c : sorted(ServiceIface)) {
        auto uuid = ParseGuid(Text(*c.properties, "UUID"));
        if (!claim(c, {c.handle}, uuid)) continue;
        TreeService s;
        s.path = c.path;
        s.uuid = *uuid;
        s.record.ServiceUuid = UuidRecord(*uuid);
        s.record.AttributeHandle = c.handle;
        // Stores a position rather than a reference, since later push_backs may move the vector. A
        // characteristic's Service property must equal a kept service's path.
        servicePos[c.path] = tree.services.size();
        tree.services.push_back(std::move(s));
    }
    std::map<std::string, std::pair<std::size_t, std::size_t>> charPos;
    for (const auto& c : sorted(CharIface)) {
        auto parent = servicePos.find(Text(*c.properties, "Service"));
        if (parent == servicePos.end()) {
            tree.leftOut.push_back(c.path + ": its service is not in the tree");
            continue;
        }
        auto uuid = ParseGuid(Text(*c.properties, "UUID"));
        // A characteristic at 0x0010 claims 0x0010 and 0x0011, so a descriptor reporting 0x0011 is
        // left out as taken.
        if (!claim(c, {c.handle, c.handle + 1u}, uuid)) continue;
        TreeService& s = tree.services[parent->second];
        TreeCharacteristic ch;
        ch.path = c.path;
        auto& rec = ch.record;
        rec.ServiceHandle = s.record.AttributeHandle;
        rec.CharacteristicUuid = UuidRecord(*uuid);
        rec.AttributeHandle = c.handle;
        rec.CharacteristicValueHandle = static_cast<USHORT>(c.handle + 1);
        // Flags not listed here are ignored. Fields not set stay false, because record starts
        // value-initialized.
        for (const auto& f : Texts(*c.properties, "Flags")) {
            if (f == "read") rec.IsReadable = TRUE;
            else if (f == "write") rec.IsWritable = TRUE;
            else if (f == "write-without-response") rec.IsWritableWithoutResponse = TRUE;
            else if (f == "notify") rec.IsNotifiable = TRUE;
            else if (f == "indicate") rec.IsIndicatable = TRUE;
            else if (f == "broadcast") rec.IsBroadcastable = TRUE;
            else if (f == "authenticated-signed-writes") rec.IsSignedWritable = TRUE;
            else if (f == "extended-properties") rec.HasExtendedProperties = TRUE;
        }
        // BlueZ offers AcquireNotify (shows NotifyAcquired) only where the
        // characteristic notifies or indicates.
        ch.acquirable = Has(*c.properties, "NotifyAcquired") && (rec.IsNotifiable || rec.IsIndicatable);
        // A pair of indices, service and characteristic, stays valid while the vectors grow,
        // unlike a pointer.
        charPos[c.path] = {parent->second, s.characteristics.size()};
        s.characteristics.push_back(std::move(ch));
    }
    for (const auto& c : sorted(DescIface)) {
        auto parent = charPos.find(Text(*c.properties, "Characteristic"));
        if (parent == charPos.end()) {
            tree.leftOut.push_back(c.path + ": its characteristic is not in the tree");
            continue;
        }
        auto uuid = ParseGuid(Text(*c.properties, "UUID"));
        if (!claim(c, {c.handle}, uuid)) continue;
        TreeCharacteristic& ch = tree.services[parent->second.first].characteristics[parent->second.second];
        BTH_LE_GATT_DESCRIPTOR d{};
        d.ServiceHandle = ch.record.ServiceHandle;
        d.CharacteristicHandle = ch.record.AttributeHandle;
        d.DescriptorUuid = UuidRecord(*uuid);
        // For example, a short UUID of 0x2902 gives ClientCharacteristicConfiguration.
        d.DescriptorType = DescriptorType(d.DescriptorUuid);
        d.AttributeHandle = c.handle;
        ch.descriptors.push_back(d);  // in handle order: the candidates are
        ch.descriptorPaths.push_back(c.path);
    }
    // Services and characteristics were taken in handle order too.
    return tree;
}

}  // namespace host::bluez
