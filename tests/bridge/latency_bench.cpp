// The latency kestrane-bridge adds: stamped pose6D values (the simulated
// device writes its steady clock into the value) received at once from the
// framed stream, from an OSC target of the bridge, and from its MQTT broker.
//
//   bridge_latency_bench SECONDS OSC_PORT MQTT_PORT TOPIC
// prints "PATH COUNT P50_US P99_US" for framed, osc and mqtt.
#include <lo/lo.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestrane/client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock, which the simulated device writes into its values, so now minus
// stamp is a latency measured on one clock.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The stamp is the first eight bytes: x, y, z, yaw as they were decoded.
std::uint64_t Stamp(const int* v) {
    // Each of the four decoded values adds its low 16 bits at bit 16*i, joining x, y, z and yaw
    // back into the eight-byte stamp. A yaw of -1 fills bits 48 to 63 with ones.
    std::uint64_t s = 0;
    for (int i = 0; i < 4; ++i) s |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(v[i])) << (16 * i);
    return s;
}

// Holds one latency list per path. Add runs on the OSC, MQTT and framed reader threads while Print
// runs at the end, so us is guarded by mutex. on gates whether values are measured at all.
struct Latencies {
    std::mutex mutex;
    std::vector<double> us;
    std::atomic<bool> on{false};
    void Add(std::uint64_t stamp) {
        // Values that arrive during the warm-up or after the stop are ignored.
        if (!on) return;
        std::uint64_t now = NowNs();
        std::lock_guard<std::mutex> lock(mutex);
        // A stamp later than now counts as 0 instead of wrapping the unsigned difference.
        us.push_back(now > stamp ? static_cast<double>(now - stamp) / 1000 : 0);
    }
    void Print(const char* path) {
        std::lock_guard<std::mutex> lock(mutex);
        std::sort(us.begin(), us.end());
        // A percentile is the sorted value at index q*size, capped at size-1. With 10 values,
        // q=0.5 picks index 5 and q=0.99 picks index 9 (from 9.9). An empty list prints 0.
        auto at = [&](double q) { return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
        std::printf("%s %zu %.0f %.0f\n", path, us.size(), at(0.5), at(0.99));
    }
};

// Takes only messages whose first six arguments are ints, as pose6d values are. The first four
// arguments form the stamp, and returning 0 tells liblo the message was handled.
int OnOsc(const char*, const char* types, lo_arg** argv, int argc, lo_message, void* data) {
    if (argc < 6 || std::string(types).substr(0, 6) != "iiiiii") return 0;
    int v[4] = {argv[0]->i, argv[1]->i, argv[2]->i, argv[3]->i};
    static_cast<Latencies*>(data)->Add(Stamp(v));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bridge_latency_bench SECONDS OSC_PORT MQTT_PORT TOPIC\n");
        return 2;
    }
    // atof gives 0 for text that is not a number, which makes the measuring window empty.
    double seconds = std::atof(argv[1]);
    Latencies framed, osc, mqtt;

    lo_server_thread server = lo_server_thread_new(argv[2], nullptr);
    if (!server) {
        std::fprintf(stderr, "bridge_latency_bench: cannot listen on UDP port %s\n", argv[2]);
        return 1;
    }
    // A null path and a null type spec make this handler receive every message the server gets.
    lo_server_thread_add_method(server, nullptr, nullptr, OnOsc, &osc);
    lo_server_thread_start(server);

    mosquitto_lib_init();
    // No client id and a clean session. The mqtt list is the data pointer handed to the message
    // callback.
    mosquitto* client = mosquitto_new(nullptr, true, &mqtt);
    // TCP_NODELAY turns off Nagle batching, so small publications are not held back and added to
    // the latency.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(client, [](mosquitto*, void* data, const mosquitto_message* m) {
        // Parsing without exceptions marks bad JSON as discarded. Payloads lacking yaw, such as
        // those of other streams, are skipped.
        auto j = nlohmann::json::parse(std::string(static_cast<const char*>(m->payload), m->payloadlen), nullptr, false);
        if (j.is_discarded() || !j.contains("yaw")) return;
        int v[4] = {j["x"], j["y"], j["z"], j["yaw"]};
        static_cast<Latencies*>(data)->Add(Stamp(v));
    });
    if (mosquitto_connect(client, "127.0.0.1", std::atoi(argv[3]), 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bridge_latency_bench: no broker on port %s\n", argv[3]);
        return 1;
    }
    // The topic filter comes from the command line, subscribed at QoS 0.
    mosquitto_subscribe(client, nullptr, argv[4], 0);
    mosquitto_loop_start(client);

    std::atomic<bool> stop{false};
    // The framed path reads notifications directly. Next waits at most 50 ms, so stop is noticed
    // within that time. Every notification with at least eight raw bytes is counted, read
    // little-endian to match Stamp.
    std::thread reader([&] {
        kestrane::client::FramedStream stream;
        while (!stop) {
            auto m = stream.Next(std::chrono::milliseconds(50));
            if (!m) continue;
            const auto* n = std::get_if<kestrane::client::Notification>(&*m);
            if (!n || n->Raw.size() < 8) continue;
            std::uint64_t s = 0;
            for (int i = 0; i < 8; ++i) s |= static_cast<std::uint64_t>(n->Raw[i]) << (8 * i);
            framed.Add(s);
        }
    });
    // Every path starts measuring together, once the first values have come.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // All three gates open at once, so every path is measured over the same window.
    framed.on = osc.on = mqtt.on = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Measuring stops before anything is torn down. Then the reader and the MQTT network thread
    // are stopped before printing, so each list is final when it is sorted.
    framed.on = osc.on = mqtt.on = false;
    stop = true;
    reader.join();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    lo_server_thread_free(server);
    framed.Print("framed");
    osc.Print("osc");
    mqtt.Print("mqtt");
    return 0;
}
