// The running service under load and faults: many subscribers read pose6D
// from four streaming devices while name-channel, data-socket and subscriber
// connections come and go, devices vanish and return, and reconnect and
// subscribe codes arrive. Every subscriber that stays gets the same frames,
// whole; the service's memory and descriptors stay flat; every control code
// is answered within a second.
//
// The length and the load come from the environment (scripts/soak.sh sets
// them): KESTRANE_SOAK_SECONDS (default 10), KESTRANE_SOAK_SUBSCRIBERS
// (default 100), KESTRANE_SOAK_REPORT_SECONDS between samples (default 5).
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "../e2e/programs.h"

namespace kestrane::e2e {
namespace {

constexpr std::size_t Devices = 4;
constexpr std::size_t FrameSize = 12 + 2;  // pose6D, then the device index

int Setting(const char* name, int fallback) {
    const char* given = std::getenv(name);
    return given && std::atoi(given) > 0 ? std::atoi(given) : fallback;
}

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One steady subscriber as read so far: frames per device, and whether a
// frame ever came torn (a device index that is none) or the service ended it.
struct Reader {
    int fd = -1;
    std::string partial;
    std::array<std::uint64_t, Devices> frames{};
    bool torn = false;
    bool ended = false;
};

void Take(Reader& r, const char* bytes, std::size_t n) {
    r.partial.append(bytes, n);
    std::size_t whole = r.partial.size() / FrameSize * FrameSize;
    for (std::size_t at = 0; at < whole; at += FrameSize) {
        auto index = static_cast<unsigned char>(r.partial[at + 12]);
        if (index >= Devices || r.partial[at + 13] != 0) r.torn = true;
        else ++r.frames[index];
    }
    r.partial.erase(0, whole);
}

struct Sample {
    long residentKb = 0;
    long descriptors = 0;
};

Sample ServiceSample(pid_t pid) {
    Sample s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") status >> s.residentKb;
    std::error_code ignored;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != fs::directory_iterator(); ++it)
        ++s.descriptors;
    return s;
}

// Sanitizers keep freed memory back for a while, so the service's resident
// memory says nothing about its own there; and they slow every step, the
// control client's start included, several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ResidentMemoryTells = false;
constexpr long AnswerBoundMs = 3000;
#else
constexpr bool ResidentMemoryTells = true;
constexpr long AnswerBoundMs = 1000;
#endif

class ServiceSoak : public HostRootTest {};

TEST_F(ServiceSoak, SubscribersGetEveryFrameWholeWhileConnectionsDevicesAndCodesChurn) {
    const int seconds = Setting("KESTRANE_SOAK_SECONDS", 10);
    const int subscriberCount = Setting("KESTRANE_SOAK_SUBSCRIBERS", 100);
    const int reportEvery = Setting("KESTRANE_SOAK_REPORT_SECONDS", 5);

    ASSERT_NO_FATAL_FAILURE(TakeFixedPorts());
    std::string file = R"({"devices":[)";
    for (std::size_t d = 0; d < Devices; ++d)
        file += std::string(d ? "," : "") + R"({"name":"S)" + std::to_string(d) + R"(","address":"c0ffee00b00)" +
                std::to_string(d) + R"(","layout":"standard","streams":{"pose6d":250}})";
    WriteDevices(file + "]}");
    ::setenv("KESTRANE_CLOUD_ENDPOINT", "not a url at all", 1);
    ASSERT_EQ(Service({"-install"}).status, 0);
    ASSERT_EQ(Sc({"start", "KestraneService"}).out, "STATE: 4 RUNNING\n");
    const pid_t pid = NotePid();
    ASSERT_GT(pid, 0);

    // Control codes, each timed from the request to the answer.
    std::mutex codeLock;  // one control client at a time, as a user runs them
    std::atomic<long> worstAnswerMs{0};
    std::atomic<int> slowAnswers{0}, failedCodes{0};
    std::vector<std::string> failures;  // the first few failed answers; guarded by codeLock
    auto control = [&](int code) {
        std::lock_guard<std::mutex> guard(codeLock);
        auto started = Clock::now();
        Result r = Sc({"control", "KestraneService", std::to_string(code)});
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        long worst = worstAnswerMs.load();
        while (ms > worst && !worstAnswerMs.compare_exchange_weak(worst, ms)) {
        }
        if (ms > AnswerBoundMs) {
            ++slowAnswers;
            if (failures.size() < 5) failures.push_back("code " + std::to_string(code) + " answered after " + std::to_string(ms) + " ms");
        }
        if (r.status != 0 || r.out != "STATE: 4 RUNNING\n") {
            ++failedCodes;
            if (failures.size() < 5)
                failures.push_back("code " + std::to_string(code) + ": status " + std::to_string(r.status) + ", \"" +
                                   r.out + "\" " + r.err);
        }
    };
    auto target = [&](const std::string& name) {
        Client names(19999);
        names.Send(name);
        return names.Receive(4).size() == 4;
    };

    std::vector<Reader> readers(static_cast<std::size_t>(subscriberCount));
    const long descriptorsBefore = ServiceSample(pid).descriptors;
    for (Reader& r : readers) {
        r.fd = Connect(20001);
        ASSERT_GE(r.fd, 0);
    }
    // Every subscriber accepted (a descriptor each in the service) before the
    // first frame, so all of them should get the same ones.
    auto acceptedBy = Clock::now() + std::chrono::seconds(60);
    while (ServiceSample(pid).descriptors < descriptorsBefore + subscriberCount && Clock::now() < acceptedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(ServiceSample(pid).descriptors, descriptorsBefore + subscriberCount) << "subscribers not accepted";
    for (std::size_t d = 0; d < Devices; ++d) {
        ASSERT_TRUE(target("S" + std::to_string(d)));
        control(130);
    }

    std::atomic<bool> stop{false}, stopReading{false};
    std::atomic<std::uint64_t> bytesRead{0};
    std::thread reading([&] {
        std::vector<pollfd> polls;
        for (Reader& r : readers) polls.push_back({r.fd, POLLIN, 0});
        char buffer[65536];
        while (!stopReading.load()) {
            if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(polls[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    Take(readers[i], buffer, static_cast<std::size_t>(n));
                    bytesRead += static_cast<std::uint64_t>(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    readers[i].ended = true;
                    polls[i].fd = -1;
                }
            }
        }
    });

    // Connections coming and going on every port, and subscribers that send
    // their byte (so are made inactive) or leave.
    std::atomic<long> churned{0};
    std::thread churn([&] {
        for (long n = 0; !stop.load(); ++n) {
            int port = 19999 + static_cast<int>(n % 3);
            int fd = Connect(port);
            if (fd >= 0) {
                // A name no device has: the codes of the fault thread stay its own.
                if (port == 19999 && n % 2) (void)!::send(fd, "zz", 2, MSG_NOSIGNAL);
                if (port == 20001 && n % 2) (void)!::send(fd, "x", 1, MSG_NOSIGNAL);
                ::close(fd);
                ++churned;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // A device vanishing and coming back, reconnects and subscribe codes.
    std::thread faults([&] {
        for (int n = 0; !stop.load(); ++n) {
            std::string device = "S" + std::to_string(n % Devices);
            Blesim({"present", device, "off"});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Blesim({"present", device, "on"});
            control(145);
            // After a reconnect a pose6D subscribe registers again, and the
            // earlier registration keeps sending too: the load would double
            // with every round. So 134 goes to a real device (nobody has
            // point2d: nothing changes) and 130 to none.
            if (target(device)) control(134);
            if (target("none")) control(130);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
    });

    std::vector<Sample> samples{ServiceSample(pid)};
    std::cout << "[ soak     ] t=0s resident " << samples[0].residentKb << " kB, descriptors " << samples[0].descriptors
              << "\n";
    auto started = Clock::now();
    for (int t = reportEvery; t <= seconds; t += reportEvery) {
        std::this_thread::sleep_until(started + std::chrono::seconds(t));
        samples.push_back(ServiceSample(pid));
        std::cout << "[ soak     ] t=" << t << "s resident " << samples.back().residentKb << " kB, descriptors "
                  << samples.back().descriptors << ", connections churned " << churned.load() << "\n";
    }
    stop = true;
    churn.join();
    faults.join();
    // The streams stop while their devices are away; then what is on its
    // way arrives and every steady subscriber should have the same frames.
    for (std::size_t d = 0; d < Devices; ++d) Blesim({"present", "S" + std::to_string(d), "off"});
    for (std::uint64_t seen = ~0ull; seen != bytesRead.load();) {
        seen = bytesRead.load();
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    stopReading = true;
    reading.join();

    std::array<std::uint64_t, Devices> least{}, most{};
    least.fill(~0ull);
    std::size_t torn = 0, ended = 0;
    for (const Reader& r : readers) {
        torn += r.torn || r.partial.size() != 0;
        ended += r.ended;
        for (std::size_t d = 0; d < Devices; ++d) {
            least[d] = std::min(least[d], r.frames[d]);
            most[d] = std::max(most[d], r.frames[d]);
        }
        ::close(r.fd);
    }
    std::uint64_t total = 0;
    for (std::size_t d = 0; d < Devices; ++d) total += most[d];
    std::cout << "[ soak     ] " << seconds << " s, " << subscriberCount << " subscribers: frames per subscriber "
              << total << " (" << total / std::max(1, seconds) << " a second; per device";
    for (std::size_t d = 0; d < Devices; ++d) std::cout << " " << least[d] << (least[d] == most[d] ? "" : "..") << (least[d] == most[d] ? "" : std::to_string(most[d]));
    std::cout << "); torn " << torn << ", ended by the service " << ended << "; worst control-code answer "
              << worstAnswerMs.load() << " ms\n";

    EXPECT_EQ(torn, 0u) << "subscribers with a torn frame";
    EXPECT_EQ(ended, 0u) << "steady subscribers the service ended";
    EXPECT_EQ(least, most) << "steady subscribers got different frames: some were lost";
    EXPECT_GT(total, 0u);
    std::string firstFailures;
    for (const auto& f : failures) firstFailures += f + "\n";
    EXPECT_EQ(slowAnswers.load(), 0) << "control codes answered after more than " << AnswerBoundMs << " ms; worst "
                                     << worstAnswerMs.load() << " ms\n"
                                     << firstFailures;
    EXPECT_EQ(failedCodes.load(), 0) << firstFailures;
    // Flat: the last sample within 10% (and 64 descriptors) of the first
    // sample taken under load.
    if (samples.size() >= 3) {
        const Sample& first = samples[1];
        const Sample& last = samples.back();
        EXPECT_LE(last.descriptors, first.descriptors + 64);
        if (ResidentMemoryTells) EXPECT_LE(last.residentKb, first.residentKb + first.residentKb / 10 + 4096);
    }
    Sc({"stop", "KestraneService"});
}

}  // namespace
}  // namespace kestrane::e2e
