#!/usr/bin/python3
"""The browser engine of the user's road: WebKitGTK 4.1, as the program's window has it, in a window of its own,
driven by bench/user_road.py. It opens ORIGIN/b/road (the page script that measures) and then runs, for each
line of JSON on its input ({"call": name, "args": [...]}), that function of the page script, answering with one
line of JSON: {"ok": result} or {"error": text}. Its first input line is the session cookie for ORIGIN's host,
or an empty line for none; the cookie is never printed.

    road_browser.py ORIGIN        needs python3-gi and gir1.2-webkit2-4.1, and a display
"""

import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Soup", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, Soup, WebKit2  # noqa: E402

COOKIE = "lumaq_app"
PAGE = "/b/road"


def answer(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Driver:
    def __init__(self, origin, cookie):
        self.origin = origin
        home = os.environ["HOME"]
        data = WebKit2.WebsiteDataManager(base_data_directory=os.path.join(home, "webview"),
                                          base_cache_directory=os.path.join(home, "webview"))
        self.context = WebKit2.WebContext.new_with_website_data_manager(data)
        self.view = WebKit2.WebView(web_context=self.context)
        window = Gtk.Window()
        window.set_default_size(800, 600)
        window.add(self.view)
        window.show_all()
        self.ready = False
        self.view.connect("load-changed", self._loaded)
        self.view.connect("load-failed", self._failed)
        if cookie:
            host = origin.split("//", 1)[1].rsplit(":", 1)[0]
            data.get_cookie_manager().add_cookie(Soup.Cookie.new(COOKIE, cookie, host, "/", -1), None,
                                                 lambda *_: self.view.load_uri(origin + PAGE))
        else:
            self.view.load_uri(origin + PAGE)

    def _loaded(self, _view, event):
        if event != WebKit2.LoadEvent.FINISHED or self.ready:
            return
        self.ready = True
        answer({"ok": "ready"})
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self._command)

    def _failed(self, _view, _event, uri, error):
        answer({"error": f"the page script did not load: {error.message}"})
        Gtk.main_quit()
        return True

    def _command(self, fd, _condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        try:
            request = json.loads(line)
            body = f"return await road.{request['call']}(...{json.dumps(request.get('args', []))});"
        except (ValueError, KeyError) as e:
            answer({"error": f"bad request: {e}"})
            return True
        self.view.call_async_javascript_function(body, -1, None, None, None, None, self._done)
        return True

    def _done(self, view, result):
        try:
            value = view.call_async_javascript_function_finish(result)
            answer({"ok": json.loads(value.to_json(0))})
        except GLib.Error as e:
            answer({"error": e.message})


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cookie = sys.stdin.readline().strip()
    Gtk.init(None)
    Driver(sys.argv[1], cookie)
    Gtk.main()


if __name__ == "__main__":
    main()
