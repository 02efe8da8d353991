// The voice recorder as a person uses it, in Debian's chromium: from the
// main screen to the recorder, a take of the microphone's stand-in source
// file (a tone written here), played back on the null sink, and saved into
// the public recordings folder through the folder sheet. Screenshots go into
// the output folder.
//   node recorder_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, readdirSync, statSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, runTest, stopChild, spawnApp, screenUrl, freePortBase } from "./browser_setup.mjs";
import { toneWav } from "./file_screens_setup.mjs";

const home = mkdtempSync(join(tmpdir(), "tarn-recorder-"));
let app;
let browser;

async function main() {
  toneWav(join(home, "tone.wav"), 10);
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(
    join(home, "Library", "Preferences", "defaults.json"),
    JSON.stringify({
      email_preference: "owner@example.com",
      qnpassword_preference: "open sesame",
      qn_account: "relay-account",
      qn_password: "relay-password",
      nodename_preference: "node-one",
      yourname_preference: "Browser Test",
      // No sound card is needed: the tone stands in for the microphone and
      // the null sink for the speaker.
      audio_input_device: "",
      audio_output_device: "",
      audio_input_file: join(home, "tone.wav"),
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

  await page.getByText("Recorder", { exact: true }).first().click({ timeout: 20000 });
  const time = page.locator('[data-key="timeTextField"]');
  const size = page.locator('[data-key="byteTextField"]');
  const record = page.locator('.k-toolbar .item[data-index="1"]');
  const play = page.locator('.k-toolbar .item[data-index="3"]');
  await record.getByText("Record").waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(outDir, "recorder-idle.png") });

  await record.click();
  await record.getByText("Stop").waitFor();
  if (!(await play.getAttribute("class")).includes("off")) fail("Play is enabled while recording");
  await page.waitForFunction(() => document.querySelector('[data-key="timeTextField"]').value >= "00:00:02", null, { timeout: 20000 });
  await page.screenshot({ path: join(outDir, "recorder-recording.png") });
  await record.click();
  await record.getByText("Record").waitFor();
  const shownSize = await size.inputValue();
  if (!/ KB$/.test(shownSize)) fail("the size field shows " + shownSize);

  await play.click();
  await play.getByText("Stop").waitFor();
  await page.screenshot({ path: join(outDir, "recorder-playing.png") });
  // Played to its end, the toolbar is idle again.
  await play.getByText("Play").waitFor({ timeout: 30000 });

  const save = page.locator(".k-navbar .item.right");
  await save.click();
  await page.getByRole("button", { name: "public_html" }).click();
  const folder = join(home, "Documents", "httpd", "public_html", "recordings");
  const deadline = Date.now() + 10000;
  while (!(existsSync(folder) && readdirSync(folder).some((n) => /^rec_\d{8}_\d{6}\.aif$/.test(n))) && Date.now() < deadline)
    await page.waitForTimeout(100);
  const saved = existsSync(folder) ? readdirSync(folder).filter((n) => /^rec_\d{8}_\d{6}\.aif$/.test(n)) : [];
  if (saved.length !== 1) fail("saved: " + JSON.stringify(existsSync(folder) ? readdirSync(folder) : []));
  // Two seconds or more of 16-bit mono at 22,050 Hz.
  if (statSync(join(folder, saved[0])).size < 2 * 22050 * 2) fail("the saved take is too short");
  await page.screenshot({ path: join(outDir, "recorder-saved.png") });
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (browser) await browser.close();
  if (app) await stopChild(app);
  rmSync(home, { recursive: true, force: true });
  if (app && app.exitCode) return "the app ended with " + app.exitCode;
});
