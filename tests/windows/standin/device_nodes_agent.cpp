// kestrane-wine-devnodes.exe: gives a Wine prefix the device nodes of the
// simulated devices, and keeps them in step with the devices' presence.
//
// For each device: a node of the Bluetooth class with its hardware IDs and
// friendly name, its BLE device interface, and one child node per GATT
// service with an interface in the service UUID's class, all created with
// the device-setup calls. Wine lists an interface as present only when its
// key holds Control\Linked = 1 (a driver would set it), so this writes it.
// A device taken away is hidden as Windows hides it: its node leaves the
// Bluetooth class (ClassGUID) and its interfaces are unlinked; it comes back
// the same way. Every change is confirmed to kestrane-wine-devices, whose
// `present` command returns only then. Prints "ready" once every node is
// made; runs until its server goes away.
#include <winsock2.h>
#include <windows.h>

#include <setupapi.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "standin/server_link.h"

namespace {

using standin::Kind;
using standin::Op;
using standin::Reader;
using standin::Writer;

// {e0cbf06c-cd8b-4647-bb8a-263b43f0f974}
const GUID BluetoothClass = {0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};
// {781aee18-7733-4ce4-add0-91f41c67b592}
const GUID BleDeviceInterface = {0x781aee18, 0x7733, 0x4ce4, {0xad, 0xd0, 0x91, 0xf4, 0x1c, 0x67, 0xb5, 0x92}};
// The class of a GATT service's node, and of a hidden device: neither is
// listed with the Bluetooth class. {4d36e97d-e325-11ce-bfc1-08002be10318}
const GUID OtherClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

const wchar_t EnumKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\";
const wchar_t ClassesKey[] = L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring GuidText(const GUID& g) {
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// "\\?\bthle#dev_x#7&..&x#{guid}" -> "bthle\dev_x\7&..&x"
std::wstring InstanceOf(const std::wstring& interfacePath) {
    std::wstring rest = interfacePath.rfind(L"\\\\?\\", 0) == 0 ? interfacePath.substr(4) : interfacePath;
    auto classPart = rest.rfind(L"#{");
    if (classPart != std::wstring::npos) rest.resize(classPart);
    for (auto& c : rest)
        if (c == L'#') c = L'\\';
    return rest;
}

struct Device {
    std::wstring address;
    bool present = true;
    std::wstring instance;
    std::wstring classText;            // its ClassGUID while present
    std::vector<std::wstring> links;   // its interfaces' Control keys
};

std::map<std::wstring, Device> devices;

void Fail(const char* what, const std::wstring& about) {
    std::fprintf(stderr, "kestrane-wine-devnodes: %s %ls failed (%lu)\n", what, about.c_str(), ::GetLastError());
    std::exit(1);
}

// The Control key of the interface whose symbolic link is `path`, made.
std::wstring LinkKeyOf(const GUID& interfaceClass, const std::wstring& path) {
    std::wstring classKey = ClassesKey + GuidText(interfaceClass);
    HKEY key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    std::wstring found;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD length = 512;
        if (::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::wstring sub = classKey + L"\\" + name + L"\\#";
        wchar_t link[1024];
        DWORD size = sizeof link;
        if (::RegGetValueW(HKEY_LOCAL_MACHINE, sub.c_str(), L"SymbolicLink", RRF_RT_REG_SZ, nullptr, link, &size) ==
                ERROR_SUCCESS &&
            _wcsicmp(link, path.c_str()) == 0) {
            found = sub + L"\\Control";
            break;
        }
    }
    ::RegCloseKey(key);
    return found;
}

void SetDword(const std::wstring& keyPath, const wchar_t* name, DWORD value) {
    HKEY key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        Fail("RegCreateKeyExW", keyPath);
    ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    ::RegCloseKey(key);
}

void SetText(const std::wstring& keyPath, const wchar_t* name, const std::wstring& value) {
    if (::RegSetKeyValueW(HKEY_LOCAL_MACHINE, keyPath.c_str(), name, REG_SZ, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        Fail("RegSetKeyValueW", keyPath);
}

// Makes one node (and its interface, if any); the interface's Control key.
std::wstring MakeNode(HDEVINFO set, const GUID& nodeClass, const std::wstring& instance, const std::vector<std::wstring>* hardwareIds,
                      const std::wstring* name, const GUID* interfaceClass) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!::SetupDiCreateDeviceInfoW(set, instance.c_str(), &nodeClass, nullptr, nullptr, 0, &data))
        Fail("SetupDiCreateDeviceInfoW", instance);
    if (hardwareIds) {
        std::wstring multi;
        for (const auto& id : *hardwareIds) multi += id + L'\0';
        multi += L'\0';
        if (!::SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(multi.data()),
                                                 static_cast<DWORD>(multi.size() * sizeof(wchar_t))))
            Fail("SetupDiSetDeviceRegistryPropertyW(SPDRP_HARDWAREID)", instance);
    }
    if (name && !::SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(name->c_str()),
                                                     static_cast<DWORD>((name->size() + 1) * sizeof(wchar_t))))
        Fail("SetupDiSetDeviceRegistryPropertyW(SPDRP_FRIENDLYNAME)", instance);
    if (!::SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr)) Fail("SetupDiRegisterDeviceInfo", instance);
    if (!interfaceClass) return {};
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    if (!::SetupDiCreateDeviceInterfaceW(set, &data, interfaceClass, nullptr, 0, &itf))
        Fail("SetupDiCreateDeviceInterfaceW", instance);
    std::vector<BYTE> detailBuffer(4096);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!::SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, static_cast<DWORD>(detailBuffer.size()), nullptr, nullptr))
        Fail("SetupDiGetDeviceInterfaceDetailW", instance);
    std::wstring control = LinkKeyOf(*interfaceClass, detail->DevicePath);
    if (control.empty()) Fail("finding the interface key of", detail->DevicePath);
    return control;
}

void Show(Device& device, bool present) {
    SetText(EnumKey + device.instance, L"ClassGUID", present ? device.classText : GuidText(OtherClass));
    for (const auto& link : device.links) SetDword(link, L"Linked", present ? 1 : 0);
    device.present = present;
}

void Register(Reader& r) {
    std::uint32_t count = r.U32();
    HDEVINFO set = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) Fail("SetupDiCreateDeviceInfoList", L"");
    for (std::uint32_t i = 0; i < count && r.Ok(); ++i) {
        Device device;
        device.address = Wide(r.Text());
        bool present = r.U8();
        bool hasInterface = r.U8();
        bool named = r.U8();
        std::wstring name = Wide(r.Text());
        std::vector<std::wstring> hardwareIds(r.U32());
        for (auto& id : hardwareIds) id = Wide(r.Text());
        std::wstring interfacePath = Wide(r.Text());
        device.instance = InstanceOf(interfacePath);
        device.classText = GuidText(BluetoothClass);
        std::wstring link = MakeNode(set, BluetoothClass, device.instance, &hardwareIds, named ? &name : nullptr,
                                     hasInterface ? &BleDeviceInterface : nullptr);
        if (!link.empty()) device.links.push_back(link);
        std::uint32_t services = r.U32();
        for (std::uint32_t s = 0; s < services && r.Ok(); ++s) {
            std::wstring servicePath = Wide(r.Text());
            GUID serviceClass{};
            r.Raw(&serviceClass, sizeof serviceClass);
            device.links.push_back(MakeNode(set, OtherClass, InstanceOf(servicePath), nullptr, nullptr, &serviceClass));
        }
        Show(device, present);
        devices[device.address] = device;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    if (!r.Ok()) {
        std::fprintf(stderr, "kestrane-wine-devnodes: the device list was cut\n");
        std::exit(1);
    }
}

// Presence changes, from the reader thread to the main one.
SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE arrived = CONDITION_VARIABLE_INIT;
std::deque<std::pair<std::wstring, bool>> changes;

void Sink(Kind kind, Reader& message) {
    if (kind != Kind::Presence) return;
    std::wstring address = Wide(message.Text());
    bool present = message.U8();
    if (!message.Ok()) return;
    ::AcquireSRWLockExclusive(&lock);
    changes.emplace_back(address, present);
    ::ReleaseSRWLockExclusive(&lock);
    ::WakeConditionVariable(&arrived);
}

}  // namespace

int wmain() {
    standin::ServerLink link(Sink);
    Writer hello;
    hello.U8(static_cast<std::uint8_t>(Op::AgentHello));
    std::vector<std::uint8_t> reply;
    if (!link.Call(hello, reply)) {
        std::fprintf(stderr, "kestrane-wine-devnodes: kestrane-wine-devices is not reachable\n");
        return 1;
    }
    Reader r(reply.data(), reply.size());
    Register(r);
    std::printf("ready %zu\n", devices.size());
    std::fflush(stdout);
    for (;;) {
        ::AcquireSRWLockExclusive(&lock);
        while (changes.empty()) ::SleepConditionVariableSRW(&arrived, &lock, INFINITE, 0);
        auto change = changes.front();
        changes.pop_front();
        ::ReleaseSRWLockExclusive(&lock);
        auto found = devices.find(change.first);
        if (found != devices.end()) Show(found->second, change.second);
        Writer done;
        done.U8(static_cast<std::uint8_t>(Op::AgentDone));
        if (!link.Post(done)) return 0;  // the server is gone: so is the test
    }
}
