#pragma once
// The window's own first document, shown from its creation until the first
// page of the local server is ready, so the window is never blank while the
// panel's nodes are dialled. Styled as the app's own pages.
#include <string_view>

namespace lumaq::cmd {

inline constexpr std::string_view kConnectingPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>lumaq control</title>
<style>
:root{color-scheme:light dark;--fg:#1d1d1f;--muted:#6b7280;--bg:#fff}
@media (prefers-color-scheme:dark){:root{--fg:#e5e7eb;--muted:#9ca3af;--bg:#111827}}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,"Segoe UI",sans-serif}
main{max-width:30rem;margin:12vh auto 0;padding:0 16px}
h1{font-size:1.1rem}
h2{font-size:1.3rem}
.muted{color:var(--muted)}
</style>
</head>
<body>
<main>
<h1>lumaq control</h1>
<h2>Connecting to the panel…</h2>
<p class="muted">This takes a few seconds.</p>
</main>
</body>
</html>
)HTML";

}  // namespace lumaq::cmd
