// Windows: the basic types, constants and error codes are the system's own.
//
// The seam includes the system headers in one order everywhere: Winsock 2
// before <windows.h> (the lean <windows.h> would otherwise be free to pull in
// the old Winsock 1), and without the min/max macros, which would break
// std::min and std::max in the logic. The lean <windows.h> leaves out the
// service manager's header, which the service family needs.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>
