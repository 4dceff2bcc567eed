// Following who owns a well-known name on the session bus, for the back-ends
// that must notice when the service they registered with is replaced.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <string>

namespace wendlow::daemon {

// The bus itself: the sender of its own signals, and the service that tells
// who owns a name.
inline constexpr const char* BUS_DRIVER = "org.freedesktop.DBus";
inline constexpr const char* BUS_DRIVER_PATH = "/org/freedesktop/DBus";

// Subscribes `on_change` to the bus's NameOwnerChanged for `name`: it gets
// the old and the new owner's unique names ("" for none) of each change, in
// the order the bus reports them. Look-alike signals from any other sender
// are dropped. The subscription lasts as long as the returned slot. Throws
// sdbus::Error when the bus refuses it.
sdbus::Slot follow_name_owner(
    sdbus::IConnection& connection, const std::string& name,
    std::function<void(const std::string& old_owner, const std::string& new_owner)> on_change);

}  // namespace wendlow::daemon
