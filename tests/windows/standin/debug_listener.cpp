// kestrane-wine-dbwin.exe IMAGE: what a debugger-output viewer does on
// Windows, for the Wine tests: it owns the DBWIN buffer and its two events,
// and writes each string that a process whose image name is IMAGE passes
// to OutputDebugString, exactly as passed and nothing added, to standard
// output. Runs until killed. Prints nothing of its own but one line on
// standard error once it listens.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <string>

namespace {

// Whether process `pid` runs IMAGE; remembered, since a pid is asked often.
bool IsWatched(DWORD pid, const wchar_t* image, std::map<DWORD, bool>& known) {
    auto found = known.find(pid);
    if (found != known.end()) return found->second;
    bool watched = false;
    if (HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
        wchar_t path[MAX_PATH];
        DWORD size = MAX_PATH;
        if (::QueryFullProcessImageNameW(process, 0, path, &size)) {
            const wchar_t* name = std::wcsrchr(path, L'\\');
            watched = _wcsicmp(name ? name + 1 : path, image) == 0;
        }
        ::CloseHandle(process);
    }
    known[pid] = watched;
    return watched;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrane-wine-dbwin IMAGE\n");
        return 2;
    }
    _setmode(_fileno(stdout), _O_BINARY);
    HANDLE bufferReady = ::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    if (!bufferReady || !dataReady || !mapping || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "kestrane-wine-dbwin: another viewer holds the debug buffer (%lu)\n", ::GetLastError());
        return 1;
    }
    auto* view = static_cast<const char*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096));
    if (!view) return 1;
    std::fprintf(stderr, "listening\n");
    std::fflush(stderr);
    std::map<DWORD, bool> known;
    for (;;) {
        ::SetEvent(bufferReady);
        if (::WaitForSingleObject(dataReady, INFINITE) != WAIT_OBJECT_0) return 1;
        DWORD pid = 0;
        std::memcpy(&pid, view, sizeof pid);
        const char* text = view + sizeof pid;
        std::size_t length = strnlen(text, 4096 - sizeof pid);
        if (IsWatched(pid, argv[1], known)) {
            std::fwrite(text, 1, length, stdout);
            std::fflush(stdout);
        }
    }
}
