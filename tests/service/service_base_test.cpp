/*
 * Drives CServiceBase through the host's in-process service manager and checks what it reports,
 * logs and runs. Each test hands a heap-allocated service to the fixture's Run, which makes it the
 * static ServiceInstance and starts the dispatcher on ServiceMain. Controls then go in through
 * SendServiceControl, and the test compares the status reports, the event-log entries and the
 * operations ProbeService recorded with the expected sequence. ProbeService throws from one chosen
 * lifecycle operation, either a DWORD code or a std::runtime_error, and two Gates let a test hold
 * OnStart or OnSendDeviceNames until it opens them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "host_fixture.h"
#include "platform/host/service_manager/service_manager.h"
#include "platform/last_error.h"
#include "service/service_base.h"
#include "service_support.h"

namespace kestrane {
namespace {

using kestrane::operator<<;  // table cases print as their `what`

using ::testing::ElementsAre;
using testing::Entries;
using testing::Entry;
using testing::HostTest;
using testing::Reports;

const std::wstring Name = L"ProbeService";
// The event log is filtered by this UTF-8 form of the source, while the host's service calls take
// the wide Name.
const std::string NameUtf8 = "ProbeService";
constexpr DWORD Wait = 10000;

// Op::None matches no lifecycle operation, so with it Act never throws; otherwise only the
// operation equal to failing_ can throw.
enum class Op { None, Start, Stop, Pause, Continue, Shutdown };
// Code makes Act throw the DWORD code_ and Other a std::runtime_error; the base logs the two with
// different texts and exit codes, as WrapperCases shows.
enum class Failure { None, Code, Other };

// A gate a test opens when the operation it holds may go on.
class Gate {
public:
    // The flag is set under the lock, so a Pass that is checking it cannot miss the change; once
    // opened a Gate stays open and every later Pass returns at once.
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // The predicate form returns at once if Open came first, and it goes on waiting through
    // spurious wakeups.
    void Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Fails one lifecycle operation as told, records every command it runs.
class ProbeService : public CServiceBase {
public:
    // The pause flag is added here, before Run, because the host refuses pause and continue while
    // the reported status does not accept them.
    ProbeService(Op failing, Failure failure, DWORD code = 0, bool acceptPause = false)
        : CServiceBase(L"ProbeService"), failing_(failing), failure_(failure), code_(code) {
        if (acceptPause) ServiceStatus.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }

    // Returns a copy taken under the lock, since Note runs on the dispatcher's handler threads
    // while the test reads.
    std::vector<std::string> Ran() {
        std::lock_guard<std::mutex> guard(lock_);
        return ran_;
    }

    // Held until opened, when the matching flag is set before the run.
    bool holdStart = false;
    bool holdCommand = false;
    Gate startGate;
    Gate commandGate;

protected:
    void OnStart(DWORD argc, LPWSTR* argv) override {
        // argv[0] is the service name the dispatcher passes, so a normal start records "OnStart
        // ProbeService".
        if (argc >= 1 && argv) Note("OnStart " + platform::ToUtf8(argv[0]));
        // The hold comes before Act, so a held start that is also set to fail throws only after
        // its gate opens.
        if (holdStart) startGate.Pass();
        Act(Op::Start);
    }
    void OnStop() override { Act(Op::Stop); }
    void OnPause() override { Act(Op::Pause); }
    void OnContinue() override { Act(Op::Continue); }
    void OnShutdown() override { Act(Op::Shutdown); }

    // Each command operation only records its name, so a test can see which one a control code
    // reached.
    void OnSubscribePose6D() override { Note("OnSubscribePose6D"); }
    void OnSubscribePoint2D() override { Note("OnSubscribePoint2D"); }
    void OnSubscribeGesture() override { Note("OnSubscribeGesture"); }
    void OnSubscribeButton() override { Note("OnSubscribeButton"); }
    void OnUnsubscribePose6D() override { Note("OnUnsubscribePose6D"); }
    void OnUnsubscribePoint2D() override { Note("OnUnsubscribePoint2D"); }
    void OnUnsubscribeGesture() override { Note("OnUnsubscribeGesture"); }
    void OnUnsubscribeButton() override { Note("OnUnsubscribeButton"); }
    void OnControlCommand5() override { Note("OnControlCommand5"); }
    // The name is recorded before the hold, which lets a test see from Ran that a handler is
    // already inside this operation.
    void OnSendDeviceNames() override {
        Note("OnSendDeviceNames");
        if (holdCommand) commandGate.Pass();
    }
    void OnSpareCommand1() override { Note("OnSpareCommand1"); }
    void OnSpareCommand2() override { Note("OnSpareCommand2"); }
    void OnSpareCommand3() override { Note("OnSpareCommand3"); }
    void OnControlCommand3() override { Note("OnControlCommand3"); }
    void OnControlCommand4() override { Note("OnControlCommand4"); }
    void OnControlCommand6() override { Note("OnControlCommand6"); }
    void OnControlCommand7() override { Note("OnControlCommand7"); }
    void OnCommand141() override { Note("OnCommand141"); }
    void OnCommand142() override { Note("OnCommand142"); }
    void OnCommand143() override { Note("OnCommand143"); }
    void OnCommand144() override { Note("OnCommand144"); }
    void OnReconnectDevices() override { Note("OnReconnectDevices"); }
    void OnStartFirmwareUpdate() override { Note("OnStartFirmwareUpdate"); }
    void OnReadBatteryLevel() override { Note("OnReadBatteryLevel"); }
    void OnReadOtaInfo() override { Note("OnReadOtaInfo"); }

private:
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock_);
        ran_.push_back(what);
    }
    // With Failure::None this returns even for the failing operation, so ProbeService(Op::Stop,
    // Failure::None) fails nothing.
    void Act(Op op) {
        if (op != failing_) return;
        // This throws a DWORD; with 0x80070005 a failed start logs "Service Start failed w/err
        // 0x80070005" and stops with that value as its exit code.
        if (failure_ == Failure::Code) throw code_;
        if (failure_ == Failure::Other) throw std::runtime_error("not a platform code");
    }

    Op failing_;
    Failure failure_;
    DWORD code_;
    std::mutex lock_;
    std::vector<std::string> ran_;
};

class ServiceBase : public HostTest {
protected:
    // The service lives as long as the process, as the real one does: the
    // dispatcher's threads may still reach it after the test body.
    template <typename Service>
    Service* Run(Service* service) {
        // ServiceMain is static, so the dispatcher reaches the object only through this pointer,
        // which must be set before the dispatcher starts.
        CServiceBase::ServiceInstance = service;
        host::RunServiceInProcess(Name, &CServiceBase::ServiceMain);
        return service;
    }
    // Only the answer's error is kept; NO_ERROR means the control was accepted.
    static DWORD Control(DWORD code) { return host::SendServiceControl(Name, code).error; }
    static std::vector<Entry> Log() { return Entries(NameUtf8); }
};

TEST_F(ServiceBase, StartReportsStartPendingWithCheckPointOneThenRunning) {
    auto* service = Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    // START_PENDING at check point 1, then RUNNING at check point 0; no report carries a wait
    // hint, and the accepted controls are stop and shutdown only.
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0"));
    auto reports = host::StatusReports(Name);
    for (const auto& r : reports) {
        EXPECT_EQ(r.waitHint, 0u);
        EXPECT_EQ(r.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    }
    EXPECT_THAT(service->Ran(), ElementsAre("OnStart ProbeService"));
    EXPECT_TRUE(Log().empty());
}

TEST_F(ServiceBase, StopAfterStartReportsStopPendingThenStoppedAndTheDispatcherReturns) {
    Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    auto answer = host::SendServiceControl(Name, SERVICE_CONTROL_STOP);
    EXPECT_EQ(answer.error, NO_ERROR);
    EXPECT_EQ(answer.status.dwCurrentState, SERVICE_STOPPED);

    BOOL returned = FALSE;
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait, &returned));
    EXPECT_TRUE(returned);
    // STOP_PENDING takes check point 2, counting on from the start, then STOPPED; after that the
    // control socket file is gone and the manager treats the service as inactive.
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0", "3/0/2", "1/0/0"));
    EXPECT_FALSE(std::filesystem::exists(host::ServiceDirectory(Name) / "control.sock"));
    EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceBase, CheckPointsCountOnAcrossPauseAndContinueAndNeverRestart) {
    Run(new ProbeService(Op::None, Failure::None, 0, /*acceptPause=*/true));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    EXPECT_EQ(Control(SERVICE_CONTROL_PAUSE), NO_ERROR);
    EXPECT_EQ(Control(SERVICE_CONTROL_CONTINUE), NO_ERROR);
    EXPECT_EQ(Control(SERVICE_CONTROL_PAUSE), NO_ERROR);
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), NO_ERROR);

    // The check point counts on through every pending and paused report (6/0/2, 7/0/3, 5/0/4) and
    // is 0 only for RUNNING and STOPPED, so the second pause goes on at 5 rather than starting
    // over at 1.
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0", "6/0/2", "7/0/3", "5/0/4", "4/0/0", "6/0/5", "7/0/6",
                                           "3/0/7", "1/0/0"));
}

TEST_F(ServiceBase, PauseAndContinueAreRefusedWhileTheStatusDoesNotAcceptThem) {
    auto* service = Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    // Both controls are refused before any handler runs, so no report is added and no operation is
    // recorded.
    EXPECT_EQ(Control(SERVICE_CONTROL_PAUSE), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(Control(SERVICE_CONTROL_CONTINUE), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0"));
    EXPECT_THAT(service->Ran(), ElementsAre("OnStart ProbeService"));
}

struct WrapperCase {
    const char* what;
    Op failing;
    Failure failure;
    std::vector<DWORD> controls;  // sent after RUNNING, in order
    Entry entry;
    // Every expected report, oldest first, in the state/exitCode/checkPoint form of Reports.
    std::vector<std::string> reports;
};

class WrapperFailure : public ServiceBase, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(WrapperFailure, WritesOneErrorEntryAndReportsTheStateOfTheTable) {
    const WrapperCase& c = GetParam();
    // Every case fails with 0x80070005, which is why the start case's exit code is 2147942405, the
    // same value in decimal.
    Run(new ProbeService(c.failing, c.failure, 0x80070005u, /*acceptPause=*/true));
    // A failed start ends the service, so the dispatcher returns instead of the service reaching
    // RUNNING.
    if (c.failing == Op::Start) {
        BOOL returned = FALSE;
        ASSERT_TRUE(host::WaitForDispatcherReturn(Wait, &returned));
        EXPECT_TRUE(returned);
    } else {
        ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    }
    // Each control is answered NO_ERROR even when its operation throws; the failure shows only in
    // the log and the reports.
    for (DWORD control : c.controls) EXPECT_EQ(Control(control), NO_ERROR) << "control " << control;

    EXPECT_THAT(Log(), ElementsAre(c.entry));
    EXPECT_EQ(Reports(Name), c.reports);
}

// A failed stop, pause or continue hands back the state held before it: a stop from RUNNING
// reports 4/0/0 again, while one from PAUSED reports 7 with the next check point. A failed start
// stops the service, with the thrown code as exit code or 0 when the throw is no code. Shutdown
// has no pending report, so when it fails only the RUNNING report remains.
const WrapperCase WrapperCases[] = {
    {"start throws a code", Op::Start, Failure::Code, {},
     {EVENTLOG_ERROR_TYPE, "Service Start failed w/err 0x80070005"}, {"2/0/1", "1/2147942405/0"}},
    {"start throws something else", Op::Start, Failure::Other, {},
     {EVENTLOG_ERROR_TYPE, "Service failed to start."}, {"2/0/1", "1/0/0"}},
    {"stop throws a code", Op::Stop, Failure::Code, {SERVICE_CONTROL_STOP},
     {EVENTLOG_ERROR_TYPE, "Service Stop failed w/err 0x80070005"}, {"2/0/1", "4/0/0", "3/0/2", "4/0/0"}},
    {"stop throws something else", Op::Stop, Failure::Other, {SERVICE_CONTROL_STOP},
     {EVENTLOG_ERROR_TYPE, "Service failed to stop."}, {"2/0/1", "4/0/0", "3/0/2", "4/0/0"}},
    {"stop from paused throws a code", Op::Stop, Failure::Code, {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_STOP},
     {EVENTLOG_ERROR_TYPE, "Service Stop failed w/err 0x80070005"},
     {"2/0/1", "4/0/0", "6/0/2", "7/0/3", "3/0/4", "7/0/5"}},
    {"pause throws a code", Op::Pause, Failure::Code, {SERVICE_CONTROL_PAUSE},
     {EVENTLOG_ERROR_TYPE, "Service Pause failed w/err 0x80070005"}, {"2/0/1", "4/0/0", "6/0/2", "4/0/0"}},
    {"pause throws something else", Op::Pause, Failure::Other, {SERVICE_CONTROL_PAUSE},
     {EVENTLOG_ERROR_TYPE, "Service failed to pause."}, {"2/0/1", "4/0/0", "6/0/2", "4/0/0"}},
    {"continue throws a code", Op::Continue, Failure::Code, {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE},
     {EVENTLOG_ERROR_TYPE, "Service Continue failed w/err 0x80070005"},
     {"2/0/1", "4/0/0", "6/0/2", "7/0/3", "5/0/4", "7/0/5"}},
    {"continue throws something else", Op::Continue, Failure::Other,
     {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE},
     {EVENTLOG_ERROR_TYPE, "Service failed to resume."}, {"2/0/1", "4/0/0", "6/0/2", "7/0/3", "5/0/4", "7/0/5"}},
    {"shutdown throws a code", Op::Shutdown, Failure::Code, {SERVICE_CONTROL_SHUTDOWN},
     {EVENTLOG_ERROR_TYPE, "Service Shutdown failed w/err 0x80070005"}, {"2/0/1", "4/0/0"}},
    {"shutdown throws something else", Op::Shutdown, Failure::Other, {SERVICE_CONTROL_SHUTDOWN},
     {EVENTLOG_ERROR_TYPE, "Service failed to shut down."}, {"2/0/1", "4/0/0"}},
};

INSTANTIATE_TEST_SUITE_P(Wrappers, WrapperFailure, ::testing::ValuesIn(WrapperCases), testing::CaseName());

TEST_F(ServiceBase, StartThatThrowsCodeFiveEndsStoppedWithExitCodeFive) {
    Run(new ProbeService(Op::Start, Failure::Code, ERROR_ACCESS_DENIED));
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait));
    // A plain Win32 code becomes the exit code as it is (5), and the message prints it as eight
    // hex digits.
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "1/5/0"));
    EXPECT_THAT(Log(), ElementsAre(Entry{EVENTLOG_ERROR_TYPE, "Service Start failed w/err 0x00000005"}));
}

TEST_F(ServiceBase, ShutdownReportsStoppedWithoutAPendingState) {
    Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    EXPECT_EQ(Control(SERVICE_CONTROL_SHUTDOWN), NO_ERROR);
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait));
    // Shutdown goes from RUNNING straight to STOPPED, with no pending report between them.
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0", "1/0/0"));
}

TEST_F(ServiceBase, EachCustomCodeRunsItsOwnCommandOperation) {
    auto* service = Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    // Codes 128 to 149 map to the command operations in this order, which differs from the order
    // of the overrides: 130 is the pose6D subscribe and 147 the button unsubscribe.
    const std::map<DWORD, std::string> expected = {
        {128, "OnSubscribePoint2D"},   {129, "OnSubscribeGesture"},   {130, "OnSubscribePose6D"},
        {131, "OnSubscribeButton"},    {132, "OnControlCommand5"},    {133, "OnSendDeviceNames"},
        {134, "OnUnsubscribePoint2D"}, {135, "OnUnsubscribeGesture"}, {136, "OnUnsubscribePose6D"},
        {137, "OnControlCommand3"},    {138, "OnControlCommand4"},    {139, "OnControlCommand6"},
        {140, "OnControlCommand7"},    {141, "OnCommand141"},         {142, "OnCommand142"},
        {143, "OnCommand143"},         {144, "OnCommand144"},         {145, "OnReconnectDevices"},
        {146, "OnStartFirmwareUpdate"}, {147, "OnUnsubscribeButton"}, {148, "OnReadBatteryLevel"},
        {149, "OnReadOtaInfo"},
    };
    for (const auto& [code, operation] : expected) {
        // Cleared for each code, so every check sees just the one debug line the handler writes
        // for that code.
        ClearDebug();
        ASSERT_EQ(Control(code), NO_ERROR) << code;
        auto ran = service->Ran();
        EXPECT_EQ(ran.back(), operation) << "code " << code;
        EXPECT_EQ(Debug(), "\n service control handler") << "code " << code;
    }
    // One call each, no status report, no entry.
    EXPECT_EQ(service->Ran().size(), 1 + expected.size());
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0"));
    EXPECT_TRUE(Log().empty());
}

struct OutsideCase {
    const char* what;
    DWORD code;
    DWORD answer;
    bool reachesHandler;
};

class CodeOutsideTheTable : public ServiceBase, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(CodeOutsideTheTable, WritesOnlyTheDebugLineIfItReachesTheHandler) {
    const OutsideCase& c = GetParam();
    auto* service = Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    ClearDebug();

    // INTERROGATE and codes 150 to 255 reach the handler and run nothing; 0, 127 and 256 are
    // answered ERROR_INVALID_PARAMETER without reaching it, so they leave no debug line.
    EXPECT_EQ(Control(c.code), c.answer);
    EXPECT_EQ(Debug(), c.reachesHandler ? "\n service control handler" : "");
    EXPECT_THAT(service->Ran(), ElementsAre("OnStart ProbeService"));
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0"));
    EXPECT_TRUE(Log().empty());
}

const OutsideCase OutsideCases[] = {
    {"interrogate reaches the handler", SERVICE_CONTROL_INTERROGATE, NO_ERROR, true},
    {"150 reaches the handler", 150, NO_ERROR, true},
    {"255 reaches the handler", 255, NO_ERROR, true},
    {"127 is refused", 127, ERROR_INVALID_PARAMETER, false},
    {"0 is refused", 0, ERROR_INVALID_PARAMETER, false},
    {"256 is refused", 256, ERROR_INVALID_PARAMETER, false},
};

INSTANTIATE_TEST_SUITE_P(Codes, CodeOutsideTheTable, ::testing::ValuesIn(OutsideCases), testing::CaseName());

TEST_F(ServiceBase, CommandsOfTheBaseDoNothing) {
    // A plain CServiceBase: its command operations return with no effect and write no entry, and
    // its stop reports as usual.
    Run(new CServiceBase(L"ProbeService"));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    for (DWORD code = 128; code <= 149; ++code) EXPECT_EQ(Control(code), NO_ERROR) << code;
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), NO_ERROR);
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0", "3/0/2", "1/0/0"));
    EXPECT_TRUE(Log().empty());
}

// A stop lets the dispatcher return while other handlers may still run; the
// process must not end under them or before the last answer has left.
TEST_F(ServiceBase, TheProcessEndWaitsForRunningHandlersThenForTheLastAnswer) {
    auto* service = Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    // Set only after RUNNING, so just the handler call below waits at the gate.
    service->holdCommand = true;
    // As a dispatcher that runs handlers on threads of its own would.
    auto names = std::async(std::launch::async, [] { CServiceBase::ServiceControlHandler(133); });
    while (service->Ran().size() < 2) std::this_thread::yield();
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), NO_ERROR);
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait));

    // From here sleeps return at once but are recorded, so the wait after the last handler can be
    // checked without taking that long.
    host::SetInstantSleeps(true);
    auto end = std::async(std::launch::async, [] { CServiceBase::AwaitControlAnswers(); });
    // AwaitControlAnswers must not return while the held handler runs; not returning within 100 ms
    // stands for that.
    EXPECT_EQ(end.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    service->commandGate.Open();
    EXPECT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    names.get();
    // One sleep of 250 ms, taken after the last handler ended, is the wait for its answer to
    // leave.
    EXPECT_THAT(host::RecordedSleeps(), ElementsAre(250u));
}

TEST_F(ServiceBase, StopDuringStartWaitsForStartAndNeverReportsRunning) {
    auto* service = new ProbeService(Op::None, Failure::None);
    service->holdStart = true;
    Run(service);
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_START_PENDING, Wait));

    // Sent from another thread because the answer to this stop waits for the held start.
    auto stop = std::async(std::launch::async, [] { return Control(SERVICE_CONTROL_STOP); });
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_STOP_PENDING, Wait));
    // The STOP_PENDING report comes before start ends, but the answer does not.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    service->startGate.Open();

    EXPECT_EQ(stop.get(), NO_ERROR);
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait));
    // No RUNNING report: the stop follows the start directly.
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "3/0/2", "1/0/0"));
}

TEST_F(ServiceBase, FailedStopDuringStartHandsTheRunningReportBack) {
    auto* service = new ProbeService(Op::Stop, Failure::Code, ERROR_GEN_FAILURE);
    service->holdStart = true;
    Run(service);
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_START_PENDING, Wait));

    // While start is held, the stop throws at once, so the service reports START_PENDING again at
    // check point 3, then RUNNING once start finishes.
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), NO_ERROR);  // fails at once, before start ends
    service->startGate.Open();
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "3/0/2", "2/0/3", "4/0/0"));
    EXPECT_THAT(Log(), ElementsAre(Entry{EVENTLOG_ERROR_TYPE, "Service Stop failed w/err 0x0000001f"}));
}

TEST_F(ServiceBase, AHandlerThatCannotBeRegisteredIsLoggedAndTheServiceEnds) {
    // The entry shows this code as 0x00000008, and OnStart is never reached.
    host::FailCall("RegisterServiceCtrlHandlerW", 1, ERROR_NOT_ENOUGH_MEMORY);
    auto* service = Run(new ProbeService(Op::None, Failure::None));

    BOOL returned = FALSE;
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait, &returned));
    EXPECT_TRUE(returned);
    EXPECT_THAT(Log(), ElementsAre(Entry{EVENTLOG_ERROR_TYPE, "RegisterServiceCtrlHandler failed w/err 0x00000008"}));
    EXPECT_TRUE(service->Ran().empty());
    // No report could be made; the manager records the service as gone.
    EXPECT_THAT(Reports(Name), ElementsAre("1/1067/0"));
    EXPECT_TRUE(host::RecordedCalls("SetServiceStatus").empty());
}

TEST_F(ServiceBase, AControlWaitsForABusyHandlerAndTimesOut) {
    auto* service = new ProbeService(Op::None, Failure::None);
    // Held from the start, so the first 133 stays inside OnSendDeviceNames.
    service->holdCommand = true;
    Run(service);
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    EXPECT_EQ(host::SendServiceControl(Name, 133, 200).error, ERROR_SERVICE_REQUEST_TIMEOUT);
    // Queued behind the busy handler: its own wait runs out too.
    EXPECT_EQ(host::SendServiceControl(Name, 130, 200).error, ERROR_SERVICE_REQUEST_TIMEOUT);
    service->commandGate.Open();
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), NO_ERROR);
    // The timed-out 130 still runs once the gate opens, after 133: handlers run one at a time, and
    // a control that timed out is not dropped.
    EXPECT_THAT(service->Ran(), ElementsAre("OnStart ProbeService", "OnSendDeviceNames", "OnSubscribePose6D"));
}

TEST_F(ServiceBase, TheDispatcherFailsInAProcessTheManagerDidNotStart) {
    unsetenv("KESTRANE_SERVICE_NAME");
    wchar_t name[] = L"ProbeService";
    SERVICE_TABLE_ENTRYW table[] = {{name, &CServiceBase::ServiceMain}, {nullptr, nullptr}};
    // Without that variable the process counts as not started by the manager, so the dispatcher
    // fails to connect.
    EXPECT_FALSE(platform::StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(platform::GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServiceBase, ASecondDispatcherInTheSameProcessFails) {
    Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    wchar_t name[] = L"ProbeService";
    SERVICE_TABLE_ENTRYW table[] = {{name, &CServiceBase::ServiceMain}, {nullptr, nullptr}};
    // Only one dispatcher may run in a process; this second one fails while the first still serves
    // ProbeService.
    EXPECT_FALSE(platform::StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
}

TEST_F(ServiceBase, StatusReportsAndEntriesAreJsonLines) {
    auto* service = Run(new ProbeService(Op::None, Failure::None));
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    // A non-ASCII character and quotes check the UTF-8 text and the JSON escaping of the entry.
    service->LogEvent(L"caf\u00e9 \"quoted\"", EVENTLOG_INFORMATION_TYPE);

    std::ifstream status(host::ServiceDirectory(Name) / "status.jsonl");
    std::string first;
    std::getline(status, first);
    // The first line is the START_PENDING report; controlsAccepted 5 is SERVICE_ACCEPT_STOP (1)
    // plus SERVICE_ACCEPT_SHUTDOWN (4).
    EXPECT_EQ(first, R"({"state":2,"exitCode":0,"checkPoint":1,"waitHint":0,"controlsAccepted":5})");

    std::ifstream log(Root() / "eventlog.jsonl");
    std::string line;
    std::getline(log, line);
    std::smatch m;
    // The time changes on every run, so it is matched by shape (UTC, milliseconds) and only the
    // rest, captured as m[1], is compared exactly.
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","source":"ProbeService",(.*)\})")))
        << line;
    // Type 4 is EVENTLOG_INFORMATION_TYPE; the strings hold the service name, then the message.
    EXPECT_EQ(m[1], R"("type":4,"category":0,"id":0,"strings":["ProbeService","café \"quoted\""])");
}

TEST_F(ServiceBase, AnEntryIsDroppedWhenTheEventSourceCannotBeOpened) {
    CServiceBase service(L"ProbeService");
    // Set after the constructor, so only the first opening of the event source, inside LogError,
    // fails.
    host::FailCall("RegisterEventSourceW", 1, ERROR_ACCESS_DENIED);
    service.LogError(L"Service Start", 5);
    service.LogEvent(L"second", EVENTLOG_INFORMATION_TYPE);
    EXPECT_THAT(Log(), ElementsAre(Entry{EVENTLOG_INFORMATION_TYPE, "second"}));
    // Only the second entry is reported, and only the source that did open is deregistered.
    EXPECT_TRUE(host::RecordedCalls("ReportEventW").size() == 1);
    EXPECT_EQ(host::RecordedCalls("DeregisterEventSource").size(), 1u);
}

TEST_F(ServiceBase, AnErrorEntryIsCutTo259Characters) {
    CServiceBase service(L"ProbeService");
    std::wstring operation(300, L'x');
    service.LogError(operation, 5);
    service.LogError(std::wstring(250, L'y'), 0xABCDEF01u);

    auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    // The message is cut to 259 characters: the 300-character operation alone fills it, so none of
    // the error text is left.
    EXPECT_EQ(log[0].message, std::string(259, 'x'));
    // 250 y's plus " failed w" (9 characters) make 259, so the rest of the text and the code are
    // cut off.
    EXPECT_EQ(log[1].message, std::string(250, 'y') + " failed w");  // 259 in all
    EXPECT_EQ(log[1].message.size(), 259u);
}

}  // namespace
}  // namespace kestrane
