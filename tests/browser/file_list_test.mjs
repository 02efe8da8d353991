// The file list as a person uses it, in Debian's chromium: from the main
// screen open MyStorage, shake for the folder menu, make a folder and a
// text file, type into the file and save it, rename it from the editing
// toolbar and swipe it away. Each step is checked on disk too. Screenshots
// go into the output folder.
//   node file_list_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, runTest, stopChild, spawnApp, screenUrl, freePortBase } from "./browser_setup.mjs";

const home = mkdtempSync(join(tmpdir(), "tarn-filelist-"));
const storage = join(home, "Documents", "httpd", "MyStorage");
let app;
let browser;

async function main() {
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(
    join(home, "Library", "Preferences", "defaults.json"),
    JSON.stringify({
      email_preference: "owner@example.com",
      qnpassword_preference: "open sesame",
      qn_account: "relay-account",
      qn_password: "relay-password",
      nodename_preference: "node-one",
      use_buruburuview: true,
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

  const screen = page.locator("#screen");
  const settled = () => page.locator('#screen[data-ignoring="no"]').waitFor({ timeout: 10000 });
  const row = (name) => screen.locator(".k-cell", { hasText: name }).first();
  const alert = page.locator(".alert").last();
  const sheetButton = (title) => page.locator(".k-sheet button", { hasText: title }).first();
  const navRight = () => page.locator(".k-navbar .item.right").last();
  const waitFor = async (what, cond) => {
    for (let i = 0; i < 100; i++) {
      if (cond()) return;
      await page.waitForTimeout(100);
    }
    fail(what);
  };

  // The main screen's MyStorage row opens the list on the folder.
  await page.getByText("MyStorage").first().waitFor({ timeout: 20000 });
  await settled();
  await row("MyStorage").click();
  await page.locator(".k-navbar .title", { hasText: "MyStorage" }).waitFor();
  await settled();
  await page.screenshot({ path: join(outDir, "file-list.png") });

  // A shake opens the folder menu: a new folder.
  await page.locator("#shake").click();
  await sheetButton("New folder").click();
  await alert.locator("input").fill("Notes");
  await alert.getByRole("button", { name: "OK" }).click();
  await row("Notes").waitFor();
  if (!statSync(join(storage, "Notes")).isDirectory()) fail("the folder is not on disk");

  // A new text file opens in the editor.
  await page.locator("#shake").click();
  await sheetButton("New text file").click();
  await alert.locator("input").fill("memo");
  await page.screenshot({ path: join(outDir, "file-list-new-file.png") });
  await alert.getByRole("button", { name: "OK" }).click();
  await page.locator(".k-navbar .title", { hasText: "memo.txt" }).waitFor();
  if (readFileSync(join(storage, "memo.txt"), "utf8") !== "") fail("the new file is not empty");
  await settled();
  const text = page.locator("textarea").first();
  await text.click();
  await page.keyboard.type("Tarnwick notes\nsecond line\n");
  await page.screenshot({ path: join(outDir, "file-list-editor.png") });
  await navRight().click();
  await sheetButton("Save").click();
  await waitFor("the typed text was not saved", () =>
    readFileSync(join(storage, "memo.txt"), "utf8") === "Tarnwick notes\nsecond line\n");
  await page.locator(".k-navbar .item.back").last().click();
  await row("memo.txt").waitFor();
  await settled();

  // Rename from the editing toolbar.
  await navRight().click(); // Edit
  await row("memo.txt").click();
  await page.locator(".k-toolbar .item:not(.off)", { hasText: "Rename" }).first().click();
  const field = page.locator(".modal input").first();
  await field.waitFor();
  if ((await field.inputValue()) !== "memo.txt") fail("the dialog does not show the current name");
  await field.fill("renamed.txt");
  await page.screenshot({ path: join(outDir, "file-list-rename.png") });
  await page.locator(".modal .k-navbar .item.right").click(); // Save
  await row("renamed.txt").waitFor();
  if (existsSync(join(storage, "memo.txt")) || !existsSync(join(storage, "renamed.txt"))) fail("not renamed on disk");
  if (readFileSync(join(storage, "renamed.txt"), "utf8") !== "Tarnwick notes\nsecond line\n") fail("renaming changed the text");
  await page.screenshot({ path: join(outDir, "file-list-renamed.png") });

  // A swipe shows the row's delete button; it removes the file.
  const target = row("renamed.txt");
  const box = await target.boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 40, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
  await target.locator(".delete").click();
  await target.waitFor({ state: "detached" });
  if (existsSync(join(storage, "renamed.txt"))) fail("the file is still on disk");
  if (!existsSync(join(storage, "Notes"))) fail("the folder went too");
  await page.screenshot({ path: join(outDir, "file-list-deleted.png") });

  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (browser) await browser.close();
  if (app) await stopChild(app);
  rmSync(home, { recursive: true, force: true });
  if (app && app.exitCode) return "the app ended with " + app.exitCode;
});
