// Host definitions of the device node family's types, keys, flags and
// result codes, under their Windows names and values.
#pragma once

#include "platform/types.h"

using CONFIGRET = DWORD;
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using DEVINSTID_W = WCHAR*;
using DEVPROPTYPE = ULONG;
using PULONG = ULONG*;
using PBYTE = BYTE*;
using PWCHAR = WCHAR*;
using LPGUID = GUID*;

// A property key: the GUID of its property set and the property's id within it. SameKey compares
// both fields.
struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_FAILURE = 0x13;
// The devnode and devinst "no such" errors share one code.
inline constexpr CONFIGRET CR_NO_SUCH_DEVINST = CR_NO_SUCH_DEVNODE;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x37;

// Both flags are 0, which is the default behaviour. The node calls accept only that value.
inline constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;

// Status bits that CM_Get_DevNode_Status combines.
inline constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG DN_DEVICE_DISCONNECTED = 0x02000000;

// The property type StringOut reports for every string it writes.
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// {78C34FC8-104A-4ACA-9EA4-524D52996E57}, 256
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
