#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include "daemon/daemon.hpp"
#include "kde_shortcuts/kde.hpp"

namespace wendlow::kde {

namespace {

// The calls wait for their reply however long the service takes.
constexpr uint64_t NO_TIMEOUT = UINT64_MAX;


constexpr const char* KGLOBALACCEL_SERVICE = "org.kde.kglobalaccel";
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
         {{{"Meta+E", META | 'E'}, {"Ctrl+Alt+E", CTRL | ALT | 'E'}, {"Meta+S", META | 'S'},
           {"Ctrl+Alt+S", CTRL | ALT | 'S'}}}},
        {table[1].id,
         table[1].description,
         {{{"Meta+R", META | 'R'}, {"Ctrl+Alt+R", CTRL | ALT | 'R'}, {"Meta+Shift+O", META | SHIFT | 'O'},
           {"Ctrl+Alt+O", CTRL | ALT | 'O'}}}},
        {table[2].id,
         table[2].description,
         {{{"Meta+T", META | 'T'}, {"Ctrl+Alt+G", CTRL | ALT | 'G'}, {"Meta+Shift+T", META | SHIFT | 'T'},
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
        fmt::print(stderr, "[kde] {} -> {}\n", shortcut.id, *granted);
    else
        fmt::print(stderr, "[kde] {} -> NO FREE KEY (all candidates taken)\n", shortcut.id);
    return {};
}

// Runs the listener on a thread of its own and waits for it. An exception that
// escapes it, or a thread that cannot be started, becomes "listener thread".
Status run_listener() {
    std::optional<Status> outcome;
    std::string fault = "the listener ended without a result";
    try {
        std::thread listener([&] {
            try {
                outcome = listen_busctl();
            } catch (const std::exception& e) {
                fault = e.what();
            } catch (...) {
                fault = "unknown internal fault";
            }
        });
        listener.join();
    } catch (const std::system_error& e) {
        fault = e.what();
    }
    if (!outcome) return fail(Error::msg(fault).context("listener thread"));
    return std::move(*outcome);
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
    // Serve the connection in the background for as long as it is open. The
    // loop ends quietly when the bus goes away.
    std::thread event_loop;
    try {
        event_loop = std::thread([&connection] {
            try {
                connection->enterEventLoop();
            } catch (const sdbus::Error&) {
            }
        });
    } catch (const std::system_error& e) {
        return fail(Error::msg(e.what()).context("connect to session bus"));
    }
    std::unique_ptr<sdbus::IProxy> proxy;
    auto close = [&] {
        proxy.reset();
        try {
            connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
        event_loop.join();
        connection.reset();
    };
    try {
        proxy = sdbus::createProxy(*connection, KGLOBALACCEL_SERVICE, KGLOBALACCEL_PATH);
    } catch (const sdbus::Error& e) {
        close();
        return fail(bus_error(e).context("KGlobalAccel proxy"));
    }

    for (const auto& shortcut : shortcuts) {
        if (auto registered = register_shortcut(*proxy, shortcut); !registered) {
            close();
            return registered;
        }
    }
    std::fputs("[kde] listening for global shortcut presses\u2026\n", stderr);
    auto result = run_listener();
    close();
    return result;
}

}  // namespace wendlow::kde
