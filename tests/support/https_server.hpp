#pragma once
// A real HTTPS server on 127.0.0.1 with a certificate from a test CA, run on its own thread.

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "certificates.hpp"

namespace talvermin::test {

class HttpsServer {
public:
    explicit HttpsServer(const Identity& identity)
        : server_(identity.certificate.get(), identity.key.get()) {
        if (!server_.is_valid()) throw std::runtime_error("HTTPS server could not start");
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    ~HttpsServer() { stop(); }

    httplib::Server& routes() { return server_; }

    // Call after the routes are set.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("HTTPS server could not bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop() before the server runs would be missed and leave its thread waiting for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

// `text` in gzip format, as a server sends a body with "Content-Encoding: gzip".
inline std::string gzipCompressed(std::string_view text) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

} // namespace talvermin::test
