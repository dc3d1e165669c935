// Driving kestrane-dashboard from a test: programs in the background, a
// WebSocket client (the page's own socket, or a browser's debugging socket),
// and a headless browser that loads the page and answers questions about it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs.h"

namespace kestrane::e2e {

using json = nlohmann::json;

// A program running in the background, its output going to files; it and
// whatever it started end with the object.
class Background {
public:
    Background() = default;
    // stdout and stderr go to the given files, truncated first, so WaitFor sees only this run's
    // output. The child gets its own process group, so Stop can kill everything it starts.
    Background(const std::vector<std::string>& words, const fs::path& out, const fs::path& err) : out_(out), err_(err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn needs non-const char* arguments, so a copy of the words supplies them.
        // argv[0] must be a path, because posix_spawn does not search PATH.
        std::vector<std::string> copy = words;
        std::vector<char*> argv;
        for (auto& w : copy) argv.push_back(w.data());
        argv.push_back(nullptr);
        // If spawning fails, pid_ stays 0, so Started() is false and Stop() does nothing.
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Background(Background&& o) noexcept { *this = std::move(o); }
    // Swapping hands this object's old process to `o`, whose destructor then kills it. A
    // moved-into object never leaves a process running without an owner.
    Background& operator=(Background&& o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(out_, o.out_);
        std::swap(err_, o.err_);
        return *this;
    }
    ~Background() { Stop(); }
    // Signals the whole group (negative pid), then waits for the leader so it does not linger as a
    // zombie.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    std::string Out() const { return ReadFile(out_); }
    std::string Err() const { return ReadFile(err_); }
    // Waits (at most `wait`) for `pattern` in what the program wrote to
    // stdout or stderr; the first group of the match.
    std::optional<std::string> WaitFor(const std::string& pattern, bool onStderr,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        // Rereads the whole file every 50 ms until the regex matches somewhere in it or the
        // deadline passes. Patterns are regexes, so callers escape parentheses and dots. A match
        // that appeared earlier in the file counts too.
        std::regex re(pattern);
        auto deadline = Clock::now() + wait;
        for (;;) {
            std::string text = onStderr ? Err() : Out();
            std::smatch m;
            if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    pid_t pid_ = 0;
    fs::path out_, err_;
};

// A WebSocket client with a read always pending, so waiting for a message
// never breaks the stream.
class WebSocketClient {
public:
    // A receive buffer > 0 makes a client that falls behind quickly.
    WebSocketClient(unsigned short port, const std::string& target, int receiveBuffer = 0) : ws_(io_) {
        // The socket is opened before connecting so that a small receive buffer is already set
        // when the connection is made.
        auto& socket = ws_.next_layer();
        socket.open(boost::asio::ip::tcp::v4());
        if (receiveBuffer > 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        // Messages of up to 64 MiB are accepted, so large debugging answers such as screenshots
        // fit.
        ws_.read_message_max(64 << 20);
        ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    }
    void Send(const std::string& text) {
        bool done = false;
        ws_.text(true);
        // The write completes inside Run. Waiting here also drives any pending read, whose message
        // is queued for Receive.
        ws_.async_write(boost::asio::buffer(text), [&](boost::beast::error_code, std::size_t) { done = true; });
        while (!done && !closed_) Run(std::chrono::seconds(10));
    }
    // The next message within `wait`; nothing on timeout or once closed.
    std::optional<std::string> Receive(std::chrono::milliseconds wait) {
        auto deadline = Clock::now() + wait;
        // Each Run waits only for the time left, so Receive returns no later than its deadline.
        while (messages_.empty() && !closed_ && Clock::now() < deadline)
            Run(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (messages_.empty()) return std::nullopt;
        std::string m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }
    bool Closed() const { return closed_; }

private:
    // At most one read is ever pending, and it stays pending between calls, so a timeout never
    // interrupts a message half read. Any read error, a close from the peer included, marks the
    // client closed.
    void Run(std::chrono::milliseconds wait) {
        if (!reading_ && !closed_) {
            reading_ = true;
            ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
                reading_ = false;
                if (ec) {
                    closed_ = true;
                    return;
                }
                messages_.push_back(boost::beast::buffers_to_string(buffer_.data()));
                // The buffer is emptied after each message, so the next read starts from nothing.
                buffer_.consume(buffer_.size());
            });
        }
        // restart is needed because run_one_for does nothing once the io_context has stopped after
        // running out of work.
        io_.restart();
        io_.run_one_for(wait);
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> messages_;
    bool reading_ = false, closed_ = false;
};

// Skips every character outside the base64 alphabet, padding and line breaks included. Each kept
// character adds six bits, and a byte is emitted whenever eight or more bits are waiting. Four
// characters thus give 24 bits, or three bytes.
inline std::string DecodeBase64(const std::string& text) {
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62
                : c == '/' ? 63
                           : -1;
        if (v < 0) continue;
        value = value << 6 | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Headless Chromium driven through its debugging socket.
class Browser {
public:
    // Starts it with a profile under `dir`; empty Error() when it runs.
    explicit Browser(const fs::path& dir) {
        // Port 0 lets Chromium pick its debugging port, which it prints on stderr.
        fs::create_directories(dir / "profile");
        process_ = Background({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                               "--no-first-run", "--hide-scrollbars", "--remote-debugging-port=0",
                               "--user-data-dir=" + (dir / "profile").string(), "--window-size=1300,540",
                               "about:blank"},
                              dir / "chromium.out", dir / "chromium.err");
        // The group captures "port/devtools/browser/id". Everything before the first slash is the
        // port, and the rest is the WebSocket target.
        auto where = process_.WaitFor("DevTools listening on ws://127\\.0\\.0\\.1:(\\d+/devtools/browser/\\S+)", true,
                                      std::chrono::seconds(30));
        if (!where) {
            error_ = "chromium did not start: " + process_.Err();
            return;
        }
        auto slash = where->find('/');
        // cdp_ stays empty when Chromium did not start, so callers must check Error() first.
        cdp_.emplace(static_cast<unsigned short>(std::stoi(where->substr(0, slash))), where->substr(slash));
    }
    const std::string& Error() const { return error_; }

    json Call(const std::string& method, const json& params = json::object(), const std::string& session = "") {
        // Ids rise with each call. Messages without the current id, such as events or late
        // answers, are read and discarded until the matching answer comes.
        json request{{"id", ++id_}, {"method", method}, {"params", params}};
        if (!session.empty()) request["sessionId"] = session;
        cdp_->Send(request.dump());
        for (;;) {
            auto m = cdp_->Receive(std::chrono::seconds(20));
            // Twenty seconds of silence yield an object carrying only "error".
            if (!m) return {{"error", "no answer to " + method}};
            json answer = json::parse(*m);
            if (answer.value("id", 0) == id_) return answer;
        }
    }

    struct Tab {
        std::string target, session;
    };
    Tab Open(const std::string& url) {
        Tab tab;
        // With flatten set, the tab's commands travel over the same browser socket, routed by the
        // sessionId that Call adds.
        tab.target = Call("Target.createTarget", {{"url", url}})["result"].value("targetId", "");
        tab.session = Call("Target.attachToTarget", {{"targetId", tab.target}, {"flatten", true}})["result"].value(
            "sessionId", "");
        return tab;
    }
    void Close(const Tab& tab) { Call("Target.closeTarget", {{"targetId", tab.target}}); }

    // The value of a JavaScript expression in the tab.
    json Evaluate(const Tab& tab, const std::string& expression) {
        // returnByValue makes the page's value come back as JSON rather than as an object handle.
        json answer = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, tab.session);
        return answer["result"]["result"].value("value", json());
    }
    // Polls until the expression is true (10 s at most).
    bool WaitUntil(const Tab& tab, const std::string& expression,
                   std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + wait;
        for (;;) {
            // The !!() wrapper turns any truthy value into true, so the expression need not return
            // a boolean itself. Polling happens every 100 ms.
            if (Evaluate(tab, "!!(" + expression + ")") == json(true)) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool Screenshot(const Tab& tab, const fs::path& to) {
        json answer = Call("Page.captureScreenshot", {{"format", "png"}}, tab.session);
        std::string png = DecodeBase64(answer["result"].value("data", ""));
        // A PNG file starts with a byte followed by "PNG", so a decoded result that is shorter
        // than eight bytes or lacks that start is rejected, and nothing is written.
        if (png.size() < 8 || png.compare(1, 3, "PNG") != 0) return false;
        std::ofstream(to, std::ios::binary) << png;
        return true;
    }

private:
    Background process_;
    std::optional<WebSocketClient> cdp_;
    std::string error_;
    // Numbers requests so Call can match each answer to the request it sent.
    int id_ = 0;
};

}  // namespace kestrane::e2e
