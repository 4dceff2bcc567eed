#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/ending_signals.hpp"
#include "daemon/name_owner.hpp"
#include "diagnostics.hpp"
#include "kde_shortcuts/kde.hpp"

namespace wendlow::kde {

namespace {

// The calls wait for their reply however long the service takes.
constexpr uint64_t NO_TIMEOUT = UINT64_MAX;

constexpr const char* KGLOBALACCEL_SERVICE = "org.kde.kglobalaccel";
using daemon::BUS_DRIVER;
using daemon::BUS_DRIVER_PATH;
constexpr const char* KGLOBALACCEL_PATH = "/kglobalaccel";
constexpr const char* KGLOBALACCEL_INTERFACE = "org.kde.KGlobalAccel";
// setShortcut flags: IsDefault (1), SetPresent (2) and NoAutoloading (4).
constexpr uint32_t SET_SHORTCUT_FLAGS = 7;

// Qt key-code modifier bits.
constexpr int32_t SHIFT = 0x02000000;
constexpr int32_t CTRL = 0x04000000;
constexpr int32_t ALT = 0x08000000;
constexpr int32_t META = 0x10000000;

struct KeyCandidate {
    std::string_view label;
    int32_t qt_key;
};

struct ShortcutSpec {
    std::string_view id;
    std::string_view description;
    std::array<KeyCandidate, 4> candidates;
};

std::array<ShortcutSpec, 3> shortcut_table() {
    const auto& table = daemon::SHORTCUTS;
    return {{
        {table[0].id,
         table[0].description,
         {{{"Meta+E", META | 'E'},
           {"Ctrl+Alt+E", CTRL | ALT | 'E'},
           {"Meta+S", META | 'S'},
           {"Ctrl+Alt+S", CTRL | ALT | 'S'}}}},
        {table[1].id,
         table[1].description,
         {{{"Meta+R", META | 'R'},
           {"Ctrl+Alt+R", CTRL | ALT | 'R'},
           {"Meta+Shift+O", META | SHIFT | 'O'},
           {"Ctrl+Alt+O", CTRL | ALT | 'O'}}}},
        {table[2].id,
         table[2].description,
         {{{"Meta+T", META | 'T'},
           {"Ctrl+Alt+G", CTRL | ALT | 'G'},
           {"Meta+Shift+T", META | SHIFT | 'T'},
           {"Ctrl+Alt+T", CTRL | ALT | 'T'}}}},
    }};
}

// The sd-bus message under an sdbus-c++ one, for what sdbus-c++ does not
// expose (the whole body signature).
struct RawMessage : sdbus::Message {
    static constexpr auto member = &RawMessage::msg_;
};
sd_bus_message* raw_message(const sdbus::Message& m) {
    return static_cast<sd_bus_message*>(m.*RawMessage::member);
}

Error bus_error(const sdbus::Error& e) {
    if (e.getMessage().empty()) return Error::msg(e.getName());
    return Error::msg(e.getName() + ": " + e.getMessage());
}

// doRegister must be answered by an empty reply.
Status do_register(sdbus::IProxy& proxy, const std::vector<std::string>& action_id) {
    try {
        auto call = proxy.createMethodCall(KGLOBALACCEL_INTERFACE, "doRegister");
        call << action_id;
        auto reply = proxy.callMethod(call, NO_TIMEOUT);
        if (!reply.isEmpty()) return fail("the reply carries values where none were expected");
        return {};
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e));
    }
}

// The answer to setShortcut: a reply of exactly the signature "ai"; anything
// else (an error, another signature) counts as an empty list.
std::vector<int32_t> set_shortcut(sdbus::IProxy& proxy, const std::vector<std::string>& action_id,
                                  int32_t qt_key) {
    try {
        auto call = proxy.createMethodCall(KGLOBALACCEL_INTERFACE, "setShortcut");
        call << action_id << std::vector<int32_t>{qt_key} << SET_SHORTCUT_FLAGS;
        auto reply = proxy.callMethod(call, NO_TIMEOUT);
        if (reply.isEmpty()) return {};
        if (std::string_view(sd_bus_message_get_signature(raw_message(reply), 1)) != "ai") return {};
        std::vector<int32_t> keys;
        reply >> keys;
        return keys;
    } catch (const sdbus::Error&) {
        return {};
    }
}

// Registers one shortcut and prints which key it got.
Status register_shortcut(sdbus::IProxy& proxy, const ShortcutSpec& shortcut) {
    const std::vector<std::string> action_id{std::string(APP_ID), std::string(shortcut.id), "Wendlow",
                                             std::string(shortcut.description)};
    TRY_STATUS(with_context(do_register(proxy, action_id), fmt::format("doRegister {}", shortcut.id)));
    std::optional<std::string_view> granted;
    for (const auto& candidate : shortcut.candidates) {
        auto answer = set_shortcut(proxy, action_id, candidate.qt_key);
        int32_t first = answer.empty() ? 0 : answer.front();
        if (first == candidate.qt_key) {
            granted = candidate.label;
            break;
        }
    }
    if (granted)
        print_diagnostic(fmt::format("[kde] {} -> {}", shortcut.id, *granted));
    else
        print_diagnostic(fmt::format("[kde] {} -> NO FREE KEY (all candidates taken)", shortcut.id));
    return {};
}

// Registers every shortcut of the table, in order, printing its result line.
Status register_all(sdbus::IProxy& proxy, const std::array<ShortcutSpec, 3>& shortcuts) {
    for (const auto& shortcut : shortcuts) TRY_STATUS(register_shortcut(proxy, shortcut));
    return {};
}

// What the back-end's threads share: what the bus says about the owner of
// kglobalaccel's name, whether the connection is still served, and how the
// listener ended. Guarded by `mutex`; `changed` is notified on every change.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // How many times an owner of the name has lost it (exited, or was replaced).
    uint64_t losses = 0;
    // Whether the name has an owner; taken as true until the bus says otherwise.
    bool has_owner = true;
    bool bus_lost = false;
    std::optional<Status> listener_result;

    void update(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

// Follows the owner of kglobalaccel's name into `shared`.
sdbus::Slot follow_owner(sdbus::IConnection& connection, Shared& shared) {
    return daemon::follow_name_owner(connection, KGLOBALACCEL_SERVICE,
                                     [&shared](const std::string& old_owner, const std::string& new_owner) {
                                         shared.update([&] {
                                             if (!old_owner.empty()) ++shared.losses;
                                             shared.has_owner = !new_owner.empty();
                                         });
                                     });
}

// Returns once every signal that the bus sent before its answer to a call
// made now has been handled: a failed call's reply can overtake the news
// that its service has gone.
void settle(sdbus::IProxy& driver) {
    try {
        std::string id;
        driver.callMethod("GetId").onInterface(BUS_DRIVER).storeResultsTo(id);
    } catch (const sdbus::Error&) {
    }
}

// Starts the listener on a thread of its own, which stores its result in
// `shared` when it ends. An exception that escapes the listener becomes
// "listener thread"; so does a thread that cannot be started.
Result<std::thread> start_listener(Shared& shared, ListenerStop& stop) {
    try {
        return std::thread([&shared, &stop] {
            std::optional<Status> outcome;
            try {
                outcome = listen_busctl(&stop);
            } catch (const std::exception& e) {
                outcome = fail(Error::msg(e.what()).context("listener thread"));
            } catch (...) {
                outcome = fail(Error::msg("unknown internal fault").context("listener thread"));
            }
            shared.update([&] { shared.listener_result = std::move(outcome); });
        });
    } catch (const std::system_error& e) {
        return fail(Error::msg(e.what()).context("listener thread"));
    }
}

}  // namespace

Status run_kde_shortcuts() {
    const auto shortcuts = shortcut_table();

    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e).context("connect to session bus"));
    }
    // Followed from before the first registration on, so that every later
    // change of owner is seen. Subscribed before the connection is served on
    // another thread.
    Shared shared;
    sdbus::Slot owner_watch;
    try {
        owner_watch = follow_owner(*connection, shared);
    } catch (const sdbus::Error& e) {
        return fail(bus_error(e)
                        .context("following the owner of org.kde.kglobalaccel")
                        .context("KGlobalAccel proxy"));
    }
    // Serve the connection in the background for as long as it is open. The
    // loop ends quietly when the bus goes away.
    std::thread event_loop;
    try {
        event_loop = std::thread([&connection, &shared] {
            try {
                connection->enterEventLoop();
            } catch (const sdbus::Error&) {
            }
            shared.update([&] { shared.bus_lost = true; });
        });
    } catch (const std::system_error& e) {
        return fail(Error::msg(e.what()).context("connect to session bus"));
    }
    std::unique_ptr<sdbus::IProxy> proxy;
    std::unique_ptr<sdbus::IProxy> driver;
    std::thread listener;
    ListenerStop listener_stop;
    auto close = [&] {
        if (listener.joinable()) {
            listener_stop.stop();
            listener.join();
        }
        proxy.reset();
        driver.reset();
        try {
            connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
        event_loop.join();
        owner_watch = {};
        connection.reset();
    };
    // SIGTERM, SIGINT and SIGHUP end the program as they would by default,
    // once the bus monitor has been ended; the instances launched stay.
    auto ending = daemon::EndingSignals::watch([&listener_stop] { listener_stop.stop_and_reap(); });
    if (!ending) {
        close();
        return fail(std::move(ending.error()));
    }
    try {
        proxy = sdbus::createProxy(*connection, KGLOBALACCEL_SERVICE, KGLOBALACCEL_PATH);
        driver = sdbus::createProxy(*connection, BUS_DRIVER, BUS_DRIVER_PATH);
    } catch (const sdbus::Error& e) {
        close();
        return fail(bus_error(e).context("KGlobalAccel proxy"));
    }

    // A registration holds until the name's owner is lost: then it is made
    // again, in full, as soon as the name has an owner. A registration
    // during which the owner was lost is made again in the same way, even
    // when it failed; one that fails on its own ends the back-end.
    uint64_t registered_at = 0;
    std::optional<Error> interrupted;
    for (bool first = true;; first = false) {
        uint64_t attempt = 0;
        {
            std::unique_lock lock(shared.mutex);
            if (!first)
                shared.changed.wait(lock, [&] {
                    if (shared.listener_result) return true;
                    if (shared.bus_lost) return !listener.joinable();
                    return shared.losses != registered_at && shared.has_owner;
                });
            if (shared.listener_result) break;
            if (shared.bus_lost && interrupted) {
                // The bus went while no listener runs: nothing more can come.
                lock.unlock();
                close();
                return fail(std::move(*interrupted));
            }
            attempt = shared.losses;
        }
        auto registered = register_all(*proxy, shortcuts);
        registered_at = attempt;
        if (!registered) {
            settle(*driver);
            std::unique_lock lock(shared.mutex);
            if (shared.losses == attempt) {
                lock.unlock();
                close();
                return registered;
            }
            interrupted = std::move(registered.error());
            continue;
        }
        interrupted.reset();
        if (listener.joinable()) continue;
        print_diagnostic("[kde] listening for global shortcut presses\u2026");
        auto started = start_listener(shared, listener_stop);
        if (!started) {
            close();
            return fail(std::move(started.error()));
        }
        listener = std::move(*started);
    }
    listener.join();
    Status result = [&] {
        std::lock_guard lock(shared.mutex);
        return std::move(*shared.listener_result);
    }();
    close();
    return result;
}

}  // namespace wendlow::kde
