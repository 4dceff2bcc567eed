/*
 * Runs a cpp-httplib server on a background thread and sends every request of six methods on any
 * path through one lambda. That lambda copies the request into a RecordedRequest and lets
 * next_reply log it under mutex_ and pick the answer: a queued reply first, then the handler, then
 * the default. A reply with stream_bytes set is produced by a chunked provider that repeats the
 * body. The bytes it writes are counted in the atomic streamed_, so that count can be read without
 * the lock.
 */
#include "support/http_server.hpp"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace wendlow::test {

// Searches linearly and returns the first match; names are compared without regard to case.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
    default_.status = 404;
    default_.body = "";
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        // Splits at the first '?'. A target without '?' keeps all of it as the path and gets an
        // empty query.
        const auto q = req.target.find('?');
        rec.path = req.target.substr(0, q);
        rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        // These endpoint entries are placed among the headers by httplib, not sent by the client.
        // They are left out here and stored as remote_addr and remote_port instead.
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                rec.headers.emplace_back(k, v);
        rec.body = req.body;
        rec.remote_addr = req.remote_addr;
        rec.remote_port = req.remote_port;
        CannedReply reply = next_reply(rec);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (reply.stream_bytes > 0) {
            // An empty body could never fill a block, so "x" is repeated instead. The pattern is
            // held by shared_ptr because the provider runs after this lambda has returned.
            auto pattern = std::make_shared<std::string>(reply.body.empty() ? "x" : reply.body);
            const std::size_t total = reply.stream_bytes;
            res.set_chunked_content_provider(
                reply.content_type, [this, pattern, total](std::size_t offset, httplib::DataSink& sink) {
                    // `offset` counts the bytes already produced.
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    std::string block;
                    while (block.size() < 64 * 1024) block += *pattern;
                    // Repeats the pattern until the block reaches 64 KiB, then trims it to what
                    // remains. With total 100000 and pattern "x", this writes 65536 bytes at
                    // offset 0, then 34464 bytes at offset 65536.
                    block.resize(std::min(block.size(), total - offset));
                    // Returning false aborts the response once the client stops reading, and
                    // streamed_ counts only what was written.
                    if (!sink.write(block.data(), block.size())) return false;
                    streamed_ += block.size();
                    return true;
                });
        } else {
            res.set_content(reply.body, reply.content_type.c_str());
        }
    };
    // The pattern ".*" matches every path, so all requests with these methods reach the same
    // recorder.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Delete(".*", handle);
    server_->Patch(".*", handle);
    server_->Options(".*", handle);
    // Binds to loopback only, on a port the system picks; a result of 0 or less means no port was
    // bound.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
    // listen_after_bind blocks this thread until stop(). The wait that follows lets callers send
    // requests as soon as the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
    // stop() makes listen_after_bind return, so the server thread can be joined.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::push_reply(CannedReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void HttpServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void HttpServer::set_default(CannedReply reply) {
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
}

// The request is logged before a reply is chosen, so it is recorded even if the handler throws.
// The handler is copied and then called outside the lock, so pushes and reads are not held up, and
// set_handler can replace it meanwhile.
CannedReply HttpServer::next_reply(const RecordedRequest& req) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        if (!queue_.empty()) {
            CannedReply r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        if (!handler_) return default_;
        handler = handler_;
    }
    return handler(req);
}

// Returns a copy, so the caller can inspect it while the server keeps appending.
std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

}  // namespace wendlow::test
