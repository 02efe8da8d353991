// The text preview and its editor from the file list, in Debian's chromium,
// with the server started from the main screen: a file that a WebDAV client
// replaces while it is open in the editor makes Save ask before it
// overwrites (Cancel keeps their file and the typed text, Overwrite writes
// it); a file whose lines end in CR LF and in LF is edited at its start and its
// end and saved, each line keeping its own end on disk; a text of megabytes
// in one line (UTF-16, no line feed) opens without stalling the page or a
// second page of the same screen server, the preview sending the page its
// start only (not megabytes), the text area holding a window of it that
// moves as it is scrolled.
//   node text_screens_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, openScreen, runTest, curlStatus } from "./browser_setup.mjs";
import { account, openApp, openRow } from "./file_screens_setup.mjs";

const mixed = "alpha\r\nbeta\r\ngamma\n";
// 9 MiB of UTF-16 (little-endian, with its mark) and not one line feed.
const longBytes = 9 << 20;

let s, second;

async function main() {
  s = await openApp("tarn-textscreens-", (storage, home) => {
    writeFileSync(join(storage, "shared.txt"), "first version\n");
    writeFileSync(join(home, "theirs.txt"), "their version\n");
    writeFileSync(join(storage, "mixed.txt"), mixed, "latin1");
    const long = Buffer.alloc(longBytes);
    long[0] = 0xff;
    long[1] = 0xfe;
    const words = "one line of text that never ends ";
    for (let i = 2, k = 0; i + 1 < longBytes; i += 2, k++) long[i] = words.charCodeAt(k % words.length);
    writeFileSync(join(storage, "long.txt"), long);
  });
  const { page, storage, waitFor } = s;
  const save = () => page.locator(".modal .k-navbar .item.right").last().click();

  // The server, started from the main screen, then MyStorage.
  const startStop = page.locator(".k-navbar .item.right");
  await startStop.getByText("Start").waitFor();
  await startStop.click();
  await startStop.getByText("Stop").waitFor();
  await page.locator(".alert", { hasText: "Connecting" }).waitFor({ state: "detached" });
  await s.tap("MyStorage");
  await s.title("MyStorage").waitFor();
  await s.settled();

  // A WebDAV client replaces the file while the editor has it open.
  const sharedPath = join(storage, "shared.txt");
  await openRow(s, "shared.txt");
  await s.byKey("Edit").click();
  const sharedArea = page.locator(".modal textarea").first();
  await sharedArea.waitFor();
  await s.settled();
  await page.waitForFunction(() => document.querySelector(".modal textarea")?.value === "first version\n");
  await sharedArea.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("my words");
  const put = curlStatus(["-u", `${account.mail}:${account.password}`, "-T", join(s.home, "theirs.txt"),
                          `http://127.0.0.1:${s.base}/${account.node}/MyStorage/shared.txt`]);
  if (put < 200 || put > 204) fail("the WebDAV PUT answered " + put);
  if (readFileSync(sharedPath, "latin1") !== "their version\n") fail("the WebDAV PUT did not replace the file");
  await save();
  const question = s.alertWith("changed since you opened it");
  await question.waitFor();
  await s.shot("text-changed-since-opened.png");
  await question.getByRole("button", { name: "Cancel" }).click();
  await question.waitFor({ state: "detached" });
  await s.settled();
  if (readFileSync(sharedPath, "latin1") !== "their version\n") fail("Cancel did not keep the other client's file");
  if ((await sharedArea.inputValue()) !== "first version\nmy words") fail("Cancel did not keep the typed text");
  await save();
  await question.waitFor();
  await question.getByRole("button", { name: "Overwrite" }).click();
  await waitFor("Overwrite did not write the typed text", () =>
    readFileSync(sharedPath, "latin1") === "first version\nmy words");
  await page.locator(".modal").first().waitFor({ state: "detached" });
  await s.back();
  await s.row("mixed.txt").waitFor();
  await s.settled();

  // Mixed line ends: typed at the very start and the very end, then saved.
  await openRow(s, "mixed.txt");
  await s.byKey("Edit").click();
  const editor = page.locator(".modal textarea").first();
  await editor.waitFor();
  await s.settled();
  await page.waitForFunction(() => {
    const t = document.querySelector(".modal textarea");
    return t && t.value === "alpha\nbeta\ngamma\n";
  });
  await editor.click();
  await page.keyboard.press("Control+Home");
  await page.keyboard.type("X");
  await page.keyboard.press("Control+End");
  await page.keyboard.type("delta");
  await s.shot("text-mixed-editor.png");
  await page.locator(".modal .k-navbar .item.right").last().click(); // Save
  const want = "Xalpha\r\nbeta\r\ngamma\ndelta";
  await waitFor("the edit was not saved with each line's own end", () =>
    readFileSync(join(storage, "mixed.txt"), "latin1") === want);
  await page.locator(".modal").first().waitFor({ state: "detached" });
  await s.back();
  await s.row("long.txt").waitFor();
  await s.settled();

  // A text of megabytes in one line: the preview opens with its start, the
  // page answers.
  const previewChars = 128 << 10; // 256 KiB of UTF-16
  await openRow(s, "long.txt");
  const area = page.locator("textarea").first();
  await page.waitForFunction((most) => {
    const t = document.querySelector("textarea");
    return t && t.model && t.model.length > 100000 && t.model.length <= most;
  }, previewChars);
  const shown = await area.evaluate((t) => ({ value: t.value.length, model: t.model.length, window: t.dataset.window }));
  if (shown.value > 100000) fail("the text area holds " + shown.value + " characters, not a window of the text");
  if (!shown.value || shown.model <= shown.value) fail("not a window of the text: " + JSON.stringify(shown));
  await s.shot("text-long-line.png");

  // Another page of the same screen server draws the same screen.
  const problems = [];
  second = await openScreen(s.browser, s.url, problems);
  await second.locator(".k-navbar .title", { hasText: "long.txt" }).last().waitFor();
  await second.waitForFunction((most) => {
    const t = document.querySelector("textarea");
    return t && t.model && t.model.length > 100000 && t.model.length <= most && t.value.length > 0 && t.value.length < 100000;
  }, previewChars);
  if (problems.length) fail("second page errors: " + problems.join("; "));

  // Scrolled to its end, the window moves on into the text.
  const before = shown.window;
  await area.evaluate((t) => { t.scrollTop = t.scrollHeight; t.dispatchEvent(new Event("scroll")); });
  await page.waitForFunction((was) => {
    const t = document.querySelector("textarea");
    return t.dataset.window !== was && Number(t.dataset.window.split(",")[0]) > 0 && t.value.length < 100000;
  }, before);

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (second) await second.close();
  return s ? s.close() : undefined;
});
