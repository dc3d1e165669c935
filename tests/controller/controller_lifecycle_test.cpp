/*
 * Runs the real controller inside the in-process service manager and checks what each start and
 * stop leaves behind: event-log lines, state reports, listener set-up, the worker queue and the
 * data directory. The host fakes can hold the thread pool, fail a chosen call, or record calls,
 * and the tests use these to steer the start and stop paths. Each test first sets the device file
 * and call failures, then calls Run. It then waits for a service state or for the dispatcher to
 * return before it reads the log or the reports. Listener start is seen through recorded
 * getaddrinfo calls that mention the port.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "../service/service_support.h"
#include "controller/kestrane_service_controller.h"
#include "device_files.h"
#include "host_fixture.h"
#include "net/endpoints.h"
#include "platform/host/service_manager/service_manager.h"

namespace kestrane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::DeviceFile;
using testing::Entries;
using testing::Entry;
using testing::HostTest;
using testing::Reports;
using testing::StandardDevice;

// The service name used for the manager, its directory and the event-log source.
const std::wstring Name = L"KestraneService";
// Timeout in milliseconds for every wait on the service manager.
constexpr DWORD Wait = 10000;
constexpr WORD Info = EVENTLOG_INFORMATION_TYPE;

// A device whose only service is one the service does not recognise.
std::string UnrecognisedDevice(const std::string& name, const std::string& address) {
    // One device record whose only service has a single readable characteristic. The connection
    // test depends on the controller not recognising that service.
    return "{\"name\":\"" + name + "\",\"address\":\"" + address +
           "\",\"services\":[{\"uuid\":\"00001800-0000-1000-8000-00805f9b34fb\","
           "\"characteristics\":[{\"uuid\":\"2a00\",\"properties\":[\"read\"]}]}]}";
}

// Whether a listener on `port` began its set-up.
bool ListenerStarted(const std::string& port) {
    // Matches the port as a substring of any recorded getaddrinfo argument text, so a listener
    // counts as started once its address lookup has been made.
    for (const auto& call : host::RecordedCalls("getaddrinfo"))
        if (call.args.find(port) != std::string::npos) return true;
    return false;
}

bool WaitForListener(const std::string& port) {
    // Polls every 5 ms and gives up after 10 s, returning false instead of failing the test
    // itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ListenerStarted(port)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ControllerLifecycle : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // Where the manager starts the service: DataOut lands here.
        auto directory = host::ServiceDirectory(Name);
        // The service runs with this directory as its working directory, so its relative DataOut
        // path is created here, as test 165 checks.
        std::filesystem::create_directories(directory);
        ASSERT_EQ(::chdir(directory.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the service directory, so later tests do not rely on it and it can be removed.
        ASSERT_EQ(::chdir("/"), 0);
        HostTest::TearDown();
    }

    // The controller lives as long as the process, as in the real program.
    static void Run() {
        // Never deleted. ServiceMain finds the controller through ServiceInstance, so
        // ServiceInstance must be set before the service runs.
        CServiceBase::ServiceInstance = new KestraneServiceController;
        host::RunServiceInProcess(Name, &CServiceBase::ServiceMain);
    }
    // Only the error code of the manager's answer is returned; the reported status is dropped.
    static DWORD Control(DWORD code) { return host::SendServiceControl(Name, code).error; }
    static std::vector<Entry> Log() { return Entries("KestraneService"); }
};

// No device file is given, so the start logs only its first line. The target name set beforehand
// is read back empty, DataOut exists, and the worker is queued exactly once.
TEST_F(ControllerLifecycle, WithNoDeviceOnlyTheStartLineIsLoggedAndTheTargetIsEmptied) {
    SetTargetDeviceName("Ring-A1");
    Run();
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    EXPECT_THAT(Log(), ElementsAre(Entry{Info, "Tarnwick in OnStart"}));
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0"));
    EXPECT_EQ(ReadTargetDeviceName(), "");
    EXPECT_TRUE(std::filesystem::exists(host::ServiceDirectory(Name) / "DataOut"));
    auto queued = host::RecordedCalls("QueueUserWorkItem");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_THAT(queued[0].args, ::testing::EndsWith(", 0x10"));
}

// Every enumerated device is tried, including Odd-1, but only the two standard devices log a
// connection. All attempts come before any success.
TEST_F(ControllerLifecycle, ConnectsEveryDeviceThatHasARecognisedServiceBeforeRunning) {
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2"), UnrecognisedDevice("Odd-1", "c0ffee00a1b3"),
                           StandardDevice("Ring-A2", "c0ffee00a1b4")}));
    Run();
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    EXPECT_THAT(Log(), ElementsAre(Entry{Info, "Tarnwick in OnStart"}, Entry{Info, "devices > 0"},
                                   Entry{Info, "Connecting To: Ring-A1"}, Entry{Info, "Connecting To: Odd-1"},
                                   Entry{Info, "Connecting To: Ring-A2"}, Entry{Info, "Connected To: Ring-A1"},
                                   Entry{Info, "Connected To: Ring-A2"}));
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0"));
}

TEST_F(ControllerLifecycle, AStopAfterStartReturnsAtOnce) {
    Run();
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    // All three listeners must have begun before the stop, so the stop never races a listener
    // still being set up.
    ASSERT_TRUE(WaitForListener("19999"));
    ASSERT_TRUE(WaitForListener("20000"));
    ASSERT_TRUE(WaitForListener("20001"));

    // The stop is answered within 2000 ms with the service already stopped, and the state reports
    // gain two entries after the start's two.
    auto answer = host::SendServiceControl(Name, SERVICE_CONTROL_STOP, 2000);
    EXPECT_EQ(answer.error, NO_ERROR);
    EXPECT_EQ(answer.status.dwCurrentState, SERVICE_STOPPED);
    BOOL returned = FALSE;
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait, &returned));
    EXPECT_TRUE(returned);
    EXPECT_THAT(Log(), ElementsAre(Entry{Info, "Tarnwick in OnStart"}, Entry{Info, "Tarnwick in OnStop"}));
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0", "3/0/2", "1/0/0"));
}

TEST_F(ControllerLifecycle, AStopBeforeTheWorkerRanWaitsForItAndNoListenerStarts) {
    // Holds queued work items back, so the worker has not run when the stop arrives.
    host::HoldThreadPool(true);
    Run();
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));

    auto stop = std::async(std::launch::async, [] { return Control(SERVICE_CONTROL_STOP); });
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_STOP_PENDING, Wait));
    // The stop stays pending and unanswered for at least 100 ms, because it waits for the held
    // worker.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    host::HoldThreadPool(false);

    EXPECT_EQ(stop.get(), NO_ERROR);
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait));
    ASSERT_TRUE(host::WaitForThreadPoolIdle(Wait));
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0", "3/0/2", "1/0/0"));
    // A listener thread started by the worker would set up within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ListenerStarted("19999"));
    EXPECT_FALSE(ListenerStarted("20000"));
    EXPECT_TRUE(ListenerStarted("20001"));  // the device manager's own
}

TEST_F(ControllerLifecycle, AWorkerThatCannotBeQueuedEndsTheServiceStoppedWithItsCode) {
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2")}));
    // The worker cannot be queued, so the start ends with the service stopped and never running.
    // The error code shows in the final report and in the error line, and no device layer call is
    // made.
    host::FailCall("QueueUserWorkItem", 1, ERROR_NOT_ENOUGH_MEMORY);
    Run();
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait));

    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "1/8/0"));
    EXPECT_THAT(Log(), ElementsAre(Entry{Info, "Tarnwick in OnStart"},
                                   Entry{EVENTLOG_ERROR_TYPE, "Service Start failed w/err 0x00000008"}));
    EXPECT_THAT(host::RecordedCalls("SetupDiGetClassDevsW"), IsEmpty());  // no device layer
}

// OnStart held at its beginning until the test lets it go on.
class HeldStartController : public KestraneServiceController {
public:
    // Set once when OnStart is entered; the test takes its future before the service runs.
    std::promise<void> entered;
    // OnStart blocks on this until the test sets it, so a stop can arrive in the middle of a
    // start.
    std::promise<void> release;

protected:
    void OnStart(DWORD argc, LPWSTR* argv) override {
        entered.set_value();
        release.get_future().wait();
        KestraneServiceController::OnStart(argc, argv);
    }
};

// A stop that arrives while OnStart is held must not be left waiting after the start fails. It
// must end with the failed start instead of timing out, and the dispatcher must return.
TEST_F(ControllerLifecycle, AStopDuringAStartWhoseWorkerCannotBeQueuedEndsWithTheStart) {
    host::FailCall("QueueUserWorkItem", 1, ERROR_NOT_ENOUGH_MEMORY);
    auto* service = new HeldStartController;  // lives as long as the process, as in the program
    auto entered = service->entered.get_future();
    CServiceBase::ServiceInstance = service;
    host::RunServiceInProcess(Name, &CServiceBase::ServiceMain);
    ASSERT_EQ(entered.wait_for(std::chrono::milliseconds(Wait)), std::future_status::ready);

    auto stop = std::async(std::launch::async, [] { return host::SendServiceControl(Name, SERVICE_CONTROL_STOP, Wait); });
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_STOP_PENDING, Wait));
    service->release.set_value();

    // The stop is released by the failed start: the dispatcher returns and the
    // process can end.
    ASSERT_TRUE(host::WaitForDispatcherReturn(Wait));
    EXPECT_NE(stop.get().error, ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "3/0/2", "1/8/0"));
    // Unordered, because OnStop's line and the start's failure line are written on different
    // threads in no fixed order.
    EXPECT_THAT(Log(), ::testing::UnorderedElementsAre(
                           Entry{Info, "Tarnwick in OnStart"}, Entry{Info, "Tarnwick in OnStop"},
                           Entry{EVENTLOG_ERROR_TYPE, "Service Start failed w/err 0x00000008"}));
}

TEST_F(ControllerLifecycle, AFailedWaitForTheWorkerLeavesTheServiceRunning) {
    Run();
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    // Makes the worker wait in the stop fail with ERROR_INVALID_HANDLE. The stop itself is still
    // answered NO_ERROR, but the service reports itself running again and logs the code.
    host::FailCall("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);

    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), NO_ERROR);
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0", "3/0/2", "4/0/0"));
    EXPECT_THAT(Log(), ElementsAre(Entry{Info, "Tarnwick in OnStart"}, Entry{Info, "Tarnwick in OnStop"},
                                   Entry{EVENTLOG_ERROR_TYPE, "Service Stop failed w/err 0x00000006"}));
    // A later stop goes through.
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), NO_ERROR);
    EXPECT_TRUE(host::WaitForDispatcherReturn(Wait));
}

TEST_F(ControllerLifecycle, ConstructionThrowsTheCodeWhenTheEventCannotBeCreated) {
    host::FailCall("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
    try {
        // The constructor reports a failed event creation by throwing the error code as a DWORD.
        // Reaching the next line means nothing was thrown.
        KestraneServiceController controller;
        ADD_FAILURE() << "constructed without its event";
    } catch (DWORD code) {
        EXPECT_EQ(code, ERROR_NOT_ENOUGH_MEMORY);
    }
}

TEST_F(ControllerLifecycle, TheSpareCommandsDoNothing) {
    UseDevices(DeviceFile({StandardDevice("Ring-A1", "c0ffee00a1b2")}));
    Run();
    ASSERT_TRUE(host::WaitForServiceState(SERVICE_RUNNING, Wait));
    auto before = Log();
    // Codes 141 to 144 are accepted with NO_ERROR, but they add no log line and no state report.
    for (DWORD code = 141; code <= 144; ++code) EXPECT_EQ(Control(code), NO_ERROR) << code;
    EXPECT_EQ(Log(), before);
    EXPECT_THAT(Reports(Name), ElementsAre("2/0/1", "4/0/0"));
}

}  // namespace
}  // namespace kestrane
