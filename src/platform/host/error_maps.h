// errno to Windows error codes: the host layer's one translation. Callers
// take the map's answer unless their own context knows better (a missing
// folder of a file being created is PATH_NOT_FOUND, not FILE_NOT_FOUND).
#pragma once

#include "platform/types.h"

namespace host {

// The Win32 code Windows reports for the failure `error` stands for.
DWORD Win32FromErrno(int error);

// The same failure as an HRESULT (E_OUTOFMEMORY for a lack of memory).
HRESULT HresultFromErrno(int error);

// The Windows Sockets code for a socket call's errno, and for a
// getaddrinfo result (EAI_*).
int WsaFromErrno(int error);
int WsaFromAddrInfoError(int error);

}  // namespace host
