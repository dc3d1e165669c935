// System message texts for error codes.
//
// Contract: FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM |
// FORMAT_MESSAGE_IGNORE_INSERTS writes the system's text for a Win32 code or
// an HRESULT into the caller's buffer (NUL-terminated, ending in "\r\n" as
// the system's texts do) and returns its length in characters, or 0 with the
// last error set when the system has no text for the code or the buffer is
// too small. Any thread; does not block.
#pragma once

#include <cstdarg>

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::FormatMessageW;
}
#else
#include "platform/host/messages_types.h"

namespace platform {
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);
}
#endif
