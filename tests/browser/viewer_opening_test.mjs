// Heavy files opened from the MyStorage list in Debian's chromium: a PNG of
// 7000 by 7000 pixels in few bytes, a text of 9 MiB in one line and a PDF of
// 200,000 pages. Each viewer is pushed at once with its loading state (the
// picture's and the PDF's are caught and saved as screenshots), and Back
// tapped while the file is still being read brings the list back. The app
// holds the picture's and the PDF's opens until they are stopped
// (TARN_TEST_HOLD_OPENS), so the read is certainly under way when Back is
// tapped however fast the machine; the list answers within a bound (8 s)
// that a loaded machine keeps far from, where the old main-loop reads held
// the page for the whole decode.
//   node viewer_opening_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, runTest, tapRow } from "./browser_setup.mjs";
import { openMyStorage, rgbPng } from "./file_screens_setup.mjs";

const backBoundMs = Number(process.env.BACK_BOUND_MS || 8000);

let s;

// An RGB PNG of side by side pixels, all black: every row is a filter byte
// and zeros, so it deflates to a few hundred kilobytes and decodes to 147 MB.
function hugePng(side) {
  return rgbPng(side, side, Buffer.alloc(side * (1 + side * 3)), 9);
}

// A PDF of many pages that all draw one content stream, with exact
// cross-reference offsets.
function manyPagesPdf(pages) {
  const parts = ["%PDF-1.7\n"];
  let length = parts[0].length;
  const offsets = [];
  const add = (body) => {
    offsets.push(length);
    const text = `${offsets.length} 0 obj\n${body}\nendobj\n`;
    parts.push(text);
    length += text.length;
  };
  const kids = [];
  for (let i = 0; i < pages; i++) kids.push(`${4 + i} 0 R`);
  const content = "0 0 1 rg 100 500 200 100 re f\n";
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add(`<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages} >>`);
  add(`<< /Length ${content.length} >>\nstream\n${content}endstream`);
  for (let i = 0; i < pages; i++) add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>");
  const xref = length;
  const rows = [`xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`];
  for (const o of offsets) rows.push(String(o).padStart(10, "0") + " 00000 n \n");
  rows.push(`trailer\n<< /Size ${offsets.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  return Buffer.from(parts.join("") + rows.join(""), "latin1");
}

// 9 MiB of UTF-8 text without a line feed.
function oneLongLine() {
  const words = "one line of text that never ends ";
  return Buffer.from(words.repeat(Math.ceil((9 << 20) / words.length)).slice(0, 9 << 20), "latin1");
}

async function main() {
  s = await openMyStorage(
    "tarn-opens-",
    (storage) => {
      writeFileSync(join(storage, "huge.png"), hugePng(7000));
      writeFileSync(join(storage, "long.txt"), oneLongLine());
      writeFileSync(join(storage, "many.pdf"), manyPagesPdf(200000));
    },
    { env: { TARN_TEST_HOLD_OPENS: "picture,pdf" } },
  );
  const { page } = s;
  const spinnerShown = () =>
    page.evaluate(() => {
      const v = [...document.querySelectorAll('#screen [data-key="openingSpinner"]')].pop();
      return !!v && v.offsetParent !== null && getComputedStyle(v).visibility !== "hidden";
    });

  const files = [
    { row: "huge.png", shot: "opening-picture.png", heavy: true },
    { row: "many.pdf", shot: "opening-pdf.png", heavy: true },
    { row: "long.txt", shot: "opening-text.png", heavy: false },
  ];
  for (const f of files) {
    await tapRow(s.row(f.row));
    // The viewer is there at once; a heavy file's open is held, so it is
    // still being read once the screen takes touches again (the shake
    // badge holds them for a second).
    if (f.heavy) {
      await s.byKey("openingSpinner").waitFor();
      await s.settled();
      await s.shot(f.shot);
      if (!(await spinnerShown())) fail(f.row + ": the loading state has gone while the open is held");
    } else {
      await s.title(f.row).waitFor();
      await s.settled();
      await s.shot(f.shot);
    }
    const tapped = Date.now();
    await s.back();
    await s.title("MyStorage").waitFor({ timeout: backBoundMs });
    const answered = Date.now() - tapped;
    console.log(f.row + ": Back answered in " + answered + " ms");
    if (answered > backBoundMs) fail(f.row + ": Back took " + answered + " ms");
    await s.settled();
  }

  // The text left to open shows its start, no more than the preview sends.
  await tapRow(s.row("long.txt"));
  await page.waitForFunction(() => {
    const t = document.querySelector("textarea");
    return t && t.model && t.model.length > 100000 && t.model.length <= 256 << 10;
  });
  await s.shot("opened-text.png");
  await s.back();
  await s.title("MyStorage").waitFor();

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
