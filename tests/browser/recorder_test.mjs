// The voice recorder as a person uses it, in Debian's chromium: from the
// main screen to the recorder, a take of the microphone's stand-in source
// file (a tone written here), played back on the null sink, and saved into
// the public recordings folder through the folder sheet. Screenshots go into
// the output folder.
//   node recorder_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { readdirSync, statSync, existsSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, runTest, WAIT } from "./browser_setup.mjs";
import { openApp, toneWav } from "./file_screens_setup.mjs";

let s;

async function main() {
  s = await openApp("tarn-recorder-", (storage, home) => toneWav(join(home, "tone.wav"), 10), {
    defaults: (home) => ({
      yourname_preference: "Browser Test",
      // No sound card is needed: the tone stands in for the microphone and
      // the null sink for the speaker.
      audio_input_device: "",
      audio_output_device: "",
      audio_input_file: join(home, "tone.wav"),
    }),
  });
  const { page, home } = s;

  await page.getByText("Recorder", { exact: true }).first().click();
  const time = page.locator('[data-key="timeTextField"]');
  const size = page.locator('[data-key="byteTextField"]');
  const record = page.locator('.k-toolbar .item[data-index="1"]');
  const play = page.locator('.k-toolbar .item[data-index="3"]');
  await record.getByText("Record").waitFor();
  await s.shot("recorder-idle.png");

  await record.click();
  await record.getByText("Stop").waitFor();
  if (!(await play.getAttribute("class")).includes("off")) fail("Play is enabled while recording");
  await page.waitForFunction(() => document.querySelector('[data-key="timeTextField"]').value >= "00:00:02");
  await s.shot("recorder-recording.png");
  await record.click();
  await record.getByText("Record").waitFor();
  const shownSize = await size.inputValue();
  if (!/ KB$/.test(shownSize)) fail("the size field shows " + shownSize);

  await play.click();
  await play.getByText("Stop").waitFor();
  await s.shot("recorder-playing.png");
  // Played to its end, the toolbar is idle again.
  await play.getByText("Play").waitFor();

  const save = page.locator(".k-navbar .item.right");
  await save.click();
  await page.getByRole("button", { name: "public_html" }).click();
  const folder = join(home, "Documents", "httpd", "public_html", "recordings");
  const deadline = Date.now() + WAIT;
  while (!(existsSync(folder) && readdirSync(folder).some((n) => /^rec_\d{8}_\d{6}\.aif$/.test(n))) && Date.now() < deadline)
    await page.waitForTimeout(100);
  const saved = existsSync(folder) ? readdirSync(folder).filter((n) => /^rec_\d{8}_\d{6}\.aif$/.test(n)) : [];
  if (saved.length !== 1) fail("saved: " + JSON.stringify(existsSync(folder) ? readdirSync(folder) : []));
  // Two seconds or more of 16-bit mono at 22,050 Hz.
  if (statSync(join(folder, saved[0])).size < 2 * 22050 * 2) fail("the saved take is too short");
  await s.shot("recorder-saved.png");
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
