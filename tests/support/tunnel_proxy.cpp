/*
 * Accepts clients on a loopback listener and gives each a thread, which runs the handshake of the
 * chosen protocol, connects to the target and then copies bytes both ways until a side closes. The
 * constructor starts the acceptor last, once the listener and the stop pipe exist. Waits for
 * client or tunnel input also watch that pipe, which is how the destructor gets the threads to end
 * before it joins them. Connection threads add to the list of targets while a test may be reading
 * it, so both go through the mutex.
 */
#include "tunnel_proxy.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.hpp"

namespace talvermin::test {
namespace {

// send may take just part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a closed peer a plain failure instead of a SIGPIPE, which would by default end the whole
// test process. With size 0 it returns true without touching the socket.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// Changes ASCII letters alone, whatever the locale. Keys of hosts_ with capitals would never match
// a name lowered here.
std::string lowercased(std::string text) {
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

} // namespace

TunnelProxy::TunnelProxy(Protocol protocol, std::map<std::string, std::string> hosts)
    : protocol_(protocol), hosts_(std::move(hosts)), listener_(boundLoopbackSocket(port_)) {
    if (::listen(listener_.get(), 16) != 0) throw std::runtime_error("tunnel proxy cannot listen");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("tunnel proxy cannot make a pipe");
    stopRead_.reset(fds[0]);
    stopWrite_.reset(fds[1]);
    // From here on protocol_ and hosts_ are only read, so the threads use them without the lock.
    acceptor_ = std::thread(&TunnelProxy::acceptConnections, this);
}

TunnelProxy::~TunnelProxy() {
    // The byte is never read: every wait of every thread sees the pipe readable from now on.
    const char stop = 's';
    [[maybe_unused]] const auto written = ::write(stopWrite_.get(), &stop, 1);
    // The acceptor is joined first because it alone adds to connections_; once it has ended, the
    // vector can be walked without the lock.
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
}

std::vector<std::string> TunnelProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

bool TunnelProxy::waitReadable(int fd) {
    for (;;) {
        // There is no timeout, and the stop pipe is looked at first, so a stop wins over waiting
        // data. A hang-up or error on fd also counts as readable; the recv that follows then
        // reports it.
        pollfd waits[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (waits[1].revents != 0) return false;
        if (waits[0].revents != 0) return true;
    }
}

// Takes no byte beyond size, so whatever a client sends after a SOCKS handshake stays in the
// socket for relay. Size 0 succeeds at once.
bool TunnelProxy::readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        if (!waitReadable(fd)) return false;
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void TunnelProxy::acceptConnections() {
    while (waitReadable(listener_.get())) {
        FileDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        std::lock_guard lock(mutex_);
        // The thread takes over the descriptor. Finished threads stay in the vector until the
        // destructor joins them.
        connections_.emplace_back(&TunnelProxy::serve, this, std::move(client));
    }
}

FileDescriptor TunnelProxy::connectTo(const std::string& host, int port, int& error) {
    std::string address = host;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    if (const auto known = hosts_.find(lowercased(address)); known != hosts_.end()) address = known->second;
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        error = EHOSTUNREACH; // a name it was not given
        return {};
    }
    FileDescriptor fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // errno is saved before fd is closed on return, since close may change it.
        error = errno;
        return {};
    }
    return fd;
}

bool TunnelProxy::handshakeHttp(int client, FileDescriptor& upstream, std::string& early) {
    std::string request;
    std::size_t end = std::string::npos;
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        char buffer[4096];
        // The size is checked before each read, so a request without its blank line can reach
        // 16384 + 4096 = 20480 bytes before the client is dropped without an answer.
        if (request.size() > 16384 || !waitReadable(client)) return false;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes sent right behind the request are already off the socket; serve passes them upstream
    // before relay starts, or the tunnel would lose its beginning.
    early = request.substr(end + 4);
    // "CONNECT host:port HTTP/1.1"
    const auto firstSpace = request.find(' ');
    // With no space at all, npos + 1 wraps to 0, this search fails too, and the request ends in
    // the 405.
    const auto secondSpace = request.find(' ', firstSpace + 1);
    if (request.compare(0, firstSpace, "CONNECT") != 0 || secondSpace == std::string::npos) {
        sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
    }
    const std::string target = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // The last colon is the one before the port: "[::1]:443" splits into "[::1]" and 443.
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) {
        sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the connection is tried, so targets that fail are listed too.
        targets_.push_back(target);
    }
    int error = 0;
    upstream = connectTo(target.substr(0, colon), std::atoi(target.c_str() + colon + 1), error);
    if (!upstream) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
    }
    return sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
}

bool TunnelProxy::handshakeSocks(int client, FileDescriptor& upstream) {
    // Greeting: version 5, the methods offered; only "no authentication" is taken.
    unsigned char greeting[2];
    if (!readExactly(client, reinterpret_cast<char*>(greeting), 2) || greeting[0] != 5) return false;
    std::string methods(greeting[1], '\0');
    if (!readExactly(client, methods.data(), methods.size())) return false;
    if (methods.find('\0') == std::string::npos) {
        sendAll(client, std::string("\x05\xFF", 2));
        return false;
    }
    // The length is passed because a string made from the literal alone would end at its zero byte
    // and send one byte instead of two.
    if (!sendAll(client, std::string("\x05\x00", 2))) return false;

    // Request: version, command, reserved, address type, address, port.
    unsigned char head[4];
    if (!readExactly(client, reinterpret_cast<char*>(head), 4) || head[0] != 5) return false;
    std::string host;
    if (head[3] == 1 || head[3] == 4) {
        const std::size_t size = head[3] == 1 ? 4 : 16;
        unsigned char raw[16];
        char text[INET6_ADDRSTRLEN];
        if (!readExactly(client, reinterpret_cast<char*>(raw), size)) return false;
        ::inet_ntop(head[3] == 1 ? AF_INET : AF_INET6, raw, text, sizeof text);
        // The brackets keep the recorded "host:port" clear for IPv6; connectTo takes them off
        // again.
        host = head[3] == 1 ? std::string(text) : "[" + std::string(text) + "]";
    } else if (head[3] == 3) {
        unsigned char length = 0;
        if (!readExactly(client, reinterpret_cast<char*>(&length), 1)) return false;
        host.assign(length, '\0');
        if (!readExactly(client, host.data(), length)) return false;
    } else {
        return false;
    }
    unsigned char portBytes[2];
    if (!readExactly(client, reinterpret_cast<char*>(portBytes), 2)) return false;
    // High byte first: 0x01 0xBB gives 256 + 187 = 443.
    const int port = portBytes[0] << 8 | portBytes[1];
    // The address and port in the reply are zeros, of the IPv4 type, whatever the upstream is, so
    // its length is fixed at ten bytes.
    auto reply = [&](unsigned char code) {
        const unsigned char bytes[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        return sendAll(client, reinterpret_cast<const char*>(bytes), sizeof bytes);
    };
    // Refused only after the whole request is read, because closing a socket with unread input can
    // reset the connection and lose the reply.
    if (head[1] != 1) { // only CONNECT
        reply(7);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        targets_.push_back(host + ":" + std::to_string(port));
    }
    int error = 0;
    upstream = connectTo(host, port, error);
    if (!upstream) {
        // 4: host unreachable (its name unknown here), 5: connection refused, 1: anything else.
        reply(error == EHOSTUNREACH ? 4 : error == ECONNREFUSED ? 5 : 1);
        return false;
    }
    return reply(0);
}

void TunnelProxy::relay(int client, int upstream) {
    char buffer[64 * 1024];
    for (;;) {
        pollfd waits[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[2].revents != 0) return;
        // Side 0 is the client and side 1 the upstream, so 1 - side is where the bytes go. On a
        // hang-up recv first hands over what is left, then returns 0.
        for (int side = 0; side < 2; ++side) {
            if (waits[side].revents == 0) continue;
            const ssize_t got = ::recv(waits[side].fd, buffer, sizeof buffer, 0);
            // Either side gone ends the tunnel: what it sent before has been passed on.
            if (got <= 0 || !sendAll(waits[1 - side].fd, buffer, static_cast<std::size_t>(got))) return;
        }
    }
}

void TunnelProxy::serve(FileDescriptor client) {
    FileDescriptor upstream;
    std::string early;
    const bool ready = protocol_ == Protocol::httpConnect ? handshakeHttp(client.get(), upstream, early)
                                                          : handshakeSocks(client.get(), upstream);
    // early is empty after a SOCKS handshake, and sending nothing succeeds. Both descriptors close
    // when this function returns.
    if (!ready || !sendAll(upstream.get(), early)) return;
    relay(client.get(), upstream.get());
}

} // namespace talvermin::test
