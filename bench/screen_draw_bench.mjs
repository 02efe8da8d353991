// The time from a change of the screen to the page having drawn it, in
// Debian's chromium: a row of a 5,000-row table renamed, and a character
// typed into the middle of an 8 MiB text view, each made by the app (the
// page taps the button that makes it) and timed until the frame after the
// page has patched it. Prints figures; nothing passes or fails.
//   node screen_draw_bench.mjs <screen_bench binary> [changes]
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [binary, countText] = process.argv.slice(2);
const count = Number(countText || 30);
const here = dirname(fileURLToPath(import.meta.url));
let playwright;
try {
  playwright = createRequire(join(here, "../tests/browser/package.json"))("playwright-core");
} catch {
  console.log("skipped: playwright-core is not installed (scripts/deps installs it)");
  process.exit(0);
}

const app = spawn(binary, ["--serve"], { stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((resolve, reject) => {
  let seen = "";
  app.stdout.on("data", (c) => {
    seen += c;
    const m = seen.match(/Screen: (\S+)/);
    if (m) resolve(m[1]);
  });
  app.on("exit", (code) => reject(new Error("screen_bench ended with " + code)));
});

const browser = await playwright.chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 520, height: 720 } });
  await page.goto(url);
  const firstDraw = Date.now();
  await page.locator('[data-key="text"]').waitFor();
  await page.waitForFunction(() => (document.querySelector('[data-key="text"]')?.model?.length || 0) >= 8 << 20, null, { timeout: 120000 });
  console.log("first drawing of the whole screen: " + (Date.now() - firstDraw) + " ms after the page's load");

  // In the page: tap the button, then wait for the change and the next frame.
  const timeOne = (kind) =>
    page.evaluate(async (kind) => {
      const button = [...document.querySelectorAll("#screen button.v")].find((b) =>
        b.textContent === (kind === "row" ? "Change row" : "Edit text"));
      // The row's new name is there, or the page has applied a newer
      // version (the page patches the text view before it records that).
      const labels = () => [...document.querySelectorAll('[data-key="rows"] .k-label')].map((l) => l.textContent).join("|");
      const state = () => (kind === "row" ? labels() : document.body.dataset.version);
      const before = state();
      const t0 = performance.now();
      button.click();
      while (state() === before) await new Promise((ok) => requestAnimationFrame(ok));
      // The frame that shows it.
      await new Promise((ok) => requestAnimationFrame(ok));
      return performance.now() - t0;
    }, kind);

  const pct = (v, q) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(q * v.length))];
  console.log(`${count} changes each; from the tap that makes the change to the frame that shows it`);
  console.log("change                        p50 ms   p95 ms   max ms");
  for (const [kind, name] of [["row", "row renamed, 5,000 rows"], ["text", "char typed, 8 MiB text"]]) {
    await timeOne(kind); // warm up
    const times = [];
    for (let i = 0; i < count; i++) times.push(await timeOne(kind));
    console.log(name.padEnd(28) + pct(times, 0.5).toFixed(1).padStart(8) + pct(times, 0.95).toFixed(1).padStart(9) +
                Math.max(...times).toFixed(1).padStart(9));
  }
} finally {
  await browser.close();
  app.kill("SIGTERM");
}
