// The about screen and the access page as a person opens them from the main
// screen, in Debian's chromium: the about screen lists the version and the
// addresses; the access page quotes an e-mail holding markup as plain text.
// Screenshots go into the output folder.
//   node info_pages_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, runTest, stopChild, spawnApp, screenUrl, freePortBase } from "./browser_setup.mjs";

const home = mkdtempSync(join(tmpdir(), "tarn-info-"));
const mail = "a<b>bold</b>@example.com";
let app;
let browser;

async function main() {
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(
    join(home, "Library", "Preferences", "defaults.json"),
    JSON.stringify({
      email_preference: mail,
      qnpassword_preference: "open sesame",
      qn_account: "relay-account",
      qn_password: "relay-password",
      nodename_preference: "node-one",
      yourname_preference: "Browser Test",
    }),
  );
  writeFileSync(join(home, "ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
  writeFileSync(
    join(home, "endpoints.json"),
    JSON.stringify({ production: { web: "relay.example" }, development: {}, caFile: join(home, "ca.pem") }),
  );
  const base = await freePortBase();
  app = spawnApp(home, ["--network", "wifi", "--endpoints", join(home, "endpoints.json"), "--port-base", String(base)]);
  const url = await screenUrl(app);

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 520, height: 760 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  await page.getByText("MyStorage").first().waitFor({ timeout: 20000 });

  // The about screen: the Info button on the left of the bar.
  await page.locator(".k-navbar .item.left").first().click();
  await page.getByText("Version").first().waitFor({ timeout: 20000 });
  await page.getByText("Relay address").first().waitFor();
  await page.screenshot({ path: join(outDir, "about-screen.png") });
  await page.locator(".k-navbar .item.left").first().click();
  await page.getByText("MyStorage").first().waitFor({ timeout: 20000 });

  // The access page: its row on the main screen.
  await page.locator(".k-cell", { hasText: "How to reach your phone from a browser" }).first().click();
  const frame = page.frameLocator("iframe.web").first();
  await frame.getByText("How to reach this device").waitFor({ timeout: 20000 });
  const shown = await frame.locator("body").innerText();
  if (!shown.includes(mail)) fail("the e-mail is not shown as typed: " + shown);
  if ((await frame.locator("b b, p b b").count()) !== 0) fail("the e-mail's markup became elements");
  const bolds = await frame.locator("b").allInnerTexts();
  if (bolds.some((t) => t === "bold")) fail("the e-mail's <b> was drawn as bold");
  await page.screenshot({ path: join(outDir, "access-page.png") });
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (browser) await browser.close();
  if (app) await stopChild(app);
  rmSync(home, { recursive: true, force: true });
  if (app && app.exitCode) return "the app ended with " + app.exitCode;
});
