/*
 * Turns each batch into OSC messages and sends them over UDP to every configured target. OscMapper
 * splits a batch into messages every target gets at once (device events, plus buttons and gestures
 * when they change) and continuous values. Send passes continuous values on per target and address
 * at most once every 1/rate seconds, keeping the newest held back as pending, and Tick sends those
 * pending values once their spacing has passed. Deliver packs messages into immediate bundles of
 * about 1200 bytes and logs only a target's first failure and its recovery.
 */
#include "osc_output.h"

#include <arpa/inet.h>

#include <memory>

#include "names.h"

namespace kestrane::bridge {

std::string OscMapper::Address(const DeviceInfo& d, const std::string& stream) const {
    return Expand(template_, {d.segment, stream, d.address, std::to_string(d.index), site_});
}

void OscMapper::Map(const Batch& batch, std::vector<OscMessage>& continuous, std::vector<OscMessage>& always) {
    for (const auto& e : batch.events) {
        OscMessage m{Address(e.device, e.what), "", {}, {}, {}};
        if (e.what == "battery") {
            m.types = "i";
            m.ints = {e.level};
        } else {
            m.types = "is";
            // A missing index goes out as -1, so the "is" type string always has its integer.
            m.ints = {e.device.index == client::NoIndex ? -1 : e.device.index};
            m.strings = {e.device.address};
        }
        always.push_back(std::move(m));
    }
    for (const auto& s : batch.samples) {
        OscMessage m{Address(s.device, s.stream), "", {}, {}, {}};
        if (s.decoded) {
            m.types.assign(s.numbers.size(), 'i');
            m.ints = s.numbers;
        } else {
            m.types = "b";
            m.blob = s.raw;
        }
        bool discrete = s.characteristic == client::ButtonCharacteristic ||
                        s.characteristic == client::GestureCharacteristic;
        if (!discrete) {
            continuous.push_back(std::move(m));
            continue;
        }
        // Keyed by OSC address; the first value of an address is always sent, and a later one only
        // when its integers differ, so a button held down is sent once.
        auto [it, fresh] = lastDiscrete_.try_emplace(m.address, m.ints);
        if (!fresh && it->second == m.ints) continue;
        it->second = m.ints;
        always.push_back(std::move(m));
    }
}

namespace {
bool Multicast(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 28) == 0xE;
}

struct BundleDeleter {
    void operator()(lo_bundle b) const { lo_bundle_free_recursive(b); }
};
using Bundle = std::unique_ptr<std::remove_pointer_t<lo_bundle>, BundleDeleter>;

lo_message Build(const OscMessage& m) {
    lo_message out = lo_message_new();
    std::size_t i = 0, s = 0;
    for (char t : m.types) {
        // Integers and strings are consumed in the order the type string names them.
        if (t == 'i') lo_message_add_int32(out, m.ints[i++]);
        if (t == 's') lo_message_add_string(out, m.strings[s++].c_str());
        if (t == 'b') {
            lo_blob blob = lo_blob_new(static_cast<std::int32_t>(m.blob.size()), m.blob.data());
            lo_message_add_blob(out, blob);
            lo_blob_free(blob);
        }
    }
    return out;
}

// Bundles stay within one Ethernet frame's payload where they can.
constexpr std::size_t BundleBytes = 1200;
}  // namespace

OscOutput::OscOutput(const Config& config, std::string site, std::ostream& log)
    : mapper_(config.oscAddress, std::move(site)), log_(log) {
    for (const auto& c : config.oscTargets) {
        Target t;
        t.config = c;
        t.address = lo_address_new(c.host.c_str(), std::to_string(c.port).c_str());
        // A target whose address could not be created stays in the list with a null address;
        // Deliver skips it.
        if (t.address && Multicast(c.host)) {
            lo_address_set_ttl(t.address, c.ttl);
            if (!c.iface.empty() && lo_address_set_iface(t.address, c.iface.c_str(), nullptr) != 0)
                log_ << "kestrane-bridge: OSC target " << c.Text() << ": no interface " << c.iface << "\n";
        }
        targets_.push_back(std::move(t));
    }
}

OscOutput::~OscOutput() {
    for (auto& t : targets_)
        if (t.address) lo_address_free(t.address);
}

void OscOutput::Deliver(Target& t, const std::vector<const OscMessage*>& messages) {
    if (messages.empty() || !t.address) return;
    // Sends a non-empty bundle and resets it so the next message starts a new one; the failure
    // count keeps growing while a target fails, and is reported once it takes bundles again.
    auto flush = [&](Bundle& b) {
        if (!b || lo_bundle_count(b.get()) == 0) return;
        int sent = lo_send_bundle(t.address, b.get());
        if (sent < 0) {
            ++t.failures;
            if (!t.failing)
                log_ << "kestrane-bridge: OSC target " << t.config.Text() << ": " << lo_address_errstr(t.address)
                     << "; still trying\n";
            t.failing = true;
        } else if (t.failing) {
            log_ << "kestrane-bridge: OSC target " << t.config.Text() << " takes messages again (" << t.failures
                 << " bundles lost)\n";
            t.failing = false;
        }
        b.reset();
    };
    Bundle bundle;
    for (const OscMessage* m : messages) {
        if (!bundle) bundle.reset(lo_bundle_new(LO_TT_IMMEDIATE));
        // The built message belongs to the bundle and is freed with it by lo_bundle_free_recursive
        // in the deleter.
        lo_bundle_add_message(bundle.get(), m->address.c_str(), Build(*m));
        // The check follows each addition, so a bundle may pass 1200 bytes by its last message.
        if (lo_bundle_length(bundle.get()) >= BundleBytes) flush(bundle);
    }
    flush(bundle);
}

void OscOutput::Send(const Batch& batch, const std::vector<DeviceInfo>&, Clock::time_point now) {
    std::vector<OscMessage> continuous, always;
    mapper_.Map(batch, continuous, always);
    if (continuous.empty() && always.empty()) return;
    for (auto& t : targets_) {
        std::vector<const OscMessage*> out;
        // Messages the mapper marks as always go to every target, whatever its rate.
        for (const auto& m : always) out.push_back(&m);
        if (t.config.rate <= 0) {
            for (const auto& m : continuous) out.push_back(&m);
            Deliver(t, out);
            continue;
        }
        // Rate 30 gives a spacing of about 33.3 ms.
        auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / t.config.rate));
        std::vector<OscMessage> due;
        for (const auto& m : continuous) {
            // A new Held starts at the epoch, so the first value of an address is always due.
            Held& h = t.held[m.address];
            if (now - h.last >= spacing) {
                h.last = now;
                h.pending.reset();
                due.push_back(m);
            } else {
                h.pending = m;  // the latest value goes when its turn comes
            }
        }
        // `out` points into `due`, which lives until Deliver returns.
        for (const auto& m : due) out.push_back(&m);
        Deliver(t, out);
    }
}

void OscOutput::Tick(Clock::time_point now) {
    for (auto& t : targets_) {
        if (t.config.rate <= 0) continue;
        auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / t.config.rate));
        std::vector<OscMessage> due;
        // Held values still go out when no new batch arrives.
        for (auto& [address, h] : t.held)
            if (h.pending && now - h.last >= spacing) {
                due.push_back(std::move(*h.pending));
                h.pending.reset();
                h.last = now;
            }
        std::vector<const OscMessage*> out;
        for (const auto& m : due) out.push_back(&m);
        Deliver(t, out);
    }
}

}  // namespace kestrane::bridge
