// The gestures the app's screens use, made in Debian's chromium on the
// gesture screen: a 1,000-row table scrolled to its end and its last row
// tapped, a row swiped away, a slider slid, a scroll view pinched and
// double-tapped, a megabyte pasted into a text view, the device turned. The
// app writes what it saw in its result line, which is what is checked. All
// of it with 70 sockets open that never sent the token.
//   node gesture_test.mjs <tarnwick binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, runTest, screenUrl, spawnApp, stopChild, swipeLeft, drawn, WAIT } from "./browser_setup.mjs";

const home = mkdtempSync(join(tmpdir(), "tarn-gestures-"));
const app = spawnApp(home, ["--screen", "ScreenTestViewController"]);
const sockets = [];
let browser;

// A socket that stays open without the token: silent, or stuck half-way
// through a poll's head.
function tokenlessSocket(port, i) {
  return new Promise((resolve, reject) => {
    const s = connect(port, "127.0.0.1", () => {
      if (i % 2) s.write("GET /api/state?since=1&client=x" + i + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      resolve(s);
    });
    s.on("error", reject);
  });
}

// FNV-1a over the UTF-8 bytes, as the app's result line shows it.
function fingerprint(bytes) {
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h.toString(16).padStart(8, "0");
}

// At least a mebibyte of text mixing one-, three- and four-byte characters.
function megabyteOfText() {
  const parts = [];
  let units = 0;
  for (let i = 0; units < 1 << 20; i++) {
    const line = "line " + i + " 日本語のファイル名 😀 tarnwick\n";
    parts.push(line);
    units += line.length;
  }
  return parts.join("");
}

async function main() {
  const url = await screenUrl(app);
  const origin = new URL(url).origin;
  const port = Number(new URL(url).port);

  for (let i = 0; i < 70; i++) sockets.push(await tokenlessSocket(port, i));
  for (let i = 0; i < 70; i++) {
    const r = await fetch(origin + "/api/state?since=1&client=y" + i);
    if (r.status !== 403) fail("a tokenless poll answered " + r.status);
  }

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 680, height: 720 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  await page.getByText("Helper views").first().waitFor();

  const result = page.locator('[data-key="gesture"]');
  const says = async (expected, timeout = WAIT) => {
    try {
      await result.getByText(expected).waitFor({ timeout });
    } catch {
      fail("the app's result line says " + JSON.stringify(await result.textContent()) + ", not " + expected);
    }
  };
  await page.locator("#screen button.v", { hasText: "Gestures" }).click();
  await says("Ready");

  // Scroll the long table to its end with the wheel, then tap the last row.
  const table = page.locator('[data-key="rows"]');
  const cell = (n) => table.locator(".k-cell", { has: page.getByText("Row " + n, { exact: true }) });
  await table.hover();
  // Wheel until the row is drawn, each scroll drawn before the next.
  for (const end = Date.now() + WAIT; Date.now() < end && !(await cell(999).count());) {
    await page.mouse.wheel(0, 4000);
    await page.waitForTimeout(100);
    await drawn(page);
  }
  await cell(999).waitFor();
  await page.screenshot({ path: join(outDir, "gesture-table-end.png") });
  await cell(999).click();
  await says("Tapped Row 999");

  // Swipe a row to the left; its delete button takes it away.
  const doomed = cell(997);
  await swipeLeft(page, doomed);
  await doomed.locator(".delete").waitFor();
  await page.screenshot({ path: join(outDir, "gesture-swipe.png") });
  await doomed.locator(".delete").click();
  await says("Deleted Row 997, 999 left");
  await cell(997).waitFor({ state: "detached" });
  await cell(998).waitFor();

  // Slide the slider three quarters of the way.
  const slider = page.locator('[data-key="slider"]');
  const track = await slider.boundingBox();
  await page.mouse.click(track.x + track.width * 0.75, track.y + track.height / 2);
  await result.getByText(/^Slider \d+\.\d\d$/).waitFor();
  const slid = Number((await result.textContent()).split(" ")[1]);
  const shown = Number(await slider.inputValue());
  if (Math.abs(slid - shown) > 0.01 || slid < 50 || slid > 95)
    fail("the app saw the slider at " + slid + " while the page shows " + shown);

  // A double tap zooms all the way in, a second one back out; a pinch
  // (the wheel with the control key, as chromium sends a trackpad pinch)
  // zooms by its own amount.
  const zoom = page.locator('[data-key="zoom"]');
  await zoom.dblclick();
  await says("Zoom 4.00");
  await page.locator('[data-key="zoom"][data-zoom="4"]').waitFor();
  await zoom.dblclick();
  await says("Zoom 1.00");
  await zoom.hover();
  await page.keyboard.down("Control");
  await page.mouse.wheel(0, -50);
  await page.keyboard.up("Control");
  await says("Zoom 1.65");
  await page.screenshot({ path: join(outDir, "gesture-zoom.png") });

  // Paste a mebibyte into the text view; the app reads back every byte.
  const text = megabyteOfText();
  const bytes = new TextEncoder().encode(text);
  const textView = page.locator('[data-key="text"]');
  await textView.click();
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await page.keyboard.press("Control+V");
  await says("Text " + text.length + " units, " + bytes.length + " bytes, fnv " + fingerprint(bytes));
  if ((await textView.evaluate((e) => e.model.length)) !== text.length) fail("the page lost part of the paste");

  // Turn the device: the screen hears both rotation calls and lays itself
  // out in the landscape window.
  await page.locator("#rotate").click();
  await says("Rotated: will landscapeLeft, did from portrait, 480x320");
  await page.locator('#screen[data-orientation="landscapeLeft"]').waitFor();
  const landscapeTable = await table.boundingBox();
  if (Math.round(landscapeTable.width) !== 240) fail("the table kept its portrait width: " + landscapeTable.width);
  await page.screenshot({ path: join(outDir, "gesture-landscape.png") });

  // Another page, while the tokenless sockets are still open, draws the same
  // screen and its taps reach the app; Done closes the gesture screen.
  const second = await context.newPage();
  await second.goto(url);
  await second.locator('[data-key="gesture"]').getByText("Rotated:").waitFor();
  await second.locator('[data-key="done"]').click();
  await second.getByText("Helper views").first().waitFor();
  // The helper-views screen stays upright: the window turns back with it.
  await second.locator('#screen[data-orientation="portrait"]').waitFor();
  await second.screenshot({ path: join(outDir, "gesture-second-page.png") });
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  for (const s of sockets) s.destroy();
  if (browser) await browser.close();
  await stopChild(app);
  rmSync(home, { recursive: true, force: true });
  if (app.exitCode) return "the app ended with " + app.exitCode;
});
