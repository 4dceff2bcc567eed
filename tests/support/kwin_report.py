#!/usr/bin/python3
"""The bus service to which the KWin tests' scripts report.

Usage: kwin_report.py OUT

Owns org.wendlow.test.KWinReport; the object / has Report(s text) (interface
org.wendlow.test.KWinReport), which a KWin script calls through callDBus.
Each text is appended to OUT as one line, after the time of its arrival in
seconds since the epoch and a blank (line breaks in the text become blanks),
and flushed at once, in the order the calls arrive.
"""
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.wendlow.test.KWinReport"

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
out = open(sys.argv[1], "a", encoding="utf-8")


class Reports(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def Report(self, text):
        out.write("%.3f %s\n" % (time.time(), str(text).replace("\n", " ")))
        out.flush()


reports = Reports(bus, "/")
name = dbus.service.BusName(NAME, bus)  # owned once the object answers
loop = GLib.MainLoop()
bus.add_signal_receiver(loop.quit, signal_name="Disconnected", dbus_interface="org.freedesktop.DBus.Local",
                        path="/org/freedesktop/DBus/Local")
bus.set_exit_on_disconnect(False)
loop.run()
