/*
 * Provides loopback network servers for tests: a generic threaded TCP server, an HTTP proxy and a
 * SOCKS5 proxy built on it, a port that refuses connections, and a listener whose accept queue is
 * full. TcpServer listens on a kernel-chosen port, and its accept thread starts one worker thread
 * per connection; each worker runs the handler and then closes the socket. Both proxies are
 * handlers of such a server: they parse a request, record its target under a mutex, connect
 * upstream and copy bytes both ways. The destructor stops the accept thread first, then shuts down
 * the open connections and joins every worker.
 */
#include "support/tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "text.hpp"

namespace wendlow::test {

namespace {

int listen_loopback(int backlog, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// The hints leave the family open, so both IPv4 and IPv6 results are tried in order. The result is
// the first socket that connects, or -1 if none does.
int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Short reads are looped over. It returns false on end of file or error, leaving buf partly
// filled, and a zero n succeeds without reading.
bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Copies bytes both ways until one side closes.
void relay(int a, int b) {
    // poll waits without a timeout. Hang-up and error are handled like readable input, so a closed
    // peer's read returns 0 and ends the relay; a failed write on either side ends it too.
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t r = read(fds[i].fd, buf, sizeof buf);
                if (r <= 0) return;
                if (!write_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(r)))) return;
            }
        }
    }
}

// "host:port" or "[v6]:port" split into its parts.
bool split_host_port(const std::string& hp, std::string& host, std::string& port) {
    // rfind takes the last colon as the separator, so "[::1]:8080" gives host "::1" and port
    // "8080". Brackets are stripped only in pairs, and "h:" fails for its empty port.
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos) return false;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && !port.empty();
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE; a
        // zero-byte send also counts as failure.
        const ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

void read_until_closed(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Reads until the blank line that ends the head. It returns the head with its CRLFCRLF, and puts
// the bytes already read past it into `rest`, such as the start of a body or of tunnelled data. It
// returns "" on end of file or error before the head is complete.
std::string read_http_head(int fd, std::string& rest) {
    std::string data;
    char buf[4096];
    for (;;) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            rest = data.substr(end + 4);
            return data.substr(0, end + 4);
        }
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return "";
        data.append(buf, static_cast<std::size_t>(r));
    }
}

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler)) {
    // listen_fd_ and port_ are set before the accept thread starts, so accept_loop never sees them
    // unset.
    listen_fd_ = listen_loopback(64, port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() {
    // stopping_ is set before the shutdown, so accept_loop treats the error that the shutdown
    // causes in accept4 as a stop.
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Shutting down the open connections wakes handlers blocked on them, so the joins can
        // finish. The workers are moved out under the lock and joined outside it, because each
        // worker takes mutex_ to remove its own descriptor.
        for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

void TcpServer::accept_loop() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            // EINTR and ECONNABORTED are retried; any other error ends accepting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Recording the descriptor and starting the worker under one lock means the destructor
        // sees either both or neither; a connection accepted after stopping_ was set is closed
        // unhandled.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        ++accepted_;
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd] {
            handler_(fd);
            {
                // The descriptor leaves open_fds_ before it is closed, so the destructor never
                // shuts down a number that has already been closed and reused.
                std::lock_guard inner(mutex_);
                open_fds_.erase(fd);
            }
            close(fd);
        });
    }
}

HttpProxy::HttpProxy()
    : server_([this](int fd) {
          std::string rest;
          const std::string head = read_http_head(fd, rest);
          if (head.empty()) return;
          const auto line_end = head.find("\r\n");
          const std::string line = head.substr(0, line_end);
          const auto sp1 = line.find(' ');
          const auto sp2 = line.rfind(' ');
          if (sp1 == std::string::npos || sp2 <= sp1) return;
          const std::string method = line.substr(0, sp1);
          const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
          const std::string version = line.substr(sp2 + 1);
          std::string hostport, path = "/";
          if (method == "CONNECT") {
              hostport = target;
          } else {
              constexpr std::string_view scheme = "http://";
              if (target.compare(0, scheme.size(), scheme) != 0) return;
              const auto slash = target.find('/', scheme.size());
              // With no slash after the host, the count is huge, so substr takes the rest of the
              // target.
              hostport = target.substr(scheme.size(), slash - scheme.size());
              if (slash != std::string::npos) path = target.substr(slash);
              if (hostport.find(':') == std::string::npos) hostport += ":80";
          }
          std::vector<std::string> header_lines;
          // Collects each header line between CRLFs, from after the request line up to the closing
          // blank line.
          for (std::size_t pos = line_end + 2; pos < head.size() - 2;) {
              const auto e = head.find("\r\n", pos);
              header_lines.push_back(head.substr(pos, e - pos));
              pos = e + 2;
          }
          auto name_of = [](const std::string& h) { return h.substr(0, h.find(':')); };
          std::string authorization;
          // The last Proxy-Authorization header wins. An empty string is logged when the header is
          // absent, so the three logs stay aligned one entry per request.
          for (const std::string& h : header_lines) {
              if (strcasecmp(name_of(h).c_str(), "Proxy-Authorization") != 0) continue;
              const std::string value = h.substr(h.find(':') + 1);
              authorization = std::string(trim(value));
          }
          {
              // Logging happens before the connect, so targets that cannot be reached are recorded
              // too.
              std::lock_guard lock(log_.mutex);
              log_.targets.push_back(hostport);
              log_.request_lines.push_back(line);
              log_.proxy_authorizations.push_back(authorization);
          }
          std::string host, port;
          if (!split_host_port(hostport, host, port)) return;
          const int up = connect_to(host, port);
          // An unreachable upstream gets a 502 reply; an unsplittable target just ends the
          // connection.
          if (up < 0) {
              write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
              return;
          }
          if (method == "CONNECT") {
              write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
              // Bytes the client sent right after the head are forwarded before relaying starts,
              // so none are lost.
              if (!rest.empty()) write_all(up, rest);
          } else {
              // Origin-form request line; the connection ends with this exchange.
              std::string out = method + " " + path + " " + version + "\r\n";
              // Connection and Proxy-Connection are left out and replaced by Connection: close;
              // every other header is forwarded as it came.
              for (const std::string& h : header_lines) {
                  const std::string name = name_of(h);
                  if (strcasecmp(name.c_str(), "Proxy-Connection") == 0 ||
                      strcasecmp(name.c_str(), "Connection") == 0)
                      continue;
                  out += h + "\r\n";
              }
              out += "Connection: close\r\n\r\n";
              write_all(up, out + rest);
          }
          // The upstream socket is closed here; the client socket is closed by TcpServer's worker
          // after the handler returns.
          relay(fd, up);
          close(up);
      }) {}

// Each call returns a copy taken under the lock, so callers can read it while connections are
// still being handled.
std::vector<std::string> HttpProxy::request_lines() {
    std::lock_guard lock(log_.mutex);
    return log_.request_lines;
}

std::vector<std::string> HttpProxy::proxy_authorizations() {
    std::lock_guard lock(log_.mutex);
    return log_.proxy_authorizations;
}

Socks5Proxy::Socks5Proxy()
    : server_([this](int fd) {
          unsigned char greet[2];
          // The greeting must start with 5. The greet[1] method bytes that follow are read and
          // ignored, and the same two-byte reply is sent whatever they are.
          if (!read_exact(fd, greet, 2) || greet[0] != 5) return;
          unsigned char methods[255];
          if (!read_exact(fd, methods, greet[1])) return;
          write_all(fd, std::string_view("\x05\x00", 2));
          unsigned char req[4];
          // The request must start with 5 and carry command 1; its fourth byte selects the address
          // form read below.
          if (!read_exact(fd, req, 4) || req[0] != 5 || req[1] != 1) return;
          std::string host;
          // Form 1 is 4 bytes printed as IPv4, form 4 is 16 bytes printed as IPv6, and form 3 is a
          // length byte followed by that many name bytes, which are left unresolved for
          // connect_to. Any other form ends the connection.
          if (req[3] == 1) {
              unsigned char a[4];
              if (!read_exact(fd, a, 4)) return;
              char text[INET_ADDRSTRLEN];
              inet_ntop(AF_INET, a, text, sizeof text);
              host = text;
          } else if (req[3] == 4) {
              unsigned char a[16];
              if (!read_exact(fd, a, 16)) return;
              char text[INET6_ADDRSTRLEN];
              inet_ntop(AF_INET6, a, text, sizeof text);
              host = text;
          } else if (req[3] == 3) {
              unsigned char n;
              if (!read_exact(fd, &n, 1)) return;
              host.resize(n);
              if (!read_exact(fd, host.data(), n)) return;
          } else {
              return;
          }
          unsigned char p[2];
          if (!read_exact(fd, p, 2)) return;
          // The port is big-endian: bytes 0x1F 0x90 give "8080".
          const std::string port = std::to_string((p[0] << 8) | p[1]);
          {
              std::lock_guard lock(log_.mutex);
              // IPv6 targets are logged without brackets, such as "::1:443".
              log_.targets.push_back(host + ":" + port);
          }
          const int up = connect_to(host, port);
          if (up < 0) {
              // A fixed ten-byte reply is sent on failure and a different one on success; after
              // the success reply, bytes are copied both ways until one side closes.
              write_all(fd, std::string_view("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
              return;
          }
          write_all(fd, std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
          relay(fd, up);
          close(up);
      }) {}

std::vector<std::string> Socks5Proxy::targets() {
    std::lock_guard lock(log_.mutex);
    return log_.targets;
}

ClosedPort::ClosedPort() {
    // Without SO_REUSEADDR, no other socket can bind the port while this one holds it.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        throw std::runtime_error("bind on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    close(fd_);
}

StalledListener::StalledListener() {
    // A backlog of 0 lets one established connection fill the queue, and accept is never called,
    // so later connections stall.
    listen_fd_ = listen_loopback(0, port_);
    // Fill the accept queue: once it is full, the kernel drops further SYNs.
    // With a backlog of 0 one established connection fills it.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking sockets make connect return at once instead of waiting for the handshake.
        // All four sockets stay open for the object's life, so the queued one keeps the queue
        // full.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
    // Wait until one of them is established (and so queued), however long
    // the handshake takes on a busy machine.
    std::vector<pollfd> fds;
    for (const int fd : fillers_) fds.push_back({fd, POLLOUT, 0});
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& p : fds) {
            int error = 0;
            socklen_t len = sizeof error;
            // POLLOUT with a zero SO_ERROR means this socket connected, so the queue is full and
            // construction ends.
            if ((p.revents & POLLOUT) && getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                error == 0)
                return;
            // A socket that reported anything else is set to -1, which poll ignores from then on.
            if (p.revents) p.fd = -1;  // failed: poll the others only
        }
    }
    // After 30 seconds without a connection, everything is closed here, because the destructor
    // does not run when the constructor throws.
    for (const int fd : fillers_) close(fd);
    close(listen_fd_);
    throw std::runtime_error("no connection to the stalled listener was established");
}

StalledListener::~StalledListener() {
    for (const int fd : fillers_) close(fd);
    close(listen_fd_);
}

}  // namespace wendlow::test
