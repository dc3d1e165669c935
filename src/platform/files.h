// Files family: file handles on files and on device interface paths, and the
// mapping of the fixed Windows paths the service names.
//
// Contract:
// - CreateFileW opens a file, or a device or GATT service interface path
//   ("\\?\..." as the device-setup calls return them, compared without regard
//   to letter case). It returns a handle, or INVALID_HANDLE_VALUE with the
//   last error set. Share modes are honoured for files; a device interface may
//   be opened again while an earlier handle on it is open.
// - CloseHandle releases any handle the seam handed out (files, interfaces);
//   FALSE with ERROR_INVALID_HANDLE for anything else.
// - CREATE_NEW fails with ERROR_FILE_EXISTS when anything is at the path, a
//   symbolic link included (a dangling one too): a file made that way is new
//   and the caller's alone.
// - WriteFile(file, bytes, count, &written, nullptr) writes every byte to a
//   file handle opened for writing, or fails with the last error set
//   (ERROR_DISK_FULL, ...); no overlapped writes.
// - MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) renames a file over
//   another in the same folder at once: readers see the old file or the new
//   one. A symbolic link at `to` is replaced, never followed.
// - DeleteFileW removes a file (a symbolic link itself, not its target).
// - NativePath maps a fixed Windows path ("C:\x\y", "C:name", or a name
//   relative to the working directory) to the path this platform opens. It is
//   the identity on Windows; the host maps drive C: to <root>/drive_c.
// Any thread; none of these block beyond the file system.
#pragma once

#include <filesystem>
#include <string>

#include "platform/types.h"

#if defined(_WIN32)
namespace platform {
using ::CloseHandle;
using ::CreateFileW;
using ::DeleteFileW;
using ::MoveFileExW;
using ::WriteFile;
inline std::filesystem::path NativePath(const std::wstring& windowsPath) { return windowsPath; }
}  // namespace platform
#else
#include "platform/host/files_types.h"

namespace platform {
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL DeleteFileW(LPCWSTR fileName);
std::filesystem::path NativePath(const std::wstring& windowsPath);
}  // namespace platform
#endif

#include "platform/owned.h"

namespace platform {
// Owner of a handle closed with CloseHandle.
struct HandleTraits {
    using Value = HANDLE;
    static Value Empty() { return INVALID_HANDLE_VALUE; }
    static bool Valid(Value v) { return v != nullptr && v != INVALID_HANDLE_VALUE; }
    static void Close(Value v) { CloseHandle(v); }
};
using UniqueHandle = Owned<HandleTraits>;
}  // namespace platform
