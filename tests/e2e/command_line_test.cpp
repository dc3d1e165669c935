// The program's command line and the installer, run as a user runs them.
// Nothing here starts the service, so nothing binds the service's ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_fixture.h"
#include "programs.h"

namespace kestrane::e2e {
namespace {

// The exact usage text the program prints. Outputs are compared byte for byte, so any change to
// its wording or spacing must be made here too.
const std::string Usage =
    "Parameters:\n"
    " -install  to install the service.\n"
    " -remove   to remove the service.\n";
// The output expected when the first argument is not a dash or slash option, or when there is
// none: the usage, then the failed attempt to run as a service, with its code in eight hex digits.
const std::string ConsoleStart = Usage + "Service failed to run w/err 0x00000427\n";
// The program prints its own path with no separator right before the install message, so the
// expected text is the path joined directly to the message. The path-length test below builds its
// expectation the same way.
const std::string Installed = ServiceProgram + "KestraneService is installed.\n";
// A removal prints no path, only the message.
const std::string Removed = "KestraneService is removed.\n";

class CommandLine : public HostRootTest {
protected:
    // An install is taken to exist exactly when config.json is in the service directory, so a
    // removal must delete that file for this to read false.
    bool IsInstalled() const { return fs::exists(ServiceDirectory() / "config.json"); }
};

// One row of the option table: the arguments, whether an install runs before them, the exact
// standard output, and whether config.json should exist afterwards.
struct OptionCase {
    const char* what;
    std::vector<std::string> args;
    bool installedBefore;
    std::string out;
    bool installedAfter;
};

class Options : public CommandLine, public ::testing::WithParamInterface<OptionCase> {};

// Every row must exit with status 0 and leave standard error empty, including rows that fail or do
// nothing.
TEST_P(Options, OnlyTheFirstArgumentCountsAndTheExitStatusIsAlwaysZero) {
    const OptionCase& c = GetParam();
    // The setup install is asserted, so a failure there is not blamed on the option under test.
    if (c.installedBefore) {
        ASSERT_EQ(Service({"-install"}).out, Installed);
    }
    Result r = Service(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(IsInstalled(), c.installedAfter);
}

// An option is the first argument with a leading dash or slash, matched without regard to case but
// in full. "/Install -remove" installs and ignores "-remove". "-installs", "-removed", "-help",
// "-" and "/x" print nothing and change nothing. "install" without a prefix is treated like no
// argument at all.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(OptionCase{"dash install", {"-install"}, false, Installed, true},
                      OptionCase{"slash install", {"/install"}, false, Installed, true},
                      OptionCase{"upper case install", {"-INSTALL"}, false, Installed, true},
                      OptionCase{"mixed case install with more arguments", {"/Install", "-remove"}, false, Installed,
                                 true},
                      OptionCase{"dash remove", {"-remove"}, true, Removed, false},
                      OptionCase{"slash upper case remove", {"/REMOVE"}, true, Removed, false},
                      OptionCase{"unknown option", {"-help"}, true, "", true},
                      OptionCase{"lone dash", {"-"}, false, "", false},
                      OptionCase{"slash x", {"/x"}, false, "", false},
                      OptionCase{"install with a tail", {"-installs"}, false, "", false},
                      OptionCase{"remove with a tail", {"-removed"}, true, "", true},
                      OptionCase{"install without a dash is no option", {"install"}, false, ConsoleStart, false},
                      OptionCase{"no argument from a console", {}, false, ConsoleStart, false}),
    testing::CaseName());

// Checks each field the install writes to config.json. The binary path is the program's own path
// in double quotes, which the BinaryPath tests below show is read as a command line.
TEST_F(CommandLine, InstallRegistersTheProgramItselfAsAnAutomaticService) {
    Result r = Service({"-install"});
    ASSERT_EQ(r.out, Installed);
    auto config = nlohmann::json::parse(ReadFile(ServiceDirectory() / "config.json"));
    EXPECT_EQ(config["name"], "KestraneService");
    EXPECT_EQ(config["displayName"], "KestraneService");
    EXPECT_EQ(config["binaryPath"], "\"" + ServiceProgram + "\"");  // quoted, no arguments
    EXPECT_EQ(config["serviceType"], 0x10);
    EXPECT_EQ(config["startType"], 2);
    EXPECT_EQ(config["errorControl"], 1);
    EXPECT_EQ(config["account"], "NT AUTHORITY\\LocalService");
    EXPECT_TRUE(config["dependencies"].empty());
    // The install also leaves a drive_c folder under the host root.
    EXPECT_TRUE(fs::is_directory(Root() / "drive_c"));
}

// The second install still exits with 0. Its output has the path printed first, then the
// CreateService failure, so the path is printed even when the create fails.
TEST_F(CommandLine, InstallingTwiceFailsWithServiceExistsAfterThePath) {
    ASSERT_EQ(Service({"-install"}).out, Installed);
    Result second = Service({"-install"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, ServiceProgram + "CreateService failed w/err 0x00000431\n");
}

TEST_F(CommandLine, RemovingAStoppedServiceDoesNotStopIt) {
    ASSERT_EQ(Service({"-install"}).out, Installed);
    // The service was never started, so the removal goes straight through. The reinstall then
    // proves the removal cleared the registration.
    EXPECT_EQ(Service({"-remove"}).out, Removed);
    EXPECT_FALSE(IsInstalled());
    EXPECT_EQ(Service({"-install"}).out, Installed) << "a removed service can be installed again";
}

// With nothing installed, a removal prints only the OpenService failure, with no path before it,
// and still exits with 0.
TEST_F(CommandLine, RemovingWhatIsNotInstalledReportsOpenServiceOnly) {
    Result r = Service({"-remove"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OpenService failed w/err 0x00000424\n");
}

// One kestrane-sc row: whether an install runs first, the sc arguments, the exact output and the
// exit status.
struct ScCase {
    const char* what;
    bool installed;
    std::vector<std::string> args;
    std::string out;
    int status;
};

class ScOnAServiceThatDoesNotRun : public CommandLine, public ::testing::WithParamInterface<ScCase> {};

// The service is never started here, so every command meets it stopped.
TEST_P(ScOnAServiceThatDoesNotRun, NamesTheCallThatFailedAndItsCode) {
    const ScCase& c = GetParam();
    if (c.installed) {
        ASSERT_EQ(Service({"-install"}).out, Installed);
    }
    Result r = Sc(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
}

// Names match without regard to case. Control code 130 fails with 1062, like stop, while 99 fails
// with 87. Delete answers with the stopped state and status 0. An unknown command prints nothing
// and exits with 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ScOnAServiceThatDoesNotRun,
    ::testing::Values(ScCase{"query not installed", false, {"query", "KestraneService"}, "OpenService FAILED 1060\n", 1},
                      ScCase{"query installed", true, {"query", "KestraneService"}, "STATE: 1 STOPPED\n", 0},
                      ScCase{"names ignore case", true, {"query", "kestraneservice"}, "STATE: 1 STOPPED\n", 0},
                      ScCase{"stop", true, {"stop", "KestraneService"}, "ControlService FAILED 1062\n", 1},
                      ScCase{"control", true, {"control", "KestraneService", "130"}, "ControlService FAILED 1062\n",
                             1},
                      ScCase{"control outside the codes", true, {"control", "KestraneService", "99"},
                             "ControlService FAILED 87\n", 1},
                      ScCase{"delete", true, {"delete", "KestraneService"}, "STATE: 1 STOPPED\n", 0},
                      ScCase{"delete not installed", false, {"delete", "KestraneService"}, "OpenService FAILED 1060\n",
                             1},
                      ScCase{"unknown command", true, {"pause", "KestraneService"}, "", 1}),
    testing::CaseName());

// The device file's contents and the reason expected after the "device file <path>: " prefix.
struct DeviceFileCase {
    const char* what;
    std::string file;
    std::string reason;  // after "device file <path>: "
};

class ABadDeviceFile : public CommandLine, public ::testing::WithParamInterface<DeviceFileCase> {};

// The start fails before the service binds anything, with the reason on the
// console, in the event log and in output.log.
TEST_P(ABadDeviceFile, RefusesTheStartWithItsReasonOnTheConsoleAndInTheEventLog) {
    // The device file is written before the install and start, so the start reads it.
    WriteDevices(GetParam().file);
    ASSERT_EQ(Service({"-install"}).out, Installed);
    Result r = Sc({"start", "KestraneService"});
    // The reason carries the absolute path of ble-devices.json under the root. The same string
    // must appear on standard error, in the last event log record and in output.log.
    std::string reason = "device file " + (Root() / "ble-devices.json").string() + ": " + GetParam().reason;
    EXPECT_EQ(r.out, "StartService FAILED 13\n");
    EXPECT_EQ(r.err, reason + "\n");
    EXPECT_EQ(r.status, 1);
    // After the refused start the service is still reported stopped.
    EXPECT_EQ(Sc({"query", "KestraneService"}).out, "STATE: 1 STOPPED\n");

    std::string log = ReadFile(Root() / "eventlog.jsonl");
    ASSERT_FALSE(log.empty());
    // The log ends in a newline, so the search back starts at size()-2 to skip that newline and
    // find the one before the last record. For example, "a\nb\n" has size 4; rfind('\n', 2) finds
    // index 1, and substr(2) gives "b\n". With a single record rfind returns npos, and npos+1
    // wraps to 0, so the whole log is parsed. Parsing with exceptions off does not throw on a
    // malformed line.
    auto last = nlohmann::json::parse(log.substr(log.rfind('\n', log.size() - 2) + 1), nullptr, false);
    EXPECT_EQ(last.value("source", ""), "Service Control Manager");
    EXPECT_EQ(last.value("type", 0), 1) << "an error";
    // The record's strings are the service name, then the reason.
    EXPECT_EQ(last.value("strings", nlohmann::json::array()), (nlohmann::json{"KestraneService", reason}));
    EXPECT_THAT(ReadFile(ServiceDirectory() / "output.log"), ::testing::HasSubstr(reason + "; the service does not start"));
}

// Devices are numbered from 1. Column 39 of the first file is the '}' after the trailing comma.
// The duplicate row shows that addresses are compared after normalizing: the upper-case colon form
// matches device 1 and is reported as lowercase hex without colons.
INSTANTIATE_TEST_SUITE_P(
    Table, ABadDeviceFile,
    ::testing::Values(
        DeviceFileCase{"a syntax error", R"({"devices":[{"address":"c0ffee00a1b2",}]})",
                       "[json.exception.parse_error.101] parse error at line 1, column 39: syntax error while parsing "
                       "object key - unexpected '}'; expected string literal"},
        DeviceFileCase{"an unknown key", R"({"devices":[{"address":"c0ffee00a1b2","batery":50}]})",
                       "device 1: a device: unknown key \"batery\""},
        DeviceFileCase{"a bad layout", R"({"devices":[{"address":"c0ffee00a1b2","layout":"round"}]})",
                       "device 1: unknown layout: round"},
        DeviceFileCase{"a battery out of range", R"({"devices":[{"address":"c0ffee00a1b2","battery":300}]})",
                       "device 1: \"battery\" must be a number from 0 to 255"},
        DeviceFileCase{"a short address", R"({"devices":[{"address":"c0ffee"}]})",
                       "device 1: \"address\" must be 12 hex digits, or 6 pairs with colons: c0ffee"},
        DeviceFileCase{"a duplicate address",
                       R"({"devices":[{"address":"c0ffee00a1b2"},{"address":"C0:FF:EE:00:A1:B2"}]})",
                       "device 2: address c0ffee00a1b2 is already device 1's"}),
    testing::CaseName());

// A registration of the stand-in's own format, for executables the installer
// would never register.
void Register(const fs::path& directory, const std::string& executable) {
    fs::create_directories(directory);
    // Only a name and binaryPath are written; the tests below register their start targets as
    // "Other" this way.
    std::ofstream(directory / "config.json") << nlohmann::json{{"name", "Other"}, {"binaryPath", executable}}.dump();
}

// /bin/true exits at once without connecting back, so the start fails with 1067 and the service
// stays stopped.
TEST_F(CommandLine, AStartWhoseProcessEndsWithoutConnectingFails) {
    Register(Root() / "services" / "Other", "/bin/true");
    Result r = Sc({"start", "Other"});
    EXPECT_EQ(r.out, "StartService FAILED 1067\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Sc({"query", "Other"}).out, "STATE: 1 STOPPED\n");
}

TEST_F(CommandLine, AStartOfAMissingExecutableFailsWithFileNotFound) {
    Register(Root() / "services" / "Other", (Root() / "no-such-program").string());
    Result r = Sc({"start", "Other"});
    EXPECT_EQ(r.out, "StartService FAILED 2\n");
    EXPECT_EQ(r.status, 1);
}

// `program` as another name of the service's program (a hard link, so its
// own path is the new name), in folders made for it.
void PlaceServiceProgram(const fs::path& program) {
    // The folders are created first, because the hard link or copy needs its parent folder to
    // exist.
    fs::create_directories(program.parent_path());
    std::error_code error;
    fs::create_hard_link(ServiceProgram, program, error);
    // If the link fails for any reason, a copy is made instead. Either way, the program run from
    // this path reads it as its own path.
    if (error) fs::copy_file(ServiceProgram, program);
}

struct PathLengthCase {
    const char* what;
    // Counts every character, from the root through "/kestrane-service".
    std::size_t length;  // of the program's whole path
    bool installed;
};

class ProgramPathLength : public CommandLine, public ::testing::WithParamInterface<PathLengthCase> {};

TEST_P(ProgramPathLength, OnlyAPathThatFitsWithItsTerminatorIsInstalled) {
    const PathLengthCase& c = GetParam();
    const std::string name = "/kestrane-service";
    std::string folder = Root().string();
    // Appends "/" plus up to 60 'd' characters until the folder and name reach the length; the min
    // takes only what is left on the last pass. For example, with a 20-character root and length
    // 259, the folder grows 20→81→142→203, then takes 38 more to reach 242, and 242+17 gives 259.
    while (folder.size() + name.size() < c.length)
        folder += "/" + std::string(std::min<std::size_t>(60, c.length - name.size() - folder.size() - 1), 'd');
    const std::string program = folder + name;
    // Fails if the root alone is already longer than the target length.
    ASSERT_EQ(program.size(), c.length);
    PlaceServiceProgram(program);

    // The placed program is run directly, so it reads this long path as its own.
    Result r = e2e::Run(program, {"-install"});
    EXPECT_EQ(r.status, 0);
    // The table puts the boundary between 259 and 260 characters, the terminator taking the last
    // slot of the buffer.
    if (c.installed) {
        EXPECT_EQ(r.out, program + "KestraneService is installed.\n");
        EXPECT_EQ(nlohmann::json::parse(ReadFile(ServiceDirectory() / "config.json"))["binaryPath"],
                  "\"" + program + "\"");
    } else {
        // On failure only this line is printed, with no path before it, and no config is written.
        EXPECT_EQ(r.out, "GetModuleFileName failed w/err 0x0000007a\n");  // ERROR_INSUFFICIENT_BUFFER
        EXPECT_FALSE(IsInstalled());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramPathLength,
                         ::testing::Values(PathLengthCase{"the longest that fits", 259, true},
                                           PathLengthCase{"one character too long", 260, false},
                                           PathLengthCase{"in a folder of 273 characters", 273 + 17, false}),
                         testing::CaseName());

// A program that writes its name and arguments, one a line, to <root>/ran.
void PlaceProbe(const fs::path& program) {
    fs::create_directories(program.parent_path());
    // The script writes $0, then each argument, one per line, and overwrites ran on every run, so
    // the file holds only the last run. It expects KESTRANE_HOST_ROOT to name the root.
    std::ofstream(program) << "#!/bin/sh\n"
                              "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
                              " > \"$KESTRANE_HOST_ROOT/ran\"\n";
    // Gives the owner execute rights so the script can be started.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct BinaryPathCase {
    const char* what;
    std::string registered;  // "@" stands for the host root
    bool decoy;              // a program at <root>/Program, where an unquoted path may end
    std::string ran;         // what the program that ran wrote
};

class BinaryPath : public CommandLine, public ::testing::WithParamInterface<BinaryPathCase> {
protected:
    std::string WithRoot(std::string text) const {
        // Replaces every '@' with the root path, in both the registered path and the expected
        // output.
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at))
            text.replace(at, 1, Root().string());
        return text;
    }
};

TEST_P(BinaryPath, IsReadAsACommandLineWhoseFirstWordIsTheProgram) {
    const BinaryPathCase& c = GetParam();
    PlaceProbe(Root() / "Program Files" / "probe");
    // The decoy makes the first blank-separated word of an unquoted "@/Program Files/probe" name a
    // file.
    if (c.decoy) PlaceProbe(Root() / "Program");
    Register(Root() / "services" / "Other", WithRoot(c.registered));

    Result r = Sc({"start", "Other"});
    // Every row expects the same failure, so only the ran file tells which program ran and with
    // what arguments.
    EXPECT_EQ(r.out, "StartService FAILED 1067\n") << "a probe ends without connecting";
    EXPECT_EQ(ReadFile(Root() / "ran"), WithRoot(c.ran));
}

// Inside quotes a blank does not split; a double blank separates like one; \" gives a literal
// quote; a backslash before another character stays as it is. An unquoted path runs the first
// prefix ending at a blank that names a file, with the rest as arguments. Only when no such prefix
// exists does it run the whole path.
INSTANTIATE_TEST_SUITE_P(
    Table, BinaryPath,
    ::testing::Values(
        BinaryPathCase{"quoted with blanks", "\"@/Program Files/probe\"", false, "@/Program Files/probe\n"},
        BinaryPathCase{"quoted is never cut at a blank", "\"@/Program Files/probe\"", true,
                       "@/Program Files/probe\n"},
        BinaryPathCase{"words after the quoted program are its arguments",
                       "\"@/Program Files/probe\" -a \"b c\"  d\\\"e f\\g",
                       false, "@/Program Files/probe\n-a\nb c\nd\"e\nf\\g\n"},
        BinaryPathCase{"unquoted with blanks runs the first program its words name", "@/Program Files/probe", true,
                       "@/Program\nFiles/probe\n"},
        BinaryPathCase{"unquoted with blanks runs the whole path when no word before names a file",
                       "@/Program Files/probe", false, "@/Program Files/probe\n"}),
    testing::CaseName());

// With no service running, blesim exits with 1 and prints nothing on standard output. Its error
// names the ble.sock path under the root and says it drives only the simulated world.
TEST_F(CommandLine, BlesimWithoutARunningServiceFailsAndSaysItDrivesSimulatedDevicesOnly) {
    Result r = Blesim({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::HasSubstr("nothing serves " + (Root() / "ble.sock").string()));
    EXPECT_THAT(r.err, ::testing::HasSubstr("kestrane-blesim drives the simulated world only"));
}

}  // namespace
}  // namespace kestrane::e2e
