// Zip and unzip in the file list, in Debian's chromium: from the main screen
// open MyStorage, zip a folder from the editing toolbar, delete the folder
// from its own folder menu, unzip the archive (its question, the waiting
// alert) and answer the delete question. The archive's names are relative
// to the zipped folder, so its files come out beside the archive. Each step
// is checked on disk.
//   node zip_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { fail, runTest } from "./browser_setup.mjs";
import { openMyStorage, openRow } from "./file_screens_setup.mjs";

let s;

// Name below the zipped folder, text.
const files = [
  ["a.txt", "first file\n"],
  ["inner/b.txt", "second file, one folder down\n"],
];

async function main() {
  s = await openMyStorage("tarn-zip-", (storage) => {
    for (const [name, text] of files) {
      mkdirSync(join(storage, "Album", name, ".."), { recursive: true });
      writeFileSync(join(storage, "Album", name), text);
    }
  });
  const { page, storage } = s;
  const archive = join(storage, "Album.zip");
  await s.row("Album").waitFor();

  // Edit, pick the folder, Zip: the archive appears beside it.
  await s.navRight().click(); // Edit
  await s.tap("Album");
  await s.shot("zip-selected.png");
  await s.toolbarItem("Zip").click();
  await s.row("Album.zip").waitFor();
  await s.settled();
  if (!existsSync(archive)) fail("no archive on disk");
  // The archive holds the folder's files under names below the folder.
  let listing = "";
  try {
    listing = execFileSync("unzip", ["-Z1", archive]).toString();
  } catch {
    listing = readFileSync(archive, "latin1"); // names stand in the archive's headers
  }
  for (const [name] of files) if (!listing.includes(name)) fail("the archive lacks " + name + ": " + listing);
  if (listing.includes("Album/")) fail("the entry names hold the folder's own name: " + listing);
  await s.shot("zip-made.png");

  // The folder's own menu deletes it; the list comes back without it.
  await openRow(s, "Album");
  await page.locator("#shake").click();
  await s.sheetButton("Delete this folder").click();
  await s.shot("zip-delete-folder-question.png");
  await s.sheetButton("OK").click();
  await s.title("MyStorage").waitFor();
  await s.row("Album").waitFor({ state: "detached" });
  await s.settled();
  if (existsSync(join(storage, "Album"))) fail("the folder is still on disk");

  // A tap on the archive asks to unzip it; OK extracts under the waiting
  // alert, then the delete question comes.
  await s.tap("Album.zip");
  await s.sheetButton("OK").waitFor();
  await s.shot("zip-unzip-question.png");
  await s.sheetButton("OK").click();
  const question = s.alert();
  await question.locator("p", { hasText: "Delete the archive?" }).waitFor();
  await s.shot("zip-delete-archive-question.png");
  for (const [name, text] of files)
    if (readFileSync(join(storage, name), "utf8") !== text) fail(name + " did not come back as it was");
  if (!existsSync(archive)) fail("the archive went before the answer");
  await question.getByRole("button", { name: "OK" }).click();
  await s.row("Album.zip").waitFor({ state: "detached" });
  await s.row("a.txt").waitFor();
  await s.row("inner").waitFor();
  if (existsSync(archive)) fail("the archive is still on disk");
  if (!statSync(join(storage, "inner")).isDirectory()) fail("the extracted folder went too");
  await s.settled();
  await s.shot("zip-unzipped.png");

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
}

await runTest(main, async () => (s ? s.close() : undefined));
