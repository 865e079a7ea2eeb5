#pragma once
// Loopback peers for transport tests: a port where nobody listens, a listener that never
// answers, and a real forward proxy (tinyproxy) on a port of its own. Plus environment
// variables set for one scope.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "child_process.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "temp_dir.hpp"

namespace talvermin::test {

// A TCP socket bound to 127.0.0.1 on a port the kernel chose.
inline FileDescriptor boundLoopbackSocket(int& port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a loopback socket");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback port that nobody listens on (it was free a moment ago).
inline int closedLoopbackPort() {
    int port = 0;
    boundLoopbackSocket(port);
    return port;
}

// Accepts connections into its backlog and never says a word.
class SilentListener {
public:
    SilentListener() : fd_(boundLoopbackSocket(port_)) {
        if (::listen(fd_.get(), 16) != 0) throw std::runtime_error("cannot listen");
    }
    int port() const { return port_; }

private:
    int port_ = 0;
    FileDescriptor fd_;
};

// tinyproxy on 127.0.0.1, started for the life of the object; with `user` and `password` it
// asks every client for them.
class Tinyproxy {
public:
    explicit Tinyproxy(const std::string& user = {}, const std::string& password = {}) {
        port_ = closedLoopbackPort();
        std::string config = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Critical\n";
        if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
        writeFile(dir_ / "tinyproxy.conf", config);
        const std::string executable = "/usr/bin/tinyproxy";
        try {
            process_.emplace(executable, std::vector<std::string>{"-d", "-c", (dir_ / "tinyproxy.conf").string()},
                             ChildOptions{.standardOutput = Sink::discarded(), .standardError = Sink::discarded()});
        } catch (const std::system_error&) {
            throw std::runtime_error("cannot start " + executable + " (scripts/setup.sh installs it)");
        }
        // Ready when it accepts a connection.
        for (int attempt = 0; attempt < 200; ++attempt) {
            FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port_));
            if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        stop();
        throw std::runtime_error("tinyproxy did not start listening");
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;
    ~Tinyproxy() { stop(); }

    int port() const { return port_; }

private:
    // Asks it to quit, as its service manager would, and waits for it.
    void stop() {
        if (!process_) return;
        ::kill(process_->pid(), SIGTERM);
        process_->finish();
        process_.reset();
    }

    TempDir dir_;
    int port_ = 0;
    std::optional<ChildProcess> process_;
};

// Sets (or, with nullopt, removes) environment variables until the end of the scope.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace talvermin::test
