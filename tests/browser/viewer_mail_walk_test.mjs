// The viewers' mail, the folder properties and document interaction, walked
// in Debian's chromium as a person does it:
//  1. a picture's viewer mails a link to a contact picked in the contact
//     picker (the address book is a vCard file in the app's home); the mail
//     goes to the relay (tools/form_double over HTTPS under a CA made at run
//     time), which receives it for that address with the file's link, and
//     the share link is in public_html/Share;
//  2. the folder button of the file list opens the folder's properties: a
//     text file is created there (and opens in the text viewer), a folder
//     too; names that climb out of the folder or are hidden make nothing;
//  3. the PDF viewer's right button opens the file's properties;
//  4. on a tablet a .doc tapped in the list shows its preview, whose action
//     button offers the open-in menu, and Copy there takes the file; the
//     list's Send menu (which has no Cancel) stands beside its button and
//     closes on a tap beside it, and on Escape, having sent nothing.
// Screenshots (viewer-mail-*.png) go into the output folder.
//   node viewer_mail_walk_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fail, launchChromium, runTest, startPeer, peerEvents, tapRow, WAIT } from "./browser_setup.mjs";
import { closeWalk, openApp, pdfBytes, rgbPng } from "./file_screens_setup.mjs";

const opened = [];
const peers = [];
let browser;

const seen = (locator, timeout = WAIT) => locator.waitFor({ timeout });

// A small PNG: w x h pixels of one colour.
function png(w, h, [r, g, b]) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    rows.push(Buffer.from([0]));
    rows.push(Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat()));
  }
  return rgbPng(w, h, Buffer.concat(rows));
}

const contacts =
  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Friend;Hana;;;\r\nFN:Hana Friend\r\nEMAIL;TYPE=HOME:hana.friend@example.org\r\n" +
  "EMAIL;TYPE=WORK:hana@work.example.com\r\nEND:VCARD\r\n" +
  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Able;Ken;;;\r\nFN:Ken Able\r\nTEL:+81 3 1234 5678\r\nEND:VCARD\r\n";

// The picture's viewer, then its toolbar's contact picker.
async function openThePickerFromThePicture(s) {
  await s.tap("sunset.png");
  await seen(s.byKey("imageView"));
  await s.settled();
  await s.toolbarItem("Mail a link to a contact").click();
  await seen(s.title("All Contacts"));
}

async function mailFromTheViewer() {
  const work = mkdtempSync(join(tmpdir(), "tarn-relay-"));
  const relay = await startPeer("form_double/form_double.py", [
    work,
    JSON.stringify({ tls: true, routes: { "/tarnwick/sendmail.php": { status: 200, body: "ok" } } }),
  ]);
  peers.push(relay.peer);
  const s = await openApp(
    "tarn-viewer-mail-",
    (storage, home) => {
      writeFileSync(join(storage, "sunset.png"), png(64, 48, [230, 120, 40]));
      mkdirSync(join(home, "AddressBook"), { recursive: true });
      writeFileSync(join(home, "AddressBook", "friends.vcf"), contacts);
      writeFileSync(join(storage, "doc.pdf"), pdfBytes([{ colour: "0 0 1" }]));
    },
    {
      defaults: { mail_relay_url: "https://127.0.0.1:" + relay.port, yourname_preference: "Walker" },
      endpoints: { production: { web: "relay.example.net" }, caFile: relay.ca },
      browser,
    },
  );
  opened.push(s);
  await s.tap("MyStorage");
  await s.title("MyStorage").waitFor();
  await s.settled();

  // The picture's viewer: its toolbar mails a link to a contact.
  await openThePickerFromThePicture(s);
  await seen(s.row("Hana Friend"));
  await seen(s.row("Ken Able"));
  await s.settled();
  await s.shot("viewer-mail-picker.png");
  await s.tap("Hana Friend");
  await seen(s.title("Hana Friend"));
  await seen(s.row("hana@work.example.com"));
  await s.settled();
  await s.shot("viewer-mail-person.png");
  await s.tap("hana@work.example.com");
  const sent = s.alertWith("Done");
  await seen(sent);
  await s.shot("viewer-mail-sent.png");

  const requests = peerEvents(relay.peer, "request").filter((e) => e.path === "/tarnwick/sendmail.php");
  if (requests.length !== 1) fail("the relay received " + JSON.stringify(requests));
  const form = requests[0].form;
  if (JSON.stringify(form.to) !== JSON.stringify(["hana@work.example.com"])) fail("mailed to " + JSON.stringify(form.to));
  if (JSON.stringify(form.from) !== JSON.stringify(["owner@example.com"])) fail("mailed from " + JSON.stringify(form.from));
  if (!form.body || !form.body[0].endsWith("/public_html/Share/sunset.png")) fail("the body reads " + JSON.stringify(form.body));
  const link = join(s.storage, "..", "public_html", "Share", "sunset.png");
  if (!lstatSync(link).isSymbolicLink() || readlinkSync(link) !== join(s.storage, "sunset.png"))
    fail("no share link to the picture");
  await sent.getByRole("button", { name: "OK" }).click();
  await s.back();
  await s.title("MyStorage").waitFor();
  await s.settled();

  // Cancel closes the picker and sends nothing.
  await openThePickerFromThePicture(s);
  await s.settled();
  await s.page.locator(".k-navbar .item.left", { hasText: "Cancel" }).last().click();
  await s.title("All Contacts").waitFor({ state: "detached" });
  if (peerEvents(relay.peer, "request").length !== 1) fail("a cancelled pick sent a mail");
  await s.back();
  await s.title("MyStorage").waitFor();
  await s.settled();

  // The PDF viewer's right button opens the file's properties.
  await s.tap("doc.pdf");
  await seen(s.byKey("pageLabel"));
  await s.settled();
  await s.navRight().click();
  await seen(s.title("Properties"));
  await seen(s.row("Send the file"));
  await s.settled();
  await s.shot("viewer-mail-pdf-properties.png");
  await s.navRight().click(); // Done
  await s.title("Properties").waitFor({ state: "detached" });
  await seen(s.byKey("pageLabel"));
  await s.back();
  await s.title("MyStorage").waitFor();
  await s.settled();
  return s;
}

async function folderProperties(s) {
  const alert = s.alert();
  await s.byKey("dirProperties").click();
  await seen(s.title("Properties"));
  await seen(s.page.getByText("Folder: MyStorage"));
  await s.settled();
  await s.shot("viewer-mail-folder-properties.png");
  const create = (key) => s.byKey(key).click();

  // A text file: the name gets its extension and opens in the viewer.
  await create("createTextFileButton");
  await alert.locator("input").fill("plans");
  await s.shot("viewer-mail-folder-new-file.png");
  await alert.getByRole("button", { name: "OK" }).click();
  await seen(s.title("plans.txt"));
  if (!statSync(join(s.storage, "plans.txt")).isFile()) fail("the text file is not on disk");
  await s.settled();
  await s.back();
  await seen(s.title("Properties"));
  await s.settled();

  // Names that climb out or hide make nothing; the screen stays.
  const before = readdirSync(join(s.storage, "..")).sort().join(",");
  for (const refused of ["../escaped", ".htpasswd", ".hidden", "a/b"]) {
    await create("createDirectoryButton");
    await alert.locator("input").fill(refused);
    if (refused === ".htpasswd") await s.shot("viewer-mail-folder-refused-name.png");
    await alert.getByRole("button", { name: "OK" }).click();
    await s.settled();
    await seen(s.title("Properties"));
  }
  for (const refused of ["../escaped.txt", ".htpasswd"]) {
    await create("createTextFileButton");
    await alert.locator("input").fill(refused);
    await alert.getByRole("button", { name: "OK" }).click();
    await s.settled();
    await seen(s.title("Properties"));
  }
  if (readdirSync(join(s.storage, "..")).sort().join(",") !== before) fail("a refused name made something beside MyStorage");
  for (const name of readdirSync(s.storage)) if (name.startsWith(".")) fail("a hidden item was made: " + name);
  if (existsSync(join(s.storage, "a"))) fail("a name with a slash made a folder");

  // A folder: made, and the screen stays.
  await create("createDirectoryButton");
  await alert.locator("input").fill("Letters");
  await alert.getByRole("button", { name: "OK" }).click();
  await s.waitFor("the folder was not made", () => existsSync(join(s.storage, "Letters")));
  if (!statSync(join(s.storage, "Letters")).isDirectory()) fail("Letters is not a folder");
  await s.settled();
  await seen(s.title("Properties"));

  // Back in the list both show.
  await s.back();
  await s.title("MyStorage").waitFor();
  await seen(s.row("Letters"));
  await seen(s.row("plans.txt"));
  await s.settled();
  await s.shot("viewer-mail-folder-list.png");
}

async function tabletDocument() {
  const docBytes = Buffer.from("\xd0\xcf\x11\xe0 a word document stand-in", "latin1");
  const s = await openApp("tarn-tablet-doc-", (storage) => writeFileSync(join(storage, "report.doc"), docBytes), {
    args: () => ["--idiom", "tablet"],
    // No converter: LibreOffice runs only in the walk of office documents.
    env: { TARN_SOFFICE: "/nonexistent/soffice" },
    browser,
    page: { viewport: { width: 900, height: 1100 } },
  });
  opened.push(s);
  await s.tap("MyStorage");
  await s.title("MyStorage").waitFor();
  await s.settled();
  await s.tap("report.doc");
  await seen(s.title("report.doc"));
  await seen(s.byKey("previewKind"));
  await s.settled();
  await s.shot("viewer-mail-tablet-preview.png");
  await s.navRight().click(); // the action button
  const copy = s.sheetButton("Copy");
  await seen(copy);
  await seen(s.page.locator(".k-sheet", { hasText: "report.doc" }).last());
  await s.shot("viewer-mail-tablet-open-in.png");
  await copy.click();
  await copy.waitFor({ state: "detached" });
  await s.settled();
  await s.page.locator(".k-navbar .item.left", { hasText: "Done" }).last().click();
  await seen(s.title("MyStorage"));
  await s.settled();

  // The Send menu of a selected file, closed by a tap beside it, then by
  // Escape.
  await s.navRight().click(); // Edit
  // In editing mode (else the tap would open the file).
  await seen(s.page.locator(".k-navbar .item.right", { hasText: "Done" }).last());
  await s.settled();
  await tapRow(s.row("report.doc"));
  await seen(s.toolbarItem("Send"));
  await s.settled();
  const menu = s.page.locator(".k-sheet", { hasText: "Mail the file" });
  for (const how of ["tap", "Escape"]) {
    await s.toolbarItem("Send").click();
    await seen(menu);
    await s.settled();
    const box = await menu.boundingBox(), send = await s.toolbarItem("Send").boundingBox();
    if (!(box.y + box.height <= send.y + 1 && box.x <= send.x + send.width && box.x + box.width >= send.x))
      fail("the Send menu is not beside its button: " + JSON.stringify({ box, send }));
    if (how === "tap") await s.shot("viewer-mail-tablet-send-menu.png");
    if (how === "tap") {
      const screen = await s.page.locator("#screen").boundingBox();
      await s.page.mouse.click(screen.x + 40, screen.y + screen.height / 3);
    } else {
      await s.page.keyboard.press("Escape");
    }
    await menu.waitFor({ state: "detached" });
    await s.settled();
    if (how === "tap") await s.shot("viewer-mail-tablet-send-menu-closed.png");
    if (await s.page.locator(".alert").count()) fail("closing the Send menu (" + how + ") showed an alert");
    await seen(s.title("MyStorage"));
  }
}

async function main() {
  browser = await launchChromium();
  const s = await mailFromTheViewer();
  await folderProperties(s);
  await tabletDocument();
  for (const o of opened) if (o.problems.length) fail("page errors: " + o.problems.join("; "));
}

await runTest(main, () => closeWalk(opened, peers, browser));
