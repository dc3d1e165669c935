/*
 * Translates POSIX errno values and getaddrinfo EAI codes into Win32, HRESULT and Windows Sockets
 * codes. Several errno values fold into one Windows code, and each unlisted value falls to a
 * generic failure code. HresultFromErrno builds on Win32FromErrno, and WsaFromAddrInfoError hands
 * EAI_SYSTEM to WsaFromErrno with the current errno.
 */
#include "platform/host/error_maps.h"

#include <netdb.h>

#include <cerrno>

#include "platform/host/sockets/sockets_errors.h"

namespace host {

DWORD Win32FromErrno(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        // A path through something that is not a folder: Windows blames the path.
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_FILE_EXISTS;
        // Missing permission, a folder opened as a file and a read-only file system all report
        // access denied.
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        case ENOMEM:
        // EAGAIN, a temporary lack of resources, shares ENOMEM's code.
        case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
        // Any errno not listed, EIO for one, reports a general failure.
        default: return ERROR_GEN_FAILURE;
    }
}

HRESULT HresultFromErrno(int error) {
    // Only ENOMEM takes E_OUTOFMEMORY. EAGAIN goes through the Win32 route, and ENOENT gives
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    if (error == ENOMEM) return E_OUTOFMEMORY;
    return HRESULT_FROM_WIN32(Win32FromErrno(error));
}

int WsaFromErrno(int error) {
    switch (error) {
        case EINTR: return WSAEINTR;
        // A descriptor that is bad or closed reports as not a socket.
        case EBADF:
        case ENOTSOCK: return WSAENOTSOCK;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        // On a non-blocking socket with nothing ready, EAGAIN becomes WSAEWOULDBLOCK.
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED:
        case EPROTO: return WSAECONNABORTED;
        case ECONNRESET:
        // Writing to a connection the peer closed (EPIPE) reports as a reset.
        case EPIPE: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        // Any errno not listed reports as a failed system call.
        default: return WSASYSCALLFAILURE;
    }
}

int WsaFromAddrInfoError(int error) {
    switch (error) {
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_BADFLAGS: return WSAEINVAL;
        case EAI_FAIL: return WSANO_RECOVERY;
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
        case EAI_SERVICE: return WSATYPE_NOT_FOUND;
        case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
        // Reads errno at this point, so nothing may change errno between the failing getaddrinfo
        // and this call.
        case EAI_SYSTEM: return WsaFromErrno(errno);
        // An EAI code not listed is treated like EAI_FAIL.
        default: return WSANO_RECOVERY;
    }
}

}  // namespace host
