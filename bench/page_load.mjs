// The supervisors' page's first load in Debian's chromium: from asking for
// the page, logged in, to the line's counts drawn. Set-up in
// VELOXA_PAGE_BENCH (JSON: playwright, chromium, url, user, password, runs);
// prints one JSON line with every run's milliseconds.
const config = JSON.parse(process.env.VELOXA_PAGE_BENCH);
const { chromium } = await import(config.playwright);

const browser = await chromium.launch({
  executablePath: config.chromium,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
const runs = [];
try {
  for (let i = 0; i < config.runs; i++) {
    // A new context each time: nothing cached, a login of its own.
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(config.url + "/login");
    await page.fill("#user", config.user);
    await page.fill("#password", config.password);
    await Promise.all([page.waitForURL(config.url + "/"), page.click("button[type=submit]")]);
    await page.goto("about:blank");
    const t0 = performance.now();
    await page.goto(config.url + "/");
    await page.waitForFunction(() => /^data from /.test(document.getElementById("freshness").textContent) &&
                                     document.querySelectorAll("#stations tbody tr").length > 0);
    runs.push(performance.now() - t0);
    await context.close();
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify({ ms: runs }) + "\n");
