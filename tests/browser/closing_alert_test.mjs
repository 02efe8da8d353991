// An alert the app closes a moment before a finger lands on it, in Debian's
// chromium: Start on the main screen shows "Connecting", which goes as soon
// as the relay (the loopback stand-in) answers. A Cancel tapped while that
// alert fades, or pressed while it fades and released once it has gone,
// acts on nothing beneath it: no screen opens from the row under it and the
// server stays up; nor does a tap on the file list's folder menu while it
// fades after Cancel. The page's animations run slowed while the alert fades,
// so that the finger lands in the fade however busy the machine is. And on
// the helper views screen, a touch pressed on the message alert, which the
// app then closes, and lifted once it has gone (where a touch brings its
// mouse events and click) opens nothing from the button under it.
// Screenshots go into the output folder.
//   node closing_alert_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fail, runTest, curlStatus, caughtUp, drawn, openScreen, screenUrl, spawnApp, stopChild } from "./browser_setup.mjs";
import { account, openApp } from "./file_screens_setup.mjs";

let s, helper;

async function main() {
  s = await openApp("tarn-closing-", () => {}, { defaults: { yourname_preference: "Browser Test" } });
  const { page, base } = s;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Animation.enable");
  const animationRate = (rate) => cdp.send("Animation.setPlaybackRate", { playbackRate: rate });
  const startStop = page.locator(".item.right");
  const served = `http://127.0.0.1:${base}/${account.node}/`;

  // Where the "Connecting" alert's Cancel stood when it was drawn: the alert
  // may be drawn and closed between two looks from here.
  await page.evaluate(() => {
    window.cancelSeenAt = null;
    new MutationObserver(() => {
      if (window.cancelSeenAt) return;
      for (const a of document.querySelectorAll("#screen > .alert")) {
        const b = [...a.querySelectorAll("button")].find((x) => x.textContent === "Cancel");
        if (!a.textContent.includes("Connecting") || !b) continue;
        const r = b.getBoundingClientRect();
        window.cancelSeenAt = { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      }
    }).observe(document.getElementById("screen"), { childList: true, subtree: true });
  });
  const topTitle = () => page.evaluate(() => [...document.querySelectorAll("#screen .k-navbar .title")].pop()?.textContent);
  // No alert, sheet or dimming, live or fading.
  const nothingOver = () => page.waitForFunction(() => !document.querySelector("#screen > :is(.alert, .sheet, .dim, .closing)"),
                                                 null, { polling: 50 });

  await startStop.getByText("Start").waitFor();
  const mainTitle = await topTitle();

  const rows = [
    { what: "a tap during the fade", finger: async (at) => { await page.mouse.click(at.x, at.y); } },
    {
      what: "a press during the fade released once the alert has gone",
      finger: async (at) => {
        await page.mouse.move(at.x, at.y);
        await page.mouse.down();
        await animationRate(1);
        await nothingOver();
        await page.mouse.up();
      },
    },
  ];
  for (const row of rows) {
    // Start until the page has drawn the alert at least once (it can come
    // and go within one state of the page).
    let at = null;
    for (let attempt = 0; !at; attempt++) {
      if (attempt === 8) fail(row.what + ": the Connecting alert was never drawn");
      await page.evaluate(() => { window.cancelSeenAt = null; });
      const buzzes = await page.evaluate(() => lastVibrations);
      await animationRate(0.01);
      await startStop.getByText("Start").click();
      // Connected: the app closes the alert and buzzes in one change.
      await page.waitForFunction((n) => lastVibrations > n, buzzes, { polling: 20 });
      at = await page.evaluate(() => window.cancelSeenAt);
      if (!at) {
        await animationRate(1);
        await startStop.getByText("Stop").click();
        await startStop.getByText("Start").waitFor();
      }
    }
    await s.shot("closing-alert-fading.png");
    await row.finger(at);
    await animationRate(1);
    await nothingOver();
    await caughtUp(page);
    await s.settled();
    await s.shot("closing-alert-after.png");
    const title = await topTitle();
    if (title !== mainTitle) fail(`${row.what}: reached the screen beneath ("${title}" opened)`);
    // The point is over something that takes taps, or the check proves nothing.
    const beneath = await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest(".k-cell, button, .item"), at);
    if (!beneath) fail(row.what + ": nothing that takes taps lies under the alert's Cancel");
    if ((await startStop.textContent()).includes("Start")) fail(row.what + ": the server was stopped");
    const status = curlStatus(["-u", `${account.mail}:${account.password}`, served], { maxTime: 10 });
    if (status !== 200) fail(`${row.what}: the served page answered ${status}`);
    await startStop.getByText("Stop").click();
    await startStop.getByText("Start").waitFor();
  }

  // A sheet the same: the file list's folder menu closed with Cancel, then a
  // tap where "New folder" stood while the menu fades.
  await s.tap("MyStorage");
  await s.title("MyStorage").waitFor();
  await s.settled();
  await page.locator("#shake").click();
  const menu = page.locator("#screen > .sheet").last();
  await menu.waitFor();
  await s.settled();
  const at = await menu.locator("button", { hasText: "New folder" }).evaluate((b) => {
    const r = b.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await animationRate(0.01);
  await menu.locator("button", { hasText: "Cancel" }).click();
  await page.waitForFunction(() => !document.querySelector("#screen > .sheet:not(.closing)"), null, { polling: 20 });
  await page.mouse.click(at.x, at.y);
  await animationRate(1);
  await nothingOver();
  await s.settled();
  const title = await topTitle();
  if (title !== "MyStorage") fail(`a tap on the closing menu reached the list beneath ("${title}" opened)`);
  if (!(await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest(".k-cell"), at)))
    fail("no row lies under the menu's first button");
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  await touchLiftedAfterTheAlertHasGone(s.browser);
}

// A finger on a phone: pressed on the alert while it is up, lifted once the
// app has closed it and it has faded. The touch's pointer events come as it
// happens, its mouse events and click only as the finger lifts, on what is
// then under it: the helper views screen's Gestures button (a modal screen).
async function touchLiftedAfterTheAlertHasGone(browser) {
  const home = mkdtempSync(join(tmpdir(), "tarn-closing-touch-"));
  helper = { home, app: spawnApp(home, ["--screen", "ScreenTestViewController"]) };
  const problems = [];
  const page = await openScreen(browser, await screenUrl(helper.app), problems, { hasTouch: true });
  helper.page = page;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Animation.enable");
  await page.getByText("Helper views").first().waitFor();
  await page.evaluate(() => {
    // Whether a lift came as a tap (a long press brings no click).
    window.clicks = 0;
    window.addEventListener("click", (ev) => { if (ev.isTrusted) window.clicks++; }, true);
  });
  const alert = page.locator("#screen > .alert");
  // A press that lasts longer than a tap proves nothing: tries again.
  for (let attempt = 0; ; attempt++) {
    if (attempt === 6) fail("a touch: the finger never came up as a tap");
    await page.locator("#screen button.v", { hasText: "Message" }).first().click();
    await alert.getByText("Alerts answer").waitFor();
    await caughtUp(page);
    // A point of the alert's own (not its button) over a button of the screen.
    const at = await page.evaluate(() => {
      const a = document.querySelector("#screen > .alert"), box = a.getBoundingClientRect();
      for (const b of document.querySelectorAll("#screen > :first-child button.v")) {
        const r = b.getBoundingClientRect(), x = r.x + r.width / 2, y = r.y + r.height / 2;
        const hit = document.elementFromPoint(x, y);
        if (x > box.left && x < box.right && y > box.top && y < box.bottom && a.contains(hit) && !hit.closest("button"))
          return { x, y, id: Number(a.dataset.id), under: b.textContent };
      }
      return null;
    });
    if (!at) fail("a touch: no button of the screen lies under the alert");
    const before = await page.evaluate(() => window.clicks);
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 5 });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: at.x, y: at.y }] });
    // The app closes the alert under the finger, as it closes Connecting.
    await page.evaluate((id) => send({ kind: "button", id, index: 0 }), at.id);
    await page.waitForFunction(() => !document.querySelector("#screen > :is(.alert, .dim, .closing)"), null, { polling: 10 });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 1 });
    await drawn(page);
    if (await page.locator("#screen > .modal").count())
      fail(`a touch lifted after the alert had gone reached the "${at.under}" button under it`);
    if ((await page.evaluate(() => window.clicks)) > before) break;
  }
  if (problems.length) fail("page errors: " + problems.join("; "));
}

await runTest(main, async () => {
  if (helper) {
    if (helper.page) await helper.page.close();
    await stopChild(helper.app);
    rmSync(helper.home, { recursive: true, force: true });
  }
  return s ? s.close() : undefined;
});
