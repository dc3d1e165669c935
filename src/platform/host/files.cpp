#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/host/ble/device_world.h"
#include "platform/host/error_maps.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/handles.h"
#include "platform/host/posix_io.h"
#include "platform/last_error.h"

namespace host {
namespace {

// Files open through the seam, by native path, for the share-mode checks.
struct OpenFile {
    // The access and share mode this open was made with, as passed to CreateFileW.
    DWORD access;
    DWORD share;
};
std::mutex openFilesLock;
std::multimap<std::string, OpenFile>& OpenFiles() {
    // Never destroyed, so a FileHandle destroyed during exit can still erase its entry.
    static auto* files = new std::multimap<std::string, OpenFile>;  // never destroyed
    return *files;
}

struct FileHandle : HandleObject {
    int fd = -1;
    std::string key;
    // Multimap iterators stay valid while other entries are inserted or erased, so the destructor
    // erases exactly this open's entry.
    std::multimap<std::string, OpenFile>::iterator entry;
    ~FileHandle() override {
        {
            std::lock_guard<std::mutex> guard(openFilesLock);
            OpenFiles().erase(entry);
        }
        ::close(fd);
    }
};

// Checked both ways: the new open must be allowed by the held share, and the held open must be
// allowed by the new share. Example: held GENERIC_READ with share FILE_SHARE_READ, new
// GENERIC_WRITE: the held share lacks FILE_SHARE_WRITE, so it conflicts. Only the read and write
// bits take part.
bool Conflicts(const OpenFile& held, DWORD access, DWORD share) {
    bool wantsRead = access & GENERIC_READ, wantsWrite = access & GENERIC_WRITE;
    bool heldRead = held.access & GENERIC_READ, heldWrite = held.access & GENERIC_WRITE;
    return (wantsRead && !(held.share & FILE_SHARE_READ)) || (wantsWrite && !(held.share & FILE_SHARE_WRITE)) ||
           (heldRead && !(share & FILE_SHARE_READ)) || (heldWrite && !(share & FILE_SHARE_WRITE));
}

HANDLE OpenFileHandle(const std::wstring& name, DWORD access, DWORD share, DWORD disposition) {
    // Normalizing makes "d/./f" and "d/f" one key; symbolic links and relative paths are not
    // resolved, so two names of one file can escape the check.
    std::string key = platform::NativePath(name).lexically_normal().string();
    int flags = O_CLOEXEC;
    // Access with neither bit opens read-only.
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) flags |= O_RDWR;
    else if (access & GENERIC_WRITE) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
        // Any other disposition fails before the file system is touched.
        default: platform::SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // The lock is held across the check, the open and the insertion, so two concurrent opens
    // cannot both pass the check.
    std::lock_guard<std::mutex> guard(openFilesLock);
    auto range = OpenFiles().equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (Conflicts(it->second, access, share)) {
            platform::SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Tested before the open so CREATE_ALWAYS and OPEN_ALWAYS can report ERROR_ALREADY_EXISTS
    // below.
    bool existed = ::access(key.c_str(), F_OK) == 0;
    // O_EXCL alone already refuses a symbolic link; a new file is also never
    // reached through one in the path's last part.
    if (disposition == CREATE_NEW) flags |= O_NOFOLLOW;
    // The mode only matters when O_CREAT makes the file, and the umask applies to it.
    int fd = ::open(key.c_str(), flags, 0644);
    if (fd < 0) {
        platform::SetLastError(Win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileHandle>();
    file->fd = fd;
    file->key = key;
    file->entry = OpenFiles().emplace(key, OpenFile{access, share});
    bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    // Success also sets the last error: ERROR_ALREADY_EXISTS when an always-disposition found the
    // file, ERROR_SUCCESS otherwise.
    platform::SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return AddHandle(std::move(file));
}

}  // namespace
}  // namespace host

namespace platform {

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* sa,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (auto fault = host::EnterCall(host::call::CreateFileW, fileName, host::AsHex(desiredAccess), shareMode,
                                     static_cast<const void*>(sa), creationDisposition, host::AsHex(flagsAndAttributes),
                                     templateFile)) {
        SetLastError(*fault);
        return INVALID_HANDLE_VALUE;
    }
    if (!fileName || !*fileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring name(fileName);
    if (name.rfind(L"\\\\?\\", 0) == 0) return host::Devices().OpenInterface(name);
    return host::OpenFileHandle(name, desiredAccess, shareMode, creationDisposition);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if (auto fault = host::EnterCall(host::call::WriteFile, file, bytesToWrite)) {
        SetLastError(*fault);
        return FALSE;
    }
    // Zeroed first, so every failure path below leaves a defined count.
    if (bytesWritten) *bytesWritten = 0;
    auto handle = host::FindHandleAs<host::FileHandle>(file);
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Overlapped writes are not supported; a null buffer is allowed only for a zero-byte write.
    if (overlapped || (!buffer && bytesToWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped;
    // RetryOnEintr repeats interrupted writes.
    while (done < bytesToWrite) {
        ssize_t n = host::RetryOnEintr([&] { return ::write(handle->fd, bytes + done, bytesToWrite - done); });
        if (n < 0) {
            SetLastError(host::Win32FromErrno(errno));
            // On failure the caller still learns how many bytes reached the file.
            if (bytesWritten) *bytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten) *bytesWritten = done;
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (auto fault = host::EnterCall(host::call::MoveFileExW, existingFileName, newFileName, flags)) {
        SetLastError(*fault);
        return FALSE;
    }
    // Only these two flags are accepted; MOVEFILE_WRITE_THROUGH adds no sync here.
    if (!existingFileName || !newFileName || (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto from = NativePath(existingFileName), to = NativePath(newFileName);
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
        struct stat existing {};
        // lstat counts a dangling symbolic link at the target as existing. The check and the
        // rename are two steps, not one.
        if (::lstat(to.c_str(), &existing) == 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        SetLastError(host::Win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    if (auto fault = host::EnterCall(host::call::DeleteFileW, fileName)) {
        SetLastError(*fault);
        return FALSE;
    }
    // A null name short-circuits before unlink, so errno is read only when unlink ran.
    if (!fileName || ::unlink(NativePath(fileName).c_str()) != 0) {
        SetLastError(fileName ? host::Win32FromErrno(errno) : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    if (auto fault = host::EnterCall(host::call::CloseHandle, handle)) {
        SetLastError(*fault);
        return FALSE;
    }
    // The returned object is dropped at the end of this statement; when it held the last
    // reference, the descriptor closes here.
    if (!host::RemoveHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
