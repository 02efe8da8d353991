// The PDF viewer in Debian's chromium, from the main screen's MyStorage list,
// on PDF files written here (and one locked with qpdf --encrypt):
// - the page picture is drawn in the page (its served picture and the
//   screenshot of the page view hold the page's coloured box);
// - the next-page button turns to page 2;
// - a search from page 2 for a word only on page 1 asks whether to search
//   from the beginning, and YES finds it on page 1;
// - the locked file asks for its password: a wrong one opens nothing, the
//   right one opens the pages.
//   node pdf_viewer_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium, playwright-core or qpdf is missing.
import { writeFileSync, existsSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { fail, runTest } from "./browser_setup.mjs";
import { openMyStorage, pdfBytes, pictureStats, servedPicture } from "./file_screens_setup.mjs";

if (!existsSync("/usr/bin/qpdf")) {
  console.log("skipped: qpdf is missing");
  process.exit(77);
}

let s;

// Each page: a filled box of its own colour and a line of text.
const pages = [
  { colour: "0 0 1", text: "The walrus page" },
  { colour: "1 0 0", text: "Second page" },
  { colour: "0 0.6 0", text: "Third page" },
];

// The share of a region's pixels in the colour: strong in its channel, weak
// in the others.
const strongest = (m) => ["red", "green", "blue"][m.indexOf(Math.max(...m))];

async function main() {
  s = await openMyStorage("tarn-pdf-", (storage) => {
    writeFileSync(join(storage, "pages.pdf"), pdfBytes(pages));
    execFileSync("qpdf", ["--encrypt", "right horse", "owner battery", "256", "--", join(storage, "pages.pdf"), join(storage, "locked.pdf")]);
  });
  const { page } = s;
  const pdfView = s.byKey("pdfView");
  const label = s.byKey("pageLabel");
  // The box of every page, as a fraction of the page: x 100-300 of 612,
  // y 192-292 of 792 from the top.
  const box = [[120 / 612, 210 / 792, 160 / 612, 60 / 792]];

  async function shownPage(number, colour, shotName) {
    await page.waitForFunction(
      ([n]) => {
        const v = [...document.querySelectorAll('[data-key="pdfView"]')].pop();
        return v && v.dataset.page === String(n) && v.style.backgroundImage.includes("/pic/");
      },
      [number],
    );
    await s.settled();
    const served = await pictureStats(page, await servedPicture(page, pdfView), box);
    if (strongest(served.regions[0].mean) !== colour)
      fail("page " + number + " is not drawn: its box reads " + JSON.stringify(served.regions[0]));
    await s.shot(shotName);
    // The page as the person sees it: not blank where the page is drawn.
    const seen = await pictureStats(page, await pdfView.screenshot(), [[0, 0, 1, 1]]);
    if (!(seen.regions[0].ink > 0.01)) fail("the page view is blank in " + shotName + ": " + JSON.stringify(seen.regions[0]));
  }

  // Open, see page 1, turn to page 2.
  await s.tap("pages.pdf");
  await pdfView.waitFor();
  await shownPage(1, "blue", "pdf-page-1.png");
  await s.toolbarItem("\u25b6").click();
  await shownPage(2, "red", "pdf-page-2.png");
  if (!(await label.innerText()).includes("2")) fail("the page label says " + (await label.innerText()));

  // Search from page 2 for the word of page 1: the question, then the hit.
  await s.toolbarItem("Search").click();
  const field = page.locator(".k-textfield").last();
  await field.waitFor();
  await field.fill("walrus");
  await s.shot("pdf-search-typed.png");
  await field.press("Enter");
  const question = s.alert();
  await question.locator("p", { hasText: "Try to find from the beginning" }).waitFor();
  await s.shot("pdf-search-question.png");
  await question.getByRole("button", { name: "YES" }).click();
  await shownPage(1, "blue", "pdf-search-hit.png");
  await s.byKey("searchControl").waitFor();

  await s.back();
  await s.title("MyStorage").waitFor();
  await s.settled();

  // The locked file: a wrong password opens nothing, the right one the pages.
  const answers = [
    { password: "wrong horse", opens: false },
    { password: "right horse", opens: true },
  ];
  for (const a of answers) {
    await s.tap("locked.pdf");
    const ask = s.alert();
    await ask.locator("h1", { hasText: "PDF password" }).waitFor();
    await ask.locator("input").fill(a.password);
    await s.shot("pdf-password-" + (a.opens ? "right" : "wrong") + ".png");
    await ask.getByRole("button", { name: "OK" }).click();
    if (a.opens) {
      await pdfView.waitFor();
      await shownPage(1, "blue", "pdf-unlocked.png");
    } else {
      await ask.waitFor({ state: "detached" });
      await s.settled();
      if ((await pdfView.count()) !== 0) fail("a wrong password opened the pages");
    }
  }

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
}

await runTest(main, async () => (s ? s.close() : undefined));
