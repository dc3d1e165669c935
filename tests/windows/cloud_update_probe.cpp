// Runs the firmware update's cloud chain once, as control code 146 starts it
// in the service: the version check against the configured endpoint, then the
// bundle download and extraction. Says when the chain is over and, a moment
// later, that the process is still alive: an exception the chain left
// unobserved would have ended it by then. Its debug lines go to the debugger
// stream (under Wine: WINEDEBUG=warn+seh).
#include <chrono>
#include <iostream>
#include <thread>

#include "update/version_check.h"

int wmain() {
    kestrane::StartVersionCheck().wait();
    std::cout << "chain over" << std::endl;
    // cpprest's threads finish their connections and drop the chain's tasks.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::cout << "still alive" << std::endl;
    return 0;
}
