// One thread that owns one bus connection. sd-bus objects are not safe to
// share between threads, so everything that touches the bus (calls, replies,
// signals, served objects) runs on this thread: other threads post jobs.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace host::bluez {

class BusLoop {
public:
    struct Hooks {
        // Makes the connection (sd_bus_open_system, say); a negative errno on failure.
        std::function<int(sd_bus**)> open;
        // On the loop's thread, once a connection is made (matches, objects).
        std::function<void(sd_bus*)> connected;
        // On the loop's thread, when the connection could not be made or was
        // lost (`why` says which); it is tried again every `retry`.
        std::function<void(const std::string& why)> lost;
        std::chrono::milliseconds retry{500};
    };

    // Starts the thread; the loop lives as long as the process.
    static std::shared_ptr<BusLoop> Start(Hooks hooks);

    // Runs `job` on the loop's thread, with the bus, or null while there is
    // no connection. Jobs run in the order posted.
    void Post(std::function<void(sd_bus*)> job);
    void PostAfter(std::chrono::milliseconds delay, std::function<void(sd_bus*)> job);
    bool OnLoopThread() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace host::bluez
