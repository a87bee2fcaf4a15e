"use strict";
// The supervisor's page. Everything that comes from the record goes into the
// page as text (textContent, attribute values), never as markup.

const POLL_MS = 5000;
const STALE_MS = 15000;
const SVG_NS = "http://www.w3.org/2000/svg";

// Which filters each endpoint takes; the server refuses any other parameter.
const ENDPOINT_FILTERS = {
  summary: ["from", "to", "station", "hwKey", "firmware"],
  stations: [],
  units: ["from", "to", "station", "hwKey", "firmware"],
  firmware: ["from", "to", "station", "hwKey", "firmware"],
};
const CSV_OF_VIEW = { now: "summary", unit: "units", firmware: "firmware" };

const state = {
  view: "now",
  serial: "",
  lastOk: 0,
  timer: 0,
  generation: 0, // a newer refresh makes the answers of an older one void
  hours: [],
  quick: "", // "hour", "shift" or "day": the range starts there and runs up to now
  shiftStarts: [], // "HH:MM", the plant's local time
};

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else e.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function cell(label, content, cls) {
  const td = el("td", { "data-label": label });
  if (cls) td.className = cls;
  td.append(content instanceof Node ? content : document.createTextNode(String(content)));
  return td;
}

const pad = (n) => String(n).padStart(2, "0");

function clock(d) {
  return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
}

function localTime(iso) {
  if (!iso) return "";
  const d = new Date(iso);
  if (isNaN(d)) return iso;
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + clock(d);
}

function percent(v) {
  return v === null || v === undefined ? "–" : Number(v).toFixed(1) + " %";
}

function hex(key) {
  return "0x" + Number(key).toString(16).toUpperCase().padStart(4, "0");
}

function ago(seconds) {
  if (seconds < 90) return Math.round(seconds) + " s ago";
  if (seconds < 5400) return Math.round(seconds / 60) + " min ago";
  if (seconds < 172800) return Math.round(seconds / 3600) + " h ago";
  return Math.round(seconds / 86400) + " days ago";
}

// --- filters -------------------------------------------------------------

// The start of this hour, this shift or today, in the browser's local time.
function quickStart(kind, now) {
  const d = new Date(now);
  d.setSeconds(0, 0);
  if (kind === "hour") {
    d.setMinutes(0);
    return d;
  }
  if (kind === "day") {
    d.setHours(0, 0);
    return d;
  }
  // The latest shift start not after now: today's, or yesterday's last.
  let best = null;
  for (const back of [0, 1]) {
    for (const hhmm of state.shiftStarts) {
      const s = new Date(now);
      s.setDate(s.getDate() - back);
      s.setHours(Number(hhmm.slice(0, 2)), Number(hhmm.slice(3, 5)), 0, 0);
      if (s <= now && (!best || s > best)) best = s;
    }
    if (best) return best;
  }
  return null;
}

function inputValue(d) {
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + "T" + pad(d.getHours()) + ":" +
    pad(d.getMinutes());
}

function pressQuick(kind) {
  state.quick = kind;
  for (const b of document.querySelectorAll(".quick button")) b.setAttribute("aria-pressed", String(b.dataset.range === kind));
}

function setQuick(kind) {
  pressQuick(kind);
  if (!kind) {
    $("f-from").value = "";
    $("f-to").value = "";
  }
  applyQuick();
}

function applyQuick() {
  if (!state.quick) return;
  const start = quickStart(state.quick, new Date());
  if (!start) return;
  $("f-from").value = inputValue(start);
  $("f-to").value = "";
}

function tookStations(stations) {
  state.shiftStarts = stations.shiftStarts || [];
  document.querySelector('.quick button[data-range="shift"]').disabled = state.shiftStarts.length === 0;
}

function filterValues() {
  const v = {};
  const from = $("f-from").value, to = $("f-to").value;
  // datetime-local is the browser's local time; the API reads UTC.
  if (from) v.from = new Date(from).toISOString();
  if (to) v.to = new Date(to).toISOString();
  if ($("f-station").value) v.station = $("f-station").value;
  if ($("f-hwkey").value.trim()) v.hwKey = $("f-hwkey").value.trim();
  if ($("f-firmware").value.trim()) v.firmware = $("f-firmware").value.trim();
  return v;
}

function query(endpoint, extra) {
  const p = new URLSearchParams();
  const v = filterValues();
  for (const name of ENDPOINT_FILTERS[endpoint]) if (v[name] !== undefined) p.set(name, v[name]);
  for (const [k, val] of Object.entries(extra || {})) p.set(k, val);
  const s = p.toString();
  return "/api/" + endpoint + (s ? "?" + s : "");
}

function updateCsvLink() {
  const a = $("csv");
  const endpoint = CSV_OF_VIEW[state.view];
  if (endpoint === "units" && !state.serial) {
    a.removeAttribute("href");
    a.classList.add("disabled");
    a.setAttribute("aria-disabled", "true");
    return;
  }
  const extra = endpoint === "units" ? { serial: state.serial, format: "csv" } : { format: "csv" };
  a.href = query(endpoint, extra);
  a.classList.remove("disabled");
  a.removeAttribute("aria-disabled");
}

function fillStationChoices(names) {
  const select = $("f-station");
  const chosen = select.value;
  const have = Array.from(select.options).slice(1).map((o) => o.value);
  const want = Array.from(new Set(names)).sort();
  if (chosen && !want.includes(chosen)) want.push(chosen);
  if (have.join("\n") === want.join("\n")) return;
  while (select.options.length > 1) select.remove(1);
  for (const n of want) select.append(el("option", { value: n }, n));
  select.value = chosen;
}

// --- fetching ------------------------------------------------------------

class ApiError extends Error {}

async function getJson(url) {
  const r = await fetch(url, { credentials: "same-origin", headers: { Accept: "application/json" } });
  if (r.status === 401 || r.redirected && new URL(r.url).pathname === "/login") {
    location.assign("/login");
    throw new ApiError("log in first");
  }
  let body = null;
  try {
    body = await r.json();
  } catch (e) {
    throw new ApiError("the server's answer to " + url + " is not JSON (" + r.status + ")");
  }
  if (!r.ok) throw new ApiError(body && body.error ? body.error : "the server answered " + r.status);
  return body;
}

async function refresh() {
  clearTimeout(state.timer);
  const generation = ++state.generation;
  applyQuick();
  try {
    if (state.view === "now") {
      const [summary, stations] = await Promise.all([getJson(query("summary")), getJson(query("stations"))]);
      if (generation !== state.generation) return;
      tookStations(stations);
      renderNow(summary, stations);
    } else if (state.view === "unit") {
      const stations = await getJson(query("stations"));
      tookStations(stations);
      fillStationChoices(stations.stations.map((s) => s.station));
      if (state.serial) {
        const units = await getJson(query("units", { serial: state.serial }));
        if (generation !== state.generation) return;
        renderUnits(units);
      } else {
        renderUnits(null);
      }
    } else {
      const [firmware, stations] = await Promise.all([getJson(query("firmware")), getJson(query("stations"))]);
      if (generation !== state.generation) return;
      tookStations(stations);
      fillStationChoices(stations.stations.map((s) => s.station));
      renderFirmware(firmware);
    }
    state.lastOk = Date.now();
    $("error").hidden = true;
  } catch (e) {
    if (generation !== state.generation) return;
    if (e instanceof ApiError) {
      $("error").textContent = e.message;
      $("error").hidden = false;
    }
    // A network failure leaves the last data in place; the freshness line turns stale.
  } finally {
    if (generation === state.generation) {
      showFreshness();
      state.timer = setTimeout(refresh, POLL_MS);
    }
  }
}

function showFreshness() {
  const p = $("freshness");
  if (!state.lastOk) {
    p.textContent = "loading…";
    return;
  }
  const age = Date.now() - state.lastOk;
  const stale = age > STALE_MS;
  p.classList.toggle("stale", stale);
  p.textContent = "data from " + clock(new Date(state.lastOk)) +
    (stale ? " — stale: no answer from the server for " + Math.round(age / 1000) + " s" : "");
}

// --- the line now --------------------------------------------------------

function renderNow(summary, health) {
  $("total-passed").textContent = summary.total.passed;
  $("total-failed").textContent = summary.total.failed;
  $("total-fpy").textContent = percent(summary.total.firstPassYield);
  $("range").textContent = "From " + localTime(summary.from) + " to " + localTime(summary.to) + " (your local time)";

  state.hours = summary.hours;
  drawChart();

  const counts = new Map(summary.stations.map((s) => [s.station, s]));
  const healthOf = new Map(health.stations.map((s) => [s.station, s]));
  fillStationChoices(health.stations.map((s) => s.station).concat(summary.stations.map((s) => s.station)));
  const chosen = $("f-station").value;
  let names = Array.from(new Set([...healthOf.keys(), ...counts.keys()])).sort();
  if (chosen) names = names.filter((n) => n === chosen);
  const generated = new Date(health.generated);
  const body = $("stations").tBodies[0];
  body.replaceChildren();
  for (const name of names) {
    const c = counts.get(name) || { passed: 0, failed: 0, firstPassYield: null };
    const h = healthOf.get(name);
    const tr = el("tr", { "data-station": name });
    tr.append(cell("Station", name, "name"), cell("Passed", c.passed, "num"), cell("Failed", c.failed, "num"),
      cell("First-pass yield", percent(c.firstPassYield), "num"));
    if (h) {
      const seen = h.lastSeen ? localTime(h.lastSeen) + " (" + ago((generated - new Date(h.lastSeen)) / 1000) + ")" : "never";
      tr.append(cell("Last seen", seen), cell("Waiting", h.waiting, "num"),
        cell("Clock offset", h.clockOffsetSeconds === null || h.clockOffsetSeconds === undefined ? "–"
          : (h.clockOffsetSeconds > 0 ? "+" : "") + Number(h.clockOffsetSeconds).toFixed(1) + " s", "num"));
      const marks = el("span", { class: "marks" });
      if (h.revoked) marks.append(el("span", { class: "badge revoked" }, "revoked"));
      if (h.silent) {
        tr.classList.add("silent");
        marks.append(el("span", { class: "badge silent", title: "no batch for more than " + health.silentAfterSeconds + " s" },
          "silent"));
      }
      if (!h.revoked && !h.silent) marks.append(el("span", { class: "badge live" }, "reporting"));
      tr.append(cell("State", marks));
    } else {
      tr.append(cell("Last seen", "–"), cell("Waiting", "–", "num"), cell("Clock offset", "–", "num"), cell("State", "–"));
    }
    body.append(tr);
  }
  $("stations-empty").hidden = names.length > 0;

  const fbody = $("failures").tBodies[0];
  fbody.replaceChildren();
  for (const f of summary.failures) {
    const tr = el("tr", { class: "failure" });
    tr.append(cell("Result", el("span", { class: "badge bad" }, f.result)), cell("Error", f.error || "–", "error-text"),
      cell("Attempts", f.attempts, "num"), cell("Units", f.units, "num"));
    fbody.append(tr);
  }
  $("failures-empty").hidden = summary.failures.length > 0;
}

function drawChart() {
  const box = $("chart");
  const hours = state.hours;
  const width = Math.max(280, box.clientWidth || 600);
  const height = 200;
  const left = 34, right = 6, top = 10, bottom = 24;
  const plotW = width - left - right, plotH = height - top - bottom;
  const max = Math.max(1, ...hours.map((h) => h.passed + h.failed));
  // A round top value for the axis: 1, 2, 5 × 10^n.
  const step = Math.pow(10, Math.floor(Math.log10(max)));
  const topValue = [1, 2, 5, 10].map((m) => m * step).find((v) => v >= max);
  const y = (v) => top + plotH - (v / topValue) * plotH;
  const s = svg("svg", { width, height, viewBox: "0 0 " + width + " " + height, class: "bars" });
  for (const v of [0, topValue / 2, topValue]) {
    s.append(svg("line", { x1: left, x2: width - right, y1: y(v), y2: y(v), class: "gridline" }));
    s.append(svg("text", { x: left - 4, y: y(v) + 4, class: "axis", "text-anchor": "end" },
      Number.isInteger(v) ? v : v.toFixed(1)));
  }
  const slot = plotW / Math.max(1, hours.length);
  const labelEvery = width < 500 ? 6 : 3;
  hours.forEach((h, i) => {
    const x = left + i * slot + slot * 0.12;
    const w = Math.max(1, slot * 0.76);
    const g = svg("g", { class: "hour", "data-hour": h.hour, "data-passed": h.passed, "data-failed": h.failed });
    const d = new Date(h.hour);
    g.append(svg("title", {}, pad(d.getHours()) + ":00  passed " + h.passed + ", failed " + h.failed));
    if (h.passed > 0) g.append(svg("rect", { x, width: w, y: y(h.passed), height: y(0) - y(h.passed), class: "bar-ok" }));
    if (h.failed > 0) {
      g.append(svg("rect", { x, width: w, y: y(h.passed + h.failed), height: y(h.passed) - y(h.passed + h.failed),
        class: "bar-bad" }));
    }
    s.append(g);
    if (d.getHours() % labelEvery === 0) {
      s.append(svg("text", { x: left + i * slot + slot / 2, y: height - 8, class: "axis", "text-anchor": "middle" },
        pad(d.getHours())));
    }
  });
  box.replaceChildren(s);
}

// --- a unit's history ----------------------------------------------------

function renderUnits(answer) {
  const box = $("units");
  box.replaceChildren();
  const empty = $("units-empty");
  if (!answer) {
    empty.textContent = "Type a serial, or its first characters.";
    empty.hidden = false;
    return;
  }
  empty.textContent = "No unit with a serial that starts with “" + state.serial + "”.";
  empty.hidden = answer.units.length > 0;
  for (const u of answer.units) {
    const failed = u.attempts.filter((a) => a.result !== "ok").length;
    const section = el("section", { class: "unit", "data-serial": u.serial },
      el("h3", {}, el("span", { class: "serial" }, u.serial),
        el("span", { class: "unit-sum" }, u.attempts.length + " attempt(s), " + failed + " failed")));
    const table = el("table", { class: "grid attempts" });
    table.append(el("thead", {}, el("tr", {}, ...["Time", "Station", "Operation", "Firmware", "SHA-256", "Result", "Error"]
      .map((t) => el("th", {}, t)))));
    const body = el("tbody");
    for (const a of u.attempts) {
      const bad = a.result !== "ok";
      const tr = el("tr", { class: bad ? "attempt failed" : "attempt passed", "data-result": a.result });
      const result = el("span", { class: bad ? "badge bad" : "badge ok" }, (bad ? "✗ " : "✓ ") + a.result);
      tr.append(cell("Time", el("span", { title: "received " + localTime(a.received) }, a.time), "nowrap"),
        cell("Station", a.host ? a.station + " (" + a.host + ")" : a.station), cell("Operation", a.operation),
        cell("Firmware", a.firmware, "nowrap"), cell("SHA-256", a.sha256 || "–", "hash"), cell("Result", result),
        cell("Error", a.error || "", "error-text"));
      body.append(tr);
    }
    table.append(body);
    section.append(table);
    box.append(section);
  }
}

// --- firmware ------------------------------------------------------------

function renderFirmware(answer) {
  const rows = answer.firmware.slice().sort((a, b) => a.hwKey - b.hwKey || String(a.firmware).localeCompare(b.firmware));
  const body = $("firmware").tBodies[0];
  body.replaceChildren();
  let lastKey = null;
  for (const f of rows) {
    const tr = el("tr", { "data-firmware": f.firmware, "data-hwkey": f.hwKey });
    if (f.hwKey !== lastKey) tr.classList.add("group-start");
    lastKey = f.hwKey;
    tr.append(cell("HW key", hex(f.hwKey), "nowrap"), cell("Firmware", f.firmware, "nowrap"), cell("Units", f.units, "num"),
      cell("Uploads", f.uploads, "num"), cell("Passed", f.passed, "num"));
    body.append(tr);
  }
  $("firmware-empty").hidden = rows.length > 0;
}

// --- views ---------------------------------------------------------------

function showView(view) {
  if (!CSV_OF_VIEW[view]) view = "now";
  state.view = view;
  for (const s of document.querySelectorAll("section.view")) s.hidden = s.dataset.view !== view;
  for (const b of document.querySelectorAll(".tabs button")) b.setAttribute("aria-selected", String(b.dataset.view === view));
  if (location.hash !== "#" + view) history.replaceState(null, "", "#" + view);
  updateCsvLink();
  refresh();
}

document.addEventListener("DOMContentLoaded", () => {
  for (const b of document.querySelectorAll(".tabs button")) b.addEventListener("click", () => showView(b.dataset.view));
  $("filters").addEventListener("submit", (e) => {
    e.preventDefault();
    updateCsvLink();
    refresh();
  });
  $("f-station").addEventListener("change", () => {
    updateCsvLink();
    refresh();
  });
  for (const b of document.querySelectorAll(".quick button")) {
    b.addEventListener("click", () => {
      setQuick(b.dataset.range);
      updateCsvLink();
      refresh();
    });
  }
  // A time typed in is the range from then on.
  for (const id of ["f-from", "f-to"]) {
    $(id).addEventListener("input", () => {
      if (state.quick) pressQuick(null);
    });
  }
  $("f-clear").addEventListener("click", () => {
    for (const id of ["f-from", "f-to", "f-hwkey", "f-firmware"]) $(id).value = "";
    $("f-station").value = "";
    setQuick("");
    updateCsvLink();
    refresh();
  });
  $("unit-search").addEventListener("submit", (e) => {
    e.preventDefault();
    state.serial = $("serial").value.trim();
    updateCsvLink();
    refresh();
  });
  let resizeTimer = 0;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => state.view === "now" && drawChart(), 100);
  });
  window.addEventListener("hashchange", () => location.hash.slice(1) !== state.view && showView(location.hash.slice(1)));
  setInterval(showFreshness, 1000);
  showView(location.hash.slice(1));
});
