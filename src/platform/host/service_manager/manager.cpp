// The manager side of the service manager stand-in: registrations kept as
// <root>/services/<name>/config.json, services started as detached
// processes, controls sent over their control.sock, status read from the
// reports they appended to status.jsonl.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/case_blind.h"
#include "platform/host/error_maps.h"
#include "platform/host/call_entry.h"
#include "platform/host/format.h"
#include "platform/host/host_root.h"
#include "platform/host/posix_io.h"
#include "platform/host/service_manager/service_manager.h"
#include "platform/last_error.h"
#include "platform/service_control.h"
#include "platform/text.h"

extern char** environ;

// What a handle stands for: the manager, or one service by its registered name.
struct ServiceControlObject {
    bool manager = false;
    DWORD access = 0;
    std::wstring name;
    bool deleted = false;
};

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto StartLimit = std::chrono::seconds(30);

struct Handles {
    std::mutex lock;
    std::set<SC_HANDLE> live;
};

Handles& ServiceHandles() {
    static Handles* handles = new Handles;  // never destroyed: handles may be closed at exit
    return *handles;
}

SC_HANDLE NewHandle(ServiceControlObject object) {
    auto* handle = new ServiceControlObject(std::move(object));
    std::lock_guard<std::mutex> guard(ServiceHandles().lock);
    ServiceHandles().live.insert(handle);
    return handle;
}

// The object behind a handle of the wanted kind, with every right in `needs`;
// null with the last error set otherwise.
ServiceControlObject* Check(SC_HANDLE handle, bool manager, DWORD needs) {
    {
        std::lock_guard<std::mutex> guard(ServiceHandles().lock);
        if (!handle || !ServiceHandles().live.count(handle) || handle->manager != manager) {
            platform::SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if ((handle->access & needs) != needs) {
        platform::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return handle;
}

fs::path ConfigPath(const std::wstring& name) { return ServiceDirectory(name) / "config.json"; }

bool MarkedForDelete(const std::wstring& name);
void RemoveIfDeletedAndGone(const std::wstring& name);

// The registered name matching `name` (names are compared without case). A
// service marked for deletion whose process has ended is removed first.
std::optional<std::wstring> RegisteredName(const std::wstring& name) {
    std::error_code error;
    std::optional<std::wstring> found;
    if (fs::exists(ConfigPath(name), error)) {
        found = name;
    } else {
        for (const auto& entry : fs::directory_iterator(HostRoot() / "services", error)) {
            std::wstring candidate = platform::FromUtf8(entry.path().filename().string());
            if (SameIgnoringCase(candidate, name) && fs::exists(entry.path() / "config.json", error)) {
                found = candidate;
                break;
            }
        }
    }
    if (found) {
        RemoveIfDeletedAndGone(*found);
        if (!fs::exists(ConfigPath(*found), error)) return std::nullopt;
    }
    return found;
}

bool ValidName(const std::wstring& name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of(L"/\\") == std::wstring::npos &&
           name != L"." && name != L"..";
}

std::optional<nlohmann::json> ReadConfig(const std::wstring& name) {
    std::ifstream in(ConfigPath(name));
    if (!in) return std::nullopt;
    auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return std::nullopt;
    return config;
}

// ---- the service's process ----

// Whether `pid` is a live process started as service `name` (a recycled
// process id, or a zombie nobody reaped, does not count).
bool Runs(pid_t pid, const std::wstring& name) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
    }
    std::ifstream environ(proc + "/environ", std::ios::binary);
    if (!environ) return true;  // not ours to read: trust the pid file
    std::string mark = "KESTRANE_SERVICE_NAME=" + platform::ToUtf8(name);
    for (std::string entry; std::getline(environ, entry, '\0');)
        if (entry == mark) return true;
    return false;
}

std::size_t CountLines(const fs::path& path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// The run the manager started last: its process and how many reports the
// status file held before it.
struct Run {
    pid_t pid = 0;
    std::size_t reportsBefore = 0;
};

std::optional<Run> LastRun(const std::wstring& name) {
    std::ifstream in(ServiceDirectory(name) / "run.json");
    if (!in) return std::nullopt;
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return Run{j.value("pid", pid_t{0}), j.value("reportsBefore", std::size_t{0})};
}

// The latest report of the last run, if it made one.
std::optional<StatusReport> LatestReport(const std::wstring& name, const Run& run) {
    std::ifstream in(ServiceDirectory(name) / "status.jsonl");
    std::optional<StatusReport> latest;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        if (number++ < run.reportsBefore) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;  // a line still being written
        latest = StatusReport{j.value("state", DWORD{0}), j.value("exitCode", DWORD{0}), j.value("checkPoint", DWORD{0}),
                              j.value("waitHint", DWORD{0}), j.value("controlsAccepted", DWORD{0})};
    }
    return latest;
}

SERVICE_STATUS StatusOf(DWORD state, DWORD exitCode = NO_ERROR) {
    return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, state, 0, exitCode, 0, 0, 0};
}

// What the manager knows of a service: its latest report, START_PENDING
// before the first, STOPPED once it reported so or its process went away.
struct Known {
    SERVICE_STATUS status = StatusOf(SERVICE_STOPPED);
    bool processRuns = false;
};

Known Current(const std::wstring& name) {
    Known known;
    auto run = LastRun(name);
    if (!run) return known;
    known.processRuns = run->pid > 0 && Runs(run->pid, name);
    auto report = LatestReport(name, *run);
    if (report) {
        known.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, report->state, report->controlsAccepted,
                                      report->exitCode, 0, report->checkPoint, report->waitHint};
        if (report->state == SERVICE_STOPPED || known.processRuns) return known;
    } else if (known.processRuns) {
        known.status = StatusOf(SERVICE_START_PENDING);
        return known;
    }
    known.status = StatusOf(SERVICE_STOPPED, ERROR_PROCESS_ABORTED);  // went away without saying so
    return known;
}

bool Active(const Known& known) { return known.processRuns && known.status.dwCurrentState != SERVICE_STOPPED; }

bool MarkedForDelete(const std::wstring& name) {
    auto config = ReadConfig(name);
    return config && config->value("markedForDelete", false);
}

// As on Windows, a service deleted while it runs stays registered, and can be
// stopped, until its process has gone.
void RemoveIfDeletedAndGone(const std::wstring& name) {
    if (!MarkedForDelete(name) || Current(name).processRuns) return;
    std::error_code ignored;
    fs::remove(ConfigPath(name), ignored);
}

std::vector<std::string> ServiceEnvironment(const std::string& root, const std::string& name) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("KESTRANE_HOST_ROOT=", 0) == 0 || entry.rfind("KESTRANE_SERVICE_NAME=", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("KESTRANE_HOST_ROOT=" + root);
    env.push_back("KESTRANE_SERVICE_NAME=" + name);
    return env;
}

// A registered binary path, read as a command line the way the manager reads
// one: the program, then its arguments.
struct CommandLine {
    std::string program;
    std::vector<std::string> arguments;
};

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Blanks separate words, double quotes group them, and backslashes are
// literal except before a quote (2n of them and a quote: n and a grouping
// quote; 2n + 1: n and a literal quote), as Windows programs split theirs.
std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\\') {
            std::size_t count = 0;
            for (; i < text.size() && text[i] == '\\'; ++i) ++count;
            bool beforeQuote = i < text.size() && text[i] == '"';
            word.append(beforeQuote ? count / 2 : count, '\\');
            if (beforeQuote && count % 2 == 1) {
                word += '"';
                ++i;
            }
            inWord = true;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
            ++i;
        } else if (Blank(c) && !quoted) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            ++i;
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

// A quoted program name is taken as it stands. An unquoted one is looked for
// as Windows looks for it: it may end at any blank, and the first prefix that
// names a file wins, so "/srv/my service/run" runs "/srv/my" if that exists.
// That is why the installer quotes the path.
CommandLine ReadCommandLine(const std::string& line) {
    std::size_t start = 0;
    while (start < line.size() && Blank(line[start])) ++start;
    CommandLine command;
    std::size_t end = std::string::npos;
    if (start < line.size() && line[start] == '"') {
        std::size_t close = line.find('"', start + 1);
        command.program = line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
        end = close == std::string::npos ? std::string::npos : close + 1;
    } else {
        std::error_code error;
        for (end = line.find_first_of(" \t", start); end != std::string::npos; end = line.find_first_of(" \t", end + 1))
            if (fs::is_regular_file(line.substr(start, end - start), error)) break;
        command.program = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (end != std::string::npos) command.arguments = SplitArguments(line.substr(end));
    return command;
}

// What the launch's children tell the caller through the pipe.
struct LaunchNote {
    int kind;  // 0: the service's pid; 1: errno of a failed step
    int value;
};

[[noreturn]] void FailChild(int pipe, int error) {
    LaunchNote note{1, error};
    (void)!::write(pipe, &note, sizeof note);
    ::_exit(127);
}

// Starts the command's program detached: its own session, a grandchild of this
// process (so nobody here has to reap it), working directory `directory`,
// standard output and error appended to `log`. The service's pid, or an
// errno.
struct Launched {
    pid_t pid = 0;
    int error = 0;
};

Launched Launch(CommandLine command, const std::string& directory, const std::string& log,
                std::vector<std::string> env) {
    // Everything the children use is ready before fork: they only make system calls.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{command.program.data()};
    for (auto& argument : command.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int notes[2];
    if (::pipe2(notes, O_CLOEXEC) != 0) return {0, errno};
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(notes[0]);
        ::close(notes[1]);
        return {0, error};
    }
    if (child == 0) {
        ::close(notes[0]);
        ::setsid();
        pid_t service = ::fork();
        if (service < 0) FailChild(notes[1], errno);
        if (service > 0) {
            LaunchNote note{0, static_cast<int>(service)};
            (void)!::write(notes[1], &note, sizeof note);
            ::_exit(0);
        }
        if (::chdir(directory.c_str()) != 0) FailChild(notes[1], errno);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) ::fchmod(out, 0600);  // the owner's alone, whatever the umask or an older file said
        if (in < 0 || out < 0) FailChild(notes[1], errno);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Nothing of the caller's reaches the service: no descriptor, no signal disposition, no mask.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != notes[1]) ::close(fd);
        for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(command.program.c_str(), argv.data(), envp.data());
        FailChild(notes[1], errno);
    }
    ::close(notes[1]);
    Launched launched;
    LaunchNote note{};
    for (;;) {
        ssize_t n = RetryOnEintr([&] { return ::read(notes[0], &note, sizeof note); });
        if (n != static_cast<ssize_t>(sizeof note)) break;  // end: the service's exec succeeded
        if (note.kind == 0) launched.pid = note.value;
        else launched.error = note.value;
    }
    ::close(notes[0]);
    RetryOnEintr([&] { return ::waitpid(child, nullptr, 0); });
    if (launched.error == 0 && launched.pid <= 0) launched.error = ECHILD;
    return launched;
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::path temporary = path;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    std::error_code ignored;
    fs::rename(temporary, path, ignored);
}

// Start of one service; NO_ERROR or the Win32 code of the failure.
DWORD StartService(const std::wstring& name) {
    auto config = ReadConfig(name);
    if (!config || config->value("markedForDelete", false)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    Known known = Current(name);
    if (Active(known)) return ERROR_SERVICE_ALREADY_RUNNING;
    // A process that reported STOPPED may still be on its way out, holding what the new one needs.
    if (auto run = LastRun(name)) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (known.processRuns && Runs(run->pid, name) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    CommandLine command = ReadCommandLine(config->value("binaryPath", std::string()));
    fs::path root = fs::absolute(HostRoot());
    fs::path directory = ServiceDirectory(name);
    std::error_code error;
    MakeDirectories(directory, error);
    MakeDirectories(root / "drive_c", error);
    std::size_t reportsBefore = CountLines(directory / "status.jsonl");

    std::string utf8Name = platform::ToUtf8(name);
    Launched launched = Launch(std::move(command), directory.string(), (directory / "output.log").string(),
                               ServiceEnvironment(root.string(), utf8Name));
    if (launched.error) return Win32FromErrno(launched.error);
    WriteFile(directory / "pid", std::to_string(launched.pid) + "\n");
    WriteFile(directory / "run.json",
              nlohmann::json{{"pid", launched.pid}, {"reportsBefore", reportsBefore}}.dump() + "\n");

    // As on Windows, the start returns once the service's dispatcher has connected.
    auto deadline = Clock::now() + StartLimit;
    while (Clock::now() < deadline) {
        if (QueryServiceStatusOf(name, 1000).error == NO_ERROR) return NO_ERROR;
        Known now = Current(name);
        if (!now.processRuns) return now.status.dwCurrentState == SERVICE_STOPPED && now.status.dwWin32ExitCode
                                         ? now.status.dwWin32ExitCode
                                         : ERROR_PROCESS_ABORTED;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace

void RecordRunOfThisProcess(const std::wstring& name) {
    fs::path directory = ServiceDirectory(name);
    std::error_code error;
    fs::create_directories(directory, error);
    std::size_t reportsBefore = CountLines(directory / "status.jsonl");
    WriteFile(directory / "pid", std::to_string(::getpid()) + "\n");
    WriteFile(directory / "run.json", nlohmann::json{{"pid", ::getpid()}, {"reportsBefore", reportsBefore}}.dump() + "\n");
}

namespace {

// Whether the caller may write the host root (tests stand in for a root it
// may not write with FailCall("HostRootAccess", 1, ERROR_ACCESS_DENIED)).
bool RootWritable() {
    if (InjectedFault(call::HostRootAccess)) return false;
    std::error_code error;
    MakeDirectories(HostRoot() / "services", error);
    return ::faccessat(AT_FDCWD, (HostRoot() / "services").c_str(), W_OK, AT_EACCESS) == 0;
}

std::vector<std::string> MultiString(LPCWSTR list) {
    std::vector<std::string> out;
    for (LPCWSTR p = list; p && *p; p += std::wcslen(p) + 1) out.push_back(platform::ToUtf8(p));
    return out;
}

template <typename T>
T Fail(DWORD code, T value) {
    platform::SetLastError(code);
    return value;
}

}  // namespace
}  // namespace host

namespace platform {

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (auto fault = host::EnterCall(host::call::OpenSCManagerW, machineName, databaseName, host::AsHex(desiredAccess)))
        return host::Fail<SC_HANDLE>(*fault, nullptr);
    if (machineName && *machineName) return host::Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    if (databaseName && std::wstring(databaseName) != SERVICES_ACTIVE_DATABASEW)
        return host::Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    if ((desiredAccess & SC_MANAGER_CREATE_SERVICE) && !host::RootWritable())
        return host::Fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    return host::NewHandle({true, desiredAccess, L"", false});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password) {
    if (auto fault =
            host::EnterCall(host::call::CreateServiceW, serviceName, displayName, host::AsHex(desiredAccess),
                            host::AsHex(serviceType), startType, errorControl, binaryPathName, serviceStartName))
        return host::Fail<SC_HANDLE>(*fault, nullptr);
    if (!host::Check(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
    if (!serviceName || !binaryPathName || !*binaryPathName || tagId)
        return host::Fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    std::wstring name = serviceName;
    if (!host::ValidName(name)) return host::Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    if (auto existing = host::RegisteredName(name))
        return host::Fail<SC_HANDLE>(
            host::MarkedForDelete(*existing) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, nullptr);
    nlohmann::ordered_json config = {
        {"name", ToUtf8(name)},
        {"displayName", ToUtf8(displayName ? displayName : serviceName)},
        {"serviceType", serviceType},
        {"startType", startType},
        {"errorControl", errorControl},
        {"binaryPath", ToUtf8(binaryPathName)},
        {"loadOrderGroup", ToUtf8(loadOrderGroup ? loadOrderGroup : L"")},
        {"dependencies", host::MultiString(dependencies)},
        // Kept, not enforced: the service runs as whoever starts it.
        {"account", ToUtf8(serviceStartName ? serviceStartName : L"LocalSystem")},
        {"hasPassword", password != nullptr && *password != 0},
    };
    auto directory = host::ServiceDirectory(name);
    std::error_code error;
    host::MakeDirectories(directory, error);
    host::MakeDirectories(host::HostRoot() / "drive_c", error);
    std::ofstream out(directory / "config.json.new", std::ios::trunc);
    out << config.dump(2) << '\n';
    out.close();
    if (!out) return host::Fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    std::filesystem::rename(directory / "config.json.new", directory / "config.json", error);
    if (error) return host::Fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    return host::NewHandle({false, desiredAccess, name, false});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    if (auto fault = host::EnterCall(host::call::OpenServiceW, serviceName, host::AsHex(desiredAccess)))
        return host::Fail<SC_HANDLE>(*fault, nullptr);
    if (!host::Check(manager, true, 0)) return nullptr;
    if (!serviceName || !host::ValidName(serviceName)) return host::Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
    auto name = host::RegisteredName(serviceName);
    if (!name) return host::Fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    return host::NewHandle({false, desiredAccess, *name, false});
}

BOOL StartServiceW(SC_HANDLE service, DWORD numServiceArgs, LPCWSTR* serviceArgVectors) {
    (void)serviceArgVectors;  // the stand-in's dispatcher passes the service name alone
    if (auto fault = host::EnterCall(host::call::StartServiceW, numServiceArgs)) return host::Fail<BOOL>(*fault, FALSE);
    auto* object = host::Check(service, false, SERVICE_START);
    if (!object) return FALSE;
    if (object->deleted) return host::Fail<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    if (DWORD error = host::StartService(object->name)) return host::Fail<BOOL>(error, FALSE);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS serviceStatus) {
    if (auto fault = host::EnterCall(host::call::ControlService, control)) return host::Fail<BOOL>(*fault, FALSE);
    DWORD needs = 0;
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: needs = SERVICE_STOP; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: needs = SERVICE_PAUSE_CONTINUE; break;
        case SERVICE_CONTROL_INTERROGATE: needs = SERVICE_INTERROGATE; break;
        default:
            if (control < 128 || control > 255) {
                if (!host::Check(service, false, 0)) return FALSE;
                return host::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
            }
            needs = SERVICE_USER_DEFINED_CONTROL;
    }
    auto* object = host::Check(service, false, needs);
    if (!object || !serviceStatus) return object ? host::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE) : FALSE;
    host::ControlAnswer answer = host::SendServiceControl(object->name, control);
    if (answer.error == ERROR_SERVICE_NOT_ACTIVE && host::Active(host::Current(object->name)))
        answer.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // started, not connected yet
    if (answer.error) return host::Fail<BOOL>(answer.error, FALSE);
    *serviceStatus = answer.status;
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS serviceStatus) {
    if (auto fault = host::EnterCall(host::call::QueryServiceStatus)) return host::Fail<BOOL>(*fault, FALSE);
    auto* object = host::Check(service, false, SERVICE_QUERY_STATUS);
    if (!object) return FALSE;
    if (!serviceStatus) return host::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    *serviceStatus = host::Current(object->name).status;
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    if (auto fault = host::EnterCall(host::call::DeleteService)) return host::Fail<BOOL>(*fault, FALSE);
    auto* object = host::Check(service, false, DELETE);
    if (!object) return FALSE;
    if (object->deleted || host::MarkedForDelete(object->name)) return host::Fail<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    std::error_code error;
    if (host::Current(object->name).processRuns) {
        // Still running: marked, and removed once its process has gone.
        auto config = host::ReadConfig(object->name);
        if (!config) return host::Fail<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
        (*config)["markedForDelete"] = true;
        auto path = host::ConfigPath(object->name);
        auto temporary = path;
        temporary += ".new";
        std::ofstream out(temporary, std::ios::trunc);
        out << config->dump(2) << '\n';
        out.close();
        if (!out) return host::Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
        std::filesystem::rename(temporary, path, error);
        if (error) return host::Fail<BOOL>(ERROR_ACCESS_DENIED, FALSE);
    } else if (!std::filesystem::remove(host::ConfigPath(object->name), error)) {
        return host::Fail<BOOL>(error ? ERROR_ACCESS_DENIED : ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    }
    object->deleted = true;
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE object) {
    if (auto fault = host::EnterCall(host::call::CloseServiceHandle)) return host::Fail<BOOL>(*fault, FALSE);
    {
        std::lock_guard<std::mutex> guard(host::ServiceHandles().lock);
        if (!object || !host::ServiceHandles().live.erase(object)) return host::Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    delete object;
    return TRUE;
}

}  // namespace platform
