"""The mock panel's HTML pages. Element ids are fixed so that window tests can find and check them."""

import html

ENROL_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Panel enrolment</title></head>
<body>
<h1 id="heading">Panel enrolment</h1>
<p>Device: <span id="name"></span></p>
<p id="status">registering</p>
<script>
(function () {
  var status = document.getElementById("status");
  var hash = location.hash || "";
  var mark = hash.indexOf("?");
  if (hash.indexOf("#enrol") !== 0 || mark < 0) {
    status.textContent = "error: the address carries no enrolment";
    return;
  }
  var params = new URLSearchParams(hash.substring(mark + 1));
  var key = params.get("key") || "", name = params.get("name") || "";
  document.getElementById("name").textContent = name;
  fetch("/e/register", {method: "POST", headers: {"Content-Type": "application/json"},
                        body: JSON.stringify({key: key, name: name})})
    .then(function (r) { return r.json().then(function (j) { return [r.status, j]; }); })
    .then(function (res) {
      status.textContent = res[0] === 200 ? "registered " + res[1].device_ip : "error: " + res[1].error;
    })
    .catch(function (e) { status.textContent = "error: " + e; });
})();
</script>
</body></html>
"""

START_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Panel start page</title></head>
<body>
<h1 id="heading">Panel start page</h1>
<p>Device: <span id="name">{name}</span> (<span id="device-ip">{ip}</span>)</p>
<p><a id="external" href="https://example.invalid/" target="_blank">An outside page</a></p>
<p><button id="popup" onclick="window.open('https://example.invalid/popup')">Open a window</button></p>
</body></html>
"""

NOT_ENROLLED_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Panel</title></head>
<body><h1 id="heading">Not enrolled</h1><p>This address is not an enrolled device.</p></body></html>
"""


def start_page(name, ip):
    return START_PAGE.format(name=html.escape(name), ip=html.escape(ip))
