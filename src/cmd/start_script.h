#pragma once
// The script every document of the window runs first: links meant for a
// new window, and pages that open windows, go to the user's browser through
// openExternal; ordinary links still navigate inside the window. The
// promise of openExternal is not awaited, so a refused address changes
// nothing on the page.
//
// It also shows a notice over any page while the app finds no panel node:
// the host pushes each change ("lumaq-host" events named "panel"), and a
// new document asks once (appPanelReachable). Pages hear of each state as
// the cancelable window event "lumaq-panel" ({reachable, asked}: asked when
// it is the state found as the page opened); one that cancels it (the
// unreachable page) shows the state itself.
#include <string_view>

namespace lumaq::cmd {

inline constexpr std::string_view kStartScript = R"js((() => {
  const open = (address) => {
    try { window.openExternal(address).catch(() => {}); } catch (e) {}
  };
  document.addEventListener('click', (event) => {
    const el = event.target;
    if (!el || typeof el.closest !== 'function') return;
    const link = el.closest('a[target="_blank"]');
    if (!link || !link.href) return;
    event.preventDefault();
    open(link.href);
  }, true);
  window.open = function (address) {
    if (address !== undefined && address !== null && String(address) !== '') {
      try { open(new URL(String(address), document.baseURI).href); } catch (e) {}
    }
    return null;
  };

  const noticeId = 'lumaq-panel-notice';
  const notice = (shown) => {
    const old = document.getElementById(noticeId);
    if (!shown) {
      if (old) old.remove();
      return;
    }
    if (old || !document.body) return;
    const bar = document.createElement('div');
    bar.id = noticeId;
    bar.setAttribute('role', 'alert');
    bar.style.cssText = 'position:fixed;top:0;left:0;right:0;z-index:2147483647;display:flex;gap:1rem;' +
      'align-items:center;justify-content:center;padding:.6rem 1rem;background:#fef3c7;color:#78350f;' +
      'border-bottom:1px solid #f59e0b;font:15px/1.5 system-ui,"Segoe UI",sans-serif';
    const text = document.createElement('span');
    text.textContent = 'The panel cannot be reached. The app keeps trying.';
    const reload = document.createElement('button');
    reload.type = 'button';
    reload.textContent = 'Reload';
    reload.style.cssText = 'background:#b45309;color:#fff;border:0;border-radius:8px;padding:.3rem .9rem;' +
      'font:inherit;cursor:pointer';
    reload.addEventListener('click', () => location.reload());
    bar.append(text, reload);
    document.body.appendChild(bar);
  };
  const panel = (now, asked) => {
    const ev = new CustomEvent('lumaq-panel', { detail: { reachable: now, asked }, cancelable: true });
    if (window.dispatchEvent(ev)) notice(!now);
  };
  window.addEventListener('lumaq-host', (event) => {
    const d = event.detail;
    if (d && d.name === 'panel' && d.value && typeof d.value.reachable === 'boolean') panel(d.value.reachable, false);
  });
  const ask = () => {
    try {
      window.appPanelReachable().then((r) => { if (typeof r === 'boolean') panel(r, true); }).catch(() => {});
    } catch (e) {}
  };
  document.addEventListener('DOMContentLoaded', () => { ask(); });
  // A page taken back from the history's cache missed what was pushed meanwhile.
  window.addEventListener('pageshow', (event) => { if (event.persisted) ask(); });
})();)js";

}  // namespace lumaq::cmd
