// A test-only cfgmgr32.dll for Wine, chosen for the service's executable
// alone: Wine 8.0's own lacks CM_Get_Device_Interface_PropertyW (the process
// aborts on it), fails CM_Locate_DevNodeW and the interface-list size, and
// answers any node's status with 0. These six calls, which the link watcher
// makes, are answered by the simulated devices that kestrane-wine-devices
// holds, so presence and link state follow the same model as every GATT
// call. Never shipped.
#define _CFGMGR32_  // we define these, not import them
#include <winsock2.h>
#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>

#include <string>
#include <vector>

#include "standin/server_link.h"

// Declared with C linkage and the WINAPI convention before the helpers, so that the definition
// further down is exported under its plain name with the signature callers link against.
extern "C" CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey,
                                                              DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                                              PULONG PropertyBufferSize, ULONG ulFlags);

namespace {

using standin::Kind;
using standin::Op;
using standin::Reader;
using standin::Writer;

// The link is built with this sink, and it drops every kind of message. The calls in this DLL only
// make request-and-reply calls.
void Ignore(Kind, Reader&) {}

// One connection per process, made on the first call and shared by all six entry points. It is
// allocated and never deleted, so it is never torn down at process exit.
standin::ServerLink& Link() {
    static auto* link = new standin::ServerLink(Ignore);  // lives as long as the process
    return *link;
}

// Widens one code unit at a time and stops at the terminator, so the terminator never crosses the
// wire: L"AB" becomes u"AB", of size 2. A null pointer gives an empty string.
std::u16string Text(const wchar_t* text) {
    std::u16string out;
    for (; text && *text; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

// Writes a presence byte and then the text. A null pointer crosses as 0 followed by empty text, so
// the server can tell a null argument from an empty string.
Writer& OptionalText(Writer& w, const wchar_t* text) { return w.U8(text != nullptr).Text(Text(text)); }

// Encodes the arguments in the order that StringProperty reads them. Only whether each out-pointer
// exists crosses, not what it points to, so the server can call the host with the same null
// arguments. An absent key still fills its fixed 16+4 bytes with zeros.
Writer& PropertyRequest(Writer& w, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG flags) {
    w.U8(key != nullptr);
    DEVPROPKEY none{};
    const DEVPROPKEY& k = key ? *key : none;
    w.Raw(&k.fmtid, sizeof(GUID)).U32(k.pid);
    return w.U8(type != nullptr).U8(size != nullptr).U32(size ? *size : 0).U8(buffer != nullptr).U32(flags);
}

// A property answer: the string, if any, copied into the caller's buffer.
CONFIGRET PropertyAnswer(Writer& w, DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
    std::vector<std::uint8_t> reply;
    // A lost server connection is reported as CR_FAILURE, the same as a reply that is cut short.
    if (!Link().Call(w, reply)) return CR_FAILURE;
    Reader r(reply.data(), reply.size());
    CONFIGRET cr = r.U32();
    DEVPROPTYPE answeredType = r.U32();
    ULONG answeredSize = r.U32();
    std::u16string text = r.Text();
    // The reply is checked for truncation before any out-parameter is touched, so a cut reply
    // leaves the caller's variables unchanged.
    if (!r.Ok()) return CR_FAILURE;
    // Type and size are also written on CR_BUFFER_SMALL, so the caller learns the room it needs
    // and can call again. For example, a 10-character string answers 20 bytes with CR_BUFFER_SMALL
    // when the caller offered 8.
    if (type && (cr == CR_SUCCESS || cr == CR_BUFFER_SMALL)) *type = answeredType;
    if (size && (cr == CR_SUCCESS || cr == CR_BUFFER_SMALL)) *size = answeredSize;
    // The server answers CR_SUCCESS only when the caller's stated size covers the needed bytes.
    // The copy is exactly the size reported back.
    if (cr == CR_SUCCESS && buffer) std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    return cr;
}

}  // namespace

extern "C" {

CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey,
                                                   DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                                   PULONG PropertyBufferSize, ULONG ulFlags) {
    // A null path is refused here rather than sent, because Text would turn it into an empty
    // string.
    if (!pszDeviceInterface) return CR_INVALID_POINTER;
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::InterfaceProperty)).Text(Text(pszDeviceInterface));
    PropertyRequest(w, PropertyKey, PropertyType, PropertyBuffer, PropertyBufferSize, ulFlags);
    return PropertyAnswer(w, PropertyType, PropertyBuffer, PropertyBufferSize);
}

CONFIGRET WINAPI CM_Get_DevNode_PropertyW(DEVINST dnDevInst, const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                                          PBYTE PropertyBuffer, PULONG PropertyBufferSize, ULONG ulFlags) {
    Writer w;
    // The node crosses as 32 bits, the width of DEVINST.
    w.U8(static_cast<std::uint8_t>(Op::NodeProperty)).U32(dnDevInst);
    PropertyRequest(w, PropertyKey, PropertyType, PropertyBuffer, PropertyBufferSize, ulFlags);
    return PropertyAnswer(w, PropertyType, PropertyBuffer, PropertyBufferSize);
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    ULONG ulFlags) {
    GUID none{};
    Writer w;
    // The GUID field always crosses at its full 16 bytes, with zeros when no class is given. The
    // flag before it tells the server which case it is.
    w.U8(static_cast<std::uint8_t>(Op::InterfaceListSize)).U8(pulLen != nullptr).U8(InterfaceClassGuid != nullptr);
    w.Raw(InterfaceClassGuid ? InterfaceClassGuid : &none, sizeof(GUID));
    OptionalText(w, pDeviceID).U32(ulFlags);
    std::vector<std::uint8_t> reply;
    if (!Link().Call(w, reply)) return CR_FAILURE;
    Reader r(reply.data(), reply.size());
    CONFIGRET cr = r.U32();
    ULONG length = r.U32();
    if (!r.Ok()) return CR_FAILURE;
    // The length is written only on success. On any other answer the caller's variable keeps its
    // value.
    if (pulLen && cr == CR_SUCCESS) *pulLen = length;
    return cr;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PWCHAR Buffer,
                                               ULONG BufferLen, ULONG ulFlags) {
    GUID none{};
    Writer w;
    w.U8(static_cast<std::uint8_t>(Op::InterfaceList)).U8(InterfaceClassGuid != nullptr);
    w.Raw(InterfaceClassGuid ? InterfaceClassGuid : &none, sizeof(GUID));
    OptionalText(w, pDeviceID).U8(Buffer != nullptr).U32(BufferLen).U32(ulFlags);
    std::vector<std::uint8_t> reply;
    if (!Link().Call(w, reply)) return CR_FAILURE;
    Reader r(reply.data(), reply.size());
    CONFIGRET cr = r.U32();
    std::u16string list = r.Text();
    if (!r.Ok()) return CR_FAILURE;
    // The copy is bounded by BufferLen, counted in characters and doubled for bytes. A
    // 300-character list into a 256-character buffer copies 512 bytes. The list's embedded
    // terminators arrive inside the text and are copied with it.
    if (cr == CR_SUCCESS && Buffer) std::memcpy(Buffer, list.data(), std::min<std::size_t>(list.size(), BufferLen) * 2);
    return cr;
}

CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags) {
    Writer w;
    // Only whether the out-pointer exists is sent.
    w.U8(static_cast<std::uint8_t>(Op::LocateNode)).U8(pdnDevInst != nullptr);
    OptionalText(w, pDeviceID).U32(ulFlags);
    std::vector<std::uint8_t> reply;
    if (!Link().Call(w, reply)) return CR_FAILURE;
    Reader r(reply.data(), reply.size());
    CONFIGRET cr = r.U32();
    DEVINST node = r.U32();
    if (!r.Ok()) return CR_FAILURE;
    // The node is written only when the host's answer succeeded.
    if (pdnDevInst && cr == CR_SUCCESS) *pdnDevInst = node;
    return cr;
}

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags) {
    Writer w;
    // Both presence flags are sent, so the server calls the host with matching null pointers.
    w.U8(static_cast<std::uint8_t>(Op::NodeStatus)).U8(pulStatus != nullptr).U8(pulProblemNumber != nullptr);
    w.U32(dnDevInst).U32(ulFlags);
    std::vector<std::uint8_t> reply;
    if (!Link().Call(w, reply)) return CR_FAILURE;
    Reader r(reply.data(), reply.size());
    CONFIGRET cr = r.U32();
    ULONG status = r.U32(), problem = r.U32();
    if (!r.Ok()) return CR_FAILURE;
    // Status and problem number are set together, and only when the host answered CR_SUCCESS.
    if (cr == CR_SUCCESS) {
        *pulStatus = status;
        *pulProblemNumber = problem;
    }
    return cr;
}

}  // extern "C"
