// Edit on heavy texts in Debian's chromium: a text of 9 MiB in one line and
// one of about 8 MB in 450,000 lines, each opened from the MyStorage list
// and its preview's Edit. First with the editor's read held by the app
// (TARN_TEST_HOLD_OPENS=edit), so the read is certainly under way however
// fast the machine: the editor is drawn at once with its loading state and
// Save off, and Cancel closes it while the file is still being read. Then
// with nothing held: once loaded the page holds the whole text the editor
// read, having received it in answers of about a megabyte (never the whole
// text in one), the cut text says above it that the rest is not shown and
// that it cannot be edited, and words typed at the start of the text of many
// lines are saved with the whole of the rest.
//   node editor_opening_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, runTest } from "./browser_setup.mjs";
import { openMyStorage, openRow } from "./file_screens_setup.mjs";

// Files above this size are edited as their start only, read-only.
const editLimit = 8 << 20;
// The largest answer a poll may carry while the text arrives (its pieces
// go in answers of about one megabyte).
const answerBound = 2 << 20;

let s;

// 9 MiB of text without a line feed.
function oneLongLine() {
  const words = "one line of text that never ends ";
  return Buffer.from(words.repeat(Math.ceil((9 << 20) / words.length)).slice(0, 9 << 20), "latin1");
}

// 450,000 numbered lines of 18 bytes: just under the editing limit.
function manyLines() {
  const lines = [];
  for (let i = 0; i < 450000; i++) lines.push("line " + String(i).padStart(6, "0") + " words\n");
  return Buffer.from(lines.join(""), "latin1");
}

const files = [
  { name: "long.txt", bytes: oneLongLine() },
  { name: "lines.txt", bytes: manyLines() },
];

function prepare(storage) {
  for (const f of files) writeFileSync(join(storage, f.name), f.bytes);
}

const modalSpinner = (page) => page.locator('#screen .modal [data-key="openingSpinner"]').last();
const saveItem = (page) => page.locator("#screen .modal .k-navbar .item.right").last();
const cancelItem = (page) => page.locator("#screen .modal .k-navbar .item.left").last();

async function heldReads() {
  s = await openMyStorage("tarn-editor-held-", prepare, { env: { TARN_TEST_HOLD_OPENS: "edit" } });
  const { page } = s;
  for (const f of files) {
    await openRow(s, f.name);
    await s.byKey("Edit").click();
    // The editor is there with its loading state while its read is held.
    await modalSpinner(page).waitFor({ state: "visible" });
    await page.locator("#screen .modal textarea").first().waitFor();
    await s.settled();
    await s.shot("editor-loading-" + f.name.replace(".txt", ".png"));
    if (!(await modalSpinner(page).isVisible())) fail(f.name + ": the loading state went while the read is held");
    if (!(await saveItem(page).evaluate((e) => e.classList.contains("off")))) fail(f.name + ": Save is on while loading");
    const model = await page.locator("#screen .modal textarea").first().evaluate((t) => t.model.length);
    if (model !== 0) fail(f.name + ": the editor has text before its read: " + model);
    // Save tapped while loading writes nothing.
    await saveItem(page).click();
    await s.settled();
    if (!readFileSync(join(s.storage, f.name)).equals(f.bytes)) fail(f.name + ": Save while loading wrote the file");
    // Cancel answers while the read is still held.
    await cancelItem(page).click();
    await page.locator("#screen .modal").first().waitFor({ state: "detached" });
    await s.title(f.name).waitFor();
    await s.settled();
    await s.back();
    await s.title("MyStorage").waitFor();
    await s.settled();
  }
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  await s.close();
  s = null;
}

async function loadedTexts() {
  s = await openMyStorage("tarn-editor-loaded-", prepare);
  const { page } = s;
  let largest = 0;
  let watching = false;
  const bodies = [];
  page.on("response", (r) => {
    if (!watching || !r.url().includes("/api/state")) return;
    bodies.push(r.body().then((b) => { largest = Math.max(largest, b.length); }, () => {}));
  });
  for (const f of files) {
    await openRow(s, f.name);
    watching = true;
    largest = 0;
    await s.byKey("Edit").click();
    const shown = f.bytes.subarray(0, Math.min(f.bytes.length, editLimit));
    await page.waitForFunction((n) => {
      const t = document.querySelector("#screen .modal textarea");
      return t && t.model && t.model.length === n;
    }, shown.length, { timeout: 300000, polling: 200 });
    await modalSpinner(page).waitFor({ state: "hidden" });
    await s.settled();
    await Promise.all(bodies.splice(0));
    watching = false;
    console.log(f.name + ": the largest answer while the text arrived held " + largest + " bytes");
    if (largest > answerBound) fail(f.name + ": an answer of " + largest + " bytes carried the text in one");
    const area = page.locator("#screen .modal textarea").first();
    const digest = await area.evaluate(async (t) => {
      const d = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(t.model));
      return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, "0")).join("");
    });
    if (digest !== createHash("sha256").update(shown).digest("hex")) fail(f.name + ": the page's text is not the file's");
    const held = await area.evaluate((t) => ({ value: t.value.length, readOnly: t.readOnly }));
    if (held.value === 0 || held.value > 100000) fail(f.name + ": the text area holds " + held.value + " characters");
    await s.shot("editor-loaded-" + f.name.replace(".txt", ".png"));

    if (f.bytes.length > editLimit) {
      // Only its start could be read: it is shown, and cannot be saved,
      // and the screen says both.
      if (!held.readOnly) fail(f.name + ": the cut text can be edited");
      if (!(await saveItem(page).evaluate((e) => e.classList.contains("off")))) fail(f.name + ": Save is on for a cut text");
      const notice = page.locator('#screen .modal [data-key="cutNotice"]').last();
      if (!(await notice.isVisible())) fail(f.name + ": nothing says that the text is cut");
      const said = await notice.innerText();
      if (!/rest is not/.test(said) || !/cannot be edited/.test(said)) fail(f.name + ": the notice says " + JSON.stringify(said));
      const [n, t] = [await notice.boundingBox(), await area.boundingBox()];
      if (n.y + n.height > t.y + 1) fail(f.name + ": the notice lies over the text");
      await cancelItem(page).click();
    } else {
      // Typed at the very start once everything has arrived, then saved:
      // the file is the typed words and the whole text after them.
      await area.click();
      await page.keyboard.press("Control+Home");
      await page.keyboard.type("typed ");
      await s.settled();
      await saveItem(page).click();
      const want = Buffer.concat([Buffer.from("typed "), f.bytes]);
      await s.waitFor(f.name + ": the edit was not saved with the whole text", () =>
        readFileSync(join(s.storage, f.name)).equals(want));
    }
    await page.locator("#screen .modal").first().waitFor({ state: "detached" });
    await s.settled();
    await s.back();
    await s.title("MyStorage").waitFor();
    await s.settled();
  }
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
}

async function main() {
  await heldReads();
  await loadedTexts();
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
