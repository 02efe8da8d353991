// The app as a person starts it, in Debian's chromium: a stored account
// routes to the main screen; Start connects the server in this process (the
// relay played by the loopback stand-in), the served page answers curl
// directly, a request plays the status animation, and Stop ends the server
// before the control reads Start again. With the page port held by another
// program, Start says so in an alert naming the port and starts nothing.
// Screenshots go into the output folder.
//   node main_screen_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { createServer } from "node:net";
import { outDir, fail, runTest, curlStatus } from "./browser_setup.mjs";
import { account, openApp } from "./file_screens_setup.mjs";

const { mail, password, node } = account;
let s;
let holder;

const curl = (args) => curlStatus(args, { maxTime: 10 });

async function main() {
  // The account as signup leaves it (the secrets move to the secure store
  // at start).
  s = await openApp("tarn-main-", () => {}, { defaults: { yourname_preference: "Browser Test" } });
  const { page, base } = s;

  const startStop = page.locator(".item.right");
  // Stop is offered from the start on; the "Connecting" wait ends once the
  // server serves.
  const connected = async () => {
    await startStop.getByText("Stop").waitFor();
    await page.locator(".alert", { hasText: "Connecting" }).waitFor({ state: "detached" });
  };
  await startStop.getByText("Start").waitFor();
  await page.getByText("MyStorage").first().waitFor();
  await page.getByText("public_html").first().waitFor();
  await s.shot("main-screen.png");

  const served = `http://127.0.0.1:${base}/${node}/`;
  if (curl([served]) !== 0) fail("something answers before Start");

  // Another program holds the page port: the start stops with an alert
  // that names the port, and the control still offers Start.
  holder = createServer();
  await new Promise((resolve, reject) => {
    holder.once("error", reject);
    holder.listen(base, "0.0.0.0", resolve);
  });
  await startStop.click();
  const alert = s.alert();
  await alert.getByText(`port ${base}`).waitFor();
  await s.shot("main-screen-port-taken.png");
  await alert.getByRole("button").first().click();
  await alert.waitFor({ state: "detached" });
  await startStop.getByText("Start").waitFor();
  await new Promise((resolve) => holder.close(resolve));
  holder = undefined;

  await startStop.click();
  await connected();
  await s.shot("main-screen-connected.png");

  const direct = curl(["-u", `${mail}:${password}`, served]);
  if (direct !== 200) fail("the served page answered " + direct + " directly");
  if (curl([served]) !== 401) fail("the served page answered without credentials");

  // The control reads Start only once the server has ended: nothing may
  // answer from then on.
  await startStop.click();
  await startStop.getByText("Start").waitFor();
  if (curl([served]) !== 0) fail("the server still answers after Stop");
  await s.shot("main-screen-stopped.png");

  // Start after Stop starts again.
  await startStop.click();
  await connected();
  const again = curl(["-u", `${mail}:${password}`, served]);
  if (again !== 200) fail("after a second Start the served page answered " + again);
  await startStop.click();
  await startStop.getByText("Start").waitFor();
  if (curl([served]) !== 0) fail("the server still answers after the second Stop");
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (holder) holder.close();
  return s ? s.close() : undefined;
});
