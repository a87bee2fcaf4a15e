// The supervisor's page in Debian's chromium, driven by playwright-core.
// Started by page_test.py, which owns the record and the stations: it passes
// the set-up in VELOXA_PAGE_TEST and answers requests (one JSON line on
// stdout, the answer on stdin). Reports go to stderr.
import { createInterface } from "node:readline";
import { strict as assert } from "node:assert";
import path from "node:path";

const config = JSON.parse(process.env.VELOXA_PAGE_TEST);
const { chromium } = await import(config.playwright);

const POLL_MS = 5000;
const STALE_MS = 15000;
const SIZES = [{ name: "1280x800", width: 1280, height: 800 }, { name: "390x844", width: 390, height: 844 }];

const answers = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function ask(what, extra = {}) {
  process.stdout.write(JSON.stringify({ ...extra, do: what }) + "\n");
  const { value, done } = await answers.next();
  if (done) throw new Error("page_test.py went away");
  const answer = JSON.parse(value);
  if (answer.error) throw new Error(what + ": " + answer.error);
  return answer;
}

const log = (...a) => process.stderr.write(a.join(" ") + "\n");
const failures = [];
async function test(name, body) {
  const t0 = Date.now();
  try {
    await body();
    log("ok   " + name + " (" + ((Date.now() - t0) / 1000).toFixed(1) + " s)");
  } catch (e) {
    failures.push(name);
    log("FAIL " + name + "\n     " + String(e && e.stack || e).split("\n").join("\n     "));
  }
}

// Chromium refuses to start as root without --no-sandbox; playwright passes it anyway.
const browser = await chromium.launch({
  executablePath: config.chromium,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
// The server's certificate is signed by the test CA, which this browser does not know.
const newContext = (size = SIZES[0], extra = {}) =>
  browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: size.width, height: size.height }, ...extra });
const url = (p) => config.url + p;

async function logIn(page, password = config.password) {
  await page.goto(url("/login"));
  await page.fill("#user", config.user);
  await page.fill("#password", password);
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
}

// Anything a page runs that it should not, or any error in its scripts.
function watch(page, problems) {
  page.on("pageerror", (e) => problems.push("script error: " + e.message));
  // What the server's Content-Security-Policy stopped: inline script or style, markup's handlers.
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) problems.push("refused: " + m.text()); });
  page.on("dialog", (d) => { problems.push("dialog: " + d.message()); d.dismiss(); });
  page.on("request", (r) => { if (!r.url().startsWith(config.url)) problems.push("request elsewhere: " + r.url()); });
}

const text = (page, selector) => page.locator(selector).innerText();
async function stationRow(page, name) {
  const row = page.locator(`#stations tbody tr[data-station="${name}"]`);
  await row.waitFor();
  const cells = await row.locator("td").allInnerTexts();
  return { passed: Number(cells[1]), failed: Number(cells[2]), silent: (await row.locator(".badge.silent").count()) > 0,
           silentVisible: await row.locator(".badge.silent").isVisible().catch(() => false), cells };
}
async function pageCounts(page) {
  const names = await page.locator("#stations tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.station));
  const out = {};
  for (const n of names) {
    const r = await stationRow(page, n);
    if (r.passed + r.failed > 0) out[n] = { passed: r.passed, failed: r.failed };
  }
  return out;
}
function totals(counts) {
  return Object.values(counts).reduce((t, c) => ({ passed: t.passed + c.passed, failed: t.failed + c.failed }),
    { passed: 0, failed: 0 });
}
// The page's numbers once its first answer is in.
async function waitForData(page) {
  await page.waitForFunction(() => /^data from /.test(document.getElementById("freshness").textContent));
}

await test("without a login the page sends to /login and the API answers 401", async () => {
  const ctx = await newContext();
  const page = await ctx.newPage();
  for (const p of ["/", "/index.html", "/app.js", "/style.css"]) {
    const r = await ctx.request.get(url(p), { maxRedirects: 0 });
    assert.equal(r.status(), 303, p);
    assert.equal(new URL(r.headers().location, config.url).pathname, "/login", p);
  }
  await page.goto(url("/"));
  assert.equal(new URL(page.url()).pathname, "/login");
  for (const api of ["/api/summary", "/api/stations", "/api/units?serial=2", "/api/firmware"]) {
    const r = await ctx.request.get(url(api));
    assert.equal(r.status(), 401, api);
    assert.deepEqual(await r.json(), { error: "log in first" }, api);
  }
  await ctx.close();
});

await test("a station's token opens neither the page nor the API", async () => {
  const ctx = await newContext(SIZES[0], { extraHTTPHeaders: { Authorization: "Bearer " + config.stationToken } });
  for (const api of ["/api/summary", "/api/stations", "/api/units?serial=2", "/api/firmware",
                     "/api/summary?format=csv"]) {
    const r = await ctx.request.get(url(api));
    assert.equal(r.status(), 401, api);
  }
  const r = await ctx.request.get(url("/"), { maxRedirects: 0 });
  assert.notEqual(r.status(), 200);
  assert.ok(!(await r.text()).includes("app.js"), "the page itself came back");
  await ctx.close();
});

await test("a wrong password is refused and said so", async () => {
  const ctx = await newContext();
  const page = await ctx.newPage();
  await logIn(page, "not the password");
  const u = new URL(page.url());
  assert.equal(u.pathname + u.search, "/login?failed=1");
  await page.locator("#failed").waitFor({ state: "visible" });
  assert.equal(await text(page, "#failed"), "wrong user or password");
  assert.deepEqual(await ctx.cookies(), []);
  await ctx.close();
});

const ctx = await newContext();
const page = await ctx.newPage();
const problems = [];
watch(page, problems);

await test("logged in, the line page shows the counts the database holds", async () => {
  await logIn(page);
  assert.equal(new URL(page.url()).pathname, "/");
  const cookie = (await ctx.cookies()).find((c) => c.name === "veloxa_session");
  assert.ok(cookie, "no session cookie");
  assert.ok(cookie.httpOnly && cookie.secure && cookie.sameSite === "Strict", JSON.stringify(cookie));
  await waitForData(page);
  const shown = await pageCounts(page);
  assert.deepEqual(shown, config.counts, "shown " + JSON.stringify(shown) + ", held " + JSON.stringify(config.counts));
  const t = totals(config.counts);
  assert.equal(Number(await text(page, "#total-passed")), t.passed);
  assert.equal(Number(await text(page, "#total-failed")), t.failed);
  // Every row is from the last hour: the chart holds them all, in 24 hours.
  const hours = await page.locator("#chart g.hour").evaluateAll((gs) => gs.map((g) => [+g.dataset.passed, +g.dataset.failed]));
  assert.equal(hours.length, 24);
  assert.deepEqual(hours.reduce((s, [p, f]) => [s[0] + p, s[1] + f], [0, 0]), [t.passed, t.failed]);
  assert.ok((await page.locator("#chart rect.bar-bad").count()) >= 1, "no failed bar");
});

await test("a station that stops reporting is marked silent", async () => {
  await page.locator('#stations tr[data-station="st-quiet"] .badge.silent')
    .waitFor({ state: "visible", timeout: (config.silentAfter + 20) * 1000 });
  const quiet = await stationRow(page, "st-quiet");
  assert.match(quiet.cells[5], /^3$/, "rows it says are waiting");
  assert.match(quiet.cells[6], /^\+(39|40|41)\.\d s$/, "its clock offset");
});

await test("a station uploads a unit and the page shows it without a reload", async () => {
  await page.evaluate(() => { window.sameDocument = true; });
  const before = await stationRow(page, "line-3");
  const { counts } = await ask("upload");
  const t0 = Date.now();
  assert.equal(counts["line-3"].passed, before.passed + 1, JSON.stringify([before, counts]));
  await page.waitForFunction((n) => {
    const row = document.querySelector('#stations tr[data-station="line-3"]');
    return row && Number(row.cells[1].textContent) === n;
  }, counts["line-3"].passed, { timeout: 2 * POLL_MS });
  log("     shown " + (Date.now() - t0) + " ms after the upload ended");
  assert.ok(await page.evaluate(() => window.sameDocument === true), "the page was reloaded");
  const after = await stationRow(page, "line-3");
  assert.ok(!after.silent, "a station that has just reported is marked silent");
  assert.ok((await stationRow(page, "st-quiet")).silent);
  assert.equal(Number(await text(page, "#total-passed")), totals(counts).passed);
});

await test("an error text that holds markup shows as text and runs nothing", async () => {
  const cells = await page.locator("#failures tbody td.error-text").allTextContents();
  assert.ok(cells.includes(config.xss), JSON.stringify(cells));
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator("main script, main img, main b, main i").count(), 0);
});

await test("a unit's history by serial: every attempt oldest first, the failed one marked", async () => {
  await page.click("#tab-unit");
  await page.fill("#serial", config.serial.slice(0, 10));
  await page.click("#unit-search button");
  const unit = page.locator(`section.unit[data-serial="${config.serial}"]`);
  await unit.waitFor();
  const rows = unit.locator("tbody tr");
  const results = await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.result));
  assert.deepEqual(results, ["ok", "interrupted", "ok"]);
  const failed = rows.nth(1);
  assert.ok((await failed.getAttribute("class")).includes("failed"));
  assert.ok(await failed.locator(".badge.bad").isVisible());
  assert.equal((await failed.locator(".badge.bad").innerText()).trim(), "✗ interrupted");
  for (let i = 0; i < 3; i++) {
    const cells = await rows.nth(i).locator("td").allInnerTexts();
    assert.match(cells[1], /^line-3 /);
    assert.equal(cells[2], "upload");
    assert.equal(cells[4], config.sha256);
  }
  const csv = await page.locator("#csv").getAttribute("href");
  assert.equal(csv, "/api/units?serial=" + encodeURIComponent(config.serial.slice(0, 10)) + "&format=csv");
  const r = await ctx.request.get(url(csv));
  assert.equal(r.status(), 200);
  assert.match(r.headers()["content-type"], /^text\/csv/);
  assert.equal((await r.text()).trim().split("\n").length, 1 + 3, "a header and three attempts");

  // A serial that holds markup is found by its text and shown as text.
  await page.fill("#serial", "<b>");
  await page.click("#unit-search button");
  const xss = page.locator("section.unit .serial");
  await page.waitForFunction((s) => document.querySelector("section.unit .serial")?.textContent === s, config.xssSerial);
  assert.equal(await xss.count(), 1);
  assert.equal(await page.locator("main script, main img, main b, main i").count(), 0);
  assert.ok((await unit.count()) === 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.fill("#serial", config.serial.slice(0, 10));
  await page.click("#unit-search button");
  await unit.waitFor();
});

await test("firmware: the marks that went out, units per HW key", async () => {
  await page.click("#tab-firmware");
  await page.locator('#firmware tbody tr[data-firmware="261201a_"]').waitFor();
  const { firmware } = await ask("firmware");
  const shown = await page.locator("#firmware tbody tr").evaluateAll((trs) => trs.map((tr) =>
    [tr.dataset.firmware, Number(tr.dataset.hwkey), ...Array.from(tr.cells).map((c) => c.textContent)]));
  const held = firmware.map((f) => [f.firmware, f.hwKey, "0x" + f.hwKey.toString(16).toUpperCase().padStart(4, "0"),
    f.firmware, String(f.units), String(f.uploads), String(f.passed)]);
  const order = (a, b) => a[1] - b[1] || a[0].localeCompare(b[0]);
  assert.deepEqual(shown, held.sort(order));
});

await test("a station filter narrows the counts and the CSV link", async () => {
  await page.click("#tab-now");
  await page.selectOption("#f-station", "st-quiet");
  await page.waitForFunction(() => document.querySelectorAll("#stations tbody tr").length === 1);
  const { counts } = await ask("counts");
  assert.equal(Number(await text(page, "#total-passed")), counts["st-quiet"].passed);
  assert.equal(Number(await text(page, "#total-failed")), counts["st-quiet"].failed);
  const csv = await page.locator("#csv").getAttribute("href");
  assert.equal(csv, "/api/summary?station=st-quiet&format=csv");
  const body = await (await ctx.request.get(url(csv))).text();
  assert.equal(body.trim().split("\n").length, 2, body);
  assert.ok(body.split("\n")[1].startsWith("st-quiet,"), body);
  await page.selectOption("#f-station", "");
  await page.waitForFunction(() => document.querySelectorAll("#stations tbody tr").length === 3);

  // A range in the browser's local time, a week ago: nothing was made then.
  const local = (d) => new Date(d - d.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
  const from = new Date(Date.now() - 7 * 86400e3), to = new Date(from.getTime() + 3600e3);
  await page.fill("#f-from", local(from));
  await page.fill("#f-to", local(to));
  await page.click("#filters button[type=submit]");
  await page.waitForFunction(() => document.getElementById("total-passed").textContent === "0");
  assert.equal(await text(page, "#total-failed"), "0");
  const href = new URL(await page.locator("#csv").getAttribute("href"), config.url);
  const minute = (d) => Math.floor(d.getTime() / 60000);
  assert.equal(minute(new Date(href.searchParams.get("from"))), minute(from));
  assert.equal(minute(new Date(href.searchParams.get("to"))), minute(to));
  await page.click("#f-clear");
  await page.waitForFunction((n) => document.getElementById("total-passed").textContent === String(n),
    totals(counts).passed);
});

await test("this hour, this shift and today: the range starts there and runs up to now", async () => {
  await page.click("#tab-now");
  const pad = (n) => String(n).padStart(2, "0");
  const shown = (d) => d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
    pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":00";
  const starts = {
    hour: () => { const d = new Date(); d.setMinutes(0, 0, 0); return d; },
    // page_test.py started the server with a shift that began ten minutes ago.
    shift: () => new Date(config.shiftFrom),
    day: () => { const d = new Date(); d.setHours(0, 0, 0, 0); return d; },
  };
  for (const [range, start] of Object.entries(starts)) {
    const from = start();
    await page.click(`.quick button[data-range="${range}"]`);
    await page.waitForFunction((t) => document.getElementById("range").textContent.startsWith(t),
      "From " + shown(from));
    assert.equal(await page.locator(`.quick button[data-range="${range}"]`).getAttribute("aria-pressed"), "true");
    const { counts } = await ask("counts", { from: from.toISOString() });
    assert.equal(Number(await text(page, "#total-passed")), totals(counts).passed, range);
    assert.equal(Number(await text(page, "#total-failed")), totals(counts).failed, range);
    const href = new URL(await page.locator("#csv").getAttribute("href"), config.url);
    assert.equal(new Date(href.searchParams.get("from")).getTime(), from.getTime(), range);
    assert.equal(href.searchParams.get("to"), null, range);
  }
  await page.click('.quick button[data-range=""]');
  await page.waitForFunction(() => document.getElementById("f-from").value === "");
  const { counts } = await ask("counts");
  await page.waitForFunction((n) => document.getElementById("total-passed").textContent === String(n),
    totals(counts).passed);
});

await test("screenshots of each view at 1280x800 and 390x844, no sideways scrolling", async () => {
  const cookies = await ctx.cookies();
  for (const size of SIZES) {
    const c = await newContext(size);
    await c.addCookies(cookies);
    const p = await c.newPage();
    watch(p, problems);
    await p.goto(url("/login"));
    await p.screenshot({ path: path.join(config.screens, `login-${size.name}.png`) });
    for (const view of ["now", "unit", "firmware"]) {
      await p.goto(url("/#" + view));
      await waitForData(p);
      if (view === "unit") {
        await p.fill("#serial", config.serial.slice(0, 10));
        await p.click("#unit-search button");
        await p.locator("section.unit").waitFor();
      }
      const [scrollWidth, width] = await p.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scrollWidth <= width, `${view} at ${size.name}: ${scrollWidth} px wide in ${width}`);
      await p.screenshot({ path: path.join(config.screens, `${view}-${size.name}.png`), fullPage: true });
    }
    await c.close();
  }
});

await test("logging out ends the session; the data is marked stale when the server stops answering", async () => {
  // A second session, so that logging out the first leaves it open.
  const c = await newContext();
  const p = await c.newPage();
  await logIn(p);
  await waitForData(p);
  // The polls go on: the time of the data moves, with no warning.
  const first = await text(p, "#freshness");
  await p.waitForFunction((t) => document.getElementById("freshness").textContent !== t, first,
    { timeout: 2 * POLL_MS });
  assert.match(await text(p, "#freshness"), /^data from \d\d:\d\d:\d\d$/);
  assert.ok(!(await p.locator("#freshness").getAttribute("class")).includes("stale"));

  await page.click("#logout");
  await page.waitForURL((u) => u.pathname === "/login");
  const r = await ctx.request.get(url("/api/summary"));
  assert.equal(r.status(), 401, "the session lives on after the logout");

  await ask("stop-server");
  const t0 = Date.now();
  await p.locator("#freshness.stale").waitFor({ timeout: STALE_MS + 3 * POLL_MS });
  assert.ok(Date.now() - t0 < STALE_MS + 3 * POLL_MS);
  assert.match(await text(p, "#freshness"), /^data from \d\d:\d\d:\d\d — stale: no answer from the server for \d+ s$/);
  await p.screenshot({ path: path.join(config.screens, "stale-1280x800.png") });
  await c.close();
});

await test("nothing ran that should not have", async () => {
  assert.deepEqual(problems, []);
});

await browser.close();
log(failures.length ? failures.length + " failed: " + failures.join("; ") : "all passed");
process.exit(failures.length ? 1 : 0);
