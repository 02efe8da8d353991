// The about screen and the access page as a person opens them from the main
// screen, in Debian's chromium: the about screen lists the version and the
// addresses; the access page quotes an e-mail holding markup as plain text.
// Screenshots go into the output folder.
//   node info_pages_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { outDir, fail, runTest } from "./browser_setup.mjs";
import { openApp } from "./file_screens_setup.mjs";

const mail = "a<b>bold</b>@example.com";
let s;

async function main() {
  s = await openApp("tarn-info-", () => {}, {
    defaults: { email_preference: mail, yourname_preference: "Browser Test" },
    endpoints: { production: { web: "relay.example" } },
  });
  const { page } = s;

  // The about screen: the Info button on the left of the bar.
  await page.locator(".k-navbar .item.left").first().click();
  await page.getByText("Version").first().waitFor();
  await page.getByText("Relay address").first().waitFor();
  await s.shot("about-screen.png");
  await page.locator(".k-navbar .item.left").first().click();
  await page.getByText("MyStorage").first().waitFor();

  // The access page: its row on the main screen.
  await page.locator(".k-cell", { hasText: "How to reach your phone from a browser" }).first().click();
  const frame = page.frameLocator("iframe.web").first();
  await frame.getByText("How to reach this device").waitFor();
  const shown = await frame.locator("body").innerText();
  if (!shown.includes(mail)) fail("the e-mail is not shown as typed: " + shown);
  if ((await frame.locator("b b, p b b").count()) !== 0) fail("the e-mail's markup became elements");
  const bolds = await frame.locator("b").allInnerTexts();
  if (bolds.some((t) => t === "bold")) fail("the e-mail's <b> was drawn as bold");
  await s.shot("access-page.png");
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
