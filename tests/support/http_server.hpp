// A local HTTP server on 127.0.0.1 (a free port) that records every request
// byte for byte and answers each with a chosen reply: from a queue, from a
// handler, or a default.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace wendlow::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // the request target as sent: path plus raw query
    std::string path;    // the target before "?"
    std::string query;   // the raw query string after "?" (not decoded)
    std::vector<std::pair<std::string, std::string>> headers;  // in no fixed order
    std::string body;
    // The client's address and port: equal for requests on one connection.
    std::string remote_addr;
    int remote_port = -1;

    // The value of the first header named `name` (case-insensitive), or "".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    std::string connection() const { return remote_addr + ":" + std::to_string(remote_port); }
};

struct CannedReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is streamed in chunked transfer encoding and this
    // many bytes are produced (repeating `body`); for oversized replies.
    std::size_t stream_bytes = 0;
};

class HttpServer {
public:
    using Handler = std::function<CannedReply(const RecordedRequest&)>;

    HttpServer();  // listening when constructed
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    // Queues a reply for the next request that finds the queue non-empty.
    void push_reply(CannedReply reply);
    // Answers requests with `handler` when the queue is empty.
    void set_handler(Handler handler);
    // The reply when neither queue nor handler gives one (default: 404, empty).
    void set_default(CannedReply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Bytes of streamed bodies written so far (for "stopped reading" checks).
    std::size_t streamed_bytes() const { return streamed_.load(); }

private:
    CannedReply next_reply(const RecordedRequest& req);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::deque<CannedReply> queue_;
    Handler handler_;
    CannedReply default_;
    std::vector<RecordedRequest> requests_;
    std::atomic<std::size_t> streamed_{0};
};

}  // namespace wendlow::test
