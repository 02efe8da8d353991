// Keys in the text editor mean what they mean on the whole text, however far
// they take the caret from the part of it that the text area holds: in
// Debian's chromium, real key presses on a text of 36 KB (2,000 lines) and
// one of 8 MB (450,000 lines), each opened with its preview's Edit from the
// MyStorage list. Each row of the table is a path of keys and typed text,
// then Save: the file must be, byte for byte, the text the keys mean. The
// editor's text view scrolls with the thin indicator over its content and
// no scroll bar of the browser's (chromium draws scroll bars here as a
// person's does).
//   node text_keys_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, launchChromium, runTest } from "./browser_setup.mjs";
import { openMyStorage, openRow } from "./file_screens_setup.mjs";

// Numbered lines of 18 bytes; line i starts at 18 * i.
const lineBytes = 18;
function lines(count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push("line " + String(i).padStart(6, "0") + " words\n");
  return out.join("");
}
const at = (line) => line * lineBytes;

const small = { name: "small.txt", text: lines(2000) };
const big = { name: "big.txt", text: lines(450000) };

// A key path: "Control+End" is pressed once, "ArrowDown*1000" a thousand
// times (a held key), "type:XYZ" types its text a key at a time, with a
// pause between keys in which the page hears the scrolling they caused;
// "compose:XYZ" has an input method compose its text and put it in;
// "WheelUp*30" turns the mouse wheel over the text a page's worth up, 30
// times, which moves the view and not the caret.
// want(t): the text that the keys make of the text t.
const rows = [
  { file: small, keys: ["Control+End", "type:XYZ"], want: (t) => t + "XYZ" },
  { file: small, keys: ["Control+End", "Control+Home", "type:XYZ"], want: (t) => "XYZ" + t },
  { file: small, keys: ["Control+a", "type:Q"], want: () => "Q" },
  { file: small, keys: ["Control+a", "Backspace", "type:N"], want: () => "N" },
  { file: small, keys: ["Control+Home", "ArrowDown*1000", "type:XYZ"], want: (t) => t.slice(0, at(1000)) + "XYZ" + t.slice(at(1000)) },
  { file: small, keys: ["Control+End", "ArrowUp*1500", "type:XYZ"], want: (t) => t.slice(0, at(500)) + "XYZ" + t.slice(at(500)) },
  { file: small, keys: ["Control+Home", "ArrowDown*450", "ArrowRight*200", "type:R"],
    want: (t) => t.slice(0, at(450) + 200) + "R" + t.slice(at(450) + 200) },
  { file: small, keys: ["Control+Home", "PageDown*300", "type:E"], want: (t) => t + "E" },
  { file: small, keys: ["Control+End", "PageUp*300", "type:S"], want: (t) => "S" + t },
  { file: small, keys: ["Control+End", "ArrowUp", "End", "type:E"], want: (t) => t.slice(0, -1) + "E\n" },
  { file: small, keys: ["Control+End", "ArrowUp", "End", "Shift+Home", "type:R"], want: (t) => t.slice(0, at(1999)) + "R\n" },
  { file: small, keys: ["Control+Home", "ArrowDown*500", "Shift+ArrowDown*1000", "Backspace", "type:-"],
    want: (t) => t.slice(0, at(500)) + "-" + t.slice(at(1500)) },
  { file: small, keys: ["Control+End", "ArrowUp*100", "Shift+ArrowUp*1000", "Delete"], want: (t) => t.slice(0, at(900)) + t.slice(at(1900)) },
  { file: small, keys: ["Control+Home", "ArrowDown*1000", "Shift+Control+End", "Delete"], want: (t) => t.slice(0, at(1000)) },
  { file: small, keys: ["Control+End", "ArrowUp*100", "Shift+Control+Home", "type:H"], want: (t) => "H" + t.slice(at(1900)) },
  { file: small, keys: ["Control+Home", "ArrowDown*300", "Shift+PageDown*300", "type:P"], want: (t) => t.slice(0, at(300)) + "P" },
  // Keys that end a selection reaching past the window: from its own ends.
  { file: small, keys: ["Control+a", "ArrowLeft", "type:X"], want: (t) => "X" + t },
  { file: small, keys: ["Control+End", "ArrowUp*100", "Shift+Control+Home", "ArrowRight", "type:X"],
    want: (t) => t.slice(0, at(1900)) + "X" + t.slice(at(1900)) },
  { file: small, keys: ["Control+Home", "ArrowDown*100", "Shift+Control+End", "ArrowLeft", "type:X"],
    want: (t) => t.slice(0, at(100)) + "X" + t.slice(at(100)) },
  { file: small, keys: ["Control+a", "PageUp", "type:X"], want: (t) => "X" + t },
  { file: small, keys: ["Control+End", "ArrowUp*5", "Shift+Control+Home", "PageDown", "type:X"], want: (t) => t + "X" },
  // An input method's text: in place of the whole selection, or at the
  // caret that the view was scrolled away from.
  { file: small, keys: ["Control+a", "compose:XYZ"], want: () => "XYZ" },
  { file: small, keys: ["Control+End", "WheelUp*30", "compose:XYZ"], want: (t) => t + "XYZ" },
  { file: small, keys: ["Control+Home", "Shift+ArrowDown*3", "Control+c", "Control+End", "Control+v"], want: (t) => t + t.slice(0, at(3)) },
  { file: small, keys: ["Control+a", "Control+c", "Control+End", "Control+v"], want: (t) => t + t },
  { file: small, keys: ["Control+Home", "ArrowDown*100", "Shift+ArrowDown*1000", "Control+x", "Control+End", "Control+v"],
    want: (t) => t.slice(0, at(100)) + t.slice(at(1100)) + t.slice(at(100), at(1100)) },
  { file: small, keys: ["Control+a", "type:Q", "Control+z", "Control+End", "type:W"], want: (t) => t + "W" },
  { file: small, keys: ["Control+End", "type:XYZ", "Control+z", "Control+Home", "type:W"], want: (t) => "W" + t },
  { file: small, keys: ["Control+a", "Delete", "Control+z", "Control+Shift+z", "type:R"], want: () => "R" },
  { file: big, keys: ["Control+End", "type:XYZ"], want: (t) => t + "XYZ" },
  { file: big, keys: ["Control+a", "type:Q"], want: () => "Q" },
  { file: big, keys: ["Control+End", "ArrowUp*600", "Shift+Control+Home", "Delete"], want: (t) => t.slice(at(450000 - 600)) },
  { file: big, keys: ["Control+Home", "ArrowDown*1000", "Shift+Control+End", "Backspace"], want: (t) => t.slice(0, at(1000)) },
  { file: big, keys: ["Control+a", "Delete", "Control+z", "Control+End", "type:W"], want: (t) => t + "W" },
  { file: big, keys: ["Control+a", "ArrowLeft", "type:X"], want: (t) => "X" + t },
];

let s, browser;

const editorArea = (page) => page.locator("#screen .modal textarea").first();
const saveItem = (page) => page.locator("#screen .modal .k-navbar .item.right").last();

// Opens the editor on the file shown in the preview and waits until it holds
// the whole text.
async function openEditor(file) {
  const { page } = s;
  await s.byKey("Edit").click();
  await page.waitForFunction((n) => {
    const t = document.querySelector("#screen .modal textarea");
    return t && t.model && t.model.length === n && !t.readOnly;
  }, file.text.length, { timeout: 300000, polling: 200 });
  await page.locator('#screen .modal [data-key="openingSpinner"]').last().waitFor({ state: "hidden" });
  await s.settled();
}

async function pressKeys(keys) {
  const { page } = s;
  for (const k of keys) {
    if (k.startsWith("type:")) {
      for (const c of k.slice(5)) {
        await page.keyboard.type(c);
        await page.waitForTimeout(150);
      }
      continue;
    }
    if (k.startsWith("compose:")) {
      const text = k.slice(8), cdp = await page.context().newCDPSession(page);
      await cdp.send("Input.imeSetComposition", { text, selectionStart: text.length, selectionEnd: text.length });
      await cdp.send("Input.insertText", { text });
      await cdp.detach();
      await page.waitForTimeout(150);
      continue;
    }
    const [key, times] = k.split("*");
    if (key === "WheelUp") {
      const box = await editorArea(page).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let i = 0; i < Number(times || 1); i++) {
        await page.mouse.wheel(0, -box.height);
        await page.waitForTimeout(150);
      }
      continue;
    }
    for (let i = 0; i < Number(times || 1); i++) await page.keyboard.press(key);
    // The scrolling the keys caused is heard before the next key.
    await page.waitForTimeout(150);
  }
}

function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return i;
}

// The thin indicator, not a scroll bar: the text area gives no width to a
// bar of its own, and scrolled, shows a bar of a few pixels over its right
// edge. What is wrong, or nothing.
async function indicatorProblem() {
  const area = editorArea(s.page);
  const bar = await area.evaluate((t) => {
    const c = getComputedStyle(t);
    const borders = parseFloat(c.borderLeftWidth) + parseFloat(c.borderRightWidth);
    return t.offsetWidth - borders - t.clientWidth;
  });
  if (bar > 0) return "the text view draws a scroll bar " + bar + " px wide";
  const box = await area.boundingBox();
  await s.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await s.page.mouse.wheel(0, 400);
  const shown = await s.page.waitForFunction(() => {
    const t = document.querySelector("#screen .modal textarea");
    const r = t.getBoundingClientRect();
    return [...t.parentElement.querySelectorAll(":scope > .indicator")].some((i) => {
      const b = i.getBoundingClientRect();
      return getComputedStyle(i).display !== "none" && b.width <= 4 && b.height >= 20 &&
        b.right <= r.right && b.right >= r.right - 8 && b.top >= r.top && b.bottom <= r.bottom;
    });
  }, null, { timeout: 10000 }).then(() => true, () => false);
  await s.shot("text-keys-indicator.png");
  if (!shown) return "scrolling the text view shows no indicator over its right edge";
  // It shows where the view is in the whole text, not in the part the text
  // area holds: at line 300 of 2,000, near the top. (Its place is read
  // whether or not it has faded since.)
  await area.click();
  await s.page.keyboard.press("Control+Home");
  for (let i = 0; i < 300; i++) await s.page.keyboard.press("ArrowDown");
  await s.page.waitForTimeout(150);
  const place = await area.evaluate((t) => {
    const r = t.getBoundingClientRect();
    const bar = [...t.parentElement.querySelectorAll(":scope > .indicator")].find((i) => parseFloat(i.style.height) > parseFloat(i.style.width));
    if (!bar) return -1;
    return (parseFloat(bar.style.top) + parseFloat(bar.style.height) / 2 - (t.offsetTop + t.clientTop)) / r.height;
  });
  if (!(place > 0.05 && place < 0.3)) return "at line 300 of 2,000 the indicator stands at " + place.toFixed(2) + " of the view's height";
  return null;
}

async function main() {
  browser = await launchChromium({ scrollBars: true });
  s = await openMyStorage("tarn-text-keys-", (storage) => {
    for (const f of [small, big]) writeFileSync(join(storage, f.name), f.text, "latin1");
  }, { browser });
  const { page } = s;
  const wrong = [];
  let opened = null;
  for (const [index, row] of rows.entries()) {
    const path = join(s.storage, row.file.name);
    writeFileSync(path, row.file.text, "latin1");
    if (opened !== row.file) {
      if (opened) {
        await s.back();
        await s.title("MyStorage").waitFor();
        await s.settled();
      }
      await openRow(s, row.file.name);
      opened = row.file;
    }
    await openEditor(row.file);
    const problem = index === 0 ? await indicatorProblem() : null;
    if (problem) wrong.push(problem);
    await editorArea(page).click();
    await pressKeys(row.keys);
    await s.settled();
    await saveItem(page).click();
    // The editor closes once the file is written.
    await page.locator("#screen .modal").first().waitFor({ state: "detached" });
    await s.settled();
    const got = readFileSync(path, "latin1");
    const want = row.want(row.file.text);
    const what = row.file.name + " [" + row.keys.join(", ") + "]";
    if (got !== want) {
      const d = firstDifference(got, want);
      wrong.push(what + ": saved " + got.length + " bytes for " + want.length + ", first different at byte " + d +
                 " (" + JSON.stringify(got.slice(d, d + 12)) + " for " + JSON.stringify(want.slice(d, d + 12)) + ")");
      console.log("WRONG " + wrong[wrong.length - 1]);
    } else console.log("right: " + what);
  }
  if (wrong.length) fail(wrong.join("\n"));
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  const problem = s ? await s.close() : undefined;
  if (browser) await browser.close();
  return problem;
});
