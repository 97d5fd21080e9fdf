"""The real lumaq-customer in its real window, against the mock panel's real WireGuard nodes.

Each test starts the program in a fresh home on one shared virtual display and one shared mock panel. What the
window did is read from what cannot be faked by a window that did nothing: the requests the panel saw (its
enrolment page's own script registers the device), the program's log, the addresses the default browser was
handed, and, for the app's own pages, colours that only the expected page draws. The keyboard goes in through
xdotool, as a person's would. Screenshots are kept in LUMAQ_GUI_SHOTS (or a temporary directory) for people to
look at.
"""

import re
import socket
import time
import unittest

import harness
from harness import ACCENT, ERROR, INK, LINK, App, Home, wait_for, wait_screen

VERSION = "0.2.5"
ENROL_S = 90
PAGE_S = 30
SETTLE_S = 2.5
QUIET_S = 2
DIALOG_GREY = (0x7F, 0x7F, 0x7F)  # the page behind a script dialog is dimmed to this
FG = (0x1D, 0x1D, 0x1F)  # the app's text colour
VISITED = (0x55, 0x1A, 0x8B)  # a visited link without a style of its own
LINE = (0xD1, 0xD5, 0xDB)  # the app's borders: the text area of the set-up form
TEXT_AREA_MIN_WIDTH = 300  # its border is a line as wide as the form; text never makes such a run
BUTTON_MAX_HEIGHT = 60  # the lowest of the app's buttons, alone in a band this high above its bottom
BAD_LINK = "lumaq-control://invite/not-an-invitation"
GIVE_UP_MIN_WIDTH = 700  # "This window could not reconnect. ..." is one long line; "Reconnecting…" is short
MUTED = (0x6B, 0x72, 0x80)  # the app's muted text: of its own pages, only the connecting page has it on its own
NOTICE = (0xFE, 0xF3, 0xC7)  # the background of the notice that the panel cannot be reached
NOTICE_BUTTON = (0xB4, 0x53, 0x09)  # its Reload button
ZOOM_SLACK_PX = 2  # the start page's link at the zoom it started with, give or take its smoothing
GREEN = (0x0A, 0x7D, 0x00)  # the heading of the tests' second page
FIRST_PAGE_S = 0.5  # the window's own page is up this soon after the window appears
NOTICE_S = 5  # the notice is up this soon after the app found no node
PROBE_S = 3  # one probe of the health loop, which finds the last node silent
NODE_BACK_S = 60  # a node started again answers after a WireGuard handshake, which may wait for a rekey

display = None
mock = None
pages = None


# GLib messages of the toolkit, as the program's log writes them: none on a desktop with a seat.
TOOLKIT_COMPLAINT = re.compile(r"(Gtk|Gdk|GLib[-A-Za-z]*|glib|WebKit[A-Za-z]*) (warning|critical): ")

harness.skip_without_weston()


def setUpModule():
    global display, mock, pages
    reason = harness.missing()
    if reason:
        raise unittest.SkipTest(reason)
    pages = harness.TestPages()
    display = harness.display()
    try:
        mock = harness.panel.MockPanel(nodes=2).start()
    except BaseException:
        display.close()
        raise
    print(f"\nscreenshots: {harness.shots_dir()}", flush=True)


def tearDownModule():
    if mock is not None:
        mock.close()
    if display is not None:
        display.close()


def seen(client=None, path=None):
    return [r for r in mock.requests(path) if client is None or r["client"] == client]


def _last_seq():
    return max((r["seq"] for r in mock.requests()), default=0)


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


# What a page of the window looks like, by colours only that page draws.

def setup_form(window):
    return lambda s: s.count(ACCENT, window) > 500 and s.longest_run(LINE, window) > TEXT_AREA_MIN_WIDTH


def panel_start_page(window):
    return lambda s: s.count(LINK, window) > 50 and s.count(ACCENT, window) == 0


# Unstyled black text against the app's own near-black: no pure black pixel is drawn on the finishing page.
def enrolment_page(window):
    return lambda s: s.count(INK, window) > 200 and s.count(ACCENT, window) == 0 and s.count(LINK, window) == 0


def finishing_page(window):
    return lambda s: (s.count(FG, window) > 200 and s.count(ACCENT, window) == 0
                      and s.count(LINK, window) == 0 and s.count(INK, window) == 0)


def unreachable_page(window):
    return lambda s: (s.count(ACCENT, window) > 500 and s.longest_run(LINE, window) < TEXT_AREA_MIN_WIDTH
                      and s.count(LINK, window) + s.count(VISITED, window) > 20)


def dialog_dimmed(window):
    """The engine's own dialog dims the page behind it."""
    return lambda s: s.count(DIALOG_GREY, window, tolerance=3) > 200_000


def connecting_page(window):
    return lambda s: (s.count(FG, window) > 200 and s.count(MUTED, window) > 50 and s.count(ACCENT, window) == 0
                      and s.count(LINK, window) == 0)


def notice_shown(window):
    return lambda s: s.count(NOTICE, window) > 5000 and s.count(NOTICE_BUTTON, window) > 300


def second_page(window):
    return lambda s: s.count(GREEN, window) > 2000


def own_dialogs(main):
    """The program's windows of its title other than its main window: its own dialogs."""
    return [w for w in display.windows() if w not in main]


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.addCleanup(self.no_toolkit_complaints)
        self.window = None

    def no_toolkit_complaints(self):
        log = self.home.log()
        self.assertIsNone(TOOLKIT_COMPLAINT.search(log), log)

    def start(self, *args):
        app = App(self.home, display, args)
        self.addCleanup(app.stop)
        self.assertTrue(app.wait_started(), "the program did not start:\n" + app.output() + self.home.log())
        self.window = display.window_box()
        return app

    def shot(self, name):
        return display.screenshot(f"{self.short()}-{name}")

    def see(self, name, check, limit_s=PAGE_S):
        shot, ok = wait_screen(display, f"{self.short()}-{name}", check, limit_s)
        self.assertTrue(ok, f"the window did not show the {name.replace('-', ' ')}; see {shot.path}\n"
                        + self.home.log())
        return shot

    def short(self):
        return self.id().rsplit(".", 1)[-1].removeprefix("test_")

    def enrolled(self, app, invitation):
        """Waits for the enrolment of that invitation to end; the device's address."""
        m = app.wait_log(r"^\S+ \S+ enrolled: device (\S+)$", ENROL_S)
        self.assertIsNotNone(m, "the program did not enrol:\n" + self.home.log())
        device_ip = m.group(1)
        devices = [d for d in mock.devices() if d["invitation"] == invitation.id]
        self.assertEqual([(d["ip"], d["name"]) for d in devices], [(device_ip, socket.gethostname())])
        # Only the enrolment page's own script posts there, from the invitation's address.
        self.assertEqual([r["method"] for r in seen(invitation.ip, "/e/register")], ["POST"])
        self.assertTrue(wait_for(lambda: seen(device_ip, "/"), PAGE_S), "the start page was never asked for")
        return device_ip

    def settle(self, device_ip):
        """Waits until the window stops asking for the start page (the enrolment moves it there more than once)."""
        def quiet():
            before = len(seen(device_ip, "/"))
            time.sleep(SETTLE_S)
            return len(seen(device_ip, "/")) == before
        self.assertTrue(wait_for(quiet, 15, 0), "the window kept loading the start page")

    def move_window_home(self):
        """A later start with a link that the running instance refuses sends its window to "/"."""
        self.assertEqual(harness.later_start(self.home, display, [BAD_LINK]), 0)

    def focus(self):
        display.focus_window()

    def answer_dialog(self, main, name, *keys):
        """Waits for one dialog of the program's own (titled as its window, not the engine's in-page one),
        answers it with the keys and waits until it is gone."""
        dialogs = wait_for(lambda: own_dialogs(main), PAGE_S)
        self.assertTrue(dialogs, f"no dialog of the program's own for the {name.replace('-', ' ')}")
        self.assertEqual(len(dialogs), 1, dialogs)
        shot = self.shot(name)
        self.assertFalse(dialog_dimmed(self.window)(shot), f"the engine's own dialog is drawn; see {shot.path}")
        display.focus(dialogs[0])
        display.keys(*keys)
        self.assertTrue(wait_for(lambda: dialogs[0] not in own_dialogs(main), PAGE_S), "the dialog stayed")


class Enrolment(WindowTest):
    def test_link_on_the_command_line_enrols_and_opens_the_panel(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.assertTrue([r for r in seen(invitation.ip, "/") if r["query"].startswith("setup=")],
                        "the enrolment page was never asked for")
        start = seen(device_ip, "/")[-1]
        self.assertEqual(header(start, "X-Lumaq-App-Version"), [VERSION])
        self.assertFalse([c for c in header(start, "Cookie") if "lumaq_app" in c],
                         "the session cookie reached the panel")
        self.see("panel-start-page", panel_start_page(self.window))
        log = self.home.log()
        self.assertNotIn(invitation.link, log)
        self.assertNotIn(invitation.private_key, log)
        self.assertEqual(app.stop(), 0)
        self.assertIsNone(self.home.running(), "running.json outlived the program")

    def test_link_pasted_into_the_set_up_page_enrols(self):
        app = self.start()
        self.see("set-up-page", setup_form(self.window))
        invitation = mock.make_invitation()
        self.focus()
        display.keys("Tab")
        display.type(invitation.link)
        display.keys("Tab", "Return")
        self.enrolled(app, invitation)
        self.see("panel-start-page", panel_start_page(self.window))

    def test_later_start_hands_its_link_to_the_running_instance(self):
        first = self.start()
        self.see("set-up-page", setup_form(self.window))
        invitation = mock.make_invitation()
        self.assertEqual(harness.later_start(self.home, display, [invitation.link]), 0)
        self.assertTrue(first.alive())
        self.enrolled(first, invitation)
        self.see("panel-start-page", panel_start_page(self.window))


class SetUpPage(WindowTest):
    def test_refused_invitation_shows_the_endpoints_message_and_stays(self):
        self.start()
        self.see("set-up-page", setup_form(self.window))
        last_seen = _last_seq()
        self.focus()
        display.keys("Tab")
        display.type(BAD_LINK)
        display.keys("Tab", "Return")
        refused = self.see("refused-invitation", lambda s: s.count(ERROR, self.window) > 50)
        message, message_box = refused.mask(ERROR, self.window)
        # A page that moved on would have lost the message with the form.
        time.sleep(QUIET_S)
        still = self.shot("refused-invitation-later")
        self.assertEqual(still.mask(ERROR, self.window)[1], message_box, "the set-up page did not stay")
        self.assertTrue(setup_form(self.window)(still))
        self.assertEqual(_last_seq(), last_seen, "a refused invitation reached the panel")

        # The same link handed over by a later start: the app shows its own error text as the page's problem,
        # above the form; the message of the script was drawn from the same text in the same style.
        self.move_window_home()
        problem = self.see("problem-from-a-later-start",
                           lambda s: (s.box(ERROR, self.window) or message_box)[1] < message_box[1])
        shown, _ = problem.mask(ERROR, self.window)
        self.assertLessEqual(len(message ^ shown), len(message) // 10,
                             "the script's message is not the endpoint's text")

    def test_forget_asks_first_and_then_forgets(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        pages.land(device_ip, "/app/setup")
        self.move_window_home()
        self.see("set-up-again-page", lambda s: setup_form(self.window)(s) and s.count(LINK, self.window)
                 + s.count(VISITED, self.window) > 20)
        main = display.windows()
        self.focus()
        display.keys("Tab", "Tab", "Tab", "Tab", "Return")  # Back, the text area, Continue, the disclosure
        display.keys("Tab", "Return")  # "Forget this computer"
        self.answer_dialog(main, "forget-question", "Escape")
        self.see("forget-declined", lambda s: setup_form(self.window)(s))
        time.sleep(QUIET_S)
        self.assertEqual(seen(device_ip, "/c/devices/forget"), [], "declining still forgot")

        if harness.wayland_run():
            # The compositor gives the keyboard back to no window after the dialog (see focus_window): a click on
            # the button, which the page's focus was on, asks the same again.
            shot = self.shot("forget-declined")
            bottom = shot.box(ACCENT, self.window)[3]
            left, top, right, bottom = shot.box(ACCENT, (self.window[0], bottom - BUTTON_MAX_HEIGHT,
                                                         self.window[2], bottom))
            display.click((left + right) // 2, (top + bottom) // 2)
        else:
            self.focus()
            display.keys("Return")
        self.answer_dialog(main, "forget-question-again", "Return")
        told = wait_for(lambda: seen(device_ip, "/c/devices/forget"), PAGE_S)
        self.assertTrue(told, "the panel was not told")
        self.assertEqual(header(told[0], "X-Requested-With"), ["lumaq-control"])
        self.assertTrue(app.wait_log("this computer's set-up was forgotten", PAGE_S), self.home.log())
        self.assertEqual([d["forgotten"] for d in mock.devices() if d["ip"] == device_ip], [True])
        # On to the set-up page of a computer that is not set up: no "Back" link any more.
        self.see("set-up-page-after-forget", lambda s: setup_form(self.window)(s) and s.count(LINK, self.window)
                 + s.count(VISITED, self.window) == 0)

    def test_enrolment_page_then_finishing_page_then_panel(self):
        # The panel holds each step until the test lets it go on.
        mock.set_toggles(hold_done=True, never_accept_me=True)
        self.addCleanup(mock.set_toggles, hold_done=False, never_accept_me=False)
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device = wait_for(lambda: [d for d in mock.devices() if d["invitation"] == invitation.id], ENROL_S)
        self.assertTrue(device, "the enrolment page did not register the device:\n" + self.home.log())
        device_ip = device[0]["ip"]
        self.see("enrolment-page", enrolment_page(self.window))

        mock.complete_invitation(invitation.id)
        self.assertTrue(wait_for(lambda: seen(device_ip, "/c/me"), ENROL_S), "the device never asked for /c/me")
        self.see("finishing-page", finishing_page(self.window))
        self.assertNotIn("enrolled", self.home.log())

        mock.set_toggles(never_accept_me=False)
        self.assertTrue(app.wait_log("enrolled: device " + re.escape(device_ip), ENROL_S), self.home.log())
        self.assertTrue(wait_for(lambda: seen(device_ip, "/"), PAGE_S), "the start page was never asked for")
        self.see("panel-start-page", panel_start_page(self.window))


class PageFunctions(WindowTest):
    def test_new_window_links_and_window_open_go_to_the_default_browser(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        self.see("panel-start-page", panel_start_page(self.window))
        # The start page's own link and button, by keyboard.
        self.focus()
        display.keys("Tab", "Return")
        self.assertTrue(wait_for(lambda: self.home.opened() == ["https://example.invalid/"], PAGE_S),
                        self.home.opened())
        display.keys("Tab", "Return")
        self.assertTrue(wait_for(lambda: len(self.home.opened()) == 2, PAGE_S), self.home.opened())
        self.assertEqual(self.home.opened()[1], "https://example.invalid/popup")
        self.assertTrue(panel_start_page(self.window)(self.shot("after-the-clicks")), "the window moved away")

        # A page that clicks a link's inner element itself and opens a window with a relative address.
        pages.land(device_ip, "/g/open")
        self.move_window_home()
        report = wait_for(lambda: seen(device_ip, "/g/report"), PAGE_S)
        self.assertTrue(report, "the test page did not run")
        self.assertEqual(report[0]["query"], "page=open&null=true&here=%2Fg%2Fopen")
        base = self.home.running()["base"]
        want = {"https://example.invalid/clicked?a=1", base + "/g/relative?b=2"}
        self.assertTrue(wait_for(lambda: set(self.home.opened()[2:]) == want, PAGE_S), self.home.opened())
        self.assertEqual(seen(device_ip, "/g/relative"), [], "window.open loaded the address in the window")

    def test_stale_cookie_reconnects_three_times_a_minute(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        visits = len(seen(device_ip, "/"))
        pages.land(device_ip, "/g/stale-cookie")
        self.move_window_home()
        given = "relaunch: the window was given a new key"
        self.assertTrue(app.wait_log(given, PAGE_S), self.home.log())
        # Redirected once by the landing switch, then back on "/" after the new launch.
        self.assertTrue(wait_for(lambda: len(seen(device_ip, "/")) >= visits + 2, PAGE_S), "no visit after it")
        self.see("start-page-after-relaunch", panel_start_page(self.window))
        self.assertEqual(seen(device_ip, "/g/behind-a-stale-cookie"), [], "the guard let a stale cookie through")
        self.assertFalse([r for r in seen(device_ip) for c in header(r, "Cookie") if "lumaq_app" in c])

        pages.land(device_ip, "/g/stale-cookie", "/g/stale-cookie", "/g/stale-cookie")
        self.move_window_home()
        self.assertTrue(app.wait_log("relaunch: refused, 3 in the last minute", PAGE_S), self.home.log())
        self.see("reconnect-gave-up", lambda s: s.count(LINK, self.window) == 0 and _ink_width(s, self.window)
                 > GIVE_UP_MIN_WIDTH, 20)
        # Repeats within a minute are folded into a count, which the log gets at the latest when the app ends.
        self.assertEqual(app.stop(), 0)
        self.assertEqual(_times_logged(self.home.log(), given), 3, self.home.log())


def _times_logged(log, message):
    """How often the message was logged: its own lines and the counts of its folded repeats."""
    folded = re.compile(r" " + re.escape(message) + r" \((\d+) more times? since \d\d:\d\d:\d\d\)$")
    times = 0
    for line in log.splitlines():
        if line.endswith(" " + message):
            times += 1
        elif m := folded.search(line):
            times += int(m.group(1))
    return times


def _link_width(shot, window):
    box = shot.box(LINK, window)
    return 0 if box is None else box[2] - box[0]


def _ink_width(shot, window):
    box = shot.box(INK, window, tolerance=60)
    return 0 if box is None else box[2] - box[0]


class Unreachable(WindowTest):
    def test_no_node_answering_shows_the_unreachable_page(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        for node in mock.nodes:
            mock.stop_node(node["index"])
            self.addCleanup(mock.start_node, node["index"])
        self.move_window_home()
        self.see("unreachable-page", unreachable_page(self.window), 60)
        self.assertTrue(app.alive())


class LivingInTheWindow(WindowTest):
    """What a person meets around the pages: the first page, the panel's loss and return, keys, dialogs."""

    def enrolled_home(self):
        """Enrols this home and ends that run; the device's address."""
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        self.assertEqual(app.stop(), 0)
        return device_ip

    def stop_nodes(self):
        for node in mock.nodes:
            mock.stop_node(node["index"])
            self.addCleanup(mock.start_node, node["index"])

    def test_start_without_a_node_shows_our_page_then_the_unreachable_page_then_the_panel_by_itself(self):
        device_ip = self.enrolled_home()
        self.stop_nodes()
        started = time.monotonic()
        app = App(self.home, display)
        self.addCleanup(app.stop)
        self.assertTrue(wait_for(display.windows, PAGE_S, 0.02), "no window")
        appeared = time.monotonic()
        time.sleep(FIRST_PAGE_S)
        self.window = display.window_box()
        first = self.shot("first-page")
        self.assertTrue(connecting_page(self.window)(first),
                        f"{FIRST_PAGE_S} s after the window appeared ({appeared - started:.2f} s after the start) "
                        f"it does not show its own page; see {first.path}")
        self.see("unreachable-page", unreachable_page(self.window), 60)
        visits = len(seen(device_ip, "/"))
        mock.start_node(0)
        self.see("panel-after-a-node-came-back", panel_start_page(self.window), NODE_BACK_S)
        self.assertGreater(len(seen(device_ip, "/")), visits)
        # The panel is up: nothing asks for the page again.
        self.settle(device_ip)
        quiet = len(seen(device_ip, "/"))
        time.sleep(4 * PROBE_S)
        self.assertEqual(len(seen(device_ip, "/")), quiet, "the window polls the panel while it is up")

    def test_panel_lost_mid_use_is_shown_over_the_page_and_healed(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        self.see("panel-start-page", panel_start_page(self.window))
        visits = len(seen(device_ip, "/"))

        # Both nodes gone: the notice comes over the page it was on, and goes when a node is back.
        self.stop_nodes()
        self.assertTrue(app.wait_log(r"stopped answering$", 30), self.home.log())
        lost = time.monotonic()
        shot = self.see("notice", notice_shown(self.window), PROBE_S + NOTICE_S)
        self.assertLessEqual(time.monotonic() - lost, PROBE_S + NOTICE_S + 1)
        self.assertGreater(shot.count(LINK, self.window), 50, "the page under the notice went")
        mock.start_node(0)
        shot = self.see("notice-gone", lambda s: s.count(NOTICE, self.window) == 0, NODE_BACK_S)
        self.assertTrue(panel_start_page(self.window)(shot), f"the page changed; see {shot.path}")
        self.assertEqual(len(seen(device_ip, "/")), visits, "the page was loaded again")

        # Lost again, and its Reload button: the unreachable page, with no notice over it, moves on by itself.
        mock.stop_node(0)
        shot = self.see("notice-again", notice_shown(self.window), 30)
        left, top, right, bottom = shot.box(NOTICE_BUTTON, self.window)
        display.click((left + right) // 2, (top + bottom) // 2)
        shot = self.see("unreachable-page", unreachable_page(self.window), 60)
        time.sleep(PROBE_S)
        self.assertEqual(self.shot("unreachable-page-later").count(NOTICE, self.window), 0,
                         "the notice covers the unreachable page")
        mock.start_node(1)
        self.see("panel-after-a-node-came-back", panel_start_page(self.window), NODE_BACK_S)

    def test_unreachable_page_of_a_cut_off_request_moves_on_when_another_node_answers(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        pages.land(device_ip, "/g/slow")
        self.move_window_home()
        self.assertTrue(wait_for(lambda: seen(device_ip, "/g/slow"), PAGE_S), "the slow page was not asked for")
        # The node in use goes: the health loop moves to the other one and cuts the waiting request off, which
        # the window sees as the unreachable page, although a node answers.
        mock.stop_node(0)
        self.addCleanup(mock.start_node, 0)
        self.assertTrue(app.wait_log(r"now using node ", 30), self.home.log())
        self.see("second-page-after-the-fail-over", second_page(self.window))
        self.assertEqual(len(seen(device_ip, "/g/slow")), 2)

    def test_reload_history_and_zoom_keys(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        shot = self.see("panel-start-page", panel_start_page(self.window))
        links = _link_width(shot, self.window)
        self.focus()
        for key in ("F5", "ctrl+r"):
            visits = len(seen(device_ip, "/"))
            display.keys(key)
            self.assertTrue(wait_for(lambda: len(seen(device_ip, "/")) > visits, PAGE_S), f"{key} did not reload")
            self.settle(device_ip)

        # The link's width follows the zoom (1.25 after two steps up, 0.9 after one down); the count of its
        # pixels of the exact colour depends on how the fonts of the desktop smooth small text.
        for keys, grows in ((("ctrl+plus", "ctrl+plus"), True), (("ctrl+0",), None), (("ctrl+minus",), False)):
            display.keys(*keys)
            name = "zoom-" + "-".join(k.removeprefix("ctrl+") for k in keys)
            if grows is None:
                self.see(name, lambda s: abs(_link_width(s, self.window) - links) <= ZOOM_SLACK_PX)
            elif grows:
                self.see(name, lambda s: _link_width(s, self.window) > links * 1.15)
            else:
                self.see(name, lambda s: 0 < _link_width(s, self.window) < links * 0.95)
        display.keys("ctrl+0")
        self.see("zoom-reset", lambda s: abs(_link_width(s, self.window) - links) <= ZOOM_SLACK_PX)
        left, top, right, bottom = self.window
        display.xdotool("mousemove", "--sync", str((left + right) // 2), str((top + bottom) // 2))
        display.xdotool("keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl")
        self.see("zoom-wheel", lambda s: _link_width(s, self.window) > links * 1.15)
        display.keys("ctrl+0")

        pages.land(device_ip, "/g/second")
        self.move_window_home()
        self.see("second-page", second_page(self.window))
        self.focus()
        # The start page's entry was replaced by the second page (a navigation to the address shown), so back
        # is the panel's page before it.
        display.keys("alt+Left")
        self.see("back", lambda s: not second_page(self.window)(s) and s.count(INK, self.window) > 200)
        display.keys("alt+Right")
        self.see("forward", second_page(self.window))

    def test_page_dialogs_are_our_own_and_answer_the_page(self):
        invitation = mock.make_invitation()
        app = self.start(invitation.link)
        device_ip = self.enrolled(app, invitation)
        self.settle(device_ip)
        main = display.windows()
        pages.land(device_ip, "/g/dialogs")
        self.move_window_home()
        self.answer_dialog(main, "alert", "Return")
        self.answer_dialog(main, "prompt", "ctrl+a", "BackSpace", "t", "y", "p", "e", "d", "Return")
        self.answer_dialog(main, "confirm", "Escape")
        report = wait_for(lambda: seen(device_ip, "/g/report"), PAGE_S)
        self.assertTrue(report, "the page did not report")
        self.assertEqual(report[0]["query"], "page=dialogs&prompt=typed&confirm=false")

    def test_damaged_link_is_shown_once_and_a_handed_over_one_is_logged(self):
        app = self.start()
        self.see("set-up-page", setup_form(self.window))
        self.move_window_home()
        self.assertTrue(app.wait_log(r"^\S+ \S+ invitation: the invitation link is damaged$", PAGE_S),
                        self.home.log())
        problem = self.see("problem-from-a-later-start", lambda s: s.count(ERROR, self.window) > 50)
        once, box = problem.mask(ERROR, self.window)
        self.focus()
        display.keys("Tab")
        display.type(BAD_LINK)
        display.keys("Tab", "Return")
        # The form's message replaces the problem above it: the same text, drawn once, lower down.
        shot = self.see("damaged-link-in-the-form",
                        lambda s: (s.box(ERROR, self.window) or box)[1] > box[1])
        shown, _ = shot.mask(ERROR, self.window)
        self.assertLessEqual(len(once ^ shown), len(once) // 10, f"not shown once; see {shot.path}")


if __name__ == "__main__":
    unittest.main()
