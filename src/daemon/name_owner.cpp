/*
 * Subscribes a callback to the bus's NameOwnerChanged signal for one name, filtered by the match
 * rule and again inside the handler.
 */
#include "daemon/name_owner.hpp"

#include <fmt/format.h>

#include <utility>

namespace wendlow::daemon {

sdbus::Slot follow_name_owner(
    sdbus::IConnection& connection, const std::string& name,
    std::function<void(const std::string& old_owner, const std::string& new_owner)> on_change) {
    auto rule = fmt::format(
        "type='signal',sender='{0}',path='{1}',interface='{0}',member='NameOwnerChanged',arg0='{2}'",
        BUS_DRIVER, BUS_DRIVER_PATH, name);
    return connection.addMatch(rule, [name, on_change = std::move(on_change)](sdbus::Message& message) {
        // Only the bus speaks for the bus; anyone may send a look-alike.
        if (message.getSender() != BUS_DRIVER) return;
        std::string changed, old_owner, new_owner;
        try {
            // The body is (name, old owner, new owner); a body that does not decode as three
            // strings is dropped without a call.
            message >> changed >> old_owner >> new_owner;
        } catch (const sdbus::Error&) {
            return;
        }
        // The name is checked again because the match rule does not keep out signals sent to this
        // connection alone.
        if (message && changed == name) on_change(old_owner, new_owner);
    });
}

}  // namespace wendlow::daemon
