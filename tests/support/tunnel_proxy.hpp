#pragma once
// A forward proxy on 127.0.0.1 that tunnels TCP, speaking HTTP CONNECT or SOCKS5, with host
// names of its own: a name given to it (say "mirror.test") is reachable through it and nowhere
// else, as a host behind a company proxy is. Any other name it cannot resolve, as a proxy whose
// resolver fails; addresses it connects to as they are. Runs on threads of its own.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talvermin/system/file_descriptor.hpp"

namespace talvermin::test {

class TunnelProxy {
public:
    enum class Protocol { httpConnect, socks5 };

    // `hosts`: lower-case name -> the IPv4 address it stands for.
    TunnelProxy(Protocol protocol, std::map<std::string, std::string> hosts);
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;
    ~TunnelProxy();

    int port() const { return port_; }
    // Every target asked for, "host:port", in order.
    std::vector<std::string> targets() const;

private:
    void acceptConnections();
    void serve(FileDescriptor client);
    // The connection to `host`:`port`, or an empty descriptor with `error` set to
    // EHOSTUNREACH (unknown name) or the connect's errno.
    FileDescriptor connectTo(const std::string& host, int port, int& error);
    bool handshakeHttp(int client, FileDescriptor& upstream, std::string& early);
    bool handshakeSocks(int client, FileDescriptor& upstream);
    void relay(int client, int upstream);
    // Reads exactly `size` bytes unless the peer goes or the proxy stops.
    bool readExactly(int fd, char* data, std::size_t size);
    // Waits for `fd` to be readable; false when the proxy stops first.
    bool waitReadable(int fd);

    Protocol protocol_;
    std::map<std::string, std::string> hosts_;
    int port_ = 0; // before listener_, which sets it
    FileDescriptor listener_;
    FileDescriptor stopRead_, stopWrite_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace talvermin::test
