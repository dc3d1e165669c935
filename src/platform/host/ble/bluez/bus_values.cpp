/*
 * Turns BlueZ D-Bus messages into plain maps of Values, and converts the strings and error names
 * found there into GUIDs, UUID records, attribute handles and HRESULTs. ReadObjects walks a
 * GetManagedObjects reply and calls ReadProperties for each interface, which in turn calls
 * ReadValue for each variant. Each reader moves the message's read position past what it read and
 * returns the first negative errno it meets. The accessors return an empty value or false when a
 * property is missing or holds another type. The remaining functions are pure conversions of text.
 */
#include "platform/host/ble/bluez/bus_values.h"

#include <cstdlib>
#include <cstring>

#include "platform/host/ble/simulated_world.h"
#include "platform/host/hex.h"

namespace host::bluez {
namespace {

int ReadValue(sd_bus_message* m, Value& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    // A peek result of 0 means the container has ended. Here a value was expected, so that becomes
    // -EINVAL.
    if (r <= 0) return r < 0 ? r : -EINVAL;
    if (type != 'v') return -EINVAL;
    r = sd_bus_message_enter_container(m, 'v', contents);
    if (r < 0) return r;
    // contents is the variant's inner signature. Object paths are stored as strings, and every
    // integer kind is widened to int64.
    std::string kind = contents ? contents : "";
    if (kind == "s" || kind == "o") {
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, kind[0], &s);
        if (r >= 0) out = std::string(s ? s : "");
    } else if (kind == "b") {
        int b = 0;
        r = sd_bus_message_read_basic(m, 'b', &b);
        if (r >= 0) out = b != 0;
    } else if (kind == "q") {
        std::uint16_t v = 0;
        r = sd_bus_message_read_basic(m, 'q', &v);
        // Each of q, n, u and i fits in int64 without loss or sign change.
        if (r >= 0) out = std::int64_t{v};
    } else if (kind == "n") {
        std::int16_t v = 0;
        r = sd_bus_message_read_basic(m, 'n', &v);
        if (r >= 0) out = std::int64_t{v};
    } else if (kind == "u") {
        std::uint32_t v = 0;
        r = sd_bus_message_read_basic(m, 'u', &v);
        if (r >= 0) out = std::int64_t{v};
    } else if (kind == "i") {
        std::int32_t v = 0;
        r = sd_bus_message_read_basic(m, 'i', &v);
        if (r >= 0) out = std::int64_t{v};
    } else if (kind == "ay") {
        const void* data = nullptr;
        std::size_t size = 0;
        // The byte array is read in one step, and its data is copied into the vector.
        r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r >= 0) {
            auto* bytes = static_cast<const std::uint8_t*>(data);
            out = std::vector<std::uint8_t>(bytes, bytes + size);
        }
    } else if (kind == "as" || kind == "ao") {
        std::vector<std::string> texts;
        // kind.c_str() + 1 is the element signature, "s" or "o".
        r = sd_bus_message_enter_container(m, 'a', kind.c_str() + 1);
        if (r >= 0) {
            const char* s = nullptr;
            while ((r = sd_bus_message_read_basic(m, kind[1], &s)) > 0) texts.emplace_back(s);
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) out = std::move(texts);
    } else {
        // Any other signature is skipped whole, so reading stays aligned with the message and
        // `out` is left as it was.
        r = sd_bus_message_skip(m, contents);
    }
    if (r < 0) return r;
    // Leaves the variant, so the caller can close its dict entry.
    return sd_bus_message_exit_container(m);
}

template <typename T>
const T* Get(const Properties& p, const std::string& name) {
    auto it = p.find(name);
    return it == p.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

// Entries are merged into `out`, so a repeated name keeps the last value read. The loop ends when
// entering the next entry returns 0.
int ReadProperties(sd_bus_message* m, Properties& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &name)) < 0) return r;
        Value v;
        if ((r = ReadValue(m, v)) < 0) return r;
        out[name] = std::move(v);
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int ReadObjects(sd_bus_message* m, Objects& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read_basic(m, 'o', &path)) < 0) return r;
        // out[path] creates or merges, and interfaces[name] hands ReadProperties a map that a
        // repeated interface name also merges into.
        Interfaces& interfaces = out[path];
        if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) return r;
        while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
            const char* name = nullptr;
            if ((r = sd_bus_message_read_basic(m, 's', &name)) < 0) return r;
            if ((r = ReadProperties(m, interfaces[name])) < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        }
        if (r < 0) return r;
        // The first exit leaves the interfaces array and the second leaves the object's dict
        // entry, in that nesting order.
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Missing, or not a string, gives an empty string.
std::string Text(const Properties& p, const std::string& name) {
    auto* v = Get<std::string>(p, name);
    return v ? *v : std::string();
}
// Missing, or not a bool, gives false.
bool Flag(const Properties& p, const std::string& name) {
    auto* v = Get<bool>(p, name);
    return v && *v;
}
std::vector<std::string> Texts(const Properties& p, const std::string& name) {
    auto* v = Get<std::vector<std::string>>(p, name);
    return v ? *v : std::vector<std::string>();
}
std::vector<std::uint8_t> BytesOf(const Properties& p, const std::string& name) {
    auto* v = Get<std::vector<std::uint8_t>>(p, name);
    return v ? *v : std::vector<std::uint8_t>();
}
bool Has(const Properties& p, const std::string& name) { return p.count(name) != 0; }

// Accepts exactly 8-4-4-4-12 hex digits separated by dashes, with nothing before or after. The 32
// digits become 16 bytes in text order. For the header's example, Data1 is 0x0000180f, Data2 is
// 0x0000 and Data3 is 0x1000, and Data4 takes the last eight bytes.
std::optional<GUID> ParseGuid(const std::string& text) {
    static const int groups[] = {8, 4, 4, 4, 12};
    std::string hex;
    std::size_t pos = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '-') return std::nullopt;
            ++pos;
        }
        for (int k = 0; k < groups[g]; ++k, ++pos) {
            if (pos >= text.size() || HexDigitValue(text[pos]) < 0) return std::nullopt;
            hex += text[pos];
        }
    }
    // Trailing characters after the last group reject the text.
    if (pos != text.size()) return std::nullopt;
    auto b = ParseHex(hex);
    if (!b || b->size() != 16) return std::nullopt;
    const auto& v = *b;
    GUID g{};
    g.Data1 = (std::uint32_t(v[0]) << 24) | (std::uint32_t(v[1]) << 16) | (std::uint32_t(v[2]) << 8) | v[3];
    g.Data2 = static_cast<std::uint16_t>((v[4] << 8) | v[5]);
    g.Data3 = static_cast<std::uint16_t>((v[6] << 8) | v[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = v[8 + static_cast<std::size_t>(i)];
    return g;
}

BTH_LE_UUID UuidRecord(const GUID& guid) {
    BTH_LE_UUID u{};
    // The UUID is short only when the top 16 bits of Data1 are zero and the GUID equals BaseUuid
    // of the low 16 bits. So 0x0000180f can give 0x180f, but 0x1234180f always stays long.
    if ((guid.Data1 >> 16) == 0 && guid == BaseUuid(static_cast<USHORT>(guid.Data1))) {
        u.IsShortUuid = TRUE;
        u.Value.ShortUuid = static_cast<USHORT>(guid.Data1);
    } else {
        u.IsShortUuid = FALSE;
        u.Value.LongUuid = guid;
    }
    return u;
}

// Uses the text after the last slash: ".../char0002" gives "0002", which is 2. An element of four
// characters or fewer, or any non-hex character among the last four, gives 0.
USHORT HandleOfPath(const std::string& path) {
    auto slash = path.rfind('/');
    std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // The handle is the last four hex digits ("service" itself ends in a hex digit).
    if (last.size() <= 4) return 0;
    std::string digits = last.substr(last.size() - 4);
    for (char c : digits)
        if (HexDigitValue(c) < 0) return 0;
    return static_cast<USHORT>(std::strtoul(digits.c_str(), nullptr, 16));
}

HRESULT HresultOfError(const std::string& name) {
    // Link-level trouble is "not connected" to the logic, as a dropped device
    // is on Windows; refusals are "access denied".
    static const struct {
        const char* name;
        DWORD win32;
    } table[] = {
        {"org.bluez.Error.NotConnected", ERROR_DEVICE_NOT_CONNECTED},
        {"org.bluez.Error.NotReady", ERROR_DEVICE_NOT_CONNECTED},
        {"org.bluez.Error.Failed", ERROR_DEVICE_NOT_CONNECTED},
        {"org.bluez.Error.InProgress", ERROR_DEVICE_NOT_CONNECTED},
        {"org.bluez.Error.NotAvailable", ERROR_DEVICE_NOT_CONNECTED},
        {"org.bluez.Error.BREDR.ProfileUnavailable", ERROR_DEVICE_NOT_CONNECTED},
        {"org.freedesktop.DBus.Error.NoReply", ERROR_DEVICE_NOT_CONNECTED},
        {"org.freedesktop.DBus.Error.Timeout", ERROR_DEVICE_NOT_CONNECTED},
        {"org.freedesktop.DBus.Error.ServiceUnknown", ERROR_DEVICE_NOT_CONNECTED},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", ERROR_DEVICE_NOT_CONNECTED},
        {"org.freedesktop.DBus.Error.Disconnected", ERROR_DEVICE_NOT_CONNECTED},
        {"org.bluez.Error.NotPermitted", ERROR_ACCESS_DENIED},
        {"org.bluez.Error.NotAuthorized", ERROR_ACCESS_DENIED},
        {"org.bluez.Error.NotSupported", ERROR_ACCESS_DENIED},
        {"org.bluez.Error.ImproperlyConfigured", ERROR_ACCESS_DENIED},
        {"org.bluez.Error.InvalidValueLength", ERROR_INVALID_PARAMETER},
        {"org.bluez.Error.InvalidOffset", ERROR_INVALID_PARAMETER},
        {"org.bluez.Error.InvalidArguments", ERROR_INVALID_PARAMETER},
        {"org.bluez.Error.DoesNotExist", ERROR_NOT_FOUND},
        {"org.freedesktop.DBus.Error.UnknownObject", ERROR_NOT_FOUND},
        {"org.freedesktop.DBus.Error.UnknownMethod", ERROR_NOT_FOUND},
    };
    // An empty name means no error. Names are matched exactly and case-sensitively, and any
    // unlisted name becomes ERROR_GEN_FAILURE.
    if (name.empty()) return S_OK;
    for (const auto& row : table)
        if (name == row.name) return HRESULT_FROM_WIN32(row.win32);
    return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
}

}  // namespace host::bluez
