/*
 * Checks the host's events, threads, work items and sleeps as the platform layer hands them out:
 * manual and auto-reset events, stale handles, injected failures, long work items running side by
 * side, a held thread pool and recorded sleeps. Each test runs in the HostTest fixture, where
 * FailCall makes one call of a named function fail with a given last error.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "host_fixture.h"
#include "platform/files.h"
#include "platform/host/service_manager/service_manager.h"
#include "platform/last_error.h"
#include "platform/owned.h"
#include "platform/threads.h"

namespace kestrane {
namespace {

using testing::HostTest;

class Threads : public HostTest {};

TEST_F(Threads, AManualResetEventReleasesEveryWaiterAndStaysSignalled) {
    platform::UniqueHandle event(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    EXPECT_EQ(platform::WaitForSingleObject(event.get(), 20), WAIT_TIMEOUT);

    std::atomic<int> released{0};
    // The count goes up only when the wait ends in WAIT_OBJECT_0, so 2 means the one SetEvent
    // released both threads.
    auto waiter = [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<HANDLE, std::atomic<int>*>*>(p);
        if (platform::WaitForSingleObject(args->first, INFINITE) == WAIT_OBJECT_0) ++*args->second;
        return 0;
    };
    std::pair<HANDLE, std::atomic<int>*> args{event.get(), &released};
    platform::UniqueHandle a(platform::CreateThread(nullptr, 0, waiter, &args, 0, nullptr));
    platform::UniqueHandle b(platform::CreateThread(nullptr, 0, waiter, &args, 0, nullptr));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(platform::SetEvent(event.get()));
    EXPECT_EQ(platform::WaitForSingleObject(a.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(platform::WaitForSingleObject(b.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 2);
    // A manual-reset event stays signalled after releasing its waiters and clears only with
    // ResetEvent.
    EXPECT_EQ(platform::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(platform::ResetEvent(event.get()));
    EXPECT_EQ(platform::WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST_F(Threads, AnAutoResetEventReleasesOneWaitAtATime) {
    platform::UniqueHandle event(platform::CreateEventW(nullptr, FALSE, TRUE, nullptr));
    ASSERT_TRUE(event);
    // Created signalled: the first zero-timeout wait takes the signal and resets the event, so the
    // second wait times out.
    EXPECT_EQ(platform::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(platform::WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST_F(Threads, WaitingOnAClosedOrForeignHandleFails) {
    HANDLE event = platform::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(platform::CloseHandle(event));
    // The handle value is kept after CloseHandle to check that a stale handle fails with
    // ERROR_INVALID_HANDLE instead of being waited on.
    EXPECT_EQ(platform::WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(platform::SetEvent(event));
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Threads, InjectedFailuresSetTheLastError) {
    host::FailCall("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
    host::FailCall("QueueUserWorkItem", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(platform::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // Static so the captureless lambda, which has to convert to a function pointer, can reach it.
    static std::atomic<bool> ran{false};
    EXPECT_FALSE(platform::QueueUserWorkItem([](LPVOID) -> DWORD { ran = true; return 0; }, nullptr,
                                             WT_EXECUTELONGFUNCTION));
    EXPECT_EQ(platform::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // The pool goes idle with ran still false, so the failed queue call left no item behind.
    EXPECT_TRUE(host::WaitForThreadPoolIdle(1000));
    EXPECT_FALSE(ran.load());
}

// Two long items that each wait for the other finish only if neither waits
// behind the other.
TEST_F(Threads, LongWorkItemsRunAtTheSameTime) {
    platform::UniqueHandle first(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    platform::UniqueHandle second(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct Pair { HANDLE mine, other; };
    // Each item signals its own event and then waits for the other's; if the pool ran them one
    // after the other, the first would time out after 10 s and the count would stay below 2.
    Pair a{first.get(), second.get()}, b{second.get(), first.get()};
    static std::atomic<int> done{0};
    auto item = [](LPVOID p) -> DWORD {
        auto* pair = static_cast<Pair*>(p);
        platform::SetEvent(pair->mine);
        if (platform::WaitForSingleObject(pair->other, 10000) == WAIT_OBJECT_0) ++done;
        return 0;
    };
    ASSERT_TRUE(platform::QueueUserWorkItem(item, &a, WT_EXECUTELONGFUNCTION));
    ASSERT_TRUE(platform::QueueUserWorkItem(item, &b, WT_EXECUTELONGFUNCTION));
    ASSERT_TRUE(host::WaitForThreadPoolIdle(10000));
    EXPECT_EQ(done.load(), 2);
}

TEST_F(Threads, HeldWorkItemsRunOnlyWhenReleased) {
    static std::atomic<int> runs{0};
    // While held, the item is queued but not run, and the idle wait still returns true.
    host::HoldThreadPool(true);
    ASSERT_TRUE(platform::QueueUserWorkItem([](LPVOID) -> DWORD { ++runs; return 0; }, nullptr, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(host::WaitForThreadPoolIdle(1000));
    EXPECT_EQ(runs.load(), 0);
    host::HoldThreadPool(false);
    ASSERT_TRUE(host::WaitForThreadPoolIdle(10000));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(Threads, InstantSleepsAreRecorded) {
    // Both sleeps are recorded with the lengths asked for, in call order.
    platform::Sleep(5000);
    platform::Sleep(1000);
    EXPECT_EQ(host::RecordedSleeps(), (std::vector<DWORD>{5000, 1000}));
}

}  // namespace
}  // namespace kestrane
