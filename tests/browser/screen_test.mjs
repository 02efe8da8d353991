// Drives the app's test screen in Debian's chromium through the screen
// server: taps, an alert, a prompt with typed text, a switch, the overlay.
// Saves screenshots into the output folder.
//   node screen_test.mjs <tarnwick binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, openScreen, runTest, screenUrl, spawnApp, stopChild } from "./browser_setup.mjs";

const home = mkdtempSync(join(tmpdir(), "tarn-browser-"));
const app = spawnApp(home, ["--screen", "ScreenTestViewController"]);
let browser;

async function main() {
  const url = await screenUrl(app);
  const origin = new URL(url).origin;

  // Requests without the token, or with another one, are refused.
  for (const path of ["/", "/api/state", "/app.js", "/?token=0123456789abcdef0123456789abcdef"]) {
    const r = await fetch(origin + path);
    if (r.status !== 403) fail(path + " answered " + r.status + " without the token");
  }
  const forged = await fetch(origin + "/api/action", { method: "POST", body: JSON.stringify({ kind: "shake" }) });
  if (forged.status !== 403) fail("an action without the token answered " + forged.status);

  browser = await launchChromium();
  const problems = [];
  const page = await openScreen(browser, url, problems, { viewport: { width: 520, height: 720 } });

  const result = page.locator('[data-key="result"]');
  const button = (title) => page.locator("#screen button.v", { hasText: title }).first();
  await page.getByText("Helper views").first().waitFor();

  // A prompt: type into its field and answer OK.
  await button("Prompt").click();
  const alert = page.locator(".alert");
  await alert.getByText("Rename").waitFor();
  await alert.locator("input").fill("Tarnwick notes");
  await page.screenshot({ path: join(outDir, "screen-prompt.png") });
  await alert.getByRole("button", { name: "OK" }).click();
  await result.getByText("Entered: Tarnwick notes").waitFor();
  if (await alert.count()) fail("the prompt stayed up after OK");

  // A message alert answered with its one button.
  await button("Message").click();
  await alert.getByText("Alerts answer a finger").waitFor();
  await alert.getByRole("button", { name: "OK" }).click();
  await result.getByText("Message closed").waitFor();

  // A switch in a table row.
  await page.locator('[data-key="switch"]').click();
  await result.getByText("Switch on").waitFor();

  // The overlay blocks touches, shows its check mark, then goes.
  await button("Overlay").click();
  await page.locator('[data-key="TarnwickActivityView"]').waitFor();
  await page.locator('#screen[data-ignoring="yes"]').waitFor();
  await page.screenshot({ path: join(outDir, "screen-overlay.png") });
  await page.locator('[data-key="TarnwickActivityView"]').waitFor({ state: "detached" });
  await page.locator('#screen[data-ignoring="no"]').waitFor();

  // A waiting alert closes by itself.
  await button("Wait").click();
  await alert.getByText("Working").waitFor();
  await alert.waitFor({ state: "detached" });

  await page.screenshot({ path: join(outDir, "screen.png") });
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (browser) await browser.close();
  await stopChild(app);
  rmSync(home, { recursive: true, force: true });
  if (app.exitCode) return "the app ended with " + app.exitCode;
});
