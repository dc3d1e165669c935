// A device's GATT tree as BlueZ's object manager reports it, read into the
// records and attribute handles the logic sees. Pure: no bus, so whatever
// BlueZ may report can be tried on it directly.
#pragma once

#include <string>
#include <vector>

#include "platform/gatt.h"
#include "platform/host/ble/bluez/bus_values.h"

namespace host::bluez {

struct TreeCharacteristic {
    std::string path;
    BTH_LE_GATT_CHARACTERISTIC record{};
    std::vector<BTH_LE_GATT_DESCRIPTOR> descriptors;
    std::vector<std::string> descriptorPaths;  // beside `descriptors`
    bool acquirable = false;                    // offers AcquireNotify: notifications on a socket of their own
};

struct TreeService {
    std::string path;
    GUID uuid{};
    BTH_LE_GATT_SERVICE record{};
    std::vector<TreeCharacteristic> characteristics;  // by handle
};

struct GattTree {
    std::vector<TreeService> services;  // by handle
    // Each GATT object of the device that was left out, as "<path>: <why>".
    std::vector<std::string> leftOut;
};

// Every handle in the tree is unique and not 0: a service, a characteristic
// and its value (the next handle), a descriptor. An object whose handle is
// taken already, whose UUID is no UUID or whose parent is not in the tree is
// left out, and said so. The same objects always give the same tree.
GattTree ReadGattTree(const std::string& devicePath, const Objects& objects);

// An object's attribute handle: its Handle property, else the last four hex
// digits of its path; 0 when it has neither.
USHORT HandleOf(const std::string& path, const Properties& properties);

}  // namespace host::bluez
