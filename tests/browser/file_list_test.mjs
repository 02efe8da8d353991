// The file list as a person uses it, in Debian's chromium: from the main
// screen open MyStorage, shake for the folder menu, make a folder and a
// text file, type into the file and save it, rename it from the editing
// toolbar and swipe it away. Each step is checked on disk too. Screenshots
// go into the output folder.
//   node file_list_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, runTest, swipeLeft } from "./browser_setup.mjs";
import { openMyStorage } from "./file_screens_setup.mjs";

let s;

async function main() {
  // The main screen's MyStorage row opens the list on the folder.
  s = await openMyStorage("tarn-filelist-", () => {});
  const { page, storage, row, sheetButton, navRight, waitFor } = s;
  const alert = s.alert();
  await s.shot("file-list.png");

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
  await s.shot("file-list-new-file.png");
  await alert.getByRole("button", { name: "OK" }).click();
  await s.title("memo.txt").waitFor();
  if (readFileSync(join(storage, "memo.txt"), "utf8") !== "") fail("the new file is not empty");
  await s.settled();
  const text = page.locator("textarea").first();
  await text.click();
  await page.keyboard.type("Tarnwick notes\nsecond line\n");
  await s.shot("file-list-editor.png");
  await navRight().click();
  await sheetButton("Save").click();
  await waitFor("the typed text was not saved", () =>
    readFileSync(join(storage, "memo.txt"), "utf8") === "Tarnwick notes\nsecond line\n");
  await s.back();
  await row("memo.txt").waitFor();
  await s.settled();

  // Rename from the editing toolbar.
  await navRight().click(); // Edit
  // The table is drawn in its editing look before a row is picked in it.
  await s.settled();
  await row("memo.txt").click();
  await s.toolbarItem("Rename").click();
  const field = page.locator(".modal input").first();
  await field.waitFor();
  if ((await field.inputValue()) !== "memo.txt") fail("the dialog does not show the current name");
  await field.fill("renamed.txt");
  await s.shot("file-list-rename.png");
  await page.locator(".modal .k-navbar .item.right").click(); // Save
  await row("renamed.txt").waitFor();
  if (existsSync(join(storage, "memo.txt")) || !existsSync(join(storage, "renamed.txt"))) fail("not renamed on disk");
  if (readFileSync(join(storage, "renamed.txt"), "utf8") !== "Tarnwick notes\nsecond line\n") fail("renaming changed the text");
  await s.shot("file-list-renamed.png");

  // A swipe shows the row's delete button; it removes the file.
  const target = row("renamed.txt");
  await swipeLeft(page, target);
  await target.locator(".delete").click();
  await target.waitFor({ state: "detached" });
  if (existsSync(join(storage, "renamed.txt"))) fail("the file is still on disk");
  if (!existsSync(join(storage, "Notes"))) fail("the folder went too");
  await s.shot("file-list-deleted.png");

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
