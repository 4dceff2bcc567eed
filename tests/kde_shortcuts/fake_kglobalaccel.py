#!/usr/bin/python3
"""A fake org.kde.kglobalaccel for tests.

Usage: fake_kglobalaccel.py CONFIG.json LOG.jsonl

CONFIG (all keys optional):
  {"doRegister": {"<shortcut id>": "error" | "value" | "hold"},
   "setShortcut": {"<qt key, decimal>": {"reply": "ai" | "error" | "<signature>",
                                         "values": [...]}}}
A setShortcut without an entry is granted: the answer is the requested list.
("hold": the call is left unanswered; see Exit below.)
Every call is appended to LOG as one JSON object per line.
The control object /test (interface org.wendlow.test.FakeKGlobalAccel) has
Press(ss component, shortcut), which emits globalShortcutPressed (ssx) from the
component's object, as kglobalaccel does, and Exit(), which ends the fake at
once, answering nothing, as a crashing service does.
"""
import json
import os
import re
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.kde.KGlobalAccel"
COMPONENT_IFACE = "org.kde.kglobalaccel.Component"
CONTROL_IFACE = "org.wendlow.test.FakeKGlobalAccel"

config = json.load(open(sys.argv[1])) if len(sys.argv) > 1 and sys.argv[1] != "-" else {}
log_path = sys.argv[2] if len(sys.argv) > 2 else None


def record(entry):
    if log_path:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Failed(dbus.DBusException):
    _dbus_error_name = "org.kde.kglobalaccel.NoSuchShortcut"


def typed(signature, values):
    """One reply value of `signature` (a single complete type) from JSON."""
    if signature.startswith("a"):
        return dbus.Array(values, signature=signature[1:])
    conv = {"i": dbus.Int32, "u": dbus.UInt32, "b": dbus.Boolean, "s": dbus.String, "x": dbus.Int64}
    return conv[signature](values)


class KGlobalAccel(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="as", out_signature=None,
                         async_callbacks=("reply", "error"))
    def doRegister(self, action_id, reply, error):
        action_id = [str(s) for s in action_id]
        record({"method": "doRegister", "action_id": action_id})
        what = config.get("doRegister", {}).get(action_id[1] if len(action_id) > 1 else "")
        if what == "error":
            error(Failed("registration refused"))
        elif what == "value":
            reply(dbus.Boolean(True))
        elif what != "hold":
            reply()

    # The reply's signature is chosen per call, so none is declared.
    @dbus.service.method(IFACE, in_signature="asaiu", out_signature=None)
    def setShortcut(self, action_id, keys, flags):
        keys = [int(k) for k in keys]
        record({"method": "setShortcut", "action_id": [str(s) for s in action_id], "keys": keys,
                "flags": int(flags)})
        entry = config.get("setShortcut", {}).get(str(keys[0]) if keys else "")
        if entry is None:
            return dbus.Array(keys, signature="i")
        reply = entry.get("reply", "ai")
        if reply == "error":
            raise Failed("key refused")
        values = entry.get("values", [])
        if reply == "ai":
            return dbus.Array(values, signature="i")
        # Several complete types: one value each, as a tuple of reply arguments.
        parts = re.findall(r"a?[a-z]", reply)
        if len(parts) == 1:
            return typed(parts[0], values)
        return tuple(typed(p, v) for p, v in zip(parts, values))


class Component(dbus.service.Object):
    @dbus.service.signal(COMPONENT_IFACE, signature="ssx")
    def globalShortcutPressed(self, component, shortcut, timestamp):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.components = {}

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="")
    def Exit(self):
        os._exit(0)

    @dbus.service.method(CONTROL_IFACE, in_signature="ss", out_signature="")
    def Press(self, component, shortcut):
        path = "/component/" + re.sub(r"[^A-Za-z0-9_]", "_", str(component))
        if path not in self.components:
            self.components[path] = Component(bus, path)
        record({"method": "Press", "component": str(component), "shortcut": str(shortcut),
                "monotonic_ns": time.monotonic_ns()})
        self.components[path].globalShortcutPressed(component, shortcut, dbus.Int64(int(time.time() * 1000)))


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
KGlobalAccel(bus, "/kglobalaccel")
Control(bus, "/test")
name = dbus.service.BusName("org.kde.kglobalaccel", bus)
GLib.MainLoop().run()
