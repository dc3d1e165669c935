// A local http or https server that a test starts on 127.0.0.1, and a test
// certificate authority made with the openssl command line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/text.h"

namespace kestrane::testing {

inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct TestCertificates {
    std::filesystem::path ca;     // trust this to accept the server
    std::filesystem::path cert;   // the server's, for 127.0.0.1
    std::filesystem::path key;
};

// A CA and a server certificate it signed, for IP 127.0.0.1.
inline TestCertificates MakeTestCertificates(const std::filesystem::path& dir, const std::string& caName) {
    std::filesystem::create_directories(dir);
    TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    std::string d = dir.string();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    bool ok = Run("openssl req -x509 -days 2" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -subj '/CN=" +
                  caName + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
                  " 2>/dev/null") &&
              Run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
                  "/server.csr -subj /CN=127.0.0.1 2>/dev/null") &&
              Run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem 2>/dev/null");
    EXPECT_TRUE(ok) << "openssl could not make the test certificates";
    return out;
}

// Serves the files of `dir` (see serve.py for its other paths) until the
// test ends; it exits by itself after a minute in any case.
class LocalServer {
public:
    LocalServer(const std::filesystem::path& dir, const std::filesystem::path& work,
                const TestCertificates* tls = nullptr)
        : scheme_(tls ? "https" : "http") {
        std::filesystem::create_directories(work);
        auto portFile = work / (scheme_ + ".port");
        std::string command = "python3 " KESTRANE_TEST_SERVER " --dir " + dir.string() + " --port-file " +
                              portFile.string();
        if (tls) command += " --cert " + tls->cert.string() + " --key " + tls->key.string();
        command += " >" + (work / (scheme_ + ".log")).string() + " 2>&1 &";
        if (!Run(command)) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            if (in >> port_ >> pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the local " << scheme_ << " server did not start";
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    ~LocalServer() {
        if (pid_ > 0) Run("kill " + std::to_string(pid_) + " 2>/dev/null");
    }

    bool Started() const { return port_ > 0; }
    std::wstring Url(const std::string& path) const {
        return platform::FromUtf8(scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + path);
    }

private:
    std::string scheme_;
    int port_ = 0;
    long pid_ = 0;
};

}  // namespace kestrane::testing
