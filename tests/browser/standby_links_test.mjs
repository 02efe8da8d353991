// The standby screen and the links of the app's web views, as a person meets
// them in Debian's chromium: the main screen's Standby button opens the
// standby screen (the whole screen, no bar) and its button comes back; in
// the peer-transfer instructions the link "Don't show these instructions
// again" takes effect (the setting is stored, and the next tap on the
// Bluetooth button goes straight to the picker) while the page stays; in the
// browser screen a link of the filled template is refused and not followed,
// an outside page that follows a link by itself is put back, and the
// "Fetch again" sheet fetches the template again. Screenshots go into the
// output folder.
//   node standby_links_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  outDir, fail, launchChromium, openScreen, peerEvents, runTest, screenUrl, spawnApp, startPeer, stopChild, stopPeer,
} from "./browser_setup.mjs";
import { openApp, screenHelpers } from "./file_screens_setup.mjs";

const closers = [];

function storedDefaults(home) {
  try {
    return JSON.parse(readFileSync(join(home, "Library", "Preferences", "defaults.json"), "utf8"));
  } catch (e) {
    return {};
  }
}

async function standbyAndInstructions(browser) {
  const s = await openApp("tarn-standby-", () => {}, {
    defaults: {
      noview_bluetooth_instruction: false,
      // Announcements of the peer picker stay on loopback.
      peer_announce_host: "127.255.255.255",
      peer_announce_port: 47000 + (process.pid % 1000),
    },
    browser,
  });
  closers.push(() => s.close());
  const { page } = s;

  // The standby screen: the whole screen, no bar; its button comes back.
  await s.byKey("StandbyButton").click();
  const back = s.byKey("pushBackTopButton");
  await back.waitFor();
  await s.settled();
  if (await s.title("Tarnwick").isVisible()) fail("the bar shows over the standby screen");
  const box = await back.boundingBox();
  const screenBox = await page.locator("#screen").boundingBox();
  if (!box || !screenBox || box.y - screenBox.y > 40) fail("the standby screen sits under an empty strip");
  await s.shot("standby-screen.png");
  await back.click();
  await page.getByText("MyStorage").first().waitFor();
  await s.title("Tarnwick").waitFor();
  await s.settled();

  // The instructions: the link in the page is the app's to act on.
  await s.byKey("BluetoothButton").click();
  const frame = page.frameLocator("iframe.web").last();
  const dontShow = frame.getByText("Don't show these instructions again");
  await dontShow.waitFor();
  await s.settled();
  await s.shot("instructions-page.png");
  const src = await page.locator("iframe.web").last().getAttribute("src");
  if (storedDefaults(s.home).noview_bluetooth_instruction !== false) fail("the setting was on before the tap");
  await dontShow.click();
  await s.waitFor("the link did not turn the instructions off",
                  async () => storedDefaults(s.home).noview_bluetooth_instruction === true, 30000);
  // The page stays where it was: the link is not followed.
  await frame.getByText("Sending to a nearby device").first().waitFor();
  if ((await page.locator("iframe.web").last().getAttribute("src")) !== src) fail("the instructions' frame moved");
  await s.toolbarItem("Find a nearby device").waitFor();

  // The next tap on the Bluetooth button goes straight to the picker.
  await s.back();
  await s.title("Tarnwick").waitFor();
  await s.settled();
  await s.byKey("BluetoothButton").click();
  await s.alert().waitFor();
  if ((await page.locator("iframe.web").count()) !== 0) fail("the instructions came again");
  await s.shot("instructions-off-picker.png");
  await s.alert().locator("button").first().click();
  await s.alert().waitFor({ state: "detached" });
}

async function browserScreen(browser) {
  const work = mkdtempSync(join(tmpdir(), "tarn-apps-web-"));
  closers.push(async () => rmSync(work, { recursive: true, force: true }));
  const html = { "Content-Type": "text/html; charset=utf-8" };
  const service = await startPeer("http_double/http_double.py", [work, JSON.stringify({
    routes: {
      "/template.html": { body: "<title>Filled</title><p id=lat>%%LATITUDE</p><a id=away href=\"other.html\">Other page</a>" },
      "/outside.html": { headers: html, body: "<title>Outside</title><p>An outside page</p><a href=\"/other.html\">Onwards</a>" },
      "/other.html": { headers: html, body: "<p>Somewhere else</p>" },
    },
  })]);
  closers.push(() => stopPeer(service.peer));
  const base = "http://127.0.0.1:" + service.port;
  const requests = (path) => peerEvents(service.peer, "request").filter((e) => e.path === path).length;

  const home = join(work, "home");
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  mkdirSync(join(home, "Documents"), { recursive: true });
  writeFileSync(join(home, "Library", "Preferences", "defaults.json"),
                JSON.stringify({ apps_web_url: base + "/template.html", apps_web_loading_type: 0 }));
  const app = spawnApp(home, ["--screen", "AppsWebViewController"]);
  closers.push(() => stopChild(app));
  const url = await screenUrl(app);
  const problems = [];
  const page = await openScreen(browser, url, problems);
  closers.push(() => page.close());
  const { settled, waitFor } = screenHelpers(page, 30000);

  // The filled template; its link is refused and the page stays.
  const frame = page.frameLocator("iframe.web").last();
  await frame.locator("#lat").waitFor();
  if ((await frame.locator("#lat").textContent()) !== "35.664696") fail("the template was not filled");
  await settled();
  const iframe = page.locator("iframe.web").last();
  const src = await iframe.getAttribute("src");
  await page.screenshot({ path: join(outDir, "browser-filled-template.png") });
  await frame.locator("#away").click();

  // Fetch again: the toolbar's button asks in a sheet. The page sends the
  // actions in order, so once the sheet shows the app has answered the link.
  const fetchedBefore = requests("/template.html");
  await page.locator(".k-toolbar .item", { hasText: "Fetch again" }).first().click();
  const sheet = page.locator(".k-sheet").last();
  await sheet.getByText("Fetch the page again").waitFor();
  if ((await iframe.getAttribute("src")) !== src) fail("the refused link was followed by the view");
  await frame.locator("#lat").waitFor();
  if ((await frame.getByText("Somewhere else").count()) !== 0) fail("the refused link was followed in the frame");
  await page.screenshot({ path: join(outDir, "browser-fetch-again-sheet.png") });
  await sheet.locator("button", { hasText: "Cancel" }).click();
  await sheet.waitFor({ state: "detached" });
  await settled();
  if (requests("/template.html") !== fetchedBefore) fail("Cancel fetched the template");
  await page.locator(".k-toolbar .item", { hasText: "Fetch again" }).first().click();
  await sheet.locator("button", { hasText: "Fetch again" }).click();
  await waitFor("the sheet did not fetch the template again", async () => requests("/template.html") > fetchedBefore);
  await frame.locator("#lat").waitFor();

  // An outside page from the address bar: its link goes in the frame by
  // itself (the page cannot see where), and the app puts its page back.
  const field = page.locator('[data-key="urlField"]').last();
  await field.fill(base + "/outside.html");
  await field.press("Enter");
  await frame.getByText("An outside page").waitFor();
  await settled();
  const outsideLoads = requests("/outside.html");
  await frame.getByText("Onwards").click();
  await waitFor("the outside page's link did not go", async () => requests("/other.html") > 0);
  await waitFor("the outside page was not put back", async () => requests("/outside.html") > outsideLoads);
  await frame.getByText("An outside page").waitFor();
  if ((await iframe.getAttribute("src")) !== base + "/outside.html") fail("the frame's source changed");
  await page.screenshot({ path: join(outDir, "browser-outside-page-back.png") });
  if (problems.length) fail("page errors: " + problems.join("; "));
}

async function main() {
  const browser = await launchChromium();
  closers.push(() => browser.close());
  await standbyAndInstructions(browser);
  await browserScreen(browser);
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  let problem;
  for (const close of closers.reverse()) {
    try {
      const p = await close();
      if (typeof p === "string" && !problem) problem = p;
    } catch (e) {
      if (!problem) problem = String(e);
    }
  }
  return problem;
});
