// kestrane-bluez-sim: serves the device file's simulated devices as BlueZ
// would, on the system bus (DBUS_SYSTEM_BUS_ADDRESS points it at a private
// one): an adapter, the devices paired, their GATT trees. The devices are
// the host layer's simulated ones (streams, battery, the firmware update's
// device side, presence), and kestrane-blesim acts on them as on the
// service's own.
//
//   kestrane-bluez-sim [--adapter-off] [--unresolved ADDRESS]... [--busy ADDRESS]... [--no-acquire]
//
// --busy: the device's first Connect finds another one under way (BlueZ's
// InProgress); that one connects it a moment later.
//
// The adapter does what BlueZ's does for a client: Powered can be written;
// StartDiscovery/StopDiscovery (one discovery per client, ended when the
// client leaves the bus), SetDiscoveryFilter (checked, hides nothing),
// GetDiscoveryFilters and RemoveDevice. While discovery runs each device in
// reach is heard every half second (its RSSI changes), and one RemoveDevice
// took away comes back, unpaired. Scanners written for real hardware find the
// devices that way.
//
// Notify characteristics offer AcquireNotify (a socket, one value a read)
// unless --no-acquire withholds it; StartNotify/StopNotify always work.
// Prints "ready" once it owns org.bluez. Everything that touches the bus or
// the served state runs on the bus loop's thread; the devices' notifications
// are handed to it.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host/ble/bluez/bus_loop.h"
#include "platform/host/ble/bluez/bus_values.h"
#include "platform/host/ble/bluez/sd_bus_owners.h"
#include "platform/host/ble/device_simulator.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/handles.h"
#include "platform/text.h"

namespace {

using namespace std::chrono_literals;
using host::Bytes;

// Root of every object path served here. Device paths hang below it as "/dev_" plus the bus
// address with underscores, e.g. "/org/bluez/hci0/dev_C0_FF_EE_00_A1_B2".
constexpr const char* AdapterPath = "/org/bluez/hci0";
// Answered both as each characteristic's MTU property and as the second value of an AcquireNotify
// reply.
constexpr std::uint16_t Mtu = 247;  // what the link negotiated

// Picks the branch of GetProperty and the vtable ServeNode registers for a node.
enum class Kind { Adapter, Device, Service, Characteristic, Descriptor };

struct Sim;

// One bus object. It is the userdata of its vtable, so every handler starts from it. Only the
// indices that its kind needs carry meaning; the adapter's are all 0. Nodes are held by
// unique_ptr, so the address given to sd-bus and to the notification registration stays fixed
// while sim.nodes grows.
struct Node {
    Sim* sim = nullptr;
    Kind kind = Kind::Adapter;
    std::size_t device = 0, service = 0, characteristic = 0, descriptor = 0;
    std::string path;
    // Non-null exactly while the object is registered. ServeDeviceObjects skips nodes that have
    // one, and RemoveDeviceObjects skips nodes that lack one, so serving or removing twice does
    // nothing.
    sd_bus_slot* slot = nullptr;  // while served
};

// Served state of one device, kept next to its model. It lives at the same index in Sim::devices
// as the model had in the world's list.
struct DeviceState {
    std::shared_ptr<host::VirtualDevice> model;
    std::string path;
    // Built in main from the model's address: upper case, with a colon before every pair after the
    // first.
    std::string busAddress;  // "C0:FF:EE:00:A1:B2"
    bool connected = false;
    bool resolved = false;
    bool unresolved = false;  // connects, never resolves its services
    bool busy = false;        // its next Connect finds another under way
    bool paired = true;       // until RemoveDevice; found again by discovery, unpaired
    bool removed = false;     // RemoveDevice took its objects off the bus
    // -127 until discovery hears the device. Announce then toggles it between -48 and -52, and
    // RemoveDeviceObjects sets it back to -127.
    std::int16_t rssi = -127;  // as last heard by discovery
    // One handle per model service, at the same index. These are the handles the world's GATT
    // calls take.
    std::vector<HANDLE> serviceHandles;
    // Per service: true once RegisterNotifications has registered it, or found nothing to
    // register. This stops a reconnect from registering the same service again.
    std::vector<bool> registered;
    // Keyed by the characteristic's AttributeHandle, like values and acquired.
    std::set<USHORT> notifying;     // characteristics with a notification session
    // Filled by ReadValue and by notifications of a StartNotify session. A Value read before
    // either finds an empty entry, because GetProperty uses operator[].
    std::map<USHORT, Bytes> values;  // the cached Value of each characteristic
    // Holds pair[0] of the socketpair; the client holds the copy of pair[1] sent in the reply.
    // Release closes it and erases the entry.
    std::map<USHORT, int> acquired;  // our end of each acquired notification socket
};

// All state of the process. main creates one and never frees it, so the lambdas posted to the loop
// can hold it by reference or pointer.
struct Sim {
    host::SimulatedDeviceWorld world;
    std::shared_ptr<host::bluez::BusLoop> loop;
    // Null between a lost connection and the next Serve; Emit sends nothing meanwhile.
    sd_bus* bus = nullptr;  // while connected; the loop thread's
    bool adapterOn = true;
    bool acquire = true;  // offer AcquireNotify
    // Serve runs on every connection to the bus, so this keeps "ready" to a single print.
    bool announced = false;
    // Discovery runs while a client that started it is on the bus and has not
    // stopped it, as BlueZ's does; each run has a number of its own.
    sd_bus_track* discoverers = nullptr;
    // True from the first StartDiscovery until the last client stops or leaves, the adapter powers
    // off, or Serve resets it.
    bool discovering = false;
    // Bumped on every start and stop and by Serve. An Announce chain carries the number it began
    // under and ends once it differs, so a stop followed by a start never leaves two chains
    // running.
    unsigned discoveryRun = 0;
    // Same order as the model list, so a node's device index picks its DeviceState.
    std::vector<DeviceState> devices;
    // Creation order is the adapter, then per device: the device, each service, each
    // characteristic followed by its descriptors. Parents therefore always come before children.
    std::vector<std::unique_ptr<Node>> nodes;
    // Slots not tied to a node (the object manager). Serve releases them before registering on a
    // new connection.
    std::vector<sd_bus_slot*> slots;
};

// What happened, for the log people read (scripts/bluez-sim.sh keeps it).
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line per event on stderr; the newline is added here.
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Formats the UUID through its GUID text, then narrows it for the bus.
std::string UuidText(const BTH_LE_UUID& u) { return platform::Narrow(host::GuidText(host::UuidGuid(u))); }

// Four lowercase hex digits, e.g. 0x2a gives "002a". This is the path segment after "service",
// "char" and "desc".
std::string Handle4(USHORT h) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", h);
    return text;
}

// Indexes the model with the node's indices without checking them; main builds those indices from
// the same model.
host::VirtualService& ModelService(Sim& sim, const Node& n) {
    return sim.devices[n.device].model->services[n.service];
}
host::VirtualCharacteristic& ModelChar(Sim& sim, const Node& n) {
    return ModelService(sim, n).characteristics[n.characteristic];
}

// Always in this order, e.g. a readable, notifiable record gives {"read","notify"}.
std::vector<std::string> FlagsOf(const BTH_LE_GATT_CHARACTERISTIC& r) {
    std::vector<std::string> flags;
    if (r.IsBroadcastable) flags.push_back("broadcast");
    if (r.IsReadable) flags.push_back("read");
    if (r.IsWritableWithoutResponse) flags.push_back("write-without-response");
    if (r.IsWritable) flags.push_back("write");
    if (r.IsNotifiable) flags.push_back("notify");
    if (r.IsIndicatable) flags.push_back("indicate");
    return flags;
}

// Once an append fails, the later strings are skipped and the error is returned with the container
// left open. An empty list gives an empty array.
int AppendStrings(sd_bus_message* reply, const std::vector<std::string>& texts, char type = 's') {
    const char contents[2] = {type, 0};
    int r = sd_bus_message_open_container(reply, 'a', contents);
    for (const auto& t : texts)
        if (r >= 0) r = sd_bus_message_append_basic(reply, type, t.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

// The one getter for every property of every kind. Each branch tests names, and its last line
// answers the one name its table has that is not tested (Discoverable, UUIDs, Device, or Value).
// This holds only while the vtables list exactly those names.
int GetProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
    auto& n = *static_cast<Node*>(userdata);
    Sim& sim = *n.sim;
    std::string p = property;
    auto text = [&](const std::string& t) { return sd_bus_message_append(reply, "s", t.c_str()); };
    auto path = [&](const std::string& t) { return sd_bus_message_append(reply, "o", t.c_str()); };
    auto flag = [&](bool b) { return sd_bus_message_append(reply, "b", b ? 1 : 0); };
    auto number = [&](USHORT v) { return sd_bus_message_append(reply, "q", v); };
    switch (n.kind) {
        case Kind::Adapter:
            // A fixed address; nothing else refers to it.
            if (p == "Address") return text("00:00:5E:00:53:00");
            if (p == "AddressType") return text("public");
            if (p == "Name" || p == "Alias") return text("kestrane-sim");
            if (p == "Powered") return flag(sim.adapterOn);
            if (p == "Discovering") return flag(sim.discovering);
            if (p == "Pairable") return flag(true);
            if (p == "Class") return sd_bus_message_append(reply, "u", 0u);
            if (p == "UUIDs") return AppendStrings(reply, {});
            if (p == "Roles") return AppendStrings(reply, {"central"});
            // Discoverable is the only adapter property that falls through to here.
            return flag(false);  // Discoverable
        case Kind::Device: {
            DeviceState& d = sim.devices[n.device];
            if (p == "Address") return text(d.busAddress);
            if (p == "Name" || p == "Alias")
                return text(d.model->name ? platform::ToUtf8(*d.model->name) : d.busAddress);
            // Stays true until RemoveDevice; a device that discovery finds again keeps it false.
            if (p == "Paired" || p == "Bonded" || p == "Trusted") return flag(d.paired);
            if (p == "RSSI") return sd_bus_message_append(reply, "n", d.rssi);
            if (p == "Blocked" || p == "LegacyPairing") return flag(false);
            if (p == "AddressType") return text("public");
            if (p == "Connected") return flag(d.connected);
            if (p == "ServicesResolved") return flag(d.resolved);
            if (p == "Adapter") return path(AdapterPath);
            std::vector<std::string> uuids;
            for (const auto& s : d.model->services) uuids.push_back(UuidText(s.record.ServiceUuid));
            // One UUID per model service, in model order.
            return AppendStrings(reply, uuids);  // UUIDs
        }
        case Kind::Service: {
            const auto& s = ModelService(sim, n);
            if (p == "UUID") return text(UuidText(s.record.ServiceUuid));
            if (p == "Primary") return flag(true);
            if (p == "Handle") return number(s.record.AttributeHandle);
            return path(sim.devices[n.device].path);  // Device
        }
        case Kind::Characteristic: {
            const auto& c = ModelChar(sim, n);
            DeviceState& d = sim.devices[n.device];
            if (p == "UUID") return text(UuidText(c.record.CharacteristicUuid));
            // The parent's path is this path up to its last '/', e.g. ".../service000c/char000e"
            // gives ".../service000c".
            if (p == "Service") return path(n.path.substr(0, n.path.rfind('/')));
            if (p == "Flags") return AppendStrings(reply, FlagsOf(c.record));
            if (p == "Handle") return number(c.record.AttributeHandle);
            if (p == "MTU") return number(Mtu);
            // Counts only StartNotify sessions; an acquired session shows in NotifyAcquired
            // instead.
            if (p == "Notifying") return flag(d.notifying.count(c.record.AttributeHandle) != 0);
            if (p == "NotifyAcquired") return flag(d.acquired.count(c.record.AttributeHandle) != 0);
            // operator[] inserts an empty value for a characteristic never read or notified, so
            // the first Value is an empty array.
            const Bytes& v = d.values[c.record.AttributeHandle];  // Value
            return sd_bus_message_append_array(reply, 'y', v.data(), v.size());
        }
        case Kind::Descriptor: {
            const auto& dsc = ModelChar(sim, n).descriptors[n.descriptor];
            if (p == "UUID") return text(UuidText(dsc.DescriptorUuid));
            if (p == "Characteristic") return path(n.path.substr(0, n.path.rfind('/')));
            if (p == "Handle") return number(dsc.AttributeHandle);
            if (p == "Flags") return AppendStrings(reply, {"read", "write"});
            // A descriptor's Value is always empty, since DescriptorRead refuses every read.
            return sd_bus_message_append_array(reply, 'y', nullptr, 0);  // Value
        }
    }
    // Reached by no Kind value; sd-bus takes the negative errno as the failure.
    return -EINVAL;
}

// names arrives by value, so the terminating null goes onto a copy. While no bus is held, no
// signal is sent, and the result of the emit is ignored.
void Emit(Sim& sim, const std::string& path, const char* iface, std::vector<const char*> names) {
    if (!sim.bus) return;
    names.push_back(nullptr);
    sd_bus_emit_properties_changed_strv(sim.bus, path.c_str(), iface, const_cast<char**>(names.data()));
}

// Model answers as BlueZ's error names.
int BusError(sd_bus_message* m, HRESULT hr) {
    // Only these two HRESULTs have their own BlueZ error names.
    if (hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Operation not permitted");
    if (hr == HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED))
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotConnected", "Not connected");
    // Any other failure carries its code, e.g. "Operation failed (0x80070057)".
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "Operation failed (0x%08x)",
                                      static_cast<unsigned>(hr));
}

// Writes the subscribe bit through the world to every client-configuration descriptor of the
// characteristic, on the handle of the given service index. A characteristic without one is left
// as is, and the result of the write is ignored.
void SetCccd(Sim& sim, DeviceState& d, std::size_t service, host::VirtualCharacteristic& c, bool on) {
    for (auto& dsc : c.descriptors) {
        if (dsc.DescriptorType != ClientCharacteristicConfiguration) continue;
        BTH_LE_GATT_DESCRIPTOR_VALUE v{};
        v.DescriptorType = ClientCharacteristicConfiguration;
        v.ClientCharacteristicConfiguration.IsSubscribeToNotification = on;
        sim.world.BluetoothGATTSetDescriptorValue(d.serviceHandles[service], &dsc, &v, 0);
    }
}

// Ends an acquired session: the client closed its end, or the link went.
void Release(Sim& sim, DeviceState& d, USHORT handle) {
    // An unknown handle returns at once, so a second Release for the same session does nothing.
    auto it = d.acquired.find(handle);
    if (it == d.acquired.end()) return;
    ::close(it->second);
    d.acquired.erase(it);
    // Switches the configuration descriptor off only when no StartNotify session still holds the
    // same handle.
    for (std::size_t s = 0; s < d.model->services.size(); ++s)
        for (auto& c : d.model->services[s].characteristics)
            if (c.record.AttributeHandle == handle && !d.notifying.count(handle)) SetCccd(sim, d, s, c, false);
}

// The device's link went: sessions end, as BlueZ ends them.
void Disconnected(Sim& sim, std::size_t index) {
    // Returns early for a device that is not connected, so SetPowered may call it for every
    // device.
    DeviceState& d = sim.devices[index];
    if (!d.connected) return;
    d.connected = d.resolved = false;
    Log("%s disconnected", d.busAddress.c_str());
    while (!d.acquired.empty()) Release(sim, d, d.acquired.begin()->first);
    {
        // The model's notifying flags are shared with the simulator's threads, so they are cleared
        // under the world's lock.
        std::lock_guard<std::mutex> guard(host::World().lock);
        for (auto& s : d.model->services)
            for (auto& c : s.characteristics) c.notifying = false;
    }
    // Each StartNotify session ends here. Its Notifying signal goes to a path rebuilt exactly as
    // main built it.
    for (std::size_t s = 0; s < d.model->services.size(); ++s)
        for (auto& c : d.model->services[s].characteristics)
            if (d.notifying.erase(c.record.AttributeHandle))
                Emit(sim, d.path + "/service" + Handle4(d.model->services[s].record.AttributeHandle) + "/char" +
                              Handle4(c.record.AttributeHandle),
                     "org.bluez.GattCharacteristic1", {"Notifying"});
    // Both properties are announced together even for an unresolved device, whose ServicesResolved
    // was already false.
    Emit(sim, d.path, "org.bluez.Device1", {"Connected", "ServicesResolved"});
}

// Reachability is changed from outside the loop thread, hence the lock.
bool Present(DeviceState& d) {
    std::lock_guard<std::mutex> guard(host::World().lock);
    return d.model->Reachable();
}

// Receives the device's notifications: registered once the device is there.
void RegisterNotifications(Sim& sim, std::size_t index);

// Does nothing if the device is already connected or no longer in reach. This is what makes the
// delayed connect of a busy device harmless when a later Connect got there first. Notifications
// are registered before the link is marked up.
void ConnectNow(Sim& sim, std::size_t index) {
    DeviceState& d = sim.devices[index];
    if (d.connected || !Present(d)) return;
    RegisterNotifications(sim, index);
    d.connected = true;
    // A device named by --unresolved connects but keeps ServicesResolved false.
    d.resolved = !d.unresolved;
    Log("%s connected", d.busAddress.c_str());
    Emit(sim, d.path, "org.bluez.Device1", {"Connected"});
    if (d.resolved) Emit(sim, d.path, "org.bluez.Device1", {"ServicesResolved"});
}

// Handles Connect and Disconnect. Disconnect is checked first, so it works whatever the adapter
// and presence. Connect is refused in order: adapter off (NotReady), out of reach (Failed),
// already connected, then busy.
int DeviceMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& n = *static_cast<Node*>(userdata);
    Sim& sim = *n.sim;
    DeviceState& d = sim.devices[n.device];
    std::string member = sd_bus_message_get_member(m);
    if (member == "Disconnect") {
        if (!d.connected) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotConnected", "Not Connected");
        // The answer goes before the signals, as BlueZ's does: a client may
        // drop its bus connection once it sees the link down.
        int r = sd_bus_reply_method_return(m, "");
        Disconnected(sim, n.device);
        return r;
    }
    if (!sim.adapterOn) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotReady", "Resource Not Ready");
    if (!Present(d))
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "le-connection-abort-by-local");
    if (d.connected) return sd_bus_reply_method_errorf(m, "org.bluez.Error.AlreadyConnected", "Already Connected");
    // busy is cleared at once, so only the first Connect meets InProgress. The posted ConnectNow
    // brings the link up 200 ms later unless another Connect already has.
    if (d.busy) {
        d.busy = false;
        sim.loop->PostAfter(200ms, [&sim, index = n.device](sd_bus*) { ConnectNow(sim, index); });
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.InProgress", "In Progress");
    }
    ConnectNow(sim, n.device);
    return sd_bus_reply_method_return(m, "");
}

// Handles every characteristic method. ReadValue and WriteValue go to the world on the service's
// handle. StartNotify, StopNotify and AcquireNotify keep the session sets and the configuration
// descriptor in step.
int CharMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& n = *static_cast<Node*>(userdata);
    Sim& sim = *n.sim;
    DeviceState& d = sim.devices[n.device];
    auto& c = ModelChar(sim, n);
    std::string member = sd_bus_message_get_member(m);
    // Only StartNotify names the lost link; the others fail.
    if (!d.connected)
        return member == "StartNotify"
                   ? sd_bus_reply_method_errorf(m, "org.bluez.Error.NotConnected", "Not Connected")
                   : sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "Not connected");
    // The handle of the service this characteristic belongs to, as made in main.
    HANDLE service = d.serviceHandles[n.service];
    if (member == "ReadValue") {
        // Room for the record's header plus 512 data bytes, the most a GATT value holds.
        std::vector<unsigned char> buffer(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + 512);
        auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
        USHORT needed = 0;
        HRESULT hr = sim.world.BluetoothGATTGetCharacteristicValue(service, &c.record, static_cast<ULONG>(buffer.size()),
                                                                   v, &needed, 0);
        if (FAILED(hr)) return BusError(m, hr);
        Bytes value(v->Data, v->Data + v->DataSize);
        // The value read is cached for the Value property and announced before the reply carries
        // it.
        d.values[c.record.AttributeHandle] = value;
        Emit(sim, n.path, "org.bluez.GattCharacteristic1", {"Value"});
        host::bluez::Message reply;
        int r = sd_bus_message_new_method_return(m, reply.out());
        if (r >= 0) r = sd_bus_message_append_array(reply.get(), 'y', value.data(), value.size());
        // A null bus sends the reply on the connection the call came in on.
        return r < 0 ? r : sd_bus_send(nullptr, reply.get(), nullptr);
    }
    if (member == "WriteValue") {
        const void* data = nullptr;
        std::size_t size = 0;
        // data points into the message m; it is copied into buffer before the world sees it.
        int r = sd_bus_message_read_array(m, 'y', &data, &size);
        host::bluez::Properties options;
        if (r >= 0) r = host::bluez::ReadProperties(m, options);
        if (r < 0) return r;
        std::string type = host::bluez::Text(options, "type");
        // A missing type means a command only when the characteristic cannot be written with a
        // response. For example, a write-without-response-only characteristic with no type is
        // allowed, and type "command" on a write-only one gets NotSupported.
        bool command = type == "command" || (type.empty() && !c.record.IsWritable);
        if (command ? !c.record.IsWritableWithoutResponse : !c.record.IsWritable)
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotSupported", "Operation is not supported");
        // At least one byte of Data, so an empty write still has a valid record, with DataSize 0.
        std::vector<unsigned char> buffer(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + std::max<std::size_t>(size, 1));
        auto* v = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(buffer.data());
        v->DataSize = static_cast<ULONG>(size);
        if (size) std::memcpy(v->Data, data, size);
        HRESULT hr = sim.world.BluetoothGATTSetCharacteristicValue(service, &c.record, v, 0, 0);
        if (FAILED(hr)) return BusError(m, hr);
        return sd_bus_reply_method_return(m, "");
    }
    // Only read by StartNotify and StopNotify; AcquireNotify returns before it is used.
    bool on = member == "StartNotify";
    // Applies to AcquireNotify too, before its own check for notify.
    if (!c.record.IsNotifiable && !c.record.IsIndicatable)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotSupported", "Operation is not supported");
    USHORT handle = c.record.AttributeHandle;
    if (member == "AcquireNotify") {
        // Acquiring needs notify; a characteristic that only indicates is refused.
        if (!c.record.IsNotifiable)
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotSupported", "Operation is not supported");
        // One session per characteristic: an acquired or a StartNotify one already there refuses
        // the other kind.
        if (d.acquired.count(handle) || d.notifying.count(handle))
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Notify acquired");
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so each notification sent is one value per read
        // on the client's end.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "%s", std::strerror(errno));
        // pair[0] is kept for ValueChanged to send on, and the descriptor is switched on before
        // the reply.
        d.acquired[handle] = pair[0];
        SetCccd(sim, d, n.service, c, true);
        // sd-bus duplicates the descriptor into the reply, so closing pair[1] here leaves the
        // client's copy open.
        int r = sd_bus_reply_method_return(m, "hq", pair[1], Mtu);  // the bus sends a copy
        ::close(pair[1]);
        Emit(sim, n.path, "org.bluez.GattCharacteristic1", {"NotifyAcquired"});
        return r;
    }
    // While acquired, StartNotify gets NotPermitted and StopNotify gets Failed.
    if (d.acquired.count(handle))
        return on ? sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Notify acquired")
                  : sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "Notify acquired");
    // A repeated StartNotify or StopNotify is accepted and writes the descriptor again, but emits
    // Notifying only on a change.
    bool was = d.notifying.count(c.record.AttributeHandle) != 0;
    if (on) d.notifying.insert(c.record.AttributeHandle);
    else d.notifying.erase(c.record.AttributeHandle);
    SetCccd(sim, d, n.service, c, on);
    if (was != on) Emit(sim, n.path, "org.bluez.GattCharacteristic1", {"Notifying"});
    return sd_bus_reply_method_return(m, "");
}

// Every descriptor read is refused, even though the descriptor's Flags list "read".
int DescriptorRead(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Read not permitted");
}
int DescriptorWrite(sd_bus_message* m, void*, sd_bus_error*) {
    // As BlueZ: the configuration descriptor is switched by StartNotify/StopNotify.
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Write not permitted");
}

// ---- the adapter: power and discovery ----

void ServeDeviceObjects(Sim& sim, std::size_t index, bool announce);
void RemoveDeviceObjects(Sim& sim, std::size_t index);

// Does nothing when the state is unchanged. Stopping drops the tracker, so the next StartDiscovery
// builds a fresh one.
void SetDiscovering(Sim& sim, bool on) {
    if (sim.discovering == on) return;
    sim.discovering = on;
    Log("discovery %s", on ? "started" : "stopped");
    ++sim.discoveryRun;
    if (!on) sim.discoverers = sd_bus_track_unref(sim.discoverers);
    Emit(sim, AdapterPath, "org.bluez.Adapter1", {"Discovering"});
}

// While discovery runs, every device in reach is heard again and again: its
// RSSI changes, and a device RemoveDevice took away comes back, unpaired.
void Announce(Sim& sim, unsigned run) {
    // A chain from an earlier run, or one still running after discovery stopped, ends here without
    // reposting.
    if (!sim.discovering || run != sim.discoveryRun) return;
    for (std::size_t i = 0; i < sim.devices.size(); ++i) {
        DeviceState& d = sim.devices[i];
        if (!Present(d)) continue;
        // Alternates between two values; the first hearing after -127 gives -52.
        d.rssi = static_cast<std::int16_t>(d.rssi == -48 ? -52 : -48);
        if (d.removed) {
            Log("%s found again", d.busAddress.c_str());
            // Announced, so clients see InterfacesAdded. removed is cleared there, while paired
            // stays false.
            ServeDeviceObjects(sim, i, true);
        }
        else Emit(sim, d.path, "org.bluez.Device1", {"RSSI"});
    }
    // Reposts itself every 500 ms with the same run number until the run changes.
    sim.loop->PostAfter(500ms, [&sim, run](sd_bus*) { Announce(sim, run); });
}

// sd-bus calls this once the last name in the track has left the bus.
int DiscoverersGone(sd_bus_track*, void* userdata) {
    SetDiscovering(*static_cast<Sim*>(userdata), false);
    return 1;  // handled: not to be called again for this track
}

// The keys BlueZ's SetDiscoveryFilter takes.
const std::vector<std::string> FilterKeys = {"UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData",
                                             "Discoverable", "Pattern"};

// BlueZ's error for a malformed or unsupported argument.
int InvalidArguments(sd_bus_message* m) {
    return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
}

// GetDiscoveryFilters and RemoveDevice work with the adapter off; SetDiscoveryFilter,
// StartDiscovery and StopDiscovery then get NotReady.
int AdapterMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Sim& sim = *static_cast<Node*>(userdata)->sim;
    std::string member = sd_bus_message_get_member(m);
    if (member == "GetDiscoveryFilters") {
        host::bluez::Message reply;
        int r = sd_bus_message_new_method_return(m, reply.out());
        if (r >= 0) r = AppendStrings(reply.get(), FilterKeys);
        return r < 0 ? r : sd_bus_send(nullptr, reply.get(), nullptr);
    }
    if (member == "RemoveDevice") {
        const char* path = nullptr;
        int r = sd_bus_message_read(m, "o", &path);
        if (r < 0) return InvalidArguments(m);
        for (std::size_t i = 0; i < sim.devices.size(); ++i) {
            DeviceState& d = sim.devices[i];
            // A path already removed counts as unknown and falls through to DoesNotExist.
            if (d.path != path || d.removed) continue;
            // Replied before the signals, as Disconnect does.
            r = sd_bus_reply_method_return(m, "");
            Log("%s removed", d.busAddress.c_str());
            // The link goes down first, then the objects leave the bus, children first.
            Disconnected(sim, i);
            RemoveDeviceObjects(sim, i);
            return r;
        }
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    if (!sim.adapterOn) return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotReady", "Resource Not Ready");
    if (member == "SetDiscoveryFilter") {
        host::bluez::Properties filter;
        if (host::bluez::ReadProperties(m, filter) < 0) return InvalidArguments(m);
        for (const auto& [key, value] : filter)
            if (std::find(FilterKeys.begin(), FilterKeys.end(), key) == FilterKeys.end()) return InvalidArguments(m);
        if (host::bluez::Has(filter, "Transport")) {
            std::string transport = host::bluez::Text(filter, "Transport");
            if (transport != "auto" && transport != "le" && transport != "bredr") return InvalidArguments(m);
        }
        // RSSI and Pathloss in one filter are refused together; either alone is accepted.
        if (host::bluez::Has(filter, "RSSI") && host::bluez::Has(filter, "Pathloss")) return InvalidArguments(m);
        // Every device here is a low-energy one in reach: no filter hides any.
        return sd_bus_reply_method_return(m, "");
    }
    // Can be null on a connection without unique names; such a caller is never tracked.
    const char* sender = sd_bus_message_get_sender(m);
    if (member == "StartDiscovery") {
        // The same client starting twice gets InProgress, while another client joins the discovery
        // already running.
        if (sim.discoverers && sender && sd_bus_track_count_name(sim.discoverers, sender) > 0)
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.InProgress", "Operation already in progress");
        // The tracker is made on the first start and calls DiscoverersGone with sim when its last
        // name leaves.
        if (!sim.discoverers) {
            int r = sd_bus_track_new(sim.bus, &sim.discoverers, DiscoverersGone, &sim);
            if (r < 0) return r;
        }
        if (sender) sd_bus_track_add_name(sim.discoverers, sender);
        int r = sd_bus_reply_method_return(m, "");
        // Only the first client starts a run; its first Announce comes 100 ms later.
        if (!sim.discovering) {
            SetDiscovering(sim, true);
            unsigned run = sim.discoveryRun;
            sim.loop->PostAfter(100ms, [&sim, run](sd_bus*) { Announce(sim, run); });
        }
        return r;
    }
    // StopDiscovery
    if (!sim.discoverers || !sender || sd_bus_track_count_name(sim.discoverers, sender) == 0)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "No discovery started");
    // When the last tracked client stops, discovery ends and the tracker is released.
    sd_bus_track_remove_name(sim.discoverers, sender);
    int r = sd_bus_reply_method_return(m, "");
    if (sim.discoverers && sd_bus_track_count(sim.discoverers) == 0) SetDiscovering(sim, false);
    return r;
}

// Powering the adapter off ends discovery and every link, as BlueZ does.
int SetPowered(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
               sd_bus_error*) {
    // The setter of Powered.
    Sim& sim = *static_cast<Node*>(userdata)->sim;
    int on = 0;
    int r = sd_bus_message_read(value, "b", &on);
    if (r < 0) return r;
    // Writing the current value changes nothing and emits nothing.
    if (sim.adapterOn == (on != 0)) return 0;
    sim.adapterOn = on != 0;
    Log("adapter powered %s", on ? "on" : "off");
    if (!sim.adapterOn) {
        // Off ends discovery, then every link; devices keep their objects on the bus.
        SetDiscovering(sim, false);
        for (std::size_t i = 0; i < sim.devices.size(); ++i) Disconnected(sim, i);
    }
    Emit(sim, AdapterPath, "org.bluez.Adapter1", {"Powered"});
    return 0;
}

// Emits marks properties that Emit announces when they change; Const ones never change while
// served.
constexpr auto Emits = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
constexpr auto Const = SD_BUS_VTABLE_PROPERTY_CONST;

// Discoverable is answered by GetProperty's fallback, since it is not tested by name.
const sd_bus_vtable AdapterTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartDiscovery", "", "", AdapterMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopDiscovery", "", "", AdapterMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetDiscoveryFilter", "a{sv}", "", AdapterMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDiscoveryFilters", "", "as", AdapterMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RemoveDevice", "o", "", AdapterMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Address", "s", GetProperty, 0, Const),
    SD_BUS_PROPERTY("AddressType", "s", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Name", "s", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Alias", "s", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Class", "u", GetProperty, 0, Const),
    SD_BUS_WRITABLE_PROPERTY("Powered", "b", GetProperty, SetPowered, 0, Emits),
    SD_BUS_PROPERTY("Discoverable", "b", GetProperty, 0, Emits),
    SD_BUS_PROPERTY("Pairable", "b", GetProperty, 0, Emits),
    SD_BUS_PROPERTY("Discovering", "b", GetProperty, 0, Emits),
    SD_BUS_PROPERTY("UUIDs", "as", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Roles", "as", GetProperty, 0, Const),
    SD_BUS_VTABLE_END};

// A device without a name has no Name property.
std::vector<sd_bus_vtable> DeviceTable(bool named) {
    // Name is appended last, only when the model has one.
    std::vector<sd_bus_vtable> t = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Connect", "", "", DeviceMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Disconnect", "", "", DeviceMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("Address", "s", GetProperty, 0, Const),
        SD_BUS_PROPERTY("AddressType", "s", GetProperty, 0, Const),
        SD_BUS_PROPERTY("Alias", "s", GetProperty, 0, Const),
        SD_BUS_PROPERTY("Paired", "b", GetProperty, 0, Emits),
        SD_BUS_PROPERTY("Bonded", "b", GetProperty, 0, Emits),
        SD_BUS_PROPERTY("Trusted", "b", GetProperty, 0, Emits),
        SD_BUS_PROPERTY("RSSI", "n", GetProperty, 0, Emits),
        SD_BUS_PROPERTY("Blocked", "b", GetProperty, 0, Const),
        SD_BUS_PROPERTY("LegacyPairing", "b", GetProperty, 0, Const),
        SD_BUS_PROPERTY("Connected", "b", GetProperty, 0, Emits),
        SD_BUS_PROPERTY("ServicesResolved", "b", GetProperty, 0, Emits),
        SD_BUS_PROPERTY("Adapter", "o", GetProperty, 0, Const),
        SD_BUS_PROPERTY("UUIDs", "as", GetProperty, 0, Const)};
    if (named) t.push_back(SD_BUS_PROPERTY("Name", "s", GetProperty, 0, Const));
    t.push_back(SD_BUS_VTABLE_END);
    return t;
}

// A service has no methods; all four properties are answered by GetProperty.
const sd_bus_vtable ServiceTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Primary", "b", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Device", "o", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Handle", "q", GetProperty, 0, Const),
    SD_BUS_VTABLE_END};

// Only a characteristic that offers AcquireNotify has NotifyAcquired.
std::vector<sd_bus_vtable> CharTable(bool acquiring) {
    // AcquireNotify and NotifyAcquired are appended only for the acquiring table.
    std::vector<sd_bus_vtable> t = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ReadValue", "a{sv}", "ay", CharMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("WriteValue", "aya{sv}", "", CharMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StartNotify", "", "", CharMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("StopNotify", "", "", CharMethod, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("UUID", "s", GetProperty, 0, Const),
        SD_BUS_PROPERTY("Service", "o", GetProperty, 0, Const),
        SD_BUS_PROPERTY("Flags", "as", GetProperty, 0, Const),
        SD_BUS_PROPERTY("Handle", "q", GetProperty, 0, Const),
        SD_BUS_PROPERTY("MTU", "q", GetProperty, 0, Const),
        SD_BUS_PROPERTY("Notifying", "b", GetProperty, 0, Emits),
        SD_BUS_PROPERTY("Value", "ay", GetProperty, 0, Emits)};
    if (acquiring) {
        t.push_back(SD_BUS_METHOD("AcquireNotify", "a{sv}", "hq", CharMethod, SD_BUS_VTABLE_UNPRIVILEGED));
        t.push_back(SD_BUS_PROPERTY("NotifyAcquired", "b", GetProperty, 0, Emits));
    }
    t.push_back(SD_BUS_VTABLE_END);
    return t;
}

// Both methods refuse: descriptors are visible but never read or written over the bus.
const sd_bus_vtable DescTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", DescriptorRead, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", DescriptorWrite, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("UUID", "s", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Characteristic", "o", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Handle", "q", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Flags", "as", GetProperty, 0, Const),
    SD_BUS_PROPERTY("Value", "ay", GetProperty, 0, Emits),
    SD_BUS_VTABLE_END};

// Runs on the device's link thread. It copies out the value and posts it, so DeviceState is
// touched only on the loop thread, and posts keep the order of notifications.
void ValueChanged(BTH_LE_GATT_EVENT_TYPE, PVOID parameter, PVOID context) {
    // On the device's link thread: hand the value to the bus loop, in order.
    auto* node = static_cast<Node*>(context);
    auto* event = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT*>(parameter);
    // The changed handle minus one is the key the characteristic maps use, e.g. 0x000f gives
    // 0x000e.
    USHORT declaration = static_cast<USHORT>(event->ChangedAttributeHandle - 1);
    Bytes value(event->CharacteristicValue->Data, event->CharacteristicValue->Data + event->CharacteristicValue->DataSize);
    Sim* sim = node->sim;
    std::size_t index = node->device;
    // Captures the Sim pointer and device index rather than the node.
    sim->loop->Post([sim, index, declaration, value = std::move(value)](sd_bus*) {
        DeviceState& d = sim->devices[index];
        // A notification arriving after the link went down is dropped.
        if (!d.connected) return;
        if (auto it = d.acquired.find(declaration); it != d.acquired.end()) {
            // Notifications of an acquired session go on its socket alone.
            if (::send(it->second, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
                Release(*sim, d, declaration);
            return;
        }
        // Without a StartNotify session the value is neither cached nor announced.
        if (!d.notifying.count(declaration)) return;
        d.values[declaration] = value;
        // Every characteristic node of this device with the matching handle gets a Value signal.
        for (const auto& n : sim->nodes)
            if (n->kind == Kind::Characteristic && n->device == index &&
                ModelChar(*sim, *n).record.AttributeHandle == declaration)
                Emit(*sim, n->path, "org.bluez.GattCharacteristic1", {"Value"});
    });
}

// For each service not yet registered, one registration covers all its notify or indicate
// characteristics.
void RegisterNotifications(Sim& sim, std::size_t index) {
    DeviceState& d = sim.devices[index];
    for (std::size_t s = 0; s < d.model->services.size(); ++s) {
        if (d.registered[s]) continue;
        std::vector<BTH_LE_GATT_CHARACTERISTIC> notifiable;
        for (const auto& c : d.model->services[s].characteristics)
            if (c.record.IsNotifiable || c.record.IsIndicatable) notifiable.push_back(c.record);
        // A service with nothing to notify is marked done, so later connects skip it.
        if (notifiable.empty()) {
            d.registered[s] = true;
            continue;
        }
        // Sized for the registration header plus one record per characteristic copied below.
        std::vector<unsigned char> buffer(sizeof(BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION) +
                                          notifiable.size() * sizeof(BTH_LE_GATT_CHARACTERISTIC));
        auto* in = reinterpret_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION*>(buffer.data());
        in->NumCharacteristics = static_cast<USHORT>(notifiable.size());
        std::memcpy(in->Characteristics, notifiable.data(), notifiable.size() * sizeof(BTH_LE_GATT_CHARACTERISTIC));
        // Any node of the device carries it to the callback.
        Node* context = nullptr;
        for (const auto& n : sim.nodes)
            if (n->kind == Kind::Device && n->device == index) context = n.get();
        BLUETOOTH_GATT_EVENT_HANDLE event = nullptr;
        // A failed registration leaves registered false, so the next ConnectNow tries again. The
        // event handle is not kept.
        if (SUCCEEDED(sim.world.BluetoothGATTRegisterEvent(d.serviceHandles[s], CharacteristicValueChangedEvent, in,
                                                           ValueChanged, context, &event, 0)))
            d.registered[s] = true;
    }
}

// Registers the node's vtable at its path, with the node as userdata, and records the slot in
// n.slot. A failed registration leaves the slot null.
void ServeNode(Sim& sim, Node& n) {
    auto add = [&](const char* iface, const sd_bus_vtable* table) {
        sd_bus_add_object_vtable(sim.bus, &n.slot, n.path.c_str(), iface, table, &n);
    };
    // sd-bus keeps pointers into the tables: they last as long as the process.
    static const auto named = DeviceTable(true), unnamed = DeviceTable(false);
    static const auto acquirable = CharTable(true), plain = CharTable(false);
    switch (n.kind) {
        case Kind::Adapter: add("org.bluez.Adapter1", AdapterTable); break;
        // The table is chosen by whether the model has a name, matching the Name fallback in
        // GetProperty.
        case Kind::Device: add("org.bluez.Device1", (sim.devices[n.device].model->name ? named : unnamed).data()); break;
        case Kind::Service: add("org.bluez.GattService1", ServiceTable); break;
        case Kind::Characteristic: {
            const auto& r = ModelChar(sim, n).record;
            // Needs both --no-acquire absent and notify on the record.
            bool acquiring = sim.acquire && r.IsNotifiable;  // NotifyAcquired only where "notify" is
            add("org.bluez.GattCharacteristic1", (acquiring ? acquirable : plain).data());
            break;
        }
        case Kind::Descriptor: add("org.bluez.GattDescriptor1", DescTable); break;
    }
}

// The adapter node also has device 0, so its kind has to be excluded.
bool OfDevice(const Node& n, std::size_t index) { return n.kind != Kind::Adapter && n.device == index; }

// A device and its GATT tree on the bus again (announced, when discovery
// found it), or taken off it, children first.
void ServeDeviceObjects(Sim& sim, std::size_t index, bool announce) {
    // Serves in nodes order, parents before children, skipping nodes already served; announce adds
    // an InterfacesAdded per object.
    DeviceState& d = sim.devices[index];
    d.removed = false;
    for (auto& n : sim.nodes)
        if (OfDevice(*n, index) && !n->slot) {
            ServeNode(sim, *n);
            if (announce) sd_bus_emit_object_added(sim.bus, n->path.c_str());
        }
}

// Marks the device removed and unpaired and resets its RSSI. It then walks nodes backwards so
// children go first, emitting InterfacesRemoved before releasing each slot.
void RemoveDeviceObjects(Sim& sim, std::size_t index) {
    DeviceState& d = sim.devices[index];
    d.removed = true;
    d.paired = false;
    d.rssi = -127;
    for (auto it = sim.nodes.rbegin(); it != sim.nodes.rend(); ++it) {
        Node& n = **it;
        if (!OfDevice(n, index) || !n.slot) continue;
        sd_bus_emit_object_removed(sim.bus, n.path.c_str());
        n.slot = sd_bus_slot_unref(n.slot);
    }
}

// The loop calls this on every connection to the bus. It releases the old slots, resets discovery,
// registers the object manager and every node except those of removed devices, marks all links
// down, then claims org.bluez.
void Serve(Sim& sim, sd_bus* bus) {
    sim.bus = bus;
    for (auto* slot : sim.slots) sd_bus_slot_unref(slot);
    sim.slots.clear();
    // Slots from an earlier connection are released before anything is registered on the new one.
    for (auto& n : sim.nodes) n->slot = sd_bus_slot_unref(n->slot);
    sim.discoverers = sd_bus_track_unref(sim.discoverers);
    sim.discovering = false;
    // Ends any Announce chain left from before.
    ++sim.discoveryRun;
    sd_bus_slot* manager = nullptr;
    if (sd_bus_add_object_manager(bus, &manager, "/") >= 0) sim.slots.push_back(manager);
    for (auto& n : sim.nodes)
        if (n->kind == Kind::Adapter || !sim.devices[n->device].removed) ServeNode(sim, *n);
    // Links do not survive a new connection; no signal is sent for this.
    for (std::size_t i = 0; i < sim.devices.size(); ++i) sim.devices[i].connected = sim.devices[i].resolved = false;
    // Flags 0: the name is not shared or taken over; failing to own it ends the process with
    // status 1.
    int r = sd_bus_request_name(bus, "org.bluez", 0);
    if (r < 0) {
        std::fprintf(stderr, "kestrane-bluez-sim: cannot own org.bluez: %s\n", std::strerror(-r));
        std::exit(1);
    }
    // "ready" is printed only after the name is first owned.
    if (!sim.announced) {
        sim.announced = true;
        std::printf("ready\n");
        std::fflush(stdout);
    }
}

// A device switched off or out of reach (kestrane-blesim present DEVICE off,
// link DEVICE down) drops its link.
void WatchPresence(Sim& sim) {
    // Runs on the loop thread every 50 ms. It drops the link of any connected device that went out
    // of reach, ends acquired sessions whose client end hung up, then reposts itself.
    sim.loop->PostAfter(50ms, [&sim](sd_bus*) {
        for (std::size_t i = 0; i < sim.devices.size(); ++i)
            if (sim.devices[i].connected && !Present(sim.devices[i])) Disconnected(sim, i);
        // A client closing its end of an acquired socket ends that session.
        for (auto& d : sim.devices) {
            // Handles are collected first because Release erases from acquired.
            std::vector<USHORT> closed;
            for (const auto& [handle, fd] : d.acquired) {
                // No events are requested: POLLHUP and POLLERR are reported regardless, and a zero
                // timeout keeps the check from blocking.
                pollfd p{fd, 0, 0};
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) closed.push_back(handle);
            }
            for (USHORT handle : closed) Release(sim, d, handle);
        }
        WatchPresence(sim);
    });
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("KESTRANE_BLE_BACKEND", "simulated", 1);  // this process's own devices are the model
    // Never freed; the hooks and posted lambdas hold it raw.
    auto* sim = new Sim;                                 // lives as long as the process
    std::set<std::string> unresolved, busy;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--adapter-off") {
            sim->adapterOn = false;
        } else if (a == "--no-acquire") {
            sim->acquire = false;
        } else if ((a == "--unresolved" || a == "--busy") && i + 1 < argc) {
            std::string address;
            for (char c : std::string(argv[++i]))
                if (c != ':') address += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            (a == "--busy" ? busy : unresolved).insert(address);
        } else {
            std::fprintf(stderr, "usage: kestrane-bluez-sim [--adapter-off] [--unresolved ADDRESS]... [--busy ADDRESS]... "
                                 "[--no-acquire]\n");
            return 2;
        }
    }
    // A copy of the device list taken under the lock; devices added to the world afterwards are
    // not served.
    std::vector<std::shared_ptr<host::VirtualDevice>> models;
    {
        std::lock_guard<std::mutex> guard(host::World().lock);
        models = host::World().devices;
    }
    // Appends a node; the order of calls fixes the parent-before-child order the removal relies
    // on.
    auto node = [&](Kind kind, std::size_t d, std::size_t s, std::size_t c, std::size_t k, std::string path) {
        auto n = std::make_unique<Node>();
        *n = Node{sim, kind, d, s, c, k, std::move(path)};
        sim->nodes.push_back(std::move(n));
    };
    // The adapter is always the first node.
    node(Kind::Adapter, 0, 0, 0, 0, AdapterPath);
    for (std::size_t d = 0; d < models.size(); ++d) {
        DeviceState state;
        state.model = models[d];
        // Inserts a colon before every pair after the first and upper-cases, e.g. "c0ffee00a1b2"
        // gives "C0:FF:EE:00:A1:B2".
        for (std::size_t i = 0; i < state.model->address.size(); ++i) {
            if (i && i % 2 == 0) state.busAddress += ':';
            state.busAddress += static_cast<char>(std::toupper(static_cast<unsigned char>(state.model->address[i])));
        }
        std::string underscored = state.busAddress;
        for (char& c : underscored)
            if (c == ':') c = '_';
        // Colons become underscores in the object path.
        state.path = std::string(AdapterPath) + "/dev_" + underscored;
        state.unresolved = unresolved.count(state.model->address) != 0;
        state.busy = busy.count(state.model->address) != 0;
        node(Kind::Device, d, 0, 0, 0, state.path);
        for (std::size_t s = 0; s < state.model->services.size(); ++s) {
            const auto& vs = state.model->services[s];
            // One interface handle per service, pointing at the model and service index.
            // AddHandle's result is what the world's GATT calls take.
            auto handle = std::make_shared<host::InterfaceHandle>();
            handle->device = state.model;
            handle->service = static_cast<int>(s);
            state.serviceHandles.push_back(host::AddHandle(handle));
            // Kept the same length as serviceHandles, so RegisterNotifications can index both by
            // service.
            state.registered.push_back(false);
            // Service paths use the service's attribute handle, and characteristic and descriptor
            // paths nest below.
            std::string sp = state.path + "/service" + Handle4(vs.record.AttributeHandle);
            node(Kind::Service, d, s, 0, 0, sp);
            for (std::size_t c = 0; c < vs.characteristics.size(); ++c) {
                const auto& vc = vs.characteristics[c];
                std::string cp = sp + "/char" + Handle4(vc.record.AttributeHandle);
                node(Kind::Characteristic, d, s, c, 0, cp);
                for (std::size_t k = 0; k < vc.descriptors.size(); ++k)
                    node(Kind::Descriptor, d, s, c, k, cp + "/desc" + Handle4(vc.descriptors[k].AttributeHandle));
            }
        }
        // Pushed in model order, so index d matches the nodes made above.
        sim->devices.push_back(std::move(state));
    }
    // Started before the bus loop.
    host::StartDeviceSimulatorServer();
    host::bluez::BusLoop::Hooks hooks;
    // sd_bus_open_system follows DBUS_SYSTEM_BUS_ADDRESS when it is set.
    hooks.open = [](sd_bus** bus) { return sd_bus_open_system(bus); };
    // Each connection, first or later, registers everything again through Serve.
    hooks.connected = [sim](sd_bus* bus) { Serve(*sim, bus); };
    // Clearing bus keeps Emit silent until Serve runs on the next connection.
    hooks.lost = [sim](const std::string& why) {
        sim->bus = nullptr;
        std::fprintf(stderr, "kestrane-bluez-sim: %s\n", why.c_str());
    };
    sim->loop = host::bluez::BusLoop::Start(std::move(hooks));
    // Started once; it keeps itself going by reposting.
    WatchPresence(*sim);
    // The main thread only waits; all work runs on the loop thread.
    for (;;) ::pause();
}
