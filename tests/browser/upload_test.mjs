// Drives the directory page of the web server in Debian's chromium: a file
// with a hostile name and a folder with a space are listed as text, a
// 20 MiB file goes up through the upload form while a second page polls its
// progress until the bar reaches 100, two ticked files are deleted through
// the confirmation dialog, a visitor without credentials is refused the
// upload, and a page of another site that the signed-in owner opens posts
// both forms in vain (403, nothing stored or deleted). An upload that
// fills the disk (a small tmpfs folder) and one whose connection is cut
// halfway leave the file they would replace as it was, with no temporary
// file; the first answers 507 over the folder's page with its full-disk
// notice. Saves screenshots into the output folder.
//   node upload_test.mjs <tarnwick-httpd-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, mkdirSync, writeFileSync, readFileSync, readdirSync, statSync } from "node:fs";
import { connect } from "node:net";
import { createServer as createHttpServer } from "node:http";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { randomBytes } from "node:crypto";
import { binary, outDir, fail, freePorts, launchChromium, runTest, stopChild, WAIT } from "./browser_setup.mjs";

const HOSTILE = "a\"<b>'.txt";
const SPACED = "my folder";
const BIG = 20 * 1048576;
const work = mkdtempSync(join(tmpdir(), "tarn-upload-"));
const www = join(work, "www");
const share = join(www, "share");
const small = join(share, "small");
let server;
let browser;
let otherSite;
let mounted = false;

async function until(what, test, ms = WAIT) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  fail("gave up waiting for " + what);
}

function startServer(port) {
  mkdirSync(join(share, SPACED), { recursive: true });
  mkdirSync(join(work, "uploads"), { recursive: true });
  mkdirSync(join(work, "probe"), { recursive: true });
  writeFileSync(join(share, HOSTILE), "hostile\n");
  writeFileSync(join(share, SPACED, "inside.txt"), "inside\n");
  for (const f of ["tick1.txt", "keep.txt"]) writeFileSync(join(share, f), f + "\n");
  writeFileSync(join(work, "users"), "alice:wonder\n");
  writeFileSync(join(work, "ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
  writeFileSync(
    join(work, "httpd.conf"),
    [
      `server.document-root = "${www}"`,
      `server.port = ${port}`,
      `server.upload-dirs = ( "${join(work, "uploads")}" )`,
      `server.errorlog = "${join(work, "error.log")}"`,
      `mimetype.assign = ( ".txt" => "text/plain", ".bin" => "application/octet-stream" )`,
      `dir-listing.activate = "enable"`,
      `dir-listing.show-upload = "enable"`,
      `dir-listing.upload-label = "Upload"`,
      `dir-listing.delete-label = "Delete"`,
      `dir-listing.reload-label = "Reload"`,
      `dir-listing.delete-mess = "Delete the ticked files?"`,
      `dir-listing.full-mess = "<p id=\\"full\\">The disk is full: the upload was not stored.</p>"`,
      `postfile.dir = "enable"`,
      `auth.backend = "plain"`,
      `auth.backend.plain.userfile = "${join(work, "users")}"`,
      // Anyone may look; storing and deleting needs a login.
      `$HTTP["request-method"] == "POST" {`,
      `  auth.require = ( "/" => ( "method" => "basic", "realm" => "Tarnwick", "require" => "valid-user" ) )`,
      `}`,
      "",
    ].join("\n"),
  );
  server = spawn(
    binary,
    ["--config", join(work, "httpd.conf"), "--account", "browser", "--broker", "https://broker.invalid/qn",
     "--ca-file", join(work, "ca.pem"), "--upload-dir", join(work, "uploads"), "--direct", "--quiet"],
    { stdio: ["ignore", "inherit", "inherit"], env: { ...process.env, TARNWICK_PASSWORD: "unused" } },
  );
}

async function main() {
  const port = await freePorts(1);
  startServer(port);
  const origin = "http://127.0.0.1:" + port;
  await until("the server to listen", async () => {
    try {
      return (await fetch(origin + "/share/")).status === 200;
    } catch {
      return false;
    }
  });

  const big = join(work, "probe", "big.bin");
  const bigData = randomBytes(BIG);
  writeFileSync(big, bigData);
  const probe = join(work, "probe", "same name", "big.bin");
  mkdirSync(dirname(probe), { recursive: true });
  writeFileSync(probe, "probe");

  browser = await launchChromium();
  const authed = await browser.newContext({
    viewport: { width: 900, height: 800 },
    extraHTTPHeaders: { Authorization: "Basic " + Buffer.from("alice:wonder").toString("base64") },
  });
  const page = await authed.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(origin + "/share/");

  // The hostile name is text everywhere: link text, check box value.
  const hostileLink = page.locator("a", { hasText: HOSTILE });
  if ((await hostileLink.count()) !== 1) fail("the hostile name is not shown as one link's text");
  if ((await page.locator("div.list b").count()) !== 0) fail("the hostile name's markup reached the page");
  const hostileBox = page.locator(`input[name="eid"][value=${JSON.stringify(HOSTILE)}]`);
  if ((await hostileBox.count()) !== 1) fail("no check box carries the hostile name as its value");
  const spaced = page.locator("a", { hasText: SPACED });
  if ((await spaced.getAttribute("href")) !== "my%20folder/") fail("the spaced folder's link is not encoded");
  await page.screenshot({ path: join(outDir, "upload-listing.png"), fullPage: true });

  // The poller: a second page of the same folder whose file field names a
  // file of the same name, so that its progBarInit polls that upload.
  const watcher = await authed.newPage();
  await watcher.goto(origin + "/share/");
  await watcher.setInputFiles("#file", probe);
  const polled = [];
  watcher.on("response", async (r) => {
    if (r.url().includes(".progb")) polled.push((await r.text()).trim());
  });

  // The upload, slowed down so that it runs while the poller asks.
  const cdp = await authed.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1048576,
  });
  await page.setInputFiles("#file", big);
  await page.locator("#up").waitFor({ state: "visible" });
  const uploaded = page.waitForNavigation({ timeout: 180000 });
  // Clicked from the page itself: an action of the driver would wait for
  // the navigation it starts, that is for the whole upload.
  await page.evaluate(() => setTimeout(() => document.getElementById("up").click(), 0));
  await until("the upload to show progress", async () => {
    const p = await progress(origin, "/share/big.bin");
    return p > 0 && p < 100;
  });
  if (existsSync(join(share, "big.bin"))) fail("the upload took its name before it was whole");
  await watcher.evaluate(() => progBarInit());
  await watcher.waitForFunction(() => document.getElementById("bar1").textContent.trim().startsWith("100"), null, {
    timeout: 180000,
  });
  await watcher.screenshot({ path: join(outDir, "upload-progress.png"), fullPage: true });
  const upResponse = await uploaded;
  if (upResponse.status() !== 200) fail("the upload answered " + upResponse.status());
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
  });
  if (polled.length === 0 || polled[polled.length - 1] !== "100") fail("progress polls: " + polled.join(","));
  for (const v of polled) if (!/^\d+$/.test(v) || Number(v) > 100) fail("a poll answered " + JSON.stringify(v));
  console.log("progress polls answered: " + polled.join(", "));
  const stored = readFileSync(join(share, "big.bin"));
  if (stored.length !== BIG || !stored.equals(bigData)) fail("the stored file differs (" + stored.length + " bytes)");
  if ((await page.locator("a", { hasText: "big.bin" }).count()) !== 1) fail("the listing lacks the upload");

  // Tick two files, the hostile one among them, and confirm the deletion.
  await page.locator(`input[name="eid"][value=${JSON.stringify(HOSTILE)}]`).check();
  await page.locator('input[name="eid"][value="tick1.txt"]').check();
  let asked = "";
  page.once("dialog", async (d) => {
    asked = d.message();
    await d.accept();
  });
  const deleted = page.waitForNavigation();
  await page.locator('input[type="submit"]').first().click();
  await deleted;
  if (asked !== "Delete the ticked files?") fail("the confirmation asked " + JSON.stringify(asked));
  if (existsSync(join(share, HOSTILE)) || existsSync(join(share, "tick1.txt"))) fail("a ticked file is still there");
  if (!existsSync(join(share, "keep.txt")) || !existsSync(join(share, SPACED))) fail("an unticked entry went away");
  if ((await page.locator("a", { hasText: HOSTILE }).count()) !== 0) fail("the listing still shows a deleted file");
  await page.screenshot({ path: join(outDir, "upload-after-delete.png"), fullPage: true });

  // Without credentials the page shows, but the upload is refused and
  // nothing is stored.
  const visitor = await browser.newContext({ viewport: { width: 900, height: 800 } });
  const anon = await visitor.newPage();
  await anon.goto(origin + "/share/");
  const small = join(work, "probe", "anon.txt");
  writeFileSync(small, "anonymous\n");
  await anon.setInputFiles("#file", small);
  const refused = anon.waitForResponse((r) => r.request().method() === "POST");
  await anon.click("#up");
  const refusedResponse = await refused;
  if (refusedResponse.status() !== 401) fail("an upload without credentials answered " + refusedResponse.status());
  if (existsSync(join(share, "anon.txt"))) fail("an upload without credentials was stored");
  await anon.screenshot({ path: join(outDir, "upload-refused.png") });
  if (!statSync(join(share, "big.bin")).isFile()) fail("the uploaded file went away");

  // The owner has signed in (the browser keeps the credentials and answers
  // the server's challenge), then opens a page of another site whose
  // script posts both forms to the folder: an upload of a .htpasswd and a
  // delete of keep.txt.
  const owner = await browser.newContext({
    viewport: { width: 900, height: 800 },
    httpCredentials: { username: "alice", password: "wonder" },
  });
  const signedIn = await owner.newPage();
  await signedIn.goto(origin + "/share/");
  const before = join(work, "probe", "before.txt");
  writeFileSync(before, "the owner's own upload\n");
  await signedIn.setInputFiles("#file", before);
  const own = signedIn.waitForResponse((r) => r.request().method() === "POST");
  await signedIn.click("#up");
  if ((await own).status() !== 200) fail("the owner's own upload was refused");
  if (!existsSync(join(share, "before.txt"))) fail("the owner's own upload was not stored");

  // Each form is posted from its own page of the other site, as the page
  // itself (a top-level navigation, which the browser signs as the owner).
  const evilPage = (which) => `<!DOCTYPE html><html><body>
<form id="u" method="post" enctype="multipart/form-data" action="${origin}/share/">
<input type="file" name="File" id="f"></form>
<form id="d" method="post" action="${origin}/share/">
<input type="hidden" name="eid" value="keep.txt"><input type="hidden" name="delete" value="Delete"></form>
<script>
const t = new DataTransfer();
t.items.add(new File(["mallory:$6$salt$forged\\n"], ".htpasswd"));
document.getElementById("f").files = t.files;
document.getElementById("${which}").submit();
</script></body></html>`;
  otherSite = createHttpServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(evilPage(req.url.includes("delete") ? "d" : "u"));
  });
  const otherPort = await new Promise((ok) => otherSite.listen(0, "localhost", () => ok(otherSite.address().port)));
  const statuses = [];
  let evil;
  for (const which of ["upload", "delete"]) {
    evil = await owner.newPage();
    const answered = evil.waitForResponse((r) => r.request().method() === "POST" && r.status() !== 401);
    await evil.goto("http://localhost:" + otherPort + "/" + which);
    statuses.push((await answered).status());
  }
  for (const s of statuses) if (s !== 403) fail("a form from another site answered " + s);
  if (existsSync(join(share, ".htpasswd"))) fail("the other site's upload was stored");
  if (!existsSync(join(share, "keep.txt"))) fail("the other site's delete removed keep.txt");
  await evil.screenshot({ path: join(outDir, "upload-other-site.png") });
  console.log("forms from another site answered: " + statuses.join(", "));

  await diskFull(authed, origin);
  await cutConnection(origin, port);

  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

// The progress answer for an upload to path (100 when none runs).
async function progress(origin, path) {
  try {
    return Number(await (await fetch(origin + path + ".progb")).text());
  } catch {
    return -1;
  }
}

// A folder on a 1 MiB tmpfs with doc.txt in it; an upload of 2 MiB under
// the same name fills it.
async function diskFull(authed, origin) {
  // Only root can mount the small disk; the rest of the walk runs without it.
  if (process.getuid() !== 0) {
    console.log("skipped the full-disk upload: mounting a small tmpfs needs root");
    return;
  }
  mkdirSync(small, { recursive: true });
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tarn-upload-full", small], { stdio: "pipe" });
  } catch (e) {
    fail("cannot mount a small tmpfs for the full disk (root is needed): " + e.message);
  }
  mounted = true;
  writeFileSync(join(small, "doc.txt"), "precious v1");
  const upload = join(work, "probe", "full", "doc.txt");
  mkdirSync(dirname(upload), { recursive: true });
  writeFileSync(upload, randomBytes(2 * 1048576));

  const page = await authed.newPage();
  await page.goto(origin + "/share/small/");
  await page.setInputFiles("#file", upload);
  const answered = page.waitForNavigation();
  await page.click("#up");
  const answer = await answered;
  if (answer.status() !== 507) fail("an upload onto a full disk answered " + answer.status());
  await page.locator("#full").waitFor();
  await page.screenshot({ path: join(outDir, "upload-disk-full.png"), fullPage: true });
  if (readFileSync(join(small, "doc.txt"), "latin1") !== "precious v1") fail("the full disk cost the old doc.txt");
  const left = readdirSync(small);
  if (left.length !== 1) fail("the full disk left " + JSON.stringify(left));
  // The notice is shown once.
  await page.goto(origin + "/share/small/");
  if ((await page.locator("#full").count()) !== 0) fail("the full-disk notice shows again");
  await page.close();
  console.log("an upload onto a full disk answered 507 and kept doc.txt");
}

// An upload of notes.txt over a raw connection that is closed halfway.
async function cutConnection(origin, port) {
  writeFileSync(join(share, "notes.txt"), "precious notes");
  const before = readdirSync(share).sort();
  const data = randomBytes(800000);
  const boundary = "----tarnCut";
  const body = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="File"; filename="notes.txt"\r\n` +
                "Content-Type: application/octet-stream\r\n\r\n"),
    data,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
  const head = `POST /share/ HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    "Authorization: Basic " + Buffer.from("alice:wonder").toString("base64") + "\r\n" +
    `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${body.length}\r\n\r\n`;
  const socket = connect(port, "127.0.0.1");
  await new Promise((ok, no) => { socket.once("connect", ok); socket.once("error", no); });
  socket.on("error", () => {});
  socket.write(head);
  socket.write(body.subarray(0, body.length / 2));
  await until("the cut upload to show progress", async () => {
    const p = await progress(origin, "/share/notes.txt");
    return p > 0 && p < 100;
  });
  socket.destroy();
  await until("the cut upload to end", async () => (await progress(origin, "/share/notes.txt")) === 100);
  if (readFileSync(join(share, "notes.txt"), "latin1") !== "precious notes") fail("the cut upload cost notes.txt");
  const after = readdirSync(share).sort();
  if (JSON.stringify(after) !== JSON.stringify(before)) fail("the cut upload left " + JSON.stringify(after));
  console.log("an upload cut halfway kept notes.txt");
}

await runTest(main, async () => {
  if (browser) await browser.close();
  if (otherSite) otherSite.close();
  if (server) await stopChild(server);
  if (mounted) execFileSync("umount", [small]);
  rmSync(work, { recursive: true, force: true });
});
