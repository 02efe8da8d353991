// The proximity exchange's connected look on the tablet, in Debian's
// chromium: the tablet's own exchange button turns the exchange on against
// the service double (tools/proximity_service, HTTPS under its own CA); a
// second device, played here by plain requests to the double, shakes with
// the app's Shake; while they are paired the bar is red and both the table's
// exchange row and the button name the other device's user; when the other
// leaves, the look is the usual one again. Screenshots go into the output
// folder.
//   node exchange_look_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, runTest, startPeer, stopPeer, peerEvents, WAIT } from "./browser_setup.mjs";
import { openApp, pictureStats } from "./file_screens_setup.mjs";

const API_KEY = "0123456789abcdef0123456789abcdef";
let s, service, work;

// One JSON request to the double, as the other device makes it.
function call(path, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const r = request(
      { host: "127.0.0.1", port: service.port, path, method: "POST", ca: readFileSync(service.ca),
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data), "X-Api-Key": API_KEY } },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve(text ? JSON.parse(text) : {}));
      },
    );
    r.on("error", reject);
    r.end(data);
  });
}

async function main() {
  work = mkdtempSync(join(tmpdir(), "tarn-exchange-work-"));
  service = await startPeer("proximity_service/proximity_service.py",
                            [work, JSON.stringify({ api_key: API_KEY, pair_window_s: 60 })]);
  s = await openApp("tarn-exchange-", (storage, home) => {
    const secure = join(home, "Library", "Secure");
    mkdirSync(secure, { recursive: true, mode: 0o700 });
    writeFileSync(join(secure, "secrets.json"), JSON.stringify({ bump_api_key: API_KEY }), { mode: 0o600 });
  }, {
    defaults: { bump_service_url: `https://127.0.0.1:${service.port}`, bump_ca_file: service.ca,
                yourname_preference: "Alice" },
    args: () => ["--idiom", "tablet"],
    page: { viewport: { width: 900, height: 1150 } },
  });
  const { page } = s;
  const bar = page.locator(".k-navbar").first();
  // The bar's colour as drawn: the mean of a part between its left item
  // and its title, in a screenshot.
  const barColour = async () => {
    const stats = await pictureStats(page, await bar.screenshot(), [[0.12, 0.1, 0.16, 0.8]]);
    return stats.regions[0].mean.map(Math.round);
  };
  const isRed = ([r, g, b]) => r > 180 && g < 90 && b < 90;
  const button = s.byKey("bumpButton_iPad");
  const normal = await barColour();
  if (isRed(normal)) fail("the bar is red before any exchange: " + normal);
  await button.getByText("Exchange by bumping").waitFor();

  // The tablet's button turns the exchange on: the app registers.
  await button.click();
  for (let waited = 0; !peerEvents(service.peer, "connect").some((e) => e.name === "Alice"); waited += 100) {
    if (waited > WAIT) fail("the button did not turn the exchange on");
    await page.waitForTimeout(100);
  }
  const bob = (await call("/v1/connect", { name: "Bob" })).client;
  if (!bob) fail("the second device could not register");
  await call("/v1/shake", { client: bob });
  await page.locator("#shake").click();

  // Paired: the alert, then the red bar and the peer's name.
  await s.alert().locator("button", { hasText: "OK" }).click();
  await s.row("Connected with Bob").waitFor();
  await button.getByText("Connected with Bob").waitFor();
  await s.settled();
  await s.still();
  const connected = await barColour();
  if (!isRed(connected)) fail("the bar is drawn " + connected + " while connected");
  await s.shot("exchange-connected-tablet.png");

  // The other device leaves: the usual look again.
  await call("/v1/disconnect", { client: bob });
  await s.row("Exchange by bumping").waitFor();
  await button.getByText("Exchange by bumping").waitFor();
  await s.settled();
  await s.still();
  const after = await barColour();
  if (isRed(after) || after.some((v, i) => Math.abs(v - normal[i]) > 12))
    fail("the bar is drawn " + after + " after the exchange ended, " + normal + " before");
  await s.shot("exchange-ended-tablet.png");
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  const problem = s ? await s.close() : undefined;
  if (service) await stopPeer(service.peer);
  if (work) rmSync(work, { recursive: true, force: true });
  return problem;
});
