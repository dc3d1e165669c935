// What the world reads from BlueZ's messages, as plain values, and the one
// table from BlueZ's error names to the HRESULTs of the GATT calls.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gatt.h"

namespace host::bluez {

// The property types the world looks at; others are skipped.
using Value = std::variant<std::monostate, std::string, bool, std::int64_t, std::vector<std::uint8_t>,
                           std::vector<std::string>>;
using Properties = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Properties>;
using Objects = std::map<std::string, Interfaces>;  // by object path

// Reads an a{sv}; a negative errno when the message is not one.
int ReadProperties(sd_bus_message* m, Properties& out);
// Reads the reply of GetManagedObjects, a{oa{sa{sv}}}.
int ReadObjects(sd_bus_message* m, Objects& out);

std::string Text(const Properties& p, const std::string& name);
bool Flag(const Properties& p, const std::string& name);
std::vector<std::string> Texts(const Properties& p, const std::string& name);
std::vector<std::uint8_t> BytesOf(const Properties& p, const std::string& name);
bool Has(const Properties& p, const std::string& name);

// "0000180f-0000-1000-8000-00805f9b34fb" -> GUID; nullopt when not a UUID.
std::optional<GUID> ParseGuid(const std::string& text);
// A GUID as a GATT UUID record: short when it is the Bluetooth base UUID.
BTH_LE_UUID UuidRecord(const GUID& guid);

// The attribute handle in the last element of an object path
// (".../service0001", ".../char0002", ".../desc0004"); 0 when none.
USHORT HandleOfPath(const std::string& path);

// The HRESULT the logic sees for a BlueZ (or bus) error name.
HRESULT HresultOfError(const std::string& errorName);

}  // namespace host::bluez
