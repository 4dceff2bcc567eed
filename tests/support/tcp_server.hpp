// Raw TCP test servers on 127.0.0.1: a listener that runs a handler per
// connection, a small HTTP forward/CONNECT proxy and a SOCKS5 proxy that
// record their use, a listener whose queue is full so connects hang, and a
// port that refuses connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wendlow::test {

class TcpServer {
public:
    // Runs on a thread of its own for each accepted connection; the socket is
    // closed when it returns. Open sockets are shut down when the server stops.
    using Handler = std::function<void(int fd)>;

    explicit TcpServer(Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    int port() const { return port_; }
    std::size_t accepted() const { return accepted_.load(); }

private:
    void accept_loop();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
};

// A loopback port that refuses every connection: a socket bound to it that
// never listens. It holds the port for its life, so that no other server
// (of this test or of another program) can take it meanwhile, as one could
// take the port of a server that was stopped.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = -1;
};

// Reads until the peer closes or the server shuts the socket down: a server
// that accepts and never answers.
void read_until_closed(int fd);
// Writes all of `data`; false when the peer is gone.
bool write_all(int fd, std::string_view data);
// Reads up to and including the blank line ending an HTTP head ("" on failure);
// bytes read past it are left in `rest`.
std::string read_http_head(int fd, std::string& rest);

// The record of a proxy's use.
struct ProxyLog {
    std::mutex mutex;
    std::vector<std::string> targets;        // "host:port" per tunnelled or forwarded connection
    std::vector<std::string> request_lines;  // HTTP proxy: the request line as received
    // HTTP proxy: the Proxy-Authorization header of each request ("" when absent).
    std::vector<std::string> proxy_authorizations;

    std::size_t uses() {
        std::lock_guard lock(mutex);
        return targets.size();
    }
};

// An HTTP proxy: forwards absolute-form requests (one per connection, sent on
// with "Connection: close") and tunnels CONNECT.
class HttpProxy {
public:
    HttpProxy();
    int port() const { return server_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::size_t uses() { return log_.uses(); }
    std::vector<std::string> request_lines();
    std::vector<std::string> proxy_authorizations();

private:
    ProxyLog log_;
    TcpServer server_;
};

// A SOCKS5 proxy without authentication: CONNECT to IPv4, IPv6 or a name.
class Socks5Proxy {
public:
    Socks5Proxy();
    int port() const { return server_.port(); }
    std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port()); }
    std::size_t uses() { return log_.uses(); }
    std::vector<std::string> targets();

private:
    ProxyLog log_;
    TcpServer server_;
};

// A listening socket that never accepts, with its queue filled, so that a
// new connection attempt gets no answer until the connect time-out.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int port_ = -1;
    std::vector<int> fillers_;
};

}  // namespace wendlow::test
