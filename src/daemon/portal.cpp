// The XDG GlobalShortcuts portal back-end: one session-bus connection served
// on this thread, the portal's request convention, and the activation loop.
#include "daemon/portal.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/name_owner.hpp"
#include "diagnostics.hpp"

namespace wendlow::daemon {

namespace portal {

namespace {

using Results = std::map<std::string, sdbus::Variant>;

// Waits of the portal's exchanges have no time-out: each lasts until the
// answer comes or the connection fails.
constexpr uint64_t NO_TIMEOUT = UINT64_MAX;

Error bus_error(const sdbus::Error& e) {
    if (e.getMessage().empty()) return Error::msg(e.getName());
    return Error::msg(fmt::format("{}: {}", e.getName(), e.getMessage()));
}

// Instances started for activations, reaped as soon as they end. Each is
// watched through a pidfd in the connection's poll; where pidfds are not
// available the poll wakes once a second to look for ended ones.
class Reaper {
public:
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper() {
        for (const auto& c : children_)
            if (c.pidfd >= 0) ::close(c.pidfd);
    }

    void adopt(pid_t pid) {
        if (pid <= 0) return;
        // glibc's own pidfd_open wrapper lacks C linkage in C++ here.
        children_.push_back({pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
    }

    void add_poll_fds(std::vector<pollfd>& fds) const {
        for (const auto& c : children_)
            if (c.pidfd >= 0) fds.push_back({c.pidfd, POLLIN, 0});
    }

    // The longest the poll may sleep for the reaper's sake (-1: forever).
    int poll_timeout_ms() const {
        for (const auto& c : children_)
            if (c.pidfd < 0) return 1000;
        return -1;
    }

    // Reaps every instance that has ended.
    void sweep() {
        std::erase_if(children_, [](const Child& c) {
            pid_t r = ::waitpid(c.pid, nullptr, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) return false;
            if (c.pidfd >= 0) ::close(c.pidfd);
            return true;  // reaped, or no longer ours to wait for
        });
    }

private:
    struct Child {
        pid_t pid;
        int pidfd;
    };
    std::vector<Child> children_;
};

// Drops a call's reply handler that has not run yet, so it never runs
// after the waiting function has returned.
struct CancelOnExit {
    sdbus::PendingAsyncCall& call;
    ~CancelOnExit() {
        try {
            call.cancel();
        } catch (...) {
        }
    }
};

// The session-bus connection, served on the calling thread.
class Bus {
public:
    static Result<std::unique_ptr<Bus>> open() {
        try {
            auto bus = std::unique_ptr<Bus>(new Bus());
            bus->connection_ = sdbus::createSessionBusConnection();
            bus->unique_name_ = bus->connection_->getUniqueName();
            bus->driver_ = sdbus::createProxy(*bus->connection_, BUS_DRIVER, BUS_DRIVER_PATH);
            return bus;
        } catch (const sdbus::Error& e) {
            return fail(bus_error(e));
        } catch (const std::exception& e) {
            return fail(Error::msg(e.what()));
        }
    }

    sdbus::IConnection& connection() { return *connection_; }
    const std::string& unique_name() const { return unique_name_; }
    bool connection_lost() const { return connection_lost_; }
    Reaper& reaper() { return reaper_; }

    // Handles incoming messages (running their callbacks) until `done` holds.
    // Fails when the connection can no longer be served, for instance
    // because the bus has closed it (then `connection_lost` holds).
    Status serve_until(const std::function<bool()>& done) {
        std::vector<pollfd> fds;
        while (!done()) {
            sdbus::IConnection::PollData poll_data{};
            try {
                if (connection_->processPendingRequest()) continue;
                poll_data = connection_->getEventLoopPollData();
            } catch (const sdbus::Error& e) {
                connection_lost_ = true;
                return fail(bus_error(e));
            }
            if (done()) break;
            fds.clear();
            fds.push_back({poll_data.fd, poll_data.events, 0});
            reaper_.add_poll_fds(fds);
            int timeout = poll_data.getPollTimeout();
            int reaper_timeout = reaper_.poll_timeout_ms();
            if (reaper_timeout >= 0 && (timeout < 0 || reaper_timeout < timeout)) timeout = reaper_timeout;
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                return fail(Error::from_errno(errno).context("waiting for the session bus"));
            reaper_.sweep();
        }
        return {};
    }

    // Follows which connection owns the portal's well-known name: subscribes
    // to the bus's NameOwnerChanged for that name, then asks the bus for its
    // owner now. Both are answered in the order the bus sent them, so the
    // owner known after each message is the owner at that point of the
    // stream. No owner yet (a portal the bus starts on the first call) is
    // fine: the change is seen when it comes.
    Status track_portal_owner() {
        std::optional<Status> answer;
        sdbus::PendingAsyncCall pending;
        try {
            owner_watch_ =
                follow_name_owner(*connection_, std::string(PORTAL_DESTINATION),
                                  [this](const std::string& old_owner, const std::string& new_owner) {
                                      if (!old_owner.empty()) ++losses_;
                                      portal_owner_ = new_owner;
                                  });
            auto call = driver_->createMethodCall(BUS_DRIVER, "GetNameOwner");
            call << std::string(PORTAL_DESTINATION);
            pending = driver_->callMethod(
                call,
                [this, &answer](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    if (error) {
                        if (error->getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
                            portal_owner_.clear();
                            answer = Status{};
                        } else {
                            answer = fail(bus_error(*error));
                        }
                        return;
                    }
                    std::string owner;
                    try {
                        reply >> owner;
                    } catch (const sdbus::Error& e) {
                        answer = fail(bus_error(e));
                        return;
                    }
                    portal_owner_ = owner;
                    answer = Status{};
                },
                NO_TIMEOUT);
        } catch (const sdbus::Error& e) {
            return fail(bus_error(e).context("finding the owner of the portal's name"));
        }
        CancelOnExit guard{pending};
        TRY_STATUS(serve_until([&] { return answer.has_value(); }));
        return with_context(std::move(*answer), "finding the owner of the portal's name");
    }

    // Whether some connection owns the portal's name now.
    bool portal_has_owner() const { return !portal_owner_.empty(); }
    // How many times an owner of the portal's name has lost it (exited, or
    // was replaced) since the tracking began.
    uint64_t losses() const { return losses_; }

    // Returns once every signal that the bus sent before its answer to a
    // call made now has been handled: a failed call's reply can overtake the
    // news that the portal has gone. A connection that fails meanwhile ends
    // the wait too.
    void settle() {
        std::optional<bool> answered;
        sdbus::PendingAsyncCall pending;
        try {
            auto call = driver_->createMethodCall(BUS_DRIVER, "GetId");
            pending = driver_->callMethod(
                call, [&answered](sdbus::MethodReply&, const sdbus::Error*) { answered = true; }, NO_TIMEOUT);
        } catch (const sdbus::Error&) {
            return;
        }
        CancelOnExit guard{pending};
        (void)serve_until([&] { return answered.has_value(); });
    }

    // Whether `message` comes from the connection that owns the portal's
    // name now. The bus names the true sender of every message; match rules
    // do not keep out signals sent to this connection alone, so each
    // handler of the portal's signals asks this first.
    bool from_portal(const sdbus::Message& message) const {
        return !portal_owner_.empty() && message.getSender() == portal_owner_;
    }

    // Subscribes `handler` to `member` of `interface` sent by the portal
    // service on `path`. The subscription lasts as long as the returned slot.
    // The rule keeps out others' broadcasts only: `handler` must still check
    // the sender with `from_portal`.
    Result<sdbus::Slot> subscribe(std::string_view path, std::string_view interface, std::string_view member,
                                  sdbus::message_handler handler) {
        auto rule = fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='{}'",
                                PORTAL_DESTINATION, path, interface, member);
        try {
            return connection_->addMatch(rule, std::move(handler));
        } catch (const sdbus::Error& e) {
            return fail(bus_error(e));
        }
    }

private:
    Bus() = default;
    // Declared first so that it is destroyed last: the slots, proxies and
    // pending calls made on the connection go before it.
    std::unique_ptr<sdbus::IConnection> connection_;
    // The bus driver's object on the connection.
    std::unique_ptr<sdbus::IProxy> driver_;
    std::string unique_name_;
    // The unique name of the portal's current owner; empty while there is none.
    std::string portal_owner_;
    uint64_t losses_ = 0;
    sdbus::Slot owner_watch_;
    bool connection_lost_ = false;
    Reaper reaper_;
};

// The answer of a request's Response: code 0 gives its results, any other
// code is a refusal.
Result<Results> decode_response(sdbus::Message& message) {
    uint32_t code = 0;
    Results results;
    try {
        message >> code >> results;
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e).context("undecodable Response from the portal"));
    }
    if (!message) return fail("undecodable Response from the portal");
    if (code == 1) return fail("the request was cancelled (response code 1)");
    if (code != 0) return fail(fmt::format("the request ended without success (response code {})", code));
    return results;
}

// The portal's GlobalShortcuts interface on one connection.
class Portal {
public:
    Portal(Bus& bus, std::unique_ptr<sdbus::IProxy> proxy) : bus_(bus), proxy_(std::move(proxy)) {}

    static Result<std::unique_ptr<Portal>> open(Bus& bus) {
        try {
            auto proxy = sdbus::createProxy(bus.connection(), std::string(PORTAL_DESTINATION),
                                            std::string(PORTAL_PATH));
            return std::make_unique<Portal>(bus, std::move(proxy));
        } catch (const sdbus::Error& e) {
            return fail(bus_error(e));
        }
    }

    // The interface's version: 1 when the read fails, unless the failure
    // says the portal or its interface is missing, which is an error.
    Result<uint32_t> version() {
        std::optional<Result<uint32_t>> answer;
        sdbus::PendingAsyncCall pending;
        try {
            auto call = proxy_->createMethodCall("org.freedesktop.DBus.Properties", "Get");
            call << std::string(GLOBAL_SHORTCUTS_INTERFACE) << std::string("version");
            pending = proxy_->callMethod(
                call,
                [&answer](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    if (error) {
                        if (means_portal_unavailable(error->getName(), error->getMessage()))
                            answer = fail(bus_error(*error));
                        else
                            answer = 1u;
                        return;
                    }
                    answer = 1u;
                    try {
                        sdbus::Variant value;
                        reply >> value;
                        if (reply && value.containsValueOfType<uint32_t>()) answer = value.get<uint32_t>();
                    } catch (const sdbus::Error&) {
                    }
                },
                NO_TIMEOUT);
        } catch (const sdbus::Error& e) {
            return fail(bus_error(e));
        }
        CancelOnExit guard{pending};
        TRY_STATUS(with_context(bus_.serve_until([&] { return answer.has_value(); }),
                                "reading the portal's version"));
        return std::move(*answer);
    }

    // Runs one request: subscribes to its Response, sends `call`, and waits
    // for both the method reply and the Response; gives the Response's results.
    Result<Results> request(sdbus::MethodCall& call, const std::string& token) {
        std::optional<Status> reply;
        std::optional<Result<Results>> response;
        auto path = handle_path(REQUEST_BASE, bus_.unique_name(), token);
        // Only the portal answers: another connection's Response, sent
        // before the real one, is dropped.
        TRY(sdbus::Slot slot, with_context(bus_.subscribe(path, REQUEST_INTERFACE, "Response",
                                                          [this, &response](sdbus::Message& message) {
                                                              if (!bus_.from_portal(message)) return;
                                                              if (!response)
                                                                  response = decode_response(message);
                                                          }),
                                           "subscribing to the request's Response"));
        sdbus::PendingAsyncCall pending;
        try {
            pending = proxy_->callMethod(
                call,
                [&reply](sdbus::MethodReply&, const sdbus::Error* error) {
                    if (error)
                        reply = fail(bus_error(*error));
                    else
                        reply = Status{};
                },
                NO_TIMEOUT);
        } catch (const sdbus::Error& e) {
            return fail(bus_error(e));
        }
        CancelOnExit guard{pending};
        auto failed = [](const auto& r) { return r && !*r; };
        // The portal that was asked can only answer while it owns the name.
        const uint64_t losses = bus_.losses();
        auto served = bus_.serve_until([&] {
            return failed(reply) || failed(response) || (reply && response) || bus_.losses() != losses;
        });
        if (!served)
            return fail(std::move(served.error()).context("no answer to the request: the connection ended"));
        if (failed(reply)) return fail(std::move(reply->error()));
        if (failed(response)) return std::move(*response);
        if (!reply || !response) return fail("the portal left before answering the request");
        return std::move(*response);
    }

    sdbus::MethodCall method(const char* name) {
        return proxy_->createMethodCall(std::string(GLOBAL_SHORTCUTS_INTERFACE), name);
    }

private:
    Bus& bus_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

sdbus::Variant text_variant(std::string_view text) {
    return sdbus::Variant(std::string(text));
}

// Creates the session; gives its handle.
Result<std::string> create_session(Bus& bus, Portal& portal) {
    TRY(auto token, make_handle_token());
    TRY(auto session_token, make_handle_token());
    auto expected = handle_path(SESSION_BASE, bus.unique_name(), session_token);
    Results options{{"handle_token", text_variant(token)},
                    {"session_handle_token", text_variant(session_token)}};
    std::optional<sdbus::MethodCall> call;
    try {
        call = portal.method("CreateSession");
        *call << options;
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e));
    }
    TRY(auto results, portal.request(*call, token));
    auto it = results.find("session_handle");
    if (it == results.end()) return fail("the portal's answer names no session_handle");
    std::optional<std::string> handle;
    try {
        if (it->second.containsValueOfType<std::string>())
            handle = it->second.get<std::string>();
        else if (it->second.containsValueOfType<sdbus::ObjectPath>())
            handle = it->second.get<sdbus::ObjectPath>();
    } catch (const sdbus::Error&) {
    }
    if (!handle) return fail("the portal's session_handle is not a path");
    if (*handle != expected)
        return fail(fmt::format("the portal named the session {} instead of {}", *handle, expected));
    return *handle;
}

// Binds the three shortcuts in the session, each with its proposed trigger.
Status bind_shortcuts(Portal& portal, const std::string& session) {
    using PortalShortcut = sdbus::Struct<std::string, Results>;
    std::vector<PortalShortcut> shortcuts;
    for (const auto& s : SHORTCUTS)
        shortcuts.emplace_back(std::string(s.id),
                               Results{{"description", text_variant(s.description)},
                                       {"preferred_trigger", text_variant(s.preferred_trigger)}});
    TRY(auto token, make_handle_token());
    Results options{{"handle_token", text_variant(token)}};
    std::optional<sdbus::MethodCall> call;
    try {
        call = portal.method("BindShortcuts");
        *call << sdbus::ObjectPath(session) << shortcuts << std::string() << options;
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e));
    }
    TRY(auto results, portal.request(*call, token));
    (void)results;
    return {};
}

struct Activation {
    std::string session;
    std::string id;
};

// The session handle and shortcut id of an Activated signal whose body is
// (o, s, t, a{sv}).
std::optional<Activation> decode_activation(sdbus::Message& message) {
    sdbus::ObjectPath session;
    std::string id;
    uint64_t timestamp = 0;
    Results options;
    try {
        message >> session >> id >> timestamp >> options;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
    if (!message) return std::nullopt;
    return Activation{std::move(session), std::move(id)};
}

void launch(const std::filesystem::path& program, const std::string& id, Reaper& reaper) {
    auto action = action_for_shortcut(id);
    print_diagnostic(fmt::format("[daemon] {} -> {}", id, action));
    auto child = spawn_action(program, action);
    if (!child) {
        print_diagnostic(
            fmt::format("[daemon] failed to spawn action '{}': {}", action, child.error().display()));
        return;
    }
    // The handle is released here; the instance is only reaped once it ends.
    reaper.adopt(child->pid());
}

}  // namespace

Result<std::string> make_handle_token() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno).context("reading the system's random source"));
        }
        got += static_cast<size_t>(n);
    }
    std::string token = "wendlow_";
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

std::string handle_path(std::string_view base, std::string_view unique_name, std::string_view token) {
    std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
    for (char& c : sender)
        if (c == '.') c = '_';
    return fmt::format("{}/{}/{}", base, sender, token);
}

bool means_portal_unavailable(std::string_view error_name, std::string_view error_message) {
    if (error_name == "org.freedesktop.DBus.Error.InvalidArgs")
        return error_message.find(GLOBAL_SHORTCUTS_INTERFACE) != std::string_view::npos;
    // Nobody owns the portal's name and the bus cannot start it.
    return error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error_name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

namespace {

constexpr const char* CONNECTING = "[daemon] connecting to GlobalShortcuts portal\u2026";
constexpr const char* UNAVAILABLE = "GlobalShortcuts portal unavailable on this session";

// From the portal proxy to the bound shortcuts, printing the progress lines
// after the connecting one; gives the session handle.
Result<std::string> bind_session(Bus& bus) {
    TRY(auto portal, with_context(Portal::open(bus), UNAVAILABLE));
    TRY(uint32_t version, with_context(portal->version(), UNAVAILABLE));

    print_diagnostic(fmt::format("[daemon] portal ok (v{}); creating session\u2026", version));
    TRY(std::string session, with_context(create_session(bus, *portal), "create_session failed"));

    print_diagnostic("[daemon] session created; binding shortcuts\u2026");
    TRY_STATUS(with_context(bind_shortcuts(*portal, session), "bind_shortcuts failed"));

    print_diagnostic(
        "wendlow daemon: shortcuts bound. Adjust keys in System Settings \u2192 Shortcuts. Listening\u2026");
    return session;
}

}  // namespace

Status run(const RunOptions& options) {
    print_diagnostic(CONNECTING);
    TRY(auto bus, with_context(Bus::open(), UNAVAILABLE));
    TRY_STATUS(with_context(bus->track_portal_owner(), UNAVAILABLE));

    // The binding in force: the losses of the portal's name when it began,
    // and its session. A binding holds until the name's owner is lost; then
    // the shortcuts are bound again, in a new session, as soon as the name
    // has an owner. A binding during which the owner was lost is made again
    // in the same way, even when it failed; one that fails on its own ends
    // the run.
    uint64_t bound_at = 0;
    std::string session;
    std::optional<std::filesystem::path> program;
    std::optional<Error> interrupted;
    std::deque<std::string> activations;
    sdbus::Slot subscription;
    for (bool first = true;; first = false) {
        if (!first) {
            auto owned = bus->serve_until([&] { return bus->portal_has_owner(); });
            // A connection that can no longer be served ends the stream of
            // activations, and with it the run, successfully.
            if (!owned && bus->connection_lost() && program) break;
            // Before the first binding: the interrupted one's failure.
            if (!owned) return fail(interrupted ? std::move(*interrupted) : std::move(owned.error()));
            print_diagnostic(CONNECTING);
        }
        bound_at = bus->losses();
        session.clear();
        auto bound = bind_session(*bus);
        if (!bound) {
            bus->settle();
            if (bus->connection_lost() && program) break;
            if (bus->losses() == bound_at || bus->connection_lost()) return fail(std::move(bound.error()));
            interrupted = std::move(bound.error());
            continue;
        }
        session = std::move(*bound);
        if (!program) {
            program = options.program ? options.program() : self_exe();
            // Only the portal's activations in the binding in force count:
            // those of its session, or, while the portal's owner has never
            // been lost, whichever session they name.
            TRY(subscription,
                with_context(bus->subscribe(PORTAL_PATH, GLOBAL_SHORTCUTS_INTERFACE, "Activated",
                                            [&](sdbus::Message& message) {
                                                if (!bus->from_portal(message)) return;
                                                auto activation = decode_activation(message);
                                                if (!activation || bus->losses() != bound_at) return;
                                                if (bound_at != 0 && activation->session != session) return;
                                                activations.push_back(std::move(activation->id));
                                            }),
                             "receive_activated failed"));
        }
        // Launches until the binding's owner is lost and the name has an owner again.
        for (;;) {
            auto served = bus->serve_until([&] {
                return !activations.empty() || (bus->losses() != bound_at && bus->portal_has_owner());
            });
            if (!served && bus->connection_lost()) return {};
            if (!served) return fail(std::move(served.error()).context("waiting for activations"));
            while (!activations.empty()) {
                auto id = std::move(activations.front());
                activations.pop_front();
                launch(*program, id, bus->reaper());
            }
            if (bus->losses() != bound_at && bus->portal_has_owner()) break;
        }
    }
    return {};
}

}  // namespace portal

Status run_portal_shortcuts() {
    return portal::run({});
}

}  // namespace wendlow::daemon
