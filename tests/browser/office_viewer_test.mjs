// Office documents opened from MyStorage/Documents in Debian's chromium, an
// .rtf and a .doc (made from it by LibreOffice), first on a phone (the
// document screen: the converted page and its page dots over the web view)
// and then on a tablet (the document preview): the page is drawn where the
// person sees it, not only served); on the phone, reports long enough that
// their page dots would not fit the screen.
//   node office_viewer_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium, playwright-core or LibreOffice is missing.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fail, launchChromium, runTest } from "./browser_setup.mjs";
import { closeWalk, openApp, openRow, pictureStats, servedPicture } from "./file_screens_setup.mjs";

if (!existsSync("/usr/bin/soffice")) {
  console.log("skipped: LibreOffice (soffice) is missing");
  process.exit(77);
}

// A letter in large black type: its page holds plenty of ink.
const letter = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\\f0\\fs160 WALRUS\\par WALRUS\\par}";

const screens = [];
let browser, made;

// The .rtf and a .doc LibreOffice makes of it, once for both devices.
function makeDocuments() {
  made = mkdtempSync(join(tmpdir(), "tarn-office-made-"));
  writeFileSync(join(made, "letter.rtf"), letter);
  execFileSync("soffice", ["--headless", "--norestore", "-env:UserInstallation=file://" + join(made, "profile"),
                           "--convert-to", "doc", "--outdir", made, join(made, "letter.rtf")], { stdio: "ignore" });
  if (!existsSync(join(made, "letter.doc"))) fail("LibreOffice made no .doc of the letter");
  copyFileSync(join(made, "letter.doc"), join(made, "memo.doc"));
}

// The page of the named view drawn: a picture is served for it, it holds
// the letter's ink, and the view as shown on the screen holds ink too.
async function pageDrawn(s, key, what) {
  const view = s.byKey(key);
  await s.page.waitForFunction(
    (k) => { const v = [...document.querySelectorAll(`#screen [data-key="${k}"]`)].pop();
             return v && v.style.backgroundImage.includes("/pic/"); },
    key, { timeout: 180000 });
  await s.settled();
  const served = await pictureStats(s.page, await servedPicture(s.page, view), [[0, 0, 1, 1]]);
  if (!(served.regions[0].ink > 0.01)) fail(what + ": the served page is blank " + JSON.stringify(served.regions[0]));
  if (!(await view.isVisible())) fail(what + ": the page view is not drawn in the screen");
  const seen = await pictureStats(s.page, await view.screenshot(), [[0, 0, 1, 1]]);
  if (!(seen.regions[0].ink > 0.01)) fail(what + ": the page view is blank on the screen " + JSON.stringify(seen.regions[0]));
}

async function walk(idiom) {
  const s = await openApp("tarn-office-", (storage) => {
    mkdirSync(join(storage, "Documents"), { recursive: true });
    copyFileSync(join(made, "letter.rtf"), join(storage, "Documents", "letter.rtf"));
    copyFileSync(join(made, "memo.doc"), join(storage, "Documents", "memo.doc"));
  }, { browser, args: () => ["--idiom", idiom],
        page: idiom === "tablet" ? { viewport: { width: 1000, height: 1200 } } : {} });
  screens.push(s);
  await openRow(s, "MyStorage");
  await openRow(s, "Documents");
  for (const name of ["letter.rtf", "memo.doc"]) {
    const what = `${name} on a ${idiom}`;
    await openRow(s, name);
    if (idiom === "phone") {
      await pageDrawn(s, "pdfView", what);
      const dots = s.byKey("pageControl");
      if (!(await dots.isVisible())) fail(what + ": the page dots are not drawn");
      await s.shot(`office-${name.replace(".", "-")}-${idiom}.png`);
      await s.back();
    } else {
      await pageDrawn(s, "previewPage", what);
      await s.shot(`office-${name.replace(".", "-")}-${idiom}.png`);
      await s.page.locator(".k-navbar .item.left", { hasText: "Done" }).last().click();
    }
    await s.title("Documents").waitFor();
    await s.settled();
  }
  if (s.problems.length) fail(`${idiom}: ` + s.problems.join("; "));
}

// Reports of many pages on a phone: the page control fits the screen, with
// closer, smaller dots or, past those, the page's number of the count, and
// its dots and steps go to their pages.
async function longDocuments() {
  const report = (pages) => "{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}\\f0\\fs48 " +
    Array.from({ length: pages }, (_, i) => `Part ${i + 1}`).join("\\page ") + "}";
  const rows = [
    { name: "short.rtf", pages: 12, look: "dots", tap: '.dot[data-index="3"]', then: 4 },
    { name: "middle.rtf", pages: 25, look: "small dots", tap: '.dot[data-index="20"]', then: 21 },
    { name: "long.rtf", pages: 60, look: "a count", tap: ".step >> nth=1", then: 2, count: "2 / 60" },
  ];
  const s = await openApp("tarn-office-long-", (storage) => {
    mkdirSync(join(storage, "Documents"), { recursive: true });
    for (const r of rows) writeFileSync(join(storage, "Documents", r.name), report(r.pages));
  }, { browser });
  screens.push(s);
  await openRow(s, "MyStorage");
  await openRow(s, "Documents");
  for (const r of rows) {
    const what = `${r.name} of ${r.pages} pages (${r.look})`;
    await openRow(s, r.name);
    const control = s.byKey("pageControl");
    await control.waitFor({ timeout: 180000 });
    await s.settled();
    const seen = await control.evaluate((c) => {
      const box = c.getBoundingClientRect(), screen = document.getElementById("screen").getBoundingClientRect();
      const parts = [...c.children].map((d) => d.getBoundingClientRect());
      return { dots: c.querySelectorAll(".dot").length, text: c.textContent, small: c.classList.contains("small"),
               inside: parts.every((p) => p.left >= Math.max(box.left, screen.left) - 1 && p.right <= Math.min(box.right, screen.right) + 1) };
    });
    if (!seen.inside) fail(what + ": the page control runs past the screen");
    if (r.look === "a count" ? seen.dots !== 0 || !seen.text.includes(`1 / ${r.pages}`) : seen.dots !== r.pages)
      fail(`${what}: shows ${seen.dots} dots and "${seen.text}"`);
    if (seen.small !== (r.look === "small dots")) fail(`${what}: ${seen.small ? "small" : "usual"} dots`);
    await control.locator(r.tap).click();
    await s.page.waitForFunction((n) => [...document.querySelectorAll('#screen [data-key="pdfView"]')].pop()?.dataset.page === String(n),
                                 r.then, { timeout: 60000 });
    if (r.count) await control.getByText(r.count).waitFor();
    else await control.locator(`.dot.on[data-index="${r.then - 1}"]`).waitFor();
    await s.shot(`office-${r.name.replace(".", "-")}-page-${r.then}.png`);
    await s.back();
    await s.title("Documents").waitFor();
    await s.settled();
  }
  if (s.problems.length) fail("long documents: " + s.problems.join("; "));
}

async function main() {
  makeDocuments();
  browser = await launchChromium();
  await walk("phone");
  await longDocuments();
  await walk("tablet");
}

runTest(main, async () => {
  const problem = await closeWalk(screens, [], browser);
  if (made) rmSync(made, { recursive: true, force: true });
  return problem;
});
