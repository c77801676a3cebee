// The operator's device page (GET /): embedded whole, with no external resources.
#include "runtime/driver/diagnostics/devices.h"

namespace diagnostics {
namespace {

// Everything the browser shows is set as text (textContent), never parsed as HTML: table and device ids
// come from the platform's configuration. Query parameters: token (sent as a bearer token on the page's
// own requests) and staleAfter (seconds without a frame before a row is marked; 300 by default).
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Devices</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .5em; }
#totals span.n { font-weight: bold; margin-right: 1.5em; }
#bar { margin: .8em 0; }
#filter { width: 24em; padding: .3em; }
#status { margin-left: 1em; color: #666; }
#status.error { color: #b00; }
table { border-collapse: collapse; width: 100%; }
th, td { border-bottom: 1px solid #ddd; padding: .25em .5em; text-align: left; white-space: nowrap; }
th { background: #f4f4f4; position: sticky; top: 0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.addr { font-family: ui-monospace, monospace; }
tr.stale td { background: #fde2e1; }
tr.unknown td.addr { color: #a60; }
</style>
</head>
<body>
<h1>Devices</h1>
<div id="totals">
Connected <span class="n" id="connected">-</span>
Configured, not connected <span class="n" id="missing">-</span>
Frames per second <span class="n" id="fps">-</span>
Shown <span class="n" id="shown">-</span>
</div>
<div id="bar">
<input id="filter" type="search" placeholder="Filter: address, remote, table or device">
<span id="status">loading</span>
</div>
<table>
<thead><tr>
<th>Address</th><th>Remote</th><th>Table</th><th>Device</th><th>Connected at</th><th>Last heard</th>
<th>Frames in</th><th>Answered</th><th>Bad</th><th>Commands</th><th>Last type</th>
<th>Last inspection (sent / answered)</th><th>Clock skew (s)</th>
</tr></thead>
<tbody id="rows"></tbody>
</table>
<script>
(function () {
  "use strict";
  var params = new URLSearchParams(window.location.search);
  var token = params.get("token");
  var headers = token ? { "Authorization": "Bearer " + token } : {};
  var staleAfter = Number(params.get("staleAfter"));
  if (!(staleAfter > 0)) staleAfter = 300;
  var last = [];         // the rows of the latest refresh
  var previous = null;   // {at: ms, frames: {key: framesIn}} of the refresh before
  var filterBox = document.getElementById("filter");

  function local(t) { return t ? t.substring(0, 19).replace("T", " ") : ""; }
  function key(d) { return d.remote + "|" + d.connectedAt; }
  function ago(t, now) {
    if (!t) return "never";
    var s = Math.max(0, Math.round((now - Date.parse(t)) / 1000));
    return local(t) + " (" + s + " s ago)";
  }
  function stale(d, now) {
    var since = d.lastHeard || d.connectedAt;
    return now - Date.parse(since) > staleAfter * 1000;
  }
  function cell(tr, text, cls) {
    var td = document.createElement("td");
    td.textContent = text === null || text === undefined ? "" : String(text);
    if (cls) td.className = cls;
    tr.appendChild(td);
  }
  function matches(d, q) {
    if (!q) return true;
    return [d.address, d.remote, d.table, d.device].some(function (v) {
      return String(v || "").toLowerCase().indexOf(q) >= 0;
    });
  }
  function render() {
    var now = Date.now();
    var q = filterBox.value.trim().toLowerCase();
    var body = document.createElement("tbody");
    body.id = "rows";
    var shown = 0;
    last.forEach(function (d) {
      if (!matches(d, q)) return;
      shown++;
      var tr = document.createElement("tr");
      var cls = [];
      if (stale(d, now)) cls.push("stale");
      if (!d.device) cls.push("unknown");
      tr.className = cls.join(" ");
      cell(tr, d.address, "addr");
      cell(tr, d.remote);
      cell(tr, d.table);
      cell(tr, d.device);
      cell(tr, local(d.connectedAt));
      cell(tr, ago(d.lastHeard, now));
      cell(tr, d.framesIn, "num");
      cell(tr, d.answered, "num");
      cell(tr, d.badFrames, "num");
      cell(tr, d.commandsSent, "num");
      cell(tr, d.lastType, "num");
      var li = d.lastInspection;
      cell(tr, li ? (local(li.sent) || "-") + " / " + (local(li.answered) || "-") : "");
      cell(tr, d.clockSkewSeconds, "num");
      body.appendChild(tr);
    });
    var old = document.getElementById("rows");
    old.parentNode.replaceChild(body, old);
    document.getElementById("shown").textContent = String(shown);
  }
  function framesPerSecond(rows, at) {
    var frames = {};
    rows.forEach(function (d) { frames[key(d)] = d.framesIn; });
    var text = "-";
    if (previous && at > previous.at) {
      var n = 0;
      rows.forEach(function (d) {
        var before = previous.frames[key(d)];
        n += Math.max(0, d.framesIn - (before === undefined ? 0 : before));
      });
      text = (n * 1000 / (at - previous.at)).toFixed(1);
    }
    previous = { at: at, frames: frames };
    return text;
  }
  function setStatus(text, error) {
    var s = document.getElementById("status");
    s.textContent = text;
    s.className = error ? "error" : "";
  }
  function refresh() {
    fetch("/devices", { headers: headers, cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
      var missing = r.headers.get("X-Devices-Not-Connected");
      return r.json().then(function (rows) {
        var at = Date.now();
        last = rows;
        document.getElementById("connected").textContent = String(rows.length);
        document.getElementById("missing").textContent = missing === null ? "-" : missing;
        document.getElementById("fps").textContent = framesPerSecond(rows, at);
        render();
        setStatus("updated " + new Date(at).toLocaleTimeString(), false);
      });
    }).catch(function (e) {
      setStatus("refresh failed: " + e.message, true);
    });
  }
  filterBox.addEventListener("input", render);
  refresh();
  setInterval(refresh, 2000);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points into a constant with static storage, so it stays valid for the whole run and no
// call copies the page. The script names "/devices" and "X-Devices-Not-Connected" as literal text:
// if kNotConnectedHeader changes without it, the not-connected total shows "-". The frame rate
// compares two refreshes by row, keyed by remote and connectedAt, so a reconnected device counts
// as a new row from zero. A row going from 100 to 130 frames over 2000 ms adds 30 * 1000 / 2000 =
// 15.0 per second; the first refresh has nothing to compare with and shows "-".
std::string_view DevicesPage() { return kPage; }

}  // namespace diagnostics
