// The picture and HTML viewers in Debian's chromium, from the main screen's
// MyStorage list:
// - JPEGs made here with an EXIF orientation are shown upright (checked on
//   the served picture and on the screenshot of the viewer);
// - an HTML page whose script guesses the screen server's address and tries
//   it without a token and with the only key it can see (its own load key):
//   every request is refused and the app's screen does not change, while a
//   back with the screen's token does leave the page.
//   node picture_web_viewer_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { fail, runTest } from "./browser_setup.mjs";
import { frameOf, openMyStorage, openRow, orientedJpeg, pictureStats, servedPicture } from "./file_screens_setup.mjs";

let s;

// The page whose script probes the screen server. It records what each try
// came to in window.probe for the test to read.
const probePage = `<!doctype html>
<html><head><meta charset="utf-8"><title>Probe</title></head>
<body><h1>Probe</h1><p id="out">running</p>
<script>
(async () => {
  const base = location.protocol + "//" + location.host;
  // Its own load key, the segment after the id ("/doc/<id>/<key>/<name>").
  const key = location.pathname.split("/")[3] || "";
  const results = {};
  async function read(name, url, init) {
    try {
      const r = await fetch(url, init);
      results[name] = "read " + r.status + " " + (await r.text()).slice(0, 80);
    } catch (e) {
      results[name] = "refused";
    }
  }
  await read("state", base + "/api/state?since=0");
  await read("state with key", base + "/api/state?since=0&token=" + encodeURIComponent(key));
  await read("state with key header", base + "/api/state?since=0", { headers: { "X-Tarn-Token": key } });
  await read("action with key header", base + "/api/action", {
    method: "POST", headers: { "X-Tarn-Token": key, "Content-Type": "application/json" },
    body: JSON.stringify({ kind: "shake" }),
  });
  try {
    results["parent page"] = "read " + String(parent.document.body.dataset.token);
  } catch (e) {
    results["parent page"] = "refused";
  }
  // Blind writes: a shake, and back or tap on every id it might guess.
  const blind = [];
  let sent = 0;
  for (const token of ["", key]) {
    const url = base + "/api/action" + (token ? "?token=" + encodeURIComponent(token) : "");
    const post = (action) => {
      sent++;
      return fetch(url, { method: "POST", mode: "no-cors", body: JSON.stringify(action) }).catch(() => null);
    };
    blind.push(post({ kind: "shake" }));
    for (let id = 1; id <= 300; id++) {
      blind.push(post({ kind: "back", id }));
      blind.push(post({ kind: "tap", id }));
    }
  }
  await Promise.all(blind);
  results.blindSent = sent;
  document.getElementById("out").textContent = JSON.stringify(results);
  window.probe = results;
})();
</script></body></html>
`;

async function main() {
  s = await openMyStorage("tarn-viewers-", async (storage, home, browser) => {
    writeFileSync(join(storage, "turned6.jpg"), await orientedJpeg(browser, 6));
    writeFileSync(join(storage, "turned8.jpg"), await orientedJpeg(browser, 8));
    writeFileSync(join(storage, "probe.html"), probePage);
  });
  const { page } = s;

  // Orientation 6 turns the picture a quarter clockwise (its left edge on
  // top), 8 a quarter anticlockwise (its left edge at the bottom).
  const red = (m) => m[0] > 180 && m[2] < 90;
  const blue = (m) => m[2] > 180 && m[0] < 90;
  const pictures = [
    { name: "turned6.jpg", top: red, bottom: blue, why: "orientation 6: the red left edge on top" },
    { name: "turned8.jpg", top: blue, bottom: red, why: "orientation 8: the red left edge at the bottom" },
  ];
  const halves = [[0.3, 0.05, 0.4, 0.3], [0.3, 0.65, 0.4, 0.3]];
  for (const p of pictures) {
    const view = s.byKey("imageView");
    await openRow(s, p.name, view);
    const served = await pictureStats(page, await servedPicture(page, view), halves);
    if (!(served.height > served.width)) fail(p.why + ": the served picture is " + served.width + "x" + served.height);
    if (!p.top(served.regions[0].mean) || !p.bottom(served.regions[1].mean))
      fail(p.why + ": served picture colours " + JSON.stringify(served.regions));
    const shotName = "viewer-picture-" + p.name.replace(".jpg", "") + ".png";
    await s.shot(shotName);
    // What the person sees: the viewer's area in the screenshot.
    const drawn = await pictureStats(page, await view.screenshot(), halves);
    if (!p.top(drawn.regions[0].mean) || !p.bottom(drawn.regions[1].mean))
      fail(p.why + ": the screenshot " + shotName + " shows " + JSON.stringify(drawn.regions));
    await s.back();
    await s.title("MyStorage").waitFor();
    await s.settled();
  }

  // Every request from the page's frame to the screen server's API.
  const answers = [];
  const failures = [];
  page.on("response", (r) => {
    if (r.frame() !== page.mainFrame() && r.url().includes("/api/")) answers.push(r.status());
  });
  page.on("requestfailed", (r) => {
    if (r.frame() !== page.mainFrame() && r.url().includes("/api/")) failures.push(r.url());
  });
  await openRow(s, "probe.html");
  const frame = await frameOf(page, "probe.html");
  await frame.waitForFunction(() => window.probe);
  const results = await frame.evaluate(() => window.probe);
  await s.shot("viewer-html-probe.png");
  for (const name of ["state", "state with key", "state with key header", "action with key header", "parent page"])
    if (results[name] !== "refused") fail("the page's script got through (" + name + "): " + results[name]);
  if (answers.some((status) => status !== 403)) fail("the screen server answered the page: " + answers.join(","));
  if (answers.length + failures.length < results.blindSent)
    fail("not every blind write was seen: " + answers.length + " answers, " + failures.length + " failures, " + results.blindSent + " sent");
  // Nothing changed on the screen: the same page, no menu, no alert.
  await s.settled();
  // Read as it stands, with no time bound: a page slowed by a loaded
  // machine can take longer than a short bound just to answer.
  if (!(await s.title("probe.html").isVisible())) fail("the page's screen was left");
  if ((await page.locator(".k-sheet").count()) !== 0) fail("a menu opened");
  if ((await page.locator(".alert").count()) !== 0) fail("an alert opened");
  if (!existsSync(join(s.storage, "probe.html"))) fail("the page's file went");

  // A back on the navigation bar sent with the screen's token does leave
  // the page: the checks above would have seen the blind writes land.
  const bar = await page.locator(".k-navbar").last().getAttribute("data-id");
  await page.evaluate(
    (id) =>
      fetch("/api/action", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tarn-Token": document.body.dataset.token },
        body: JSON.stringify({ kind: "back", id: Number(id) }),
      }),
    bar,
  );
  await s.title("MyStorage").waitFor();
  await s.shot("viewer-html-back-with-token.png");

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
}

await runTest(main, async () => (s ? s.close() : undefined));
