// The loopback protocol between the Windows build's test stand-ins (the
// native bluetoothapis.dll and cfgmgr32.dll under Wine, and the device-node
// agent) and kestrane-wine-devices, the Linux process that holds the
// simulated devices. Plain C++: both sides include it.
//
// A message is a 4-byte little-endian length, then that many bytes. A
// request starts with its Op; the server answers each request in order with
// one Reply. Events and presence changes flow from the server unasked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace standin {

// Longer messages end the connection: nothing the service sends comes near.
constexpr std::uint32_t MaxMessage = 1u << 20;
// A GATT value is at most 512 bytes; a record with one is far below this.
constexpr std::uint32_t MaxValue = 4096;

enum class Op : std::uint8_t {
    // GATT, one per call of the same name.
    GetServices = 1,
    GetCharacteristics,
    GetDescriptors,
    SetDescriptorValue,
    RegisterEvent,
    UnregisterEvent,
    GetCharacteristicValue,
    SetCharacteristicValue,
    // Configuration manager, one per call.
    InterfaceProperty = 20,
    InterfaceListSize,
    InterfaceList,
    NodeProperty,
    LocateNode,
    NodeStatus,
    // Device-node agent.
    AgentHello = 40,  // reply: the devices
    AgentDone,        // a presence change has been mirrored
};

enum class Kind : std::uint8_t { Reply = 1, Event = 2, Presence = 3 };

// Bytes out, little-endian.
class Writer {
public:
    Writer() { bytes_.resize(4); }
    Writer& U8(std::uint8_t v) { return Raw(&v, 1); }
    Writer& U16(std::uint16_t v) {
        std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        return Raw(b, 2);
    }
    Writer& U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        return U32(static_cast<std::uint32_t>(v >> 32));
    }
    Writer& Raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return *this;
    }
    Writer& Blob(const void* data, std::size_t size) {
        U32(static_cast<std::uint32_t>(size));
        return Raw(data, size);
    }
    Writer& Text(const std::u16string& text) {
        U32(static_cast<std::uint32_t>(text.size()));
        for (char16_t c : text) U16(static_cast<std::uint16_t>(c));
        return *this;
    }
    // The finished message, its length in front.
    const std::vector<std::uint8_t>& Message() {
        std::uint32_t size = static_cast<std::uint32_t>(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<std::uint8_t>(size >> (8 * i));
        return bytes_;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Bytes in: a read past the end leaves zeros and marks the reader failed.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
    bool Ok() const { return ok_; }
    bool Done() const { return ok_ && at_ == end_; }
    std::uint8_t U8() {
        std::uint8_t v = 0;
        Raw(&v, 1);
        return v;
    }
    std::uint16_t U16() {
        std::uint8_t b[2] = {};
        Raw(b, 2);
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(U8()) << (8 * i);
        return v;
    }
    std::uint64_t U64() {
        std::uint64_t low = U32();
        return low | (static_cast<std::uint64_t>(U32()) << 32);
    }
    bool Raw(void* out, std::size_t size) {
        if (!ok_ || static_cast<std::size_t>(end_ - at_) < size) {
            ok_ = false;
            std::memset(out, 0, size);
            return false;
        }
        std::memcpy(out, at_, size);
        at_ += size;
        return true;
    }
    std::vector<std::uint8_t> Blob(std::uint32_t limit = MaxMessage) {
        std::uint32_t size = U32();
        if (!ok_ || size > limit || static_cast<std::size_t>(end_ - at_) < size) {
            ok_ = false;
            return {};
        }
        std::vector<std::uint8_t> v(at_, at_ + size);
        at_ += size;
        return v;
    }
    std::u16string Text() {
        std::uint32_t size = U32();
        if (!ok_ || size > MaxMessage / 2 || static_cast<std::size_t>(end_ - at_) < size * 2u) {
            ok_ = false;
            return {};
        }
        std::u16string text;
        for (std::uint32_t i = 0; i < size; ++i) text.push_back(static_cast<char16_t>(U16()));
        return text;
    }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    bool ok_ = true;
};

// Which interface a handle is open on: the device's own (Position 0) or its
// GATT service at Position (1-based), by the device's address; an empty
// address for a handle that is neither.
struct InterfaceKey {
    std::string address;
    std::uint16_t position = 0;
};

// The files the prefix's interface links point at are named
// "<address>.<nnnn>": the key of whatever opens them.
inline bool ParseKeyFileName(const std::string& name, InterfaceKey& key) {
    auto dot = name.find('.');
    if (dot != 12 || name.size() != 17) return false;
    std::uint32_t position = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (i == dot) continue;
        if (!hex) return false;
        if (i > dot) position = position * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    key.address.clear();
    for (std::size_t i = 0; i < dot; ++i) key.address += static_cast<char>(name[i] | (name[i] >= 'A' ? 0x20 : 0));
    key.position = static_cast<std::uint16_t>(position);
    return true;
}

}  // namespace standin
