/*
 * Renders the app's own page from one embedded template, parsed once at program start. home and
 * setup take the App's standing and hand it to page, which turns the mode and the problem into
 * template flags, sends the headers and then writes the body. The proxy uses the same two ways in:
 * home while there is no set-up to relay for, and page directly when the panel cannot be reached.
 * The scripts in the template call the app's own endpoints and move the window on from their
 * answers.
 */
#include "front/page.h"

#include <cstdlib>

#include <fmt/format.h>
#include "front/front.h"
#include "front/html_template.h"

namespace lumaq::front {
namespace {

// The template "home". Only Problem is inserted; the rest is chosen by the
// flags finishing, unreachable, again and problem.
constexpr std::string_view kHomeText = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>lumaq control</title>
<style>
:root{color-scheme:light dark;--fg:#1d1d1f;--muted:#6b7280;--bg:#fff;--line:#d1d5db;--accent:#2563eb;--err:#b91c1c}
@media (prefers-color-scheme:dark){:root{--fg:#e5e7eb;--muted:#9ca3af;--bg:#111827;--line:#374151;--accent:#3b82f6;--err:#f87171}}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,"Segoe UI",sans-serif}
main{max-width:30rem;margin:12vh auto 0;padding:0 16px}
h1{font-size:1.1rem}
h2{font-size:1.3rem}
.muted{color:var(--muted)}
.err{color:var(--err)}
textarea{width:100%;box-sizing:border-box;min-height:6rem;font:13px monospace;border:1px solid var(--line);border-radius:8px;padding:8px;background:transparent;color:inherit}
button{margin-top:.6rem;background:var(--accent);color:#fff;border:0;border-radius:8px;padding:.5rem 1rem;font:inherit;cursor:pointer}
button:disabled{opacity:.5}
</style>
</head>
<body>
<main>
<h1>lumaq control</h1>
{{if finishing}}<h2>Finishing set-up…</h2>
<p>This computer is set up. The panel opens by itself in a moment.</p>
<script>
setInterval(async () => {
  try {
    const r = await fetch('/app/status');
    if (!r.ok) return;
    const s = await r.json();
    if (s.mode === 'ready' || s.mode === 'none') location.href = '/';
  } catch (e) {}
}, 2000);
</script>
{{else}}{{if unreachable}}<h2>The panel cannot be reached</h2>
<p>None of the panel's addresses answer this computer. Check its internet connection; the app keeps trying.</p>
<p>If you were given a new invitation (this computer was removed, or you were set up again), use it instead.</p>
<p><button type="button" onclick="location.reload()">Try again</button> <a href="/app/setup">Set up this computer again, or forget it</a></p>
<script>
// Told that a node answers again: on to the panel. Found so when the page
// opens (a request cut off by a change of node): after a pause, so that a
// panel that keeps failing is not asked in a loop.
addEventListener('lumaq-panel', (ev) => {
  ev.preventDefault();
  if (ev.detail && ev.detail.reachable) setTimeout(() => location.reload(), ev.detail.asked ? 3000 : 0);
});
</script>
{{else}}{{if again}}<h2>Set up this computer again</h2>
<p>Paste a new invitation from your email. Until it is set up, this computer stays as it is.</p>
<p><a href="/">Back</a></p>
{{else}}<h2>Set up this computer</h2>
<p>Open the invitation link from your email on this computer, or paste it here.</p>
{{end}}{{if problem}}<p class="err">{{Problem}}</p>
{{end}}<form id="f">
<textarea id="link" aria-label="Invitation link" placeholder="lumaq-control://invite/…"></textarea>
<p class="err" id="msg"></p>
<button type="submit">Continue</button>
</form>
<p class="muted">An invitation works once, for 4 hours. If yours has expired, ask whoever gave you access to send a new one.</p>
<details>
<summary class="muted">Start again on this computer</summary>
<p>Forget this computer: its set-up, and any set-up left half-done, are removed from it. Your access is not changed; you then need a new invitation to use this computer again.</p>
<button type="button" id="forget">Forget this computer</button>
</details>
<script>
const msg = document.getElementById('msg');
const say = (text) => {
  msg.textContent = text;
  if (text) document.querySelectorAll('p.err:not(#msg)').forEach((p) => p.remove());
};
document.getElementById('f').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  msg.textContent = '';
  const r = await fetch('/app/invite', {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Requested-With': 'lumaq-control'},
    body: JSON.stringify({link: document.getElementById('link').value}),
  });
  if (r.status < 200 || r.status > 299) {
    say((await r.text()).trim());
    return;
  }
  const j = await r.json();
  location.href = j.next || '/';
});
document.getElementById('forget').addEventListener('click', async () => {
  if (!confirm('Forget this computer? You will need a new invitation to use it again.')) return;
  const r = await fetch('/app/forget', {method: 'POST', headers: {'X-Requested-With': 'lumaq-control'}});
  if (r.status >= 200 && r.status <= 299) {
    location.href = '/app/setup';
    return;
  }
  say((await r.text()).trim());
});
</script>
{{end}}{{end}}</main>
</body>
</html>
)HTML";

// Runs during static initialisation, where no caller could receive an error, so a syntax error in
// the template prints its cause and aborts. Only syntax is caught here: a misspelt flag or text
// name still parses and later reads as false or empty.
HtmlTemplate parseHome() {
  auto t = HtmlTemplate::parse(kHomeText);
  if (!t) {
    fmt::print(stderr, "page template: {}\n", t.error().text());
    std::abort();
  }
  return *t;
}

// Parsed when the program starts; a broken template ends it.
const HtmlTemplate kHome = parseHome();

}  // namespace

// The views need to live only for the call, since the problem text is copied into the template
// data. The problem is shown with the set-up form alone; the finishing and unreachable branches do
// not insert it.
void page(http::ResponseWriter& w, unsigned status, std::string_view mode, std::string_view problem, bool again) {
  w.header().set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  // The page describes the state of the moment, so a stored copy could show a form or notice that
  // no longer applies.
  w.header().set(http::bhttp::field::cache_control, "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  // The template carries its style, scripts and a click handler inline, hence 'unsafe-inline' for
  // both. Neither list names 'self', so moving a script or style into a file of its own would need
  // a change here. The fetch calls to the app's endpoints fall under default-src, and
  // frame-ancestors keeps other pages from framing this one.
  w.header().set("Content-Security-Policy",
                 "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
  // Headers have to be complete before this call, and the body follows it.
  w.writeHeader(status);
  TemplateData data;
  // These names must match the template's conditions letter for letter; the flag "problem" and the
  // text "Problem" are two separate entries. The template tests finishing first, then unreachable,
  // and looks at again and problem only when both are false.
  data.flags = {{"finishing", mode == "finishing"},
                {"unreachable", mode == "unreachable"},
                {"again", again},
                {"problem", !problem.empty()}};
  data.texts = {{"Problem", std::string(problem)}};
  (void)w.write(kHome.execute(data));
}

void Front::home(http::Request&, http::ResponseWriter& w) {
  customerapp::Standing s = core->Where();
  // The mode name goes straight to page, so the name for the finishing mode must stay "finishing";
  // names other than the two notices lead to the form. again is false because this is the way in
  // for a first set-up.
  page(w, 200, customerapp::modeName(s.mode), s.problem, false);
}

void Front::setup(http::Request&, http::ResponseWriter& w) {
  customerapp::Standing s = core->Where();
  // The fixed "none" forces the form whatever the App's mode is. On a computer in mode Ready, for
  // example, both notices are off and again is true, so the page offers to set it up again and
  // links back to the panel.
  page(w, 200, "none", s.problem, s.mode != customerapp::Mode::None);
}

}  // namespace lumaq::front
