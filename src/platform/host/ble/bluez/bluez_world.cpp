/*
 * Implements the host's device world over BlueZ on the D-Bus system bus: paired devices become the
 * device-setup view, and opening one of their interface paths yields a handle for the GATT calls.
 * Each GATT call first passes through Ready, which connects the device and reads its GATT tree
 * once, then answers queries from that cached tree. Reads, writes and notification changes go out
 * as method calls posted to the bus loop, and the caller waits on a shared Pending. Signals
 * handled on the loop's thread update link state, drive reconnects and restore notifications.
 * Notified values, from property signals or from acquired sockets, reach the registered callbacks
 * on each device's callback thread.
 */
#include "platform/host/ble/bluez/bluez_world.h"

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/debug_output.h"
#include "platform/host/ble/bluez/bus_loop.h"
#include "platform/host/ble/bluez/bus_values.h"
#include "platform/host/ble/bluez/gatt_tree.h"
#include "platform/host/ble/bluez/sd_bus_owners.h"
#include "platform/host/ble/simulated_world.h"
#include "platform/host/case_blind.h"
#include "platform/host/handles.h"
#include "platform/last_error.h"
#include "platform/text.h"

// Locking: World::lock guards the devices, everything in them and the
// registrations; World::changed is signalled whenever a device's link state
// changes. The bus loop's thread takes the lock only briefly; callers never
// hold it while they wait for the bus. A registration's `calling` is held
// while its callback runs (on the device's callback thread). An acquired
// notification socket is read by a thread of its own, which hands values to
// the device's callback thread; whoever takes it out of its device stops it.
namespace host {
namespace {

using namespace std::chrono_literals;
using bluez::BusLoop;
using bluez::Objects;
using bluez::Properties;

constexpr const char* Service = "org.bluez";
constexpr const char* DeviceIface = "org.bluez.Device1";
constexpr const char* AdapterIface = "org.bluez.Adapter1";
constexpr const char* CharIface = "org.bluez.GattCharacteristic1";
constexpr ULONG WriteWithoutResponseFlag = 0x4;  // BLUETOOTH_GATT_FLAG_WRITE_WITHOUT_RESPONSE

// Milliseconds allowed for a connect and for each GATT method call; it is atomic because
// SetBluezConnectLimit may change it from any thread while calls read it.
std::atomic<long long> connectLimitMs{10000};
std::chrono::milliseconds ConnectLimit() { return std::chrono::milliseconds(connectLimitMs.load()); }

// Adds the prefix and a line end, then converts from UTF-8 because the debug output takes wide
// text.
void Debug(const std::string& text) {
    std::wstring line = platform::FromUtf8("BlueZ: " + text + "\n");
    platform::OutputDebugStringW(line.c_str());
}

// Runs a device's value-changed callbacks in order on a thread of its own.
class CallbackThread {
public:
    // Queues the job, and only on the first post starts a detached worker that runs the jobs one
    // at a time in posting order. The worker drops the lock while a job runs, so later posts never
    // wait for a callback to finish. The state is shared, so the worker keeps it alive on its own.
    void Post(std::function<void()> job) {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->jobs.push_back(std::move(job));
        state_->wake.notify_all();
        if (state_->started) return;
        state_->started = true;
        std::thread([state = state_] {
            std::unique_lock<std::mutex> lock(state->lock);
            // Recorded under the lock before any job runs, so OnThread can tell whether its caller
            // is inside a job.
            state->thread = std::this_thread::get_id();
            for (;;) {
                // Sleeps until a job is queued; the notify_all in Post wakes it.
                state->wake.wait(lock, [&] { return !state->jobs.empty(); });
                auto job = std::move(state->jobs.front());
                state->jobs.pop_front();
                lock.unlock();
                try {
                    job();
                } catch (...) {
                    // a receiver's fault never ends the device's thread
                }
                lock.lock();
            }
        }).detach();  // lives as long as the process, as the devices do
    }
    // True only when called from the worker, for example from inside a callback; always false
    // before the first Post, when no worker exists yet.
    bool OnThread() const {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->started && state_->thread == std::this_thread::get_id();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool started = false;
        std::thread::id thread;
    };
    // Held through a shared_ptr so the detached worker can keep its own reference.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Characteristic = bluez::TreeCharacteristic;
using GattService = bluez::TreeService;

// An acquired notification socket and the thread that reads it; each read
// is one value. Whoever takes it out of its device stops it, once. The
// reader holds it too, so the last owner may be the reader itself.
struct NotifySocket {
    // Closed by the destructor, whichever owner runs it.
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;
    // Marks the stop as intended, then shutdown makes the reader's blocking recv return so its
    // loop ends. The join is skipped when the reader itself calls Stop, because a thread cannot
    // join itself.
    void Stop() {
        stopping.store(true);
        ::shutdown(fd, SHUT_RDWR);
        if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
    }
    // When the reader drops the last reference, it is the thread running this destructor, so it
    // detaches instead of joining. Any other owner joins first, so the fd is never closed while
    // recv runs on it.
    ~NotifySocket() {
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id())
                reader.detach();
            else
                reader.join();
        }
        ::close(fd);
    }
};

// One paired device as the world keeps it across refreshes; its fields are read and written under
// the world's lock_.
struct Device {
    std::string path;     // set once, when first seen
    std::string address;  // set once: lower case, no colons
    std::shared_ptr<VirtualDevice> face;  // what device setup shows of it
    // connected and resolved mirror BlueZ's Connected and ServicesResolved properties; Connect
    // treats the device as ready only when both are true.
    bool connected = false;
    bool resolved = false;
    bool inUse = false;    // opened: the world keeps it connected
    // dropped is set when a link goes down while in use, and cleared once services resolve again,
    // which starts Restore.
    bool dropped = false;  // lost its link while in use
    // Keeps one reconnect loop per device: Reconnect sets it, and it is cleared when a connect
    // succeeds or the device is no longer known.
    bool reconnecting = false;
    // Once true, Ready answers from services without touching the bus; this Device's tree is not
    // read again.
    bool treeRead = false;
    std::vector<GattService> services;
    std::set<USHORT> notifying;  // characteristics the logic has notifications on for
    std::map<USHORT, std::shared_ptr<NotifySocket>> acquired;  // of those, the ones on a socket
    CallbackThread callbacks;

    // Searches every service, or only the one `only` points at, for a characteristic with this
    // attribute handle; returns the first match or null.
    Characteristic* FindCharacteristic(USHORT handle, const GattService* only) {
        for (auto& s : services) {
            if (only && &s != only) continue;
            for (auto& c : s.characteristics)
                if (c.record.AttributeHandle == handle) return &c;
        }
        return nullptr;
    }
};

// A value-changed registration handed out as a handle; it holds its device weakly, so the
// registration alone does not keep a forgotten device alive.
struct Registration : HandleObject {
    std::weak_ptr<Device> device;
    std::vector<USHORT> characteristics;
    PFNBLUETOOTH_GATT_EVENT_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    // Cleared by Unregister and Forget; checked when receivers are chosen and again under calling
    // just before each callback.
    std::atomic<bool> active{true};
    // Held around each callback; Unregister takes it to wait until a running callback returns.
    std::mutex calling;
};

// What opening an interface path yields: the device, and which of its interfaces was opened.
struct Opened : HandleObject {
    std::shared_ptr<Device> device;
    int service = -1;  // the position of a GATT service interface; -1 for the device's own
};

// Builds the service interface path that device setup reports, from the UUID, the address and the
// position as four hex digits (position 2 gives 0002). OpenInterface matches handles against the
// same text, so both depend on this format.
std::wstring ServiceInterfacePath(const GUID& uuid, const std::string& address, int position) {
    wchar_t pos[8];
    std::swprintf(pos, 8, L"%04x", position);
    std::wstring text = GuidText(uuid);
    return L"\\\\?\\BTHLEDevice#{" + text + L"}_Dev_VID&000000_PID&0000_REV&0000_" + platform::Widen(address) +
           L"#8&1a2b3c4d&0&" + pos + L"#{" + text + L"}";
}

// Turns BlueZ's Address, for example AA:BB:CC:DD:EE:0F, into aabbccddee0f: colons are dropped and
// ASCII upper case is lowered.
std::string AddressText(const std::string& busAddress) {
    std::string out;
    for (char c : busAddress)
        if (c != ':') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The outcome of one method call, read on the bus loop's thread.
struct Reply {
    // A D-Bus error name, with errorText holding its message.
    std::string error;  // empty on success
    std::string errorText;
    Objects objects;
    std::vector<std::uint8_t> bytes;
    int fd = -1;  // an acquired socket, ours to close
    // The MTU that AcquireNotify returned; it sizes the reader's buffer.
    std::uint16_t mtu = 0;
};

// Shared between the caller waiting in Call and the bus loop's reply handler; once finished is set
// under lock, the reply is complete. Shared ownership lets a late reply land after the caller has
// stopped waiting.
struct Pending {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    Reply reply;
    // Parses a successful reply into the Reply; a negative result becomes an InvalidSignature
    // error.
    std::function<int(sd_bus_message*, Reply&)> read;
};

class BluezWorld final : public DeviceWorld {
public:
    // Starts the bus loop on the system bus; Connected runs on the loop's thread each time the bus
    // is opened, and Lost each time it goes away.
    BluezWorld() {
        BusLoop::Hooks hooks;
        hooks.open = [](sd_bus** bus) { return sd_bus_open_system(bus); };
        hooks.connected = [this](sd_bus* bus) { Connected(bus); };
        hooks.lost = [this](const std::string& why) { Lost(why); };
        loop_ = BusLoop::Start(std::move(hooks));
    }
    // Collects every acquired socket under the lock and stops them only after releasing it,
    // because Stop joins reader threads that take lock_ when they deliver values.
    ~BluezWorld() override {
        std::vector<std::shared_ptr<NotifySocket>> sockets;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& [path, dev] : devices_) {
                for (auto& [handle, s] : dev->acquired) sockets.push_back(s);
                dev->acquired.clear();
            }
        }
        for (auto& s : sockets) s->Stop();
    }

    // Rereads the paired devices before building the set, so each enumeration shows BlueZ as it is
    // at that moment; the faces are copied under lock and handed to MakeDeviceInfoSet.
    HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR, HWND, DWORD flags) override {
        Refresh();
        std::vector<std::shared_ptr<VirtualDevice>> faces;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& [path, dev] : devices_) faces.push_back(dev->face);
        }
        return MakeDeviceInfoSet(faces, lock_, classGuid, flags);
    }
    // This and the other device-setup calls are answered by sets_, which holds the info sets once
    // they are made.
    BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD i, SP_DEVINFO_DATA* d) override {
        return sets_.SetupDiEnumDeviceInfo(h, i, d);
    }
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO h, SP_DEVINFO_DATA* d, DWORD p, DWORD* t, BYTE* b, DWORD s,
                                           DWORD* r) override {
        return sets_.SetupDiGetDeviceRegistryPropertyW(h, d, p, t, b, s, r);
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, SP_DEVINFO_DATA* d, const GUID* g, DWORD i,
                                     SP_DEVICE_INTERFACE_DATA* o) override {
        return sets_.SetupDiEnumDeviceInterfaces(h, d, g, i, o);
    }
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, SP_DEVICE_INTERFACE_DATA* d,
                                          SP_DEVICE_INTERFACE_DETAIL_DATA_W* o, DWORD s, DWORD* r,
                                          SP_DEVINFO_DATA* i) override {
        return sets_.SetupDiGetDeviceInterfaceDetailW(h, d, o, s, r, i);
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) override { return sets_.SetupDiDestroyDeviceInfoList(h); }

    // Matches the path, ignoring case, to a device's own interface (service -1) or to one of its
    // service interfaces (its index); -2 means no match. The first pass uses the devices already
    // known, and only if nothing matches are they read again and the search repeated. Opening
    // marks the device inUse, which keeps it through refreshes and makes lost links reconnect.
    HANDLE OpenInterface(const std::wstring& path) override {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt == 1) Refresh();
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& [busPath, dev] : devices_) {
                int service = -2;
                if (SameIgnoringCase(path, dev->face->interfacePath)) service = -1;
                for (std::size_t s = 0; s < dev->face->services.size(); ++s)
                    if (SameIgnoringCase(path, dev->face->services[s].interfacePath)) service = static_cast<int>(s);
                if (service == -2) continue;
                auto opened = std::make_shared<Opened>();
                opened->device = dev;
                opened->service = service;
                dev->inUse = true;
                return AddHandle(std::move(opened));
            }
        }
        // Neither pass found the path.
        platform::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // Paired devices are the nodes; a link is up while BlueZ says Connected.
    // What the last read of the paired devices and the signals since left;
    // no bus call, so a caller polling it never waits for the bus.
    std::vector<Node> DeviceNodes() override {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Node> nodes;
        // A link counts as up only for a present device, so an absent device that is still open
        // reports it down.
        for (const auto& [path, dev] : devices_)
            nodes.push_back({dev->face->interfacePath, dev->face->name, dev->face->devInst, dev->face->present,
                             dev->face->present && dev->connected});
        return nodes;
    }

    // A device handle lists all services; a service-interface handle lists only the service behind
    // it, or nothing when that service is not in the tree.
    HRESULT BluetoothGATTGetServices(HANDLE device, USHORT capacity, BTH_LE_GATT_SERVICE* buffer, USHORT* actual,
                                     ULONG) override {
        std::shared_ptr<Device> dev;
        int only = -1;
        // Ready connects the device and reads its tree on first use; afterwards dev and only
        // describe the handle.
        if (HRESULT hr = Ready(device, dev, only); FAILED(hr)) return hr;
        std::vector<BTH_LE_GATT_SERVICE> out;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const GattService* one = only >= 0 ? ServiceAt(*dev, only) : nullptr;
            for (const auto& s : dev->services)
                if (only < 0 || &s == one) out.push_back(s.record);
        }
        return CopyOut(out, capacity, buffer, actual);
    }

    // Lists the characteristics of every service in the handle's scope, or of the one whose
    // attribute handle matches `service`. ERROR_NOT_FOUND comes only when a service was named and
    // none in scope has that handle.
    HRESULT BluetoothGATTGetCharacteristics(HANDLE device, BTH_LE_GATT_SERVICE* service, USHORT capacity,
                                            BTH_LE_GATT_CHARACTERISTIC* buffer, USHORT* actual, ULONG) override {
        std::shared_ptr<Device> dev;
        int only = -1;
        if (HRESULT hr = Ready(device, dev, only); FAILED(hr)) return hr;
        std::vector<BTH_LE_GATT_CHARACTERISTIC> out;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const GattService* one = only >= 0 ? ServiceAt(*dev, only) : nullptr;
            bool found = false;
            for (const auto& s : dev->services) {
                if (only >= 0 && &s != one) continue;
                if (service && s.record.AttributeHandle != service->AttributeHandle) continue;
                found = true;
                for (const auto& c : s.characteristics) out.push_back(c.record);
            }
            if (service && !found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        return CopyOut(out, capacity, buffer, actual);
    }

    // Descriptors come from the tree as it was read; characteristic is required because the lookup
    // goes by its attribute handle.
    HRESULT BluetoothGATTGetDescriptors(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic, USHORT capacity,
                                        BTH_LE_GATT_DESCRIPTOR* buffer, USHORT* actual, ULONG) override {
        if (!characteristic) return E_INVALIDARG;
        std::shared_ptr<Device> dev;
        int only = -1;
        if (HRESULT hr = Ready(device, dev, only); FAILED(hr)) return hr;
        std::vector<BTH_LE_GATT_DESCRIPTOR> out;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto* c = Find(*dev, only, characteristic->AttributeHandle);
            if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            out = c->descriptors;
        }
        return CopyOut(out, capacity, buffer, actual);
    }

    // Only a client characteristic configuration descriptor has an effect, turning notifications
    // on or off. A write to any other known descriptor succeeds without a bus call.
    HRESULT BluetoothGATTSetDescriptorValue(HANDLE device, BTH_LE_GATT_DESCRIPTOR* descriptor,
                                            BTH_LE_GATT_DESCRIPTOR_VALUE* value, ULONG) override {
        if (!descriptor || !value) return E_INVALIDARG;
        std::shared_ptr<Device> dev;
        int only = -1;
        if (HRESULT hr = Ready(device, dev, only); FAILED(hr)) return hr;
        std::string charPath, descPath;
        bool cccd = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto* c = Find(*dev, only, descriptor->CharacteristicHandle);
            if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            // Scans all descriptors, and if several share the handle the last one wins; an empty
            // path afterwards means none had this handle.
            for (std::size_t i = 0; i < c->descriptors.size(); ++i) {
                if (c->descriptors[i].AttributeHandle != descriptor->AttributeHandle) continue;
                cccd = c->descriptors[i].DescriptorType == ClientCharacteristicConfiguration;
                descPath = c->descriptorPaths[i];
            }
            if (descPath.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            charPath = c->path;
        }
        if (!cccd) return S_OK;  // other descriptors hold nothing the logic writes
        if (value->DescriptorType != ClientCharacteristicConfiguration) return E_INVALIDARG;
        // Only the notification flag is read, so a request for indications alone counts as off.
        bool on = value->ClientCharacteristicConfiguration.IsSubscribeToNotification != 0;
        USHORT handle = descriptor->CharacteristicHandle;
        bool acquire = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Already in the requested state, so no call is made. notifying records what the logic
            // wants and is kept across reconnects.
            if (on == (dev->notifying.count(handle) != 0)) return S_OK;
            // An acquirable characteristic uses AcquireNotify and a socket; the others use
            // StartNotify and property signals.
            if (auto* c = dev->FindCharacteristic(handle, nullptr)) acquire = c->acquirable;
        }
        if (acquire) {
            // Turning an acquired characteristic off needs no bus call: the socket is taken out
            // under lock and stopped afterwards, so Stop's join never runs with lock_ held.
            if (!on) {
                std::shared_ptr<NotifySocket> socket;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    dev->notifying.erase(handle);
                    auto it = dev->acquired.find(handle);
                    if (it != dev->acquired.end()) {
                        socket = it->second;
                        dev->acquired.erase(it);
                    }
                }
                if (socket) socket->Stop();  // closing it ends the session
                return S_OK;
            }
            // The socket arrives as a file descriptor in the reply; ReadAcquired duplicates it
            // because the message's own descriptor goes away with the message.
            Reply r = Call(
                charPath, CharIface, "AcquireNotify", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
                ReadAcquired, ConnectLimit());
            if (!r.error.empty()) {
                // Any descriptor the reply carried is ours to close, even on failure.
                if (r.fd >= 0) ::close(r.fd);
                Debug("AcquireNotify on " + charPath + " failed: " + r.error + " " + r.errorText);
                return bluez::HresultOfError(r.error);
            }
            // Records the socket, adds the handle to notifying and starts the socket's reader.
            Acquired(dev, handle, r.fd, r.mtu);
            return S_OK;
        }
        // Values then arrive as property signals; notifying changes only after BlueZ accepts, so a
        // failed call leaves the state as it was.
        Reply r = Call(charPath, CharIface, on ? "StartNotify" : "StopNotify", nullptr, nullptr, ConnectLimit());
        if (!r.error.empty()) {
            Debug((on ? "StartNotify on " : "StopNotify on ") + charPath + " failed: " + r.error + " " + r.errorText);
            return bluez::HresultOfError(r.error);
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (on)
            dev->notifying.insert(handle);
        else
            dev->notifying.erase(handle);
        return S_OK;
    }

    // Registers one callback for a list of characteristics, each of which must lie in the handle's
    // scope. One unknown handle fails the whole registration, and nothing is stored.
    HRESULT BluetoothGATTRegisterEvent(HANDLE service, BTH_LE_GATT_EVENT_TYPE eventType, PVOID eventParameterIn,
                                       PFNBLUETOOTH_GATT_EVENT_CALLBACK callback, PVOID callbackContext,
                                       BLUETOOTH_GATT_EVENT_HANDLE* eventHandle, ULONG) override {
        // Variable length: NumCharacteristics entries follow in Characteristics.
        auto* in = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION*>(eventParameterIn);
        if (eventType != CharacteristicValueChangedEvent || !in || in->NumCharacteristics == 0 || !callback ||
            !eventHandle)
            return E_INVALIDARG;
        std::shared_ptr<Device> dev;
        int only = -1;
        if (HRESULT hr = Ready(service, dev, only); FAILED(hr)) return hr;
        auto reg = std::make_shared<Registration>();
        reg->device = dev;
        reg->callback = callback;
        reg->context = callbackContext;
        std::lock_guard<std::mutex> guard(lock_);
        // Runs with lock_ held; an early return discards reg before it is stored or handed out.
        for (USHORT i = 0; i < in->NumCharacteristics; ++i) {
            USHORT handle = in->Characteristics[i].AttributeHandle;
            if (!Find(*dev, only, handle)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            reg->characteristics.push_back(handle);
        }
        // Stored so Deliver can find it, and returned as a handle so Unregister can find it.
        registrations_.push_back(reg);
        *eventHandle = AddHandle(reg);
        return S_OK;
    }

    // Removes the handle first so a second unregister fails, marks the registration inactive so no
    // new callback starts, then drops it from the list.
    HRESULT BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE eventHandle, ULONG) override {
        auto reg = FindHandleAs<Registration>(eventHandle);
        if (!reg) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        RemoveHandle(eventHandle);
        reg->active.store(false);
        std::shared_ptr<Device> dev;
        {
            std::lock_guard<std::mutex> guard(lock_);
            registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), reg), registrations_.end());
            dev = reg->device.lock();
        }
        // No callback of it runs once this returns, unless it is the caller.
        if (dev && !dev->callbacks.OnThread()) std::lock_guard<std::mutex> wait(reg->calling);
        return S_OK;
    }

    // Reads the value with ReadValue and copies it into the caller's variable-size record.
    // sizeRequired is set even when the buffer is too small, so the caller can retry; a 5-byte
    // value needs offsetof(Data) + 5.
    HRESULT BluetoothGATTGetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                ULONG valueDataSize, BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                                USHORT* sizeRequired, ULONG) override {
        if (!characteristic) return E_INVALIDARG;
        std::shared_ptr<Device> dev;
        int only = -1;
        if (HRESULT hr = Ready(device, dev, only); FAILED(hr)) return hr;
        std::string path;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto* c = Find(*dev, only, characteristic->AttributeHandle);
            if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            if (!c->record.IsReadable) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
            path = c->path;
        }
        Reply r = Call(
            path, CharIface, "ReadValue", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
            [](sd_bus_message* m, Reply& out) {
                const void* data = nullptr;
                std::size_t size = 0;
                // The value arrives as a byte array; an empty array leaves bytes empty.
                int k = sd_bus_message_read_array(m, 'y', &data, &size);
                if (k >= 0 && size) out.bytes.assign(static_cast<const std::uint8_t*>(data),
                                                     static_cast<const std::uint8_t*>(data) + size);
                return k;
            },
            ConnectLimit());
        if (!r.error.empty()) {
            Debug("reading " + path + " failed: " + r.error + " " + r.errorText);
            return bluez::HresultOfError(r.error);
        }
        // The header before Data plus the bytes; valueDataSize is compared with this whole size,
        // not with the data alone.
        std::size_t needed = offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + r.bytes.size();
        if (sizeRequired) *sizeRequired = static_cast<USHORT>(needed);
        if (!value || valueDataSize < needed) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
        value->DataSize = static_cast<ULONG>(r.bytes.size());
        if (!r.bytes.empty()) std::memcpy(value->Data, r.bytes.data(), r.bytes.size());
        return S_OK;
    }

    // Writes with a response when the characteristic allows it, unless the caller asked for no
    // response and the characteristic supports that.
    HRESULT BluetoothGATTSetCharacteristicValue(HANDLE device, BTH_LE_GATT_CHARACTERISTIC* characteristic,
                                                BTH_LE_GATT_CHARACTERISTIC_VALUE* value,
                                                BTH_LE_GATT_RELIABLE_WRITE_CONTEXT, ULONG flags) override {
        if (!characteristic || !value) return E_INVALIDARG;
        std::shared_ptr<Device> dev;
        int only = -1;
        if (HRESULT hr = Ready(device, dev, only); FAILED(hr)) return hr;
        std::string path;
        bool request = true;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto* c = Find(*dev, only, characteristic->AttributeHandle);
            if (!c) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            if (!c->record.IsWritable && !c->record.IsWritableWithoutResponse)
                return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
            // For example, with both IsWritable and IsWritableWithoutResponse true, flags 0x4
            // gives command and flags 0 gives request; with only IsWritableWithoutResponse true,
            // the result is always command.
            request = c->record.IsWritable && !(flags & WriteWithoutResponseFlag && c->record.IsWritableWithoutResponse);
            path = c->path;
        }
        // DataSize bytes are taken from the record's trailing Data into a vector that the append
        // step reads.
        std::vector<std::uint8_t> bytes(value->Data, value->Data + value->DataSize);
        Reply r = Call(
            path, CharIface, "WriteValue",
            [&](sd_bus_message* m) {
                int k = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
                if (k < 0) return k;
                // BlueZ's type option chooses a write with a response (request) or without one
                // (command).
                return sd_bus_message_append(m, "a{sv}", 1, "type", "s", request ? "request" : "command");
            },
            nullptr, ConnectLimit());
        if (!r.error.empty()) {
            Debug("writing " + path + " failed: " + r.error + " " + r.errorText);
            return bluez::HresultOfError(r.error);
        }
        return S_OK;
    }

    // Drops every device and registration; the registrations are marked inactive so callbacks
    // already queued for them do nothing.
    void Forget() override {
        std::vector<std::shared_ptr<Registration>> old;
        {
            std::lock_guard<std::mutex> guard(lock_);
            old.swap(registrations_);
            devices_.clear();
        }
        for (auto& r : old) r->active.store(false);
    }

private:
    // Reports the count even when the buffer is too small, so callers can size a second call, and
    // an empty list succeeds without a buffer. For example, 3 items with capacity 2 give actual 3
    // and ERROR_MORE_DATA, and nothing is copied.
    template <typename T>
    static HRESULT CopyOut(const std::vector<T>& items, USHORT capacity, T* buffer, USHORT* actual) {
        if (!actual) return E_INVALIDARG;
        *actual = static_cast<USHORT>(items.size());
        if (items.empty()) return S_OK;
        if (!buffer || capacity < items.size()) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
        std::memcpy(buffer, items.data(), items.size() * sizeof(T));
        return S_OK;
    }

    // The GATT service behind a service interface: the n-th of the device's
    // services with that interface's UUID. Call locked.
    static const GattService* ServiceAt(const Device& dev, int position) {
        // Counts how many earlier interfaces share this UUID, then returns that occurrence among
        // the services; for interfaces A, B, A and position 2, nth is 1, which selects the second
        // service with UUID A.
        const auto& faces = dev.face->services;
        if (position < 0 || static_cast<std::size_t>(position) >= faces.size()) return nullptr;
        const GUID& uuid = faces[static_cast<std::size_t>(position)].interfaceClass;
        int nth = 0;
        for (int i = 0; i < position; ++i)
            if (faces[static_cast<std::size_t>(i)].interfaceClass == uuid) ++nth;
        for (const auto& s : dev.services)
            if (s.uuid == uuid && nth-- == 0) return &s;
        return nullptr;
    }

    // Returns null when a service handle's service is missing from the tree, so a service handle
    // never reaches characteristics outside its own service.
    static Characteristic* Find(Device& dev, int only, USHORT handle) {
        const GattService* one = only >= 0 ? ServiceAt(dev, only) : nullptr;
        if (only >= 0 && !one) return nullptr;
        return dev.FindCharacteristic(handle, one);
    }

    // Calls a method of org.bluez and waits (at most `limit`) for its reply.
    // Not on the bus loop's thread.
    Reply Call(const std::string& path, const char* iface, const char* member,
               std::function<int(sd_bus_message*)> append, std::function<int(sd_bus_message*, Reply&)> read,
               std::chrono::milliseconds limit) {
        // Shared by this waiter and the async reply; the reply handler holds its own reference
        // through holder, which the slot's destroy callback frees.
        auto pending = std::make_shared<Pending>();
        pending->read = std::move(read);
        // The message is built and sent on the loop's thread; the caller only waits below.
        loop_->Post([pending, path, iface, member, append = std::move(append), limit](sd_bus* bus) {
            auto finish = [](Pending& p, std::string error, std::string text) {
                std::lock_guard<std::mutex> guard(p.lock);
                p.reply.error = std::move(error);
                p.reply.errorText = std::move(text);
                p.finished = true;
                p.done.notify_all();
            };
            // A null bus means the loop has no connection at the moment, so the call fails at once
            // instead of waiting.
            if (!bus) return finish(*pending, "org.freedesktop.DBus.Error.Disconnected", "no system bus");
            bluez::Message m;
            int r = sd_bus_message_new_method_call(bus, m.out(), Service, path.c_str(), iface, member);
            if (r >= 0 && append) r = append(m.get());
            if (r < 0) return finish(*pending, "org.freedesktop.DBus.Error.Failed", std::strerror(-r));
            sd_bus_slot* slot = nullptr;
            // A heap copy of the shared pointer serves as userdata and keeps Pending alive until
            // the slot is destroyed, even after the caller has stopped waiting.
            auto* holder = new std::shared_ptr<Pending>(pending);
            r = sd_bus_call_async(
                bus, &slot, m.get(),
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
                    Pending& p = **static_cast<std::shared_ptr<Pending>*>(userdata);
                    Reply out;
                    // A method error reply becomes the Reply's error, with its name and message.
                    if (const sd_bus_error* e = sd_bus_message_get_error(reply); e && e->name) {
                        out.error = e->name;
                        out.errorText = e->message ? e->message : "";
                    } else if (p.read) {
                        int k = p.read(reply, out);
                        if (k < 0) {
                            out.error = "org.freedesktop.DBus.Error.InvalidSignature";
                            out.errorText = std::strerror(-k);
                        }
                    }
                    std::lock_guard<std::mutex> guard(p.lock);
                    p.reply = std::move(out);
                    p.finished = true;
                    p.done.notify_all();
                    return 1;
                },
                holder, static_cast<std::uint64_t>(limit.count()) * 1000);
            // The call was never sent, so no destroy callback will free holder; it is freed here.
            if (r < 0) {
                delete holder;
                return finish(*pending, "org.freedesktop.DBus.Error.Disconnected", std::strerror(-r));
            }
            sd_bus_slot_set_destroy_callback(slot, [](void* userdata) {
                delete static_cast<std::shared_ptr<Pending>*>(userdata);
            });
            // The bus keeps the call's slot until the reply; ours goes now.
            sd_bus_slot_set_floating(slot, 1);
            sd_bus_slot_unref(slot);
        });
        std::unique_lock<std::mutex> lock(pending->lock);
        // Waits two seconds longer than the bus timeout, so the bus normally answers first;
        // otherwise NoReply is returned while Pending stays alive for a late reply.
        if (!pending->done.wait_for(lock, limit + 2s, [&] { return pending->finished; }))
            return Reply{"org.freedesktop.DBus.Error.NoReply", "no answer in time", {}, {}};
        return pending->reply;
    }

    // Reads every object BlueZ exports, with its interfaces and properties, allowing five seconds.
    Reply ManagedObjects() {
        return Call(
            "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
            [](sd_bus_message* m, Reply& out) { return bluez::ReadObjects(m, out.objects); }, 5s);
    }

    // Reads the paired devices afresh; devices keep their state across reads.
    void Refresh() {
        Reply r = ManagedObjects();
        // Without BlueZ, every known device is marked absent but kept, so open handles keep
        // working.
        if (!r.error.empty()) {
            NoteOnce("no BlueZ on the system bus (" + r.error + " " + r.errorText + "): no devices");
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& [path, dev] : devices_) dev->face->present = false;
            return;
        }
        // Collects adapters that are present but not powered, so the reason devices cannot connect
        // is logged once.
        std::string adapters;
        for (const auto& [path, ifaces] : r.objects) {
            auto a = ifaces.find(AdapterIface);
            if (a != ifaces.end() && !bluez::Flag(a->second, "Powered")) adapters += " " + path;
        }
        if (!adapters.empty()) NoteOnce("adapter off:" + adapters + "; its devices cannot connect");
        else NoteOnce("");
        std::lock_guard<std::mutex> guard(lock_);
        // devInst numbers are given afresh on each refresh, in the map's path order, starting at
        // 1.
        DWORD devInst = 0;
        // Every device starts absent; the last loop marks present the ones BlueZ still exports as
        // devices.
        for (auto& [path, dev] : devices_) dev->face->present = false;
        for (const auto& [path, ifaces] : r.objects) {
            auto d = ifaces.find(DeviceIface);
            // Only paired devices get a face here; the others are skipped.
            if (d == ifaces.end() || !bluez::Flag(d->second, "Paired")) continue;
            const Properties& p = d->second;
            auto& dev = devices_[path];
            // Path, address and the first link state are set only when the device is first seen;
            // later changes arrive as signals.
            if (!dev) {
                dev = std::make_shared<Device>();
                dev->path = path;
                dev->address = AddressText(bluez::Text(p, "Address"));
                dev->connected = bluez::Flag(p, "Connected");
                dev->resolved = bluez::Flag(p, "ServicesResolved");
            }
            // The face is rebuilt each time, so name and services follow BlueZ's current view; a
            // face handed out earlier keeps what it had.
            auto face = std::make_shared<VirtualDevice>();
            if (bluez::Has(p, "Name")) face->name = platform::FromUtf8(bluez::Text(p, "Name"));
            face->address = dev->address;
            face->hardwareIds.push_back(L"BTHLE\\Dev_" + platform::Widen(dev->address));
            face->devInst = ++devInst;
            face->interfacePath = L"\\\\?\\bthle#dev_" + platform::Widen(dev->address) + L"#7&1a2b3c4d&0&" +
                                  platform::Widen(dev->address) + L"#{781aee18-7733-4ce4-add0-91f41c67b592}";
            // Positions count only UUIDs that parse, starting at 1; the order of face->services is
            // the one ServiceAt indexes.
            int position = 0;
            for (const auto& text : bluez::Texts(p, "UUIDs")) {
                auto uuid = bluez::ParseGuid(text);
                if (!uuid) continue;
                VirtualService s;
                s.interfaceClass = *uuid;
                s.interfacePath = ServiceInterfacePath(*uuid, dev->address, ++position);
                face->services.push_back(std::move(s));
            }
            dev->face = std::move(face);
        }
        for (auto it = devices_.begin(); it != devices_.end();) {
            // An unpaired device is gone; one still open stays, absent.
            if (!it->second->face->present && !it->second->inUse) it = devices_.erase(it);
            else ++it;
        }
        // Present means BlueZ still exports the object as a device, whether or not it is still
        // paired.
        for (auto& [path, dev] : devices_)
            if (r.objects.count(path) && r.objects.at(path).count(DeviceIface)) dev->face->present = true;
    }

    // Logs a condition only when it differs from the last one noted, so repeated refreshes do not
    // repeat the message; its own lock keeps it apart from lock_.
    void NoteOnce(const std::string& condition) {
        std::lock_guard<std::mutex> guard(noteLock_);
        if (condition == lastNote_) return;
        lastNote_ = condition;
        if (!condition.empty()) Debug(condition);
    }

    // The opened device, connected with its services resolved and read.
    HRESULT Ready(HANDLE handle, std::shared_ptr<Device>& dev, int& only) {
        // Only handles from OpenInterface qualify; any other handle, a registration included,
        // gives ERROR_INVALID_HANDLE.
        auto opened = FindHandleAs<Opened>(handle);
        if (!opened) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        dev = opened->device;
        only = opened->service;
        std::string path;
        {
            std::unique_lock<std::mutex> lock(lock_);
            // Marking inUse here as well keeps any device reached through a handle in the
            // reconnect logic.
            dev->inUse = true;
            if (dev->treeRead) return S_OK;  // the tree is known: answer from it, as from a cache
            path = dev->path;
        }
        // On first use the device is connected, and the tree is then read from a fresh object
        // listing taken after the connect.
        if (HRESULT hr = Connect(dev); FAILED(hr)) return hr;
        Reply r = ManagedObjects();
        if (!r.error.empty()) {
            Debug("reading the services of " + dev->address + " failed: " + r.error);
            return bluez::HresultOfError(r.error);
        }
        ReadTree(*dev, r.objects);
        return S_OK;
    }

    // Succeeds at once when the device is connected and resolved. Otherwise it asks BlueZ to
    // connect and waits on changed_ for the signals that report both, all within one ConnectLimit
    // counted from the start. AlreadyConnected and InProgress still lead to the wait.
    HRESULT Connect(const std::shared_ptr<Device>& dev) {
        auto deadline = std::chrono::steady_clock::now() + ConnectLimit();
        bool connected = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            connected = dev->connected && dev->resolved;
        }
        if (connected) return S_OK;
        Reply r = Call(dev->path, DeviceIface, "Connect", nullptr, nullptr, ConnectLimit());
        // Another connect under way (ours from a reconnect, or another
        // client's) ends as this one would: wait for it.
        if (r.error == "org.bluez.Error.InProgress")
            Debug(dev->address + ": a connect is already under way; waiting for it");
        else if (!r.error.empty() && r.error != "org.bluez.Error.AlreadyConnected") {
            Debug("connecting " + dev->address + " failed: " + r.error + " " + r.errorText);
            return bluez::HresultOfError(r.error);
        }
        std::unique_lock<std::mutex> lock(lock_);
        // The predicate is checked again on each notify from DeviceChanged or OwnerChanged; the
        // deadline was set before the Connect call, so time spent in that call counts against it.
        if (!changed_.wait_until(lock, deadline, [&] { return dev->connected && dev->resolved; })) {
            lock.unlock();
            Debug(dev->address + " did not resolve its services within " + std::to_string(ConnectLimit().count()) +
                  " ms");
            return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        }
        return S_OK;
    }

    // Builds the services from the object listing and logs every entry the tree reader left out;
    // the result replaces services under lock.
    void ReadTree(Device& dev, const Objects& objects) {
        bluez::GattTree tree = bluez::ReadGattTree(dev.path, objects);
        for (const auto& why : tree.leftOut) Debug(dev.address + ": left out " + why);
        std::lock_guard<std::mutex> guard(lock_);
        dev.services = std::move(tree.services);
        dev.treeRead = true;
    }

    // ---- on the bus loop's thread ----

    void Connected(sd_bus* bus) {
        // Matches from an earlier connection are dropped before new ones are added on this bus.
        slots_.clear();
        auto match = [&](const char* rule, sd_bus_message_handler_t handler) {
            bluez::Slot slot;
            // A match that cannot be added is silently left out.
            if (sd_bus_add_match(bus, slot.out(), rule, handler, this) >= 0) slots_.push_back(std::move(slot));
        };
        // The rules' senders are well-known names, which the bus checks only
        // for signals sent to everyone: a signal addressed to this connection
        // reaches it from anyone. So each handler checks the sender itself.
        match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
              [](sd_bus_message* m, void* self, sd_bus_error*) {
                  auto* world = static_cast<BluezWorld*>(self);
                  // Only signals sent by BlueZ's current unique name are handled.
                  if (world->FromBluez(m)) world->PropertiesChanged(m);
                  return 0;
              });
        match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
              "arg0='org.bluez'",
              [](sd_bus_message* m, void* self, sd_bus_error*) {
                  const char* sender = sd_bus_message_get_sender(m);
                  // Only the bus daemon itself may report owner changes.
                  if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
                  const char *name = nullptr, *before = nullptr, *after = nullptr;
                  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name ||
                      std::strcmp(name, Service) != 0)
                      return 0;
                  auto* world = static_cast<BluezWorld*>(self);
                  // The new owner's unique name, or empty when BlueZ has left the bus.
                  world->bluezOwner_ = after ? after : "";
                  world->OwnerChanged(!world->bluezOwner_.empty());
                  return 0;
              });
        // Learned now, so FromBluez works before any owner change arrives.
        bluezOwner_ = NameOwner(bus, Service);
        bool hadBus = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            hadBus = lostBus_;
            lostBus_ = false;
        }
        // After a lost bus, devices in use are reconnected as if BlueZ had just appeared.
        if (hadBus) {
            Debug("the system bus is back");
            OwnerChanged(true);
        }
    }

    // The unique name that owns `name` now; empty when nobody does.
    static std::string NameOwner(sd_bus* bus, const char* name) {
        bluez::Message reply;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::string owner;
        const char* unique = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, reply.out(), "s", name) >= 0 &&
            sd_bus_message_read(reply.get(), "s", &unique) >= 0 && unique)
            owner = unique;
        sd_bus_error_free(&error);
        return owner;
    }

    // False while the owner is unknown, so signals that arrive before then are ignored.
    bool FromBluez(sd_bus_message* m) const {
        const char* sender = sd_bus_message_get_sender(m);
        return sender && !bluezOwner_.empty() && bluezOwner_ == sender;
    }

    // Runs when the loop loses the bus: matches and the owner are forgotten, the reason is logged
    // only for the first loss in a row, and every link is marked down.
    void Lost(const std::string& why) {
        slots_.clear();
        bluezOwner_.clear();
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            first = !lostBus_;
            lostBus_ = true;
        }
        if (first) Debug(why);
        OwnerChanged(false);
    }

    // BlueZ came to the bus or left it: every link is down; devices in use
    // are connected again once it is back.
    void OwnerChanged(bool present) {
        std::vector<std::shared_ptr<Device>> again;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& [path, dev] : devices_) {
                // BlueZ gone: every link is down, and devices that were in use are marked dropped
                // so their notifications are restored later.
                if (!present) {
                    if (dev->connected && dev->inUse) dev->dropped = true;
                    dev->connected = dev->resolved = false;
                } else if (dev->inUse && !dev->connected) {
                    dev->dropped = true;
                    again.push_back(dev);
                }
            }
            // Wakes any waiting Connect, which then sees the new state.
            changed_.notify_all();
        }
        if (!present) Debug("BlueZ left the system bus");
        // Runs outside the lock, because Reconnect takes it.
        for (auto& dev : again) Reconnect(dev);
    }

    // The signal body is the interface name followed by the changed properties; Device1 changes
    // update link state, and a characteristic's Value change is delivered.
    void PropertiesChanged(sd_bus_message* m) {
        const char* iface = nullptr;
        if (sd_bus_message_read(m, "s", &iface) < 0) return;
        Properties changed;
        if (bluez::ReadProperties(m, changed) < 0) return;
        std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
        if (std::strcmp(iface, DeviceIface) == 0) return DeviceChanged(path, changed);
        if (std::strcmp(iface, CharIface) == 0 && bluez::Has(changed, "Value"))
            return ValueChanged(path, bluez::BytesOf(changed, "Value"));
    }

    // Updates link state from a Device1 signal for a known device; unknown paths are ignored. A
    // link lost while in use starts a reconnect, and services resolving after a drop restore
    // notifications; both run after the lock is released.
    void DeviceChanged(const std::string& path, const Properties& changed) {
        std::shared_ptr<Device> reconnect, restore;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = devices_.find(path);
            if (it == devices_.end()) return;
            auto& dev = it->second;
            if (bluez::Has(changed, "Connected")) {
                bool now = bluez::Flag(changed, "Connected");
                if (dev->connected && !now && dev->inUse) {
                    dev->dropped = true;
                    reconnect = dev;
                }
                dev->connected = now;
                // Losing the link always clears resolved.
                if (!now) dev->resolved = false;
            }
            if (bluez::Has(changed, "ServicesResolved")) {
                dev->resolved = bluez::Flag(changed, "ServicesResolved");
                // For example, a device in use loses its link, so it is marked dropped and
                // reconnects; later Connected and then ServicesResolved arrive true, dropped is
                // cleared, and Restore runs.
                if (dev->resolved && dev->dropped) {
                    dev->dropped = false;
                    restore = dev;
                }
            }
            changed_.notify_all();
        }
        if (reconnect) {
            Debug(reconnect->address + " lost its link; reconnecting");
            Reconnect(reconnect);
        }
        if (restore) Restore(restore);
    }

    // Connects again, retrying until BlueZ says yes.
    void Reconnect(const std::shared_ptr<Device>& dev) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A second request while a reconnect loop runs is dropped.
            if (dev->reconnecting) return;
            dev->reconnecting = true;
        }
        TryConnect(dev);
    }

    // Posts one connect attempt to the loop and repeats it every 300 ms after no bus, a failed
    // send, or an error reply other than AlreadyConnected. The loop ends when the device is
    // connected or no longer known, and reconnecting is then cleared.
    void TryConnect(std::shared_ptr<Device> dev) {
        loop_->Post([this, dev](sd_bus* bus) {
            auto retry = [this, dev] {
                loop_->PostAfter(300ms, [this, dev](sd_bus*) { TryConnect(dev); });
            };
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Checked at each attempt, so a signal reporting the link up, or a Forget, ends
                // the loop.
                if (dev->connected || devices_.count(dev->path) == 0) {
                    dev->reconnecting = false;
                    return;
                }
            }
            if (!bus) return retry();
            // Heap userdata for the reply handler, which takes ownership and frees it; it is freed
            // here instead when the call was not sent.
            auto* self = new std::pair<BluezWorld*, std::shared_ptr<Device>>(this, dev);
            int r = sd_bus_call_method_async(
                bus, nullptr, Service, dev->path.c_str(), DeviceIface, "Connect",
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
                    std::unique_ptr<std::pair<BluezWorld*, std::shared_ptr<Device>>> p(
                        static_cast<std::pair<BluezWorld*, std::shared_ptr<Device>>*>(userdata));
                    BluezWorld* world = p->first;
                    std::shared_ptr<Device> device = p->second;
                    const sd_bus_error* e = sd_bus_message_get_error(reply);
                    // Success or AlreadyConnected ends the loop; the link state itself comes from
                    // the Connected signal.
                    if (e && e->name && std::strcmp(e->name, "org.bluez.Error.AlreadyConnected") != 0) {
                        world->loop_->PostAfter(300ms, [world, device](sd_bus*) { world->TryConnect(device); });
                        return 1;
                    }
                    std::lock_guard<std::mutex> guard(world->lock_);
                    device->reconnecting = false;
                    return 1;
                },
                self, "");
            if (r < 0) {
                delete self;
                retry();
            }
        });
    }

    // Notifications back on after a reconnect, as the logic had them.
    void Restore(const std::shared_ptr<Device>& dev) {
        // Splits the notifying characteristics into those turned on again with StartNotify and
        // those acquired again; handles missing from the tree are skipped.
        std::vector<std::string> paths;
        std::vector<USHORT> acquire;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (USHORT handle : dev->notifying)
                if (auto* c = dev->FindCharacteristic(handle, nullptr)) {
                    if (c->acquirable)
                        acquire.push_back(handle);
                    else
                        paths.push_back(c->path);
                }
        }
        Debug(dev->address + " reconnected; restoring " + std::to_string(paths.size() + acquire.size()) +
              " notification(s)");
        // StartNotify calls are sent without waiting for or checking their replies.
        loop_->Post([paths](sd_bus* bus) {
            if (!bus) return;
            for (const auto& p : paths)
                sd_bus_call_method_async(bus, nullptr, Service, p.c_str(), CharIface, "StartNotify", nullptr, nullptr,
                                         "");
        });
        for (USHORT handle : acquire) Reacquire(dev, handle);
    }

    // Reads the socket handle and MTU from an AcquireNotify reply; the duplicate is numbered at
    // least 3 and is close-on-exec. A negative errno is returned on failure, so Call reports it.
    static int ReadAcquired(sd_bus_message* m, Reply& out) {
        int fd = -1;
        std::uint16_t mtu = 0;
        int r = sd_bus_message_read(m, "hq", &fd, &mtu);
        if (r < 0) return r;
        out.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns the one it carries
        out.mtu = mtu;
        return out.fd < 0 ? -errno : 0;
    }

    // Acquires a characteristic's notifications again, on the bus loop's
    // thread, unless the logic turned them off meanwhile.
    void Reacquire(const std::shared_ptr<Device>& dev, USHORT handle) {
        // Skips when the characteristic is gone or the logic has turned notifications off; the
        // same check is made again when the reply arrives.
        std::string path;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto* c = dev->FindCharacteristic(handle, nullptr);
            if (!c || !dev->notifying.count(handle)) return;
            path = c->path;
        }
        loop_->Post([this, dev, handle, path](sd_bus* bus) {
            if (!bus) return;
            auto* self = new std::tuple<BluezWorld*, std::shared_ptr<Device>, USHORT>(this, dev, handle);
            int r = sd_bus_call_method_async(
                bus, nullptr, Service, path.c_str(), CharIface, "AcquireNotify",
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
                    std::unique_ptr<std::tuple<BluezWorld*, std::shared_ptr<Device>, USHORT>> p(
                        static_cast<std::tuple<BluezWorld*, std::shared_ptr<Device>, USHORT>*>(userdata));
                    auto [world, device, h] = *p;
                    Reply out;
                    // A failed or unreadable reply is dropped without a retry.
                    if (sd_bus_message_is_method_error(reply, nullptr) || ReadAcquired(reply, out) < 0) return 1;
                    bool wanted = false;
                    {
                        std::lock_guard<std::mutex> guard(world->lock_);
                        wanted = device->notifying.count(h) != 0;
                    }
                    // If notifications were turned off meanwhile, the new socket is closed instead
                    // of kept.
                    if (wanted)
                        world->Acquired(device, h, out.fd, out.mtu);
                    else
                        ::close(out.fd);
                    return 1;
                },
                self, "a{sv}", 0);
            if (r < 0) delete self;
        });
    }

    // Starts reading an acquired socket; it replaces any earlier one.
    void Acquired(const std::shared_ptr<Device>& dev, USHORT handle, int fd, std::uint16_t mtu) {
        // The reader holds its own reference, so the NotifySocket lives as long as the thread
        // needs it.
        auto socket = std::make_shared<NotifySocket>();
        socket->fd = fd;
        // The buffer is the MTU but at least 512 bytes: MTU 23 gives 512 and MTU 517 gives 517.
        // Each recv yields one notification.
        socket->reader = std::thread([this, dev, handle, socket, size = std::max<std::size_t>(mtu, 512)] {
            std::vector<std::uint8_t> buffer(size);
            for (;;) {
                ssize_t n = ::recv(socket->fd, buffer.data(), buffer.size(), 0);
                // An interrupted read retries; 0 (closed or shut down) or an error ends the loop.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                Deliver(dev, handle, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), true);
            }
            // A stop requested through Stop ends quietly; otherwise the other side closed the
            // socket.
            if (socket->stopping.load()) return;
            // Closed from the other side: the link went. A reconnect acquires
            // it again; so does this, should the device still be connected.
            Debug(dev->address + ": the notification socket was closed; the link is lost");
            // After 300 ms, acquires again only if this socket is still the current one and the
            // link is up; if a reconnect came in between, Restore does it instead.
            loop_->PostAfter(300ms, [this, dev, handle, socket](sd_bus*) {
                bool again = false;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    auto it = dev->acquired.find(handle);
                    again = it != dev->acquired.end() && it->second == socket && dev->connected && dev->resolved;
                }
                if (again) Reacquire(dev, handle);
            });
        });
        // The map is updated under lock, and the old socket is stopped only after release, because
        // Stop may join its reader.
        std::shared_ptr<NotifySocket> old;
        {
            std::lock_guard<std::mutex> guard(lock_);
            dev->notifying.insert(handle);
            auto& slot = dev->acquired[handle];
            old = slot;
            slot = socket;
        }
        if (old) old->Stop();
    }

    // Maps a Value property change back to a device and characteristic handle by object path, then
    // delivers it as not coming from a socket.
    void ValueChanged(const std::string& path, std::vector<std::uint8_t> value) {
        std::shared_ptr<Device> dev;
        USHORT handle = 0;
        {
            // By path: the handle may come from a Handle property, not the path.
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& [devicePath, d] : devices_) {
                // Searches only devices whose path followed by '/' begins the changed path, e.g.
                // /org/bluez/hci0/dev_X/service0010/char0012 under /org/bluez/hci0/dev_X.
                if (path.compare(0, devicePath.size() + 1, devicePath + "/") != 0) continue;
                for (const auto& s : d->services)
                    for (const auto& c : s.characteristics)
                        if (c.path == path) {
                            dev = d;
                            handle = c.record.AttributeHandle;
                        }
            }
        }
        if (dev) Deliver(dev, handle, std::move(value), false);
    }

    // Hands a notified value to the device's receivers, on its callback thread.
    void Deliver(const std::shared_ptr<Device>& dev, USHORT handle, std::vector<std::uint8_t> value, bool fromSocket) {
        // Receivers are chosen under lock_; their callbacks run later on the device's thread
        // without it.
        std::vector<std::shared_ptr<Registration>> receivers;
        USHORT valueHandle = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto* c = dev->FindCharacteristic(handle, nullptr);
            if (!c) return;
            // Events carry the value handle, while registrations and the tree use the
            // characteristic's attribute handle.
            valueHandle = c->record.CharacteristicValueHandle;
            // A read updates Value too; only a characteristic with
            // notifications on sends what the logic receives, and an
            // acquired one sends them on its socket alone.
            if (!fromSocket && (!dev->notifying.count(handle) || dev->acquired.count(handle))) return;
            for (const auto& r : registrations_) {
                // Only active registrations of this device that listed the handle receive the
                // value.
                if (r->device.lock() != dev || !r->active.load()) continue;
                if (std::find(r->characteristics.begin(), r->characteristics.end(), handle) != r->characteristics.end())
                    receivers.push_back(r);
            }
        }
        if (receivers.empty()) return;
        // One record is built per value and shared by every receiver in turn; it lives until all
        // callbacks for this value have returned.
        dev->callbacks.Post([receivers = std::move(receivers), valueHandle, value = std::move(value)] {
            std::vector<unsigned char> record(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) +
                                              std::max<std::size_t>(value.size(), 1));
            auto* cv = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(record.data());
            cv->DataSize = static_cast<ULONG>(value.size());
            if (!value.empty()) std::memcpy(cv->Data, value.data(), value.size());
            for (const auto& r : receivers) {
                // calling is held across the callback so Unregister can wait for it; active is
                // checked again because it may have been cleared since the receivers were chosen.
                std::lock_guard<std::mutex> calling(r->calling);
                if (!r->active.load()) continue;
                BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
                event.ChangedAttributeHandle = valueHandle;
                event.CharacteristicValueDataSize = value.size();
                event.CharacteristicValue = cv;
                r->callback(CharacteristicValueChangedEvent, &event, r->context);
            }
        });
    }

    // The bus loop; every bus call goes through its Post or PostAfter.
    std::shared_ptr<BusLoop> loop_;
    std::vector<bluez::Slot> slots_;  // the loop thread's alone
    SimulatedDeviceWorld sets_;       // device-info sets, once made, answer alike in every world
    std::mutex lock_;
    // Signalled on each link-state change; Connect waits on it.
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Device>> devices_;  // by object path
    std::vector<std::shared_ptr<Registration>> registrations_;
    // True from Lost until the next Connected; used to log a loss once and to reconnect devices
    // when the bus returns.
    bool lostBus_ = false;
    std::string bluezOwner_;  // org.bluez's unique name; the bus loop's thread only
    std::mutex noteLock_;
    std::string lastNote_;
};

}  // namespace

// Construction starts the bus loop.
std::unique_ptr<DeviceWorld> MakeBluezDeviceWorld() { return std::make_unique<BluezWorld>(); }

// Sets the limit for connects and GATT calls started after this point; calls already waiting keep
// the limit they were given.
void SetBluezConnectLimit(std::chrono::milliseconds limit) { connectLimitMs.store(limit.count()); }

}  // namespace host
