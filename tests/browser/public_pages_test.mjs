// Pages inside the app, in Debian's chromium: the public folder's caution
// page shows its picture (asked for under the page's own key, beside the
// page), and in the HTML viewer the index page of public_html follows its
// "Photos" link to the photo page beside it, again under the viewed
// document's key; nothing the documents ask for is refused. The account
// service double gives the node name that the public folder row needs.
// Screenshots go into the output folder.
//   node public_pages_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, runTest, startPeer, stopPeer } from "./browser_setup.mjs";
import { account, frameOf, openApp } from "./file_screens_setup.mjs";

let s, service, work;

async function main() {
  work = mkdtempSync(join(tmpdir(), "tarn-public-work-"));
  service = await startPeer("account_service/account_service.py", [
    work,
    JSON.stringify({
      accounts: {
        [account.mail]: { password: account.password, egid: "relay-account", relay_password: "relay-password",
                          lmhost: account.node, brk: "", proxy: "", location: "JP", redirect: "N" },
      },
    }),
  ]);
  s = await openApp("tarn-public-", (storage, home) => {
    const photos = join(home, "Documents", "httpd", "public_html", "photos");
    mkdirSync(photos, { recursive: true });
    writeFileSync(join(photos, "photos.html"), "<!doctype html><title>Photos</title><h1>The photo page</h1>");
  }, {
    endpoints: { production: { account: `https://localhost:${service.port}`, web: "relay.example" },
                 caFile: service.ca },
  });
  const { page } = s;

  // Whatever a document frame asks of the screen server and is refused.
  const refused = [];
  page.on("response", (r) => {
    if (r.frame() !== page.mainFrame() && r.status() >= 400) refused.push(r.status() + " " + r.url());
  });

  // ---- the caution page and its picture ----
  await s.tap("public_html");
  const caution = await frameOf(page, "/doc/");
  await caution.locator("img").first().waitFor();
  await caution.waitForFunction(() => {
    const img = document.querySelector("img");
    return img && img.complete && img.naturalWidth > 0;
  });
  await s.settled();
  await s.shot("public-caution-picture.png");
  if (refused.length) fail("refused: " + refused.join(", "));

  // ---- the index page, written once the server has started ----
  await s.back();
  const startStop = page.locator(".k-navbar .item.right");
  await startStop.getByText("Start").waitFor();
  await startStop.click();
  await startStop.getByText("Stop").waitFor();
  await s.settled();
  await s.tap("public_html");
  await (await frameOf(page, "/doc/")).locator("img").first().waitFor();
  await s.settled();

  // ---- Play: the folder's list; index.html in the HTML viewer ----
  await s.navRight().click();
  await s.title("public_html").waitFor();
  await s.settled();
  await s.tap("index.html");
  const index = await frameOf(page, "/index.html");
  await index.getByText("Photos").first().waitFor();
  await s.settled();
  await s.shot("public-index-viewer.png");
  // The tap goes to the app, which shows the file beside the page (under a
  // load of its own) since it lies inside the page's folder.
  await index.getByText("Photos").first().click();
  const photos = await frameOf(page, "/photos.html");
  await photos.getByText("The photo page").waitFor();
  await s.shot("public-index-photos-link.png");
  if (refused.length) fail("refused: " + refused.join(", "));
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  const problem = s ? await s.close() : undefined;
  if (service) await stopPeer(service.peer);
  if (work) rmSync(work, { recursive: true, force: true });
  return problem;
});
