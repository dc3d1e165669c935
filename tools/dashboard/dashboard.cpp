// kestrane-dashboard: one page, on loopback only, with live plots of what the
// service's framed stream carries; each open page is fed through a WebSocket.
//
//   kestrane-dashboard [--port N] [--framed-port N] [--drop-after SECONDS]
//
// Threads and what they own (nothing else is shared):
// - the reader thread owns the framed-stream connection; it turns each message
//   into JSON and only posts it to the io thread, so no page can hold it up;
// - the io thread owns every page session, their queues and the snapshot a new
//   page starts from;
// - the battery thread owns the control connection, whose reads block for
//   seconds; its request queue is the one thing guarded by a mutex.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "assets.h"
#include "kestrane/client.h"
#include "recording.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using kestrane::recording::EventName;
using kestrane::recording::Hex;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace kc = kestrane::client;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Text = std::shared_ptr<const std::string>;

constexpr unsigned short DefaultPort = 20080;
// A page that falls this far behind loses notifications (it sees the gap in
// their sequence numbers); one whose writes make no progress, or that keeps
// losing them without catching up, for --drop-after is dropped.
constexpr std::size_t QueueLimit = 512;
std::chrono::milliseconds StalledFor{3000};

// Pages send only small requests ({"read":"battery","name":...}); Beast's
// default would let each page make the dashboard hold 16 MiB.
constexpr std::size_t MessageLimit = 4096;
// Battery answers kept for new pages: one per device in the table, this many
// at most.
constexpr std::size_t BatteryAnswersKept = 64;
// After accept fails for want of descriptors, before the next try: trying at
// once would spin.
constexpr auto AcceptPause = std::chrono::milliseconds(100);

// The names this dashboard answers to: its own address and port, as
// 127.0.0.1 or localhost. Any other Host is a page of another site that
// rebound its name to this machine; any other Origin is another site's page.
struct OwnAddress {
    unsigned short port = 0;
    bool HostAllowed(std::string_view host) const {
        const std::string p = ":" + std::to_string(port);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }
    bool OriginAllowed(std::string_view origin) const {
        return origin.rfind("http://", 0) == 0 && HostAllowed(origin.substr(7));
    }
};
OwnAddress Own;

void Log(const std::string& line) { std::fprintf(stderr, "kestrane-dashboard: %s\n", line.c_str()); }

json DeviceJson(const kc::Device& d) {
    return {{"index", d.Index == kc::NoIndex ? json(nullptr) : json(d.Index)},
            {"address", d.Address},
            {"connected", d.Connected},
            {"name", d.Name}};
}

json TableJson(const std::vector<kc::Device>& devices) {
    json table = json::array();
    for (const auto& d : devices) table.push_back(DeviceJson(d));
    return {{"type", "devices"}, {"devices", table}};
}

json ValueJson(const kc::Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, kc::Pose6D>) return {v.X, v.Y, v.Z, v.Yaw, v.Pitch, v.Roll};
            if constexpr (std::is_same_v<T, kc::Point2D>) return {v.X, v.Y};
            if constexpr (std::is_same_v<T, kc::Button>) return {v.State};
            if constexpr (std::is_same_v<T, kc::Gesture>) return {v.Code};
            return nullptr;
        },
        value);
}

json MessageJson(const kc::Message& message) {
    if (const auto* n = std::get_if<kc::Notification>(&message)) {
        return {{"type", "notification"}, {"seq", n->Sequence},   {"ts", n->TimestampUs},
                {"index", n->Index},      {"ch", n->Characteristic}, {"raw", Hex(n->Raw)},
                {"value", ValueJson(n->Decoded)}, {"address", n->Address}};
    }
    if (const auto* e = std::get_if<kc::DeviceEvent>(&message)) {
        json out{{"type", "event"},
                 {"seq", e->Sequence},
                 {"ts", e->TimestampUs},
                 {"kind", EventName(e->Kind)},
                 {"index", e->Index == kc::NoIndex ? json(nullptr) : json(e->Index)}};
        if (e->About) out["device"] = DeviceJson(*e->About);
        if (e->Kind == kc::EventKind::ListRebuilt) out["devices"] = TableJson(e->Devices)["devices"];
        if (e->Kind == kc::EventKind::FirmwareProgress) {
            out["image"] = e->Image;
            out["sent"] = e->Sent;
            out["size"] = e->Size;
        }
        if (e->Kind == kc::EventKind::FirmwareEnd) out["ok"] = e->Succeeded;
        return out;
    }
    return nullptr;
}

Text Share(const json& j) { return std::make_shared<const std::string>(j.dump()); }

class Hub;

// One open page; the hub holds it from its handshake until it leaves.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Hub& hub) : ws_(std::move(socket)), hub_(hub) {}
    void Start(http::request<http::string_body> upgrade);
    void Send(const Text& text, bool mayDrop);
    void Close();

private:
    void Read();
    void Write();

    websocket::stream<beast::tcp_stream> ws_;
    Hub& hub_;
    http::request<http::string_body> upgrade_;
    beast::flat_buffer in_;
    std::deque<Text> queue_;
    Text writing_now_;  // kept alive until its write ends, whatever happens to the queue
    bool writing_ = false;
    bool closed_ = false;
    Clock::time_point progress_ = Clock::now();
    std::optional<Clock::time_point> behindSince_;  // losing notifications since, until its queue empties
};

// Battery reads name the target device on the name channel and take the data
// socket's results, which other applications may be using: done only when a
// page asks.
class BatteryReader {
public:
    explicit BatteryReader(std::function<void(Text)> publish) : publish_(std::move(publish)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~BatteryReader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void Ask(const std::string& device) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (wanted_.size() < 16) wanted_.push_back(device);
        }
        wake_.notify_all();
    }

private:
    void Run() {
        std::optional<kc::Service> service;
        for (;;) {
            std::string device;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !wanted_.empty(); });
                if (stop_) return;
                device = wanted_.front();
                wanted_.pop_front();
            }
            json out{{"type", "battery"}, {"name", device}};
            try {
                if (!service) service.emplace();
                out["level"] = service->BatteryLevel(device);
            } catch (const std::exception& e) {
                service.reset();
                out["error"] = e.what();
            }
            publish_(Share(out));
        }
    }

    std::function<void(Text)> publish_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> wanted_;  // guarded by mutex_
    bool stop_ = false;               // guarded by mutex_
    std::thread thread_;
};

// Every open page, and what a new one is shown first. Used on the io thread only.
class Hub {
public:
    explicit Hub(net::io_context& io) : io_(io), battery_([this](Text t) { Post(t); }) {}

    // From any thread.
    void Post(Text text) {
        net::post(io_, [this, text = std::move(text)] { Publish(text); });
    }

    void Join(const std::shared_ptr<Session>& s) {
        sessions_.insert(s);
        Log("page connected (" + std::to_string(sessions_.size()) + " open)");
        if (status_) s->Send(status_, false);
        if (table_) s->Send(table_, false);
        for (const auto& [key, text] : latest_) s->Send(text, false);
    }
    void Leave(const std::shared_ptr<Session>& s, const std::string& why) {
        if (sessions_.erase(s)) Log("page " + why + " (" + std::to_string(sessions_.size()) + " open)");
    }
    // A battery read names its device to the service for every application:
    // only a device of the table may be read.
    void Request(const std::string& text) {
        json j = json::parse(text, nullptr, false);
        if (!j.is_object() || j.value("read", "") != "battery" || !j.contains("name") || !j["name"].is_string()) return;
        const std::string name = j["name"].get<std::string>();
        if (KnownDevice(name)) battery_.Ask(name);
    }

private:
    void Publish(const Text& text) {
        json j = json::parse(*text, nullptr, false);
        std::string type = j.value("type", "");
        std::string kind = j.value("kind", "");
        if (type == "status") {
            status_ = text;
            // A service that went takes its devices' links with it.
            if (!j.value("running", false) && table_) {
                json table = json::parse(*table_);
                for (auto& d : table["devices"]) d["connected"] = false;
                table_ = Share(table);
            }
        }
        if (type == "devices" || kind == "list rebuilt") {
            json table{{"type", "devices"}, {"devices", j.value("devices", json::array())}};
            table_ = Share(table);
        }
        if ((kind == "connected" || kind == "disconnected" || kind == "reconnected") && table_ && j.contains("device"))
            table_ = Share(TableAfter(json::parse(*table_), kind, j["device"]));
        // What a new page is shown first stands for the state, not for a
        // message of the stream: without its number, it makes no gap.
        json cached = j;
        cached.erase("seq");
        if (kind == "firmware progress" || kind == "firmware end") latest_["firmware " + j["index"].dump()] = Share(cached);
        if (type == "battery" && KnownDevice(j.value("name", "")) &&
            (latest_.count("battery " + j.value("name", "")) || BatteryAnswers() < BatteryAnswersKept))
            latest_["battery " + j.value("name", "")] = text;
        // A copy: a session that fails may leave while being sent to.
        auto sessions = sessions_;
        for (const auto& s : sessions) s->Send(text, type == "notification");
    }

    // The table as the event about `device` leaves it: rows follow the
    // device (its address), and one with no index leaves when it goes.
    static json TableAfter(json table, const std::string& kind, const json& device) {
        auto& rows = table["devices"];
        auto same = [&](const json& row) { return row.value("address", "") == device.value("address", "") &&
                                                  (device.value("address", "") != "000000000000" ||
                                                   row.value("name", "") == device.value("name", "")); };
        for (auto row = rows.begin(); row != rows.end(); ++row) {
            if (!same(*row)) continue;
            if (kind == "disconnected" && device["index"].is_null())
                rows.erase(row);
            else if (kind == "disconnected")
                (*row)["connected"] = false;
            else
                *row = device;
            return table;
        }
        if (kind != "disconnected") rows.push_back(device);
        return table;
    }

    bool KnownDevice(const std::string& name) const {
        if (!table_ || name.empty()) return false;
        json table = json::parse(*table_, nullptr, false);
        if (!table.is_object()) return false;
        for (const auto& d : table.value("devices", json::array()))
            if (d.is_object() && d.value("name", "") == name) return true;
        return false;
    }
    std::size_t BatteryAnswers() const {
        std::size_t n = 0;
        for (const auto& [key, text] : latest_) n += key.rfind("battery ", 0) == 0;
        return n;
    }

    net::io_context& io_;
    std::set<std::shared_ptr<Session>> sessions_;
    Text status_, table_;
    std::map<std::string, Text> latest_;
    BatteryReader battery_;
};

void Session::Start(http::request<http::string_body> upgrade) {
    // A bounded send buffer: a page that stops reading shows as stalled
    // within a few hundred kilobytes, not megabytes.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(128 * 1024), ignored);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(MessageLimit);
    upgrade_ = std::move(upgrade);
    auto self = shared_from_this();
    ws_.async_accept(upgrade_, [self](beast::error_code ec) {
        if (ec) return;
        self->hub_.Join(self);
        self->Read();
    });
}

void Session::Read() {
    auto self = shared_from_this();
    ws_.async_read(in_, [self](beast::error_code ec, std::size_t) {
        if (ec) {
            self->closed_ = true;
            self->queue_.clear();
            self->hub_.Leave(self, "closed");
            return;
        }
        self->hub_.Request(beast::buffers_to_string(self->in_.data()));
        self->in_.consume(self->in_.size());
        self->Read();
    });
}

void Session::Send(const Text& text, bool mayDrop) {
    if (closed_) return;
    auto now = Clock::now();
    if ((writing_ && now - progress_ > StalledFor) || (behindSince_ && now - *behindSince_ > StalledFor)) {
        hub_.Leave(shared_from_this(), "dropped: it read too slowly for " + std::to_string(StalledFor.count()) + " ms");
        Close();
        return;
    }
    if (mayDrop && queue_.size() >= QueueLimit) {
        if (!behindSince_) behindSince_ = now;
        return;
    }
    queue_.push_back(text);
    if (!writing_) {
        progress_ = Clock::now();  // an idle page has not been slow
        Write();
    }
}

void Session::Write() {
    writing_ = true;
    auto self = shared_from_this();
    writing_now_ = queue_.front();
    queue_.pop_front();
    ws_.text(true);
    ws_.async_write(net::buffer(*writing_now_), [self](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        self->writing_now_.reset();
        if (ec || self->closed_) {
            self->queue_.clear();
            return;
        }
        self->progress_ = Clock::now();
        if (self->queue_.empty())
            self->behindSince_.reset();
        else
            self->Write();
    });
}

void Session::Close() {
    closed_ = true;
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

// One HTTP request per connection: a file of the page, or the WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) {}
    void Start() {
        stream_.expires_after(std::chrono::seconds(30));
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, request_, [self](beast::error_code ec, std::size_t) {
            if (!ec) self->Answer();
        });
    }

private:
    void Answer() {
        // Before anything else, the WebSocket upgrade included: browsers apply
        // no same-origin rule to WebSockets, and a rebound name reaches
        // loopback with the other site's Host.
        const auto origin = request_.find(http::field::origin);
        const auto host = request_[http::field::host];
        if (!Own.HostAllowed({host.data(), host.size()}) ||
            (origin != request_.end() && !Own.OriginAllowed({origin->value().data(), origin->value().size()})))
            return Refuse();
        if (websocket::is_upgrade(request_) && request_.target() == "/ws") {
            stream_.expires_never();
            std::make_shared<Session>(stream_.release_socket(), hub_)->Start(std::move(request_));
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found, request_.version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = "not found\n";
        std::string target(request_.target());
        if (target == "/") target = "/index.html";
        for (const auto& asset : kestrane::dashboard::Assets()) {
            if (asset.Path != target) continue;
            response->result(http::status::ok);
            response->set(http::field::content_type, std::string(asset.Type));
            response->set(http::field::cache_control, "no-store");
            response->body() = std::string(asset.Body);
        }
        response->keep_alive(false);
        response->prepare_payload();
        auto self = shared_from_this();
        http::async_write(stream_, *response, [self, response](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    void Refuse() {
        auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request_.version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = "forbidden: open the dashboard at its own address\n";
        response->keep_alive(false);
        response->prepare_payload();
        auto self = shared_from_this();
        http::async_write(stream_, *response, [self, response](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    beast::tcp_stream stream_;
    Hub& hub_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

// Accept reports the system's own codes; compared by value, as comparing
// categories across libraries trips the sanitizers' vptr check.
bool OutOfDescriptors(const beast::error_code& ec) {
    const int v = ec.value();
    return ec && (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// `pause` waits out a spell without descriptors; it lives as long as the acceptor.
void Accept(tcp::acceptor& acceptor, net::steady_timer& pause, Hub& hub) {
    acceptor.async_accept([&acceptor, &pause, &hub](beast::error_code ec, tcp::socket socket) {
        static bool outOfDescriptors = false;  // the io thread's; one line an episode
        if (!ec) {
            outOfDescriptors = false;
            std::make_shared<HttpConnection>(std::move(socket), hub)->Start();
        }
        if (!acceptor.is_open()) return;
        if (OutOfDescriptors(ec)) {
            if (!outOfDescriptors)
                Log(std::string("cannot accept a page: ") + std::strerror(ec.value()) + "; trying again every 100 ms");
            outOfDescriptors = true;
            pause.expires_after(AcceptPause);
            pause.async_wait([&acceptor, &pause, &hub](beast::error_code waited) {
                if (!waited && acceptor.is_open()) Accept(acceptor, pause, hub);
            });
            return;
        }
        Accept(acceptor, pause, hub);
    });
}

json Status(bool running, const std::string& message) {
    return {{"type", "status"}, {"running", running}, {"message", message}};
}

// Reads the framed stream for as long as the program runs, connecting again
// whenever the service is not there.
void ReadFramedStream(Hub& hub, const std::atomic<bool>& stop, unsigned short port) {
    constexpr auto wait = std::chrono::milliseconds(300);
    bool said = false;
    while (!stop) {
        try {
            kc::FramedStream stream("127.0.0.1", port);
            Log("reading the framed stream on 127.0.0.1:" + std::to_string(port));
            said = false;
            hub.Post(Share(Status(true, "connected to the service")));
            hub.Post(Share(TableJson(stream.GetHello().Devices)));
            while (!stop) {
                auto started = Clock::now();
                auto m = stream.Next(wait);
                if (m) {
                    json j = MessageJson(*m);
                    if (!j.is_null()) hub.Post(Share(j));
                } else if (Clock::now() - started < wait / 2) {
                    break;  // nothing, and long before the wait was over: the service closed it
                }
            }
            Log("the service closed the framed stream; connecting again");
            hub.Post(Share(Status(false, "the service closed the framed stream; connecting again")));
        } catch (const kc::Error& e) {
            if (!said) Log(std::string("the service is not running (") + e.what() + "); trying again every second");
            said = true;
            hub.Post(Share(Status(false, "The Kestrane service is not running (nothing answers on 127.0.0.1:" +
                                             std::to_string(port) + "). Trying again every second.")));
        }
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: kestrane-dashboard [--port N] [--framed-port N] [--drop-after SECONDS]\n"
                 "  Serves the dashboard page on http://127.0.0.1:N/ (default %u; 0: any free\n"
                 "  port), fed by the service's framed stream (default port %u). A page that\n"
                 "  takes nothing for SECONDS (default 3) is dropped.\n",
                 DefaultPort, kc::FramedPort);
    return 2;
}

bool ParsePort(const char* text, unsigned short& port) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || v < 0 || v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = DefaultPort, framedPort = kc::FramedPort;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--port" || a == "--framed-port") && i + 1 < argc) {
            if (!ParsePort(argv[++i], a == "--port" ? port : framedPort)) return Usage();
        } else if (a == "--drop-after" && i + 1 < argc) {
            char* end = nullptr;
            double seconds = std::strtod(argv[++i], &end);
            if (!end || *end || !(seconds > 0 && seconds < 3600)) return Usage();
            StalledFor = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        } else {
            return Usage();
        }
    }

    net::io_context io(1);
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    tcp::endpoint where(net::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "kestrane-dashboard: cannot listen on 127.0.0.1:%u: %s%s\n", port, ec.message().c_str(),
                     ec == net::error::address_in_use ? " (another program has taken it; choose one with --port)" : "");
        return 1;
    }
    Own.port = acceptor.local_endpoint().port();
    std::printf("kestrane-dashboard: http://127.0.0.1:%u/\n", Own.port);
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    {
        Hub hub(io);
        net::steady_timer acceptPause(io);
        Accept(acceptor, acceptPause, hub);
        net::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](beast::error_code, int) {
            stop = true;
            acceptor.close();
            acceptPause.cancel();
            io.stop();
        });
        std::thread reader([&] { ReadFramedStream(hub, stop, framedPort); });
        io.run();
        stop = true;
        reader.join();
    }
    return 0;
}
