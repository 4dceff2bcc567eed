#!/usr/bin/python3
"""A scriptable stand-in for the XDG desktop portal's GlobalShortcuts interface.

Owns org.freedesktop.portal.Desktop on the session bus named by
DBUS_SESSION_BUS_ADDRESS and serves /org/freedesktop/portal/desktop with
org.freedesktop.portal.GlobalShortcuts (version, CreateSession, BindShortcuts,
Activated), answering each request through an org.freedesktop.portal.Request
object whose Response signal carries the code chosen on the command line.

Every call it receives is appended to --record as one JSON line.  A control
interface (org.wendlow.test.PortalControl at /org/wendlow/test) lets a test
emit Activated signals on demand, well-formed or not, from the portal or from
another connection, broadcast or unicast to the caller of the last request.
The fake lets a later one take its name over (--replace), as a restarted
portal does, and goes on running without it.
"""
import argparse
import json
import os
import sys
import time

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS_IFACE = "org.freedesktop.portal.GlobalShortcuts"
REQUEST_IFACE = "org.freedesktop.portal.Request"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
CONTROL_PATH = "/org/wendlow/test"
CONTROL_IFACE = "org.wendlow.test.PortalControl"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--record", help="file that receives one JSON line per call")
    p.add_argument("--version", type=int, default=1, help="the interface version reported")
    p.add_argument("--version-error", help="answer the version read with this D-Bus error name")
    p.add_argument("--version-error-message", default=None)
    p.add_argument("--create-response", type=int, default=0, help="Response code of CreateSession")
    p.add_argument("--bind-response", type=int, default=0, help="Response code of BindShortcuts")
    p.add_argument("--create-error", help="answer CreateSession with this D-Bus error")
    p.add_argument("--bind-error", help="answer BindShortcuts with this D-Bus error")
    p.add_argument("--session-handle", choices=["s", "o", "omit", "wrong"], default="s",
                   help="how CreateSession's results carry session_handle")
    p.add_argument("--malformed-response", choices=["none", "create", "bind"], default="none",
                   help="answer that request with a Response of the wrong signature")
    p.add_argument("--response-timing", choices=["before", "after"], default="before",
                   help="send the Response before or after the method reply")
    p.add_argument("--impostor-response", type=int, default=None,
                   help="before each real Response, another connection sends one with this code")
    p.add_argument("--impostor-unicast", action="store_true",
                   help="send the impostor's Response to the caller alone instead of broadcasting it")
    p.add_argument("--silent-bind", action="store_true",
                   help="never send the Response of BindShortcuts")
    p.add_argument("--replace", action="store_true",
                   help="take the name over from the portal that owns it")
    return p.parse_args()


def plain(value):
    """A JSON-friendly copy of a D-Bus value."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64, int)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


def type_name(value):
    """The D-Bus type letter of a variant's content as python-dbus decoded it."""
    for cls, letter in ((dbus.String, "s"), (dbus.ObjectPath, "o"), (dbus.UInt32, "u"),
                        (dbus.Int32, "i"), (dbus.Boolean, "b"), (dbus.UInt64, "t")):
        if isinstance(value, cls):
            return letter
    return type(value).__name__


def sender_part(sender):
    return sender.lstrip(":").replace(".", "_")


def settle(conn):
    """Returns once the bus has routed every message `conn` has sent so far:
    the bus handles a connection's messages in order, so its answer to a call
    comes after it has passed the earlier ones on."""
    conn.flush()
    conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId", "", ())


class Request(dbus.service.Object):
    def __init__(self, conn, path):
        super().__init__(conn, path)

    @dbus.service.signal(REQUEST_IFACE, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, conn, args, stranger):
        super().__init__(conn, PORTAL_PATH)
        self.conn = conn
        self.args = args
        self.stranger = stranger
        self.session_handle = None
        self.last_sender = None
        self.requests = []

    def record(self, entry):
        if self.args.record:
            with open(self.args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    # --- properties -------------------------------------------------------

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        self.record({"method": "Get", "args": [str(interface), str(name)]})
        if self.args.version_error:
            message = self.args.version_error_message
            if message is None:
                message = f"No such interface \u201c{SHORTCUTS_IFACE}\u201d"
            raise dbus.exceptions.DBusException(message, name=self.args.version_error)
        if interface == SHORTCUTS_IFACE and name == "version":
            return dbus.UInt32(self.args.version, variant_level=1)
        raise dbus.exceptions.DBusException(f"No such property \u201c{name}\u201d",
                                            name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self.record({"method": "GetAll", "args": [str(interface)]})
        return {"version": dbus.UInt32(self.args.version)}

    # --- requests ---------------------------------------------------------

    def answer(self, sender, token, code, results, malformed, silent=False):
        path = f"{PORTAL_PATH}/request/{sender_part(sender)}/{token}"
        request = Request(self.conn, path)
        self.requests.append(request)
        if silent:
            return dbus.ObjectPath(path)

        def send():
            if self.args.impostor_response is not None:
                msg = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, "Response")
                msg.append(dbus.UInt32(self.args.impostor_response),
                           dbus.Dictionary({}, signature="sv"), signature="ua{sv}")
                if self.args.impostor_unicast:
                    msg.set_destination(sender)
                self.stranger.send_message(msg)
                # The impostor's answer reaches the caller before the real one.
                settle(self.stranger)
                time.sleep(0.05)
            if malformed:
                msg = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, "Response")
                msg.append("not a response", signature="s")
                self.conn.send_message(msg)
            else:
                request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            return False

        if self.args.response_timing == "before":
            send()
        else:
            GLib.timeout_add(50, send)
        return dbus.ObjectPath(path)

    @dbus.service.method(SHORTCUTS_IFACE, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record({"method": "CreateSession", "sender": str(sender),
                     "args": [plain(options)],
                     "option_types": {str(k): type_name(v) for k, v in options.items()}})
        if self.args.create_error:
            raise dbus.exceptions.DBusException("CreateSession refused by the fake portal",
                                                name=self.args.create_error)
        self.last_sender = str(sender)
        token = str(options.get("handle_token", "t"))
        session_token = str(options.get("session_handle_token", "s"))
        session = f"{PORTAL_PATH}/session/{sender_part(sender)}/{session_token}"
        self.session_handle = session
        results = {}
        kind = self.args.session_handle
        if kind == "s":
            results["session_handle"] = dbus.String(session)
        elif kind == "o":
            results["session_handle"] = dbus.ObjectPath(session)
        elif kind == "wrong":
            results["session_handle"] = dbus.String(f"{PORTAL_PATH}/session/other/elsewhere")
        return self.answer(sender, token, self.args.create_response, results,
                           self.args.malformed_response == "create")

    @dbus.service.method(SHORTCUTS_IFACE, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        self.record({"method": "BindShortcuts", "sender": str(sender),
                     "args": [str(session), plain(shortcuts), str(parent_window), plain(options)],
                     "shortcut_types": [{str(k): type_name(v) for k, v in s[1].items()}
                                        for s in shortcuts]})
        if self.args.bind_error:
            raise dbus.exceptions.DBusException("BindShortcuts refused by the fake portal",
                                                name=self.args.bind_error)
        token = str(options.get("handle_token", "t"))
        bound = dbus.Array([dbus.Struct((s[0], {"description": s[1].get("description", ""),
                                                "trigger_description": "Ctrl+Alt+?"}),
                                        signature="sa{sv}") for s in shortcuts],
                           signature="(sa{sv})")
        return self.answer(sender, token, self.args.bind_response, {"shortcuts": bound},
                           self.args.malformed_response == "bind", self.args.silent_bind)

    @dbus.service.signal(SHORTCUTS_IFACE, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass


class Control(dbus.service.Object):
    def __init__(self, conn, portal, stranger, loop):
        super().__init__(conn, CONTROL_PATH)
        self.conn = conn
        self.portal = portal
        self.stranger = stranger
        self.loop = loop

    def session(self):
        return dbus.ObjectPath(self.portal.session_handle or f"{PORTAL_PATH}/session/none/none")

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        """Emits a well-formed Activated from the portal."""
        self.portal.Activated(self.session(), shortcut_id, dbus.UInt64(int(time.time() * 1000)),
                              dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL_IFACE, in_signature="os", out_signature="")
    def ActivateInSession(self, session, shortcut_id):
        """Emits Activated naming another session handle."""
        self.portal.Activated(session, shortcut_id, dbus.UInt64(1),
                              dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def ActivateMalformed(self, shortcut_id):
        """Emits an Activated signal whose body is only the id."""
        msg = dbus.lowlevel.SignalMessage(PORTAL_PATH, SHORTCUTS_IFACE, "Activated")
        msg.append(shortcut_id, signature="s")
        self.conn.send_message(msg)

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def ActivateFromStranger(self, shortcut_id):
        """Emits a well-formed Activated from a connection that is not the portal."""
        msg = dbus.lowlevel.SignalMessage(PORTAL_PATH, SHORTCUTS_IFACE, "Activated")
        msg.append(self.session(), shortcut_id, dbus.UInt64(1),
                   dbus.Dictionary({}, signature="sv"), signature="osta{sv}")
        self.stranger.send_message(msg)
        settle(self.stranger)

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def ActivateUnicast(self, shortcut_id):
        """Emits a well-formed Activated from the portal's connection to the
        caller of the last CreateSession alone (as xdg-desktop-portal does)."""
        msg = dbus.lowlevel.SignalMessage(PORTAL_PATH, SHORTCUTS_IFACE, "Activated")
        msg.append(self.session(), shortcut_id, dbus.UInt64(1),
                   dbus.Dictionary({}, signature="sv"), signature="osta{sv}")
        msg.set_destination(self.portal.last_sender)
        self.conn.send_message(msg)
        settle(self.conn)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(self.loop.quit)


def main():
    args = parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.SessionBus()
    stranger = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    loop = GLib.MainLoop()
    portal = Portal(conn, args, stranger)
    Control(conn, portal, stranger, loop)
    name = dbus.service.BusName(BUS_NAME, conn, allow_replacement=True, replace_existing=args.replace,
                                do_not_queue=True)
    try:
        loop.run()
    finally:
        del name


if __name__ == "__main__":
    sys.exit(main())
