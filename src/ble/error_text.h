// The text a user reads for a platform error code.
#pragma once

#include <string>

#include "platform/types.h"

namespace kestrane {

// The system's message for the code without its line end, or, when the
// system has none, "IDispatch error #<n>" / "Unknown error 0x<CODE>".
std::wstring ErrorText(HRESULT code);

}  // namespace kestrane
