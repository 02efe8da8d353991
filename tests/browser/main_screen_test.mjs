// The app as a person starts it, in Debian's chromium: a stored account
// routes to the main screen; Start connects the server in this process (the
// relay played by the loopback stand-in), the served page answers curl
// directly, a request plays the status animation, and Stop ends the server.
// Screenshots go into the output folder.
//   node main_screen_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, runTest, stopChild, spawnApp, screenUrl, freePortBase, curlStatus } from "./browser_setup.mjs";

const home = mkdtempSync(join(tmpdir(), "tarn-main-"));
const mail = "owner@example.com";
const password = "open sesame";
const node = "node-one";
let app;
let browser;

const curl = (args) => curlStatus(args, { maxTime: 10 });

async function main() {
  // The account as signup leaves it (the secrets move to the secure store
  // at start).
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(
    join(home, "Library", "Preferences", "defaults.json"),
    JSON.stringify({
      email_preference: mail,
      qnpassword_preference: password,
      qn_account: "relay-account",
      qn_password: "relay-password",
      nodename_preference: node,
      yourname_preference: "Browser Test",
    }),
  );
  writeFileSync(join(home, "ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
  writeFileSync(join(home, "endpoints.json"), JSON.stringify({ production: {}, development: {}, caFile: join(home, "ca.pem") }));
  const base = await freePortBase();
  app = spawnApp(home, ["--network", "wifi", "--endpoints", join(home, "endpoints.json"), "--port-base", String(base)]);
  const url = await screenUrl(app);

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 520, height: 760 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);

  const startStop = page.locator(".item.right");
  await startStop.getByText("Start").waitFor({ timeout: 20000 });
  await page.getByText("MyStorage").first().waitFor();
  await page.getByText("public_html").first().waitFor();
  await page.screenshot({ path: join(outDir, "main-screen.png") });

  const served = `http://127.0.0.1:${base}/${node}/`;
  if (curl([served]) !== 0) fail("something answers before Start");

  await startStop.click();
  await startStop.getByText("Stop").waitFor({ timeout: 60000 });
  await page.screenshot({ path: join(outDir, "main-screen-connected.png") });

  const direct = curl(["-u", `${mail}:${password}`, served]);
  if (direct !== 200) fail("the served page answered " + direct + " directly");
  if (curl([served]) !== 401) fail("the served page answered without credentials");

  await startStop.click();
  await startStop.getByText("Start").waitFor({ timeout: 60000 });
  await page.screenshot({ path: join(outDir, "main-screen-stopped.png") });
  if (curl([served]) !== 0) fail("the server still answers after Stop");
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (browser) await browser.close();
  if (app) await stopChild(app);
  rmSync(home, { recursive: true, force: true });
  if (app && app.exitCode) return "the app ended with " + app.exitCode;
});
