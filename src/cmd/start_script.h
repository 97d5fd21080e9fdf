#pragma once
// The script every document of the window runs first: links meant for a
// new window, and pages that open windows, go to the user's browser through
// openExternal; ordinary links still navigate inside the window. The
// promise of openExternal is not awaited, so a refused address changes
// nothing on the page.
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
})();)js";

}  // namespace lumaq::cmd
