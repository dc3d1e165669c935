// A test-only bluetoothapis.dll for Wine, whose own is a set of stubs: the
// eight GATT calls the service makes, checked as the published API
// reference states and answered by the simulated devices that
// kestrane-wine-devices holds. Never shipped: the installer does not carry
// it, and Windows has the real one.
//
// Argument rules (checked here, before the devices are asked):
// - Every call: an unknown flag bit is ERROR_INVALID_PARAMETER. The
//   queries and the event calls take none; reads take ENCRYPTED,
//   AUTHENTICATED and one of FORCE_READ_FROM_DEVICE / FORCE_READ_FROM_CACHE;
//   writes ENCRYPTED, AUTHENTICATED, WRITE_WITHOUT_RESPONSE, SIGNED_WRITE;
//   descriptor writes ENCRYPTED, AUTHENTICATED.
// - Queries: the count pointer is required; buffer and count are both given
//   or both absent (0/NULL asks for the count: ERROR_MORE_DATA with it); a
//   buffer too small for every item is ERROR_INVALID_USER_BUFFER.
//   Characteristics of a device handle need their service; a service given
//   with a service handle, or a characteristic whose service is not the
//   handle's, is ERROR_ACCESS_DENIED.
// - Value reads: the characteristic is required, and at least one of the
//   value buffer and the size pointer; too small a buffer is
//   ERROR_INVALID_USER_BUFFER, none is ERROR_MORE_DATA with the size.
// - Registration: value-changed events only, with at least one
//   characteristic, a callback and somewhere to put the handle. Callbacks
//   run on a thread of this DLL (one per device, in the device's order)
//   with the caller's context; once BluetoothGATTUnregisterEvent returns,
//   no callback of that registration runs, unless it is called from that
//   callback itself.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gatt.h"
#include "standin/server_link.h"

namespace {

using standin::Kind;
using standin::Op;
using standin::Reader;
using standin::Writer;

constexpr ULONG FlagEncrypted = 0x01, FlagAuthenticated = 0x02, FlagFromDevice = 0x04, FlagFromCache = 0x08,
                FlagSignedWrite = 0x10, FlagWithoutResponse = 0x20;

inline HRESULT Win32(DWORD code) { return HRESULT_FROM_WIN32(code); }
const HRESULT InvalidParameter = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
// What a call answers when the devices cannot be asked at all.
const HRESULT Unreachable = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);

void Sink(Kind kind, Reader& message);
standin::ServerLink& Link() {
    static auto* link = new standin::ServerLink(Sink);  // lives as long as the process
    return *link;
}

// ---- which interface a handle is open on

standin::InterfaceKey KeyOf(HANDLE handle) {
    standin::InterfaceKey key;
    if (!handle || handle == INVALID_HANDLE_VALUE) return key;
    wchar_t path[MAX_PATH + 8] = {};
    DWORD length = ::GetFinalPathNameByHandleW(handle, path, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= MAX_PATH) return key;
    std::wstring text(path, length);
    auto slash = text.find_last_of(L"\\/");
    std::wstring folder = slash == std::wstring::npos ? L"" : text.substr(0, slash);
    auto parent = folder.find_last_of(L"\\/");
    if (parent == std::wstring::npos || _wcsicmp(folder.c_str() + parent + 1, L"kestrane-devices") != 0) return key;
    std::string name;
    for (wchar_t c : text.substr(slash + 1)) name += static_cast<char>(c < 128 ? c : '?');
    if (!standin::ParseKeyFileName(name, key)) key = {};
    return key;
}

Writer& Key(Writer& w, const standin::InterfaceKey& key) {
    return w.Text(std::u16string(key.address.begin(), key.address.end())).U16(key.position);
}

template <typename T>
Writer& Record(Writer& w, const T* record) {
    w.U8(record != nullptr);
    return record ? w.Raw(record, sizeof *record) : w;
}

bool Ask(Writer& request, std::vector<std::uint8_t>& reply) { return Link().Call(request, reply); }

// The attribute handle of the service a service handle is open on.
bool ServiceOf(const standin::InterfaceKey& key, USHORT& attributeHandle) {
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::GetServices));
    Key(w, key).U16(1).U8(1).U8(1).U32(0);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return false;
    Reader r(reply.data(), reply.size());
    HRESULT hr = static_cast<HRESULT>(r.U32());
    USHORT actual = r.U16();
    auto records = r.Blob();
    if (FAILED(hr) || actual != 1 || records.size() != sizeof(BTH_LE_GATT_SERVICE)) return false;
    BTH_LE_GATT_SERVICE service;
    std::memcpy(&service, records.data(), sizeof service);
    attributeHandle = service.AttributeHandle;
    return true;
}

// A query's buffer rules; S_OK when it may go on.
HRESULT CheckQuery(USHORT count, const void* buffer, const USHORT* actual, ULONG flags) {
    if (flags != 0 || !actual) return InvalidParameter;
    if ((buffer == nullptr) != (count == 0)) return InvalidParameter;
    return S_OK;
}

// A query's answer: records copied out; a given buffer too small for them
// all is the caller's fault, not a size query.
template <typename T>
HRESULT QueryAnswer(const std::vector<std::uint8_t>& reply, T* buffer, USHORT count, USHORT* actual) {
    Reader r(reply.data(), reply.size());
    HRESULT hr = static_cast<HRESULT>(r.U32());
    USHORT available = r.U16();
    auto records = r.Blob();
    if (!r.Ok()) return Unreachable;
    *actual = available;
    if (hr == Win32(ERROR_MORE_DATA) && buffer) return Win32(ERROR_INVALID_USER_BUFFER);
    if (SUCCEEDED(hr) && buffer) std::memcpy(buffer, records.data(), std::min<std::size_t>(records.size(), count * sizeof(T)));
    return hr;
}

// ---- registrations and their callbacks

struct Registration {
    PFNBLUETOOTH_GATT_EVENT_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    std::uint64_t hostHandle = 0;
    bool active = true;
    int running = 0;  // callbacks under way
    DWORD runningOn = 0;
};

struct Arrival {
    std::uint32_t id = 0;
    USHORT changed = 0;
    std::vector<std::uint8_t> value;
};

// One callback thread per device: a device's values arrive in its order,
// different devices' at the same time.
struct DeviceThread {
    std::deque<Arrival> queue;
    CONDITION_VARIABLE ready = CONDITION_VARIABLE_INIT;
    DWORD threadId = 0;
};

SRWLOCK lock = SRWLOCK_INIT;  // guards everything below
CONDITION_VARIABLE settled = CONDITION_VARIABLE_INIT;
std::map<std::uint32_t, std::shared_ptr<Registration>> registrations;  // by id, also the caller's handle
std::map<std::uint32_t, std::string> deviceOf;                          // registration id -> device address
std::map<std::string, DeviceThread*> deviceThreads;
std::uint32_t nextId = 1;

DWORD WINAPI RunCallbacks(void* parameter) {
    auto* device = static_cast<DeviceThread*>(parameter);
    std::vector<std::uint8_t> record;
    for (;;) {
        ::AcquireSRWLockExclusive(&lock);
        while (device->queue.empty()) ::SleepConditionVariableSRW(&device->ready, &lock, INFINITE, 0);
        Arrival arrival = std::move(device->queue.front());
        device->queue.pop_front();
        auto found = registrations.find(arrival.id);
        std::shared_ptr<Registration> reg = found == registrations.end() ? nullptr : found->second;
        if (!reg || !reg->active) {
            ::ReleaseSRWLockExclusive(&lock);
            continue;
        }
        ++reg->running;
        reg->runningOn = ::GetCurrentThreadId();
        ::ReleaseSRWLockExclusive(&lock);

        record.assign(offsetof(BTH_LE_GATT_CHARACTERISTIC_VALUE, Data) + std::max<std::size_t>(arrival.value.size(), 1), 0);
        auto* value = reinterpret_cast<BTH_LE_GATT_CHARACTERISTIC_VALUE*>(record.data());
        value->DataSize = static_cast<ULONG>(arrival.value.size());
        if (!arrival.value.empty()) std::memcpy(value->Data, arrival.value.data(), arrival.value.size());
        BLUETOOTH_GATT_VALUE_CHANGED_EVENT event{};
        event.ChangedAttributeHandle = arrival.changed;
        event.CharacteristicValueDataSize = arrival.value.size();
        event.CharacteristicValue = value;
        reg->callback(CharacteristicValueChangedEvent, &event, reg->context);

        ::AcquireSRWLockExclusive(&lock);
        --reg->running;
        reg->runningOn = 0;
        ::ReleaseSRWLockExclusive(&lock);
        ::WakeAllConditionVariable(&settled);
    }
}

// Call with the lock held.
DeviceThread* ThreadFor(const std::string& address) {
    auto& slot = deviceThreads[address];
    if (!slot) {
        slot = new DeviceThread;  // lives as long as the process, as its thread
        HANDLE thread = ::CreateThread(nullptr, 0, RunCallbacks, slot, 0, &slot->threadId);
        if (thread) ::CloseHandle(thread);
    }
    return slot;
}

void Sink(Kind kind, Reader& message) {
    if (kind != Kind::Event) return;
    Arrival arrival;
    arrival.id = message.U32();
    arrival.changed = message.U16();
    arrival.value = message.Blob(standin::MaxValue);
    if (!message.Ok()) return;
    ::AcquireSRWLockExclusive(&lock);
    auto device = deviceOf.find(arrival.id);
    if (device != deviceOf.end()) {
        DeviceThread* thread = ThreadFor(device->second);
        thread->queue.push_back(std::move(arrival));
        ::WakeConditionVariable(&thread->ready);
    }
    ::ReleaseSRWLockExclusive(&lock);
}

}  // namespace

extern "C" {

HRESULT WINAPI BluetoothGATTGetServices(HANDLE hDevice, USHORT ServicesBufferCount, BTH_LE_GATT_SERVICE* ServicesBuffer,
                                        USHORT* ServicesBufferActual, ULONG Flags) {
    if (HRESULT hr = CheckQuery(ServicesBufferCount, ServicesBuffer, ServicesBufferActual, Flags); FAILED(hr)) return hr;
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::GetServices));
    Key(w, KeyOf(hDevice)).U16(ServicesBufferCount).U8(ServicesBuffer != nullptr).U8(1).U32(Flags);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return Unreachable;
    return QueryAnswer(reply, ServicesBuffer, ServicesBufferCount, ServicesBufferActual);
}

HRESULT WINAPI BluetoothGATTGetCharacteristics(HANDLE hDevice, BTH_LE_GATT_SERVICE* Service,
                                               USHORT CharacteristicsBufferCount,
                                               BTH_LE_GATT_CHARACTERISTIC* CharacteristicsBuffer,
                                               USHORT* CharacteristicsBufferActual, ULONG Flags) {
    if (HRESULT hr = CheckQuery(CharacteristicsBufferCount, CharacteristicsBuffer, CharacteristicsBufferActual, Flags);
        FAILED(hr))
        return hr;
    auto key = KeyOf(hDevice);
    if (!key.address.empty() && key.position == 0 && !Service) return InvalidParameter;
    if (!key.address.empty() && key.position != 0 && Service) {
        USHORT own = 0;
        if (ServiceOf(key, own) && own != Service->AttributeHandle) return Win32(ERROR_ACCESS_DENIED);
    }
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::GetCharacteristics));
    Record(Key(w, key), Service).U16(CharacteristicsBufferCount).U8(CharacteristicsBuffer != nullptr).U8(1).U32(Flags);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return Unreachable;
    return QueryAnswer(reply, CharacteristicsBuffer, CharacteristicsBufferCount, CharacteristicsBufferActual);
}

HRESULT WINAPI BluetoothGATTGetDescriptors(HANDLE hDevice, BTH_LE_GATT_CHARACTERISTIC* Characteristic,
                                           USHORT DescriptorsBufferCount, BTH_LE_GATT_DESCRIPTOR* DescriptorsBuffer,
                                           USHORT* DescriptorsBufferActual, ULONG Flags) {
    if (!Characteristic) return InvalidParameter;
    if (HRESULT hr = CheckQuery(DescriptorsBufferCount, DescriptorsBuffer, DescriptorsBufferActual, Flags); FAILED(hr))
        return hr;
    auto key = KeyOf(hDevice);
    if (!key.address.empty() && key.position != 0) {
        USHORT own = 0;
        if (ServiceOf(key, own) && own != Characteristic->ServiceHandle) return Win32(ERROR_ACCESS_DENIED);
    }
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::GetDescriptors));
    Record(Key(w, key), Characteristic).U16(DescriptorsBufferCount).U8(DescriptorsBuffer != nullptr).U8(1).U32(Flags);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return Unreachable;
    return QueryAnswer(reply, DescriptorsBuffer, DescriptorsBufferCount, DescriptorsBufferActual);
}

HRESULT WINAPI BluetoothGATTSetDescriptorValue(HANDLE hDevice, BTH_LE_GATT_DESCRIPTOR* Descriptor,
                                               BTH_LE_GATT_DESCRIPTOR_VALUE* DescriptorValue, ULONG Flags) {
    if (!Descriptor || !DescriptorValue || (Flags & ~(FlagEncrypted | FlagAuthenticated))) return InvalidParameter;
    if (DescriptorValue->DataSize > standin::MaxValue) return InvalidParameter;
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::SetDescriptorValue));
    Record(Key(w, KeyOf(hDevice)), Descriptor).U8(1);
    w.Blob(DescriptorValue, offsetof(BTH_LE_GATT_DESCRIPTOR_VALUE, DataSize));
    w.Blob(DescriptorValue->Data, DescriptorValue->DataSize).U32(Flags);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return Unreachable;
    Reader r(reply.data(), reply.size());
    HRESULT hr = static_cast<HRESULT>(r.U32());
    return r.Ok() ? hr : Unreachable;
}

HRESULT WINAPI BluetoothGATTRegisterEvent(HANDLE hService, BTH_LE_GATT_EVENT_TYPE EventType, PVOID EventParameterIn,
                                          PFNBLUETOOTH_GATT_EVENT_CALLBACK Callback, PVOID CallbackContext,
                                          BLUETOOTH_GATT_EVENT_HANDLE* pEventHandle, ULONG Flags) {
    auto* in = static_cast<BLUETOOTH_GATT_VALUE_CHANGED_EVENT_REGISTRATION*>(EventParameterIn);
    if (EventType != CharacteristicValueChangedEvent || !in || in->NumCharacteristics == 0 || !Callback || !pEventHandle ||
        Flags != 0)
        return InvalidParameter;
    auto key = KeyOf(hService);
    auto reg = std::make_shared<Registration>();
    reg->callback = Callback;
    reg->context = CallbackContext;
    ::AcquireSRWLockExclusive(&lock);
    std::uint32_t id = nextId++;
    // Known before the request leaves: a value may come back before the reply.
    registrations[id] = reg;
    deviceOf[id] = key.address;
    ::ReleaseSRWLockExclusive(&lock);

    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::RegisterEvent));
    Key(w, key).U32(EventType).U8(1).U16(in->NumCharacteristics);
    for (USHORT i = 0; i < in->NumCharacteristics; ++i) w.Raw(&in->Characteristics[i], sizeof(BTH_LE_GATT_CHARACTERISTIC));
    w.U8(1).U8(1).U32(Flags).U32(id);
    std::vector<std::uint8_t> reply;
    HRESULT hr = Unreachable;
    std::uint64_t hostHandle = 0;
    if (Ask(w, reply)) {
        Reader r(reply.data(), reply.size());
        hr = static_cast<HRESULT>(r.U32());
        hostHandle = r.U64();
        if (!r.Ok()) hr = Unreachable;
    }
    ::AcquireSRWLockExclusive(&lock);
    if (SUCCEEDED(hr)) {
        reg->hostHandle = hostHandle;
    } else {
        registrations.erase(id);
        deviceOf.erase(id);
    }
    ::ReleaseSRWLockExclusive(&lock);
    if (SUCCEEDED(hr)) *pEventHandle = reinterpret_cast<BLUETOOTH_GATT_EVENT_HANDLE>(static_cast<std::uintptr_t>(id));
    return hr;
}

HRESULT WINAPI BluetoothGATTUnregisterEvent(BLUETOOTH_GATT_EVENT_HANDLE EventHandle, ULONG Flags) {
    if (Flags != 0) return InvalidParameter;
    auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(EventHandle));
    ::AcquireSRWLockExclusive(&lock);
    auto found = registrations.find(id);
    std::shared_ptr<Registration> reg = found == registrations.end() ? nullptr : found->second;
    ::ReleaseSRWLockExclusive(&lock);
    // An unknown handle is the devices' to refuse, as any other.
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::UnregisterEvent)).U64(reg ? reg->hostHandle : 0).U32(Flags);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return Unreachable;
    Reader r(reply.data(), reply.size());
    HRESULT hr = static_cast<HRESULT>(r.U32());
    if (!r.Ok()) return Unreachable;
    if (FAILED(hr) || !reg) return hr;
    ::AcquireSRWLockExclusive(&lock);
    reg->active = false;
    registrations.erase(id);
    deviceOf.erase(id);
    DWORD self = ::GetCurrentThreadId();
    while (reg->running > 0 && reg->runningOn != self) ::SleepConditionVariableSRW(&settled, &lock, INFINITE, 0);
    ::ReleaseSRWLockExclusive(&lock);
    return S_OK;
}

HRESULT WINAPI BluetoothGATTGetCharacteristicValue(HANDLE hDevice, BTH_LE_GATT_CHARACTERISTIC* Characteristic,
                                                   ULONG CharacteristicValueDataSize,
                                                   BTH_LE_GATT_CHARACTERISTIC_VALUE* CharacteristicValue,
                                                   USHORT* CharacteristicValueSizeRequired, ULONG Flags) {
    const ULONG allowed = FlagEncrypted | FlagAuthenticated | FlagFromDevice | FlagFromCache;
    if (!Characteristic || (!CharacteristicValue && !CharacteristicValueSizeRequired) || (Flags & ~allowed) ||
        (Flags & (FlagFromDevice | FlagFromCache)) == (FlagFromDevice | FlagFromCache))
        return InvalidParameter;
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::GetCharacteristicValue));
    Record(Key(w, KeyOf(hDevice)), Characteristic).U32(CharacteristicValue ? CharacteristicValueDataSize : 0);
    w.U8(CharacteristicValue != nullptr).U8(1).U32(Flags);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return Unreachable;
    Reader r(reply.data(), reply.size());
    HRESULT hr = static_cast<HRESULT>(r.U32());
    USHORT required = r.U16();
    auto data = r.Blob(standin::MaxValue);
    if (!r.Ok()) return Unreachable;
    if (CharacteristicValueSizeRequired) *CharacteristicValueSizeRequired = required;
    if (hr == Win32(ERROR_MORE_DATA) && CharacteristicValue) return Win32(ERROR_INVALID_USER_BUFFER);
    if (SUCCEEDED(hr) && CharacteristicValue) {
        CharacteristicValue->DataSize = static_cast<ULONG>(data.size());
        if (!data.empty()) std::memcpy(CharacteristicValue->Data, data.data(), data.size());
    }
    return hr;
}

HRESULT WINAPI BluetoothGATTSetCharacteristicValue(HANDLE hDevice, BTH_LE_GATT_CHARACTERISTIC* Characteristic,
                                                   BTH_LE_GATT_CHARACTERISTIC_VALUE* CharacteristicValue,
                                                   BTH_LE_GATT_RELIABLE_WRITE_CONTEXT ReliableWriteContext, ULONG Flags) {
    const ULONG allowed = FlagEncrypted | FlagAuthenticated | FlagWithoutResponse | FlagSignedWrite;
    if (!Characteristic || !CharacteristicValue || (Flags & ~allowed)) return InvalidParameter;
    if (CharacteristicValue->DataSize > standin::MaxValue) return InvalidParameter;
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::SetCharacteristicValue));
    Record(Key(w, KeyOf(hDevice)), Characteristic).U8(1);
    w.Blob(CharacteristicValue->Data, CharacteristicValue->DataSize).U64(ReliableWriteContext).U32(Flags);
    std::vector<std::uint8_t> reply;
    if (!Ask(w, reply)) return Unreachable;
    Reader r(reply.data(), reply.size());
    HRESULT hr = static_cast<HRESULT>(r.U32());
    return r.Ok() ? hr : Unreachable;
}

}  // extern "C"
