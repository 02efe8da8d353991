// The app as a person starts it, in Debian's chromium: a stored account
// routes to the main screen; Start connects the server in this process (the
// relay played by the loopback stand-in), the served page answers curl
// directly, a request plays the status animation, and Stop ends the server.
// Screenshots go into the output folder.
//   node main_screen_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { outDir, fail, runTest, curlStatus } from "./browser_setup.mjs";
import { account, openApp } from "./file_screens_setup.mjs";

const { mail, password, node } = account;
let s;

const curl = (args) => curlStatus(args, { maxTime: 10 });

async function main() {
  // The account as signup leaves it (the secrets move to the secure store
  // at start).
  s = await openApp("tarn-main-", () => {}, { defaults: { yourname_preference: "Browser Test" } });
  const { page, base } = s;

  const startStop = page.locator(".item.right");
  await startStop.getByText("Start").waitFor({ timeout: 120000 });
  await page.getByText("MyStorage").first().waitFor();
  await page.getByText("public_html").first().waitFor();
  await s.shot("main-screen.png");

  const served = `http://127.0.0.1:${base}/${node}/`;
  if (curl([served]) !== 0) fail("something answers before Start");

  await startStop.click();
  await startStop.getByText("Stop").waitFor({ timeout: 120000 });
  await s.shot("main-screen-connected.png");

  const direct = curl(["-u", `${mail}:${password}`, served]);
  if (direct !== 200) fail("the served page answered " + direct + " directly");
  if (curl([served]) !== 401) fail("the served page answered without credentials");

  await startStop.click();
  await startStop.getByText("Start").waitFor({ timeout: 120000 });
  await s.shot("main-screen-stopped.png");
  if (curl([served]) !== 0) fail("the server still answers after Stop");
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
