// A first run as a person makes it, in Debian's chromium: the app starts with
// no account and shows the signup screen; the address is sent to the account
// service double (tools/account_service), the signup key is read from the
// double's mailbox file and entered with a password and name; the finished
// view shows, then the main screen. Start connects the server, the page
// answers curl directly (and, on the real relay path, from inside the relay's
// namespace); Settings, Region and another region restart the server there
// (connected again, through the new region's broker); Stop ends it.
//
// With root, /dev/net/tun and ip the app is tarnwick with the real tunnel
// client, the test broker and relay (tools/relay_peer); without them it is
// tarnwick-loopback, whose relay is the loopback stand-in.
//   node signup_test.mjs <tarnwick> <output folder> <tarnwick-loopback>
// Exit 77 (skipped) without chromium or playwright-core.
import { existsSync, mkdtempSync, rmSync, writeFileSync, mkdirSync, readFileSync, appendFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { curlStatus, outDir, fail, freePortBase, launchChromium, openScreen, peerEvents, relayPathAvailable, runTest,
         spawnApp, startPeer, stopChild, stopPeer, WAIT } from "./browser_setup.mjs";

const [relayBinary, , loopbackBinary] = process.argv.slice(2);
const relayMode = relayPathAvailable();
const appBinary = relayMode ? relayBinary : loopbackBinary;
if (!relayMode) console.log("note: no root, /dev/net/tun or ip: the relay is the loopback stand-in");

const work = mkdtempSync(join(tmpdir(), "tarn-signup-"));
const home = join(work, "home");
const mailbox = join(work, "mailbox");
const mail = "new+owner@example.com"; // "+" must survive the form
const password = "first-words_2"; // the signup screen takes letters, digits, "-" and "_"
const name = "Signup Test";
const node = "signed-up-node";
const peers = [];
let app;
let browser;

// Polls until get() gives something, failing after a minute.
function poll(get, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      let value;
      try {
        value = get();
      } catch (e) {
        return reject(e);
      }
      if (value) return resolve(value);
      if (app && app.exitCode !== null) return reject(new Error("app ended while waiting for " + what));
      if (Date.now() - started > WAIT) return reject(new Error("no " + what));
      setTimeout(tick, 50);
    };
    tick();
  });
}

async function main() {
  let relay = null;
  let broker = "https://localhost:9/broker"; // the stand-in asks no broker
  const ca = join(work, "ca.pem");
  writeFileSync(ca, "");
  if (relayMode) {
    mkdirSync(join(work, "relay"));
    relay = await startPeer("relay_peer/relay_peer.py", [
      join(work, "relay"),
      JSON.stringify({ broker: [{ body: "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n" }], tun: true }),
    ]);
    peers.push(relay.peer);
    broker = `https://localhost:${relay.broker_port}/broker`;
    appendFileSync(ca, readFileSync(relay.ca));
  }
  // Each region's broker has a path of its own, so the relay peer shows which
  // one the app asked.
  const usBroker = broker + "-us";
  mkdirSync(join(work, "account"));
  const account = await startPeer("account_service/account_service.py", [
    join(work, "account"),
    JSON.stringify({
      mailbox,
      signup_account: { egid: "alice", relay_password: "pw-secret", lmhost: node, brk: broker, proxy: "",
                        location: "JP", redirect: "N" },
      brokers: { JP: broker, US: usBroker, UK: broker + "-uk", CN: broker + "-cn" },
    }),
  ]);
  peers.push(account.peer);
  appendFileSync(ca, readFileSync(account.ca));
  writeFileSync(
    join(work, "endpoints.json"),
    JSON.stringify({ production: { account: `https://localhost:${account.port}`, broker }, caFile: ca }),
  );
  mkdirSync(home);

  const base = await freePortBase();
  app = spawnApp(home, ["--network", "wifi", "--endpoints", join(work, "endpoints.json"), "--port-base", String(base)],
                 appBinary);
  let out = "";
  app.stdout.on("data", (chunk) => (out += chunk.toString()));
  const url = await poll(() => (out.match(/Screen: (http:\/\/\S+)/) || [])[1], "screen URL");
  const count = (re) => (out.match(re) || []).length;
  const connected = /Connected: relay address (\S+)/g;

  browser = await launchChromium();
  const problems = [];
  page = await openScreen(browser, url, problems);
  const key = (k) => page.locator(`[data-key="${k}"]`);
  const alert = page.locator(".alert");
  const navRight = page.locator(".k-navbar .item.right");

  // No account: the signup screen, with sending off until an address is in.
  const address = key("textField");
  await address.waitFor();
  if (!(await key("sendButton").isDisabled())) fail("sending is possible without an address");
  await page.screenshot({ path: join(outDir, "signup-start.png") });
  await address.fill(mail);
  await page.locator('[data-key="sendButton"]:not([disabled])').waitFor();
  await key("sendButton").click();
  await alert.getByText("A signup key has been mailed").waitFor();
  await alert.getByRole("button", { name: "OK" }).click();

  // The key as the mail brings it.
  const line = await poll(() => existsSync(mailbox) && readFileSync(mailbox, "utf8").split("\n")[0], "mailed key");
  const [mailed, signupKey] = line.split(" ");
  if (mailed !== mail) fail("the key was mailed to " + mailed);
  const mchk = peerEvents(account.peer, "request").filter((e) => e.call === "mchk");
  if (mchk.length !== 1 || mchk[0].fields.mail_addr !== mail) fail("the address reached the service as " +
                                                                      JSON.stringify(mchk));

  await key("passwordTextField").waitFor();
  await page.getByText(mail, { exact: true }).waitFor(); // the address the key belongs to
  await key("passwordTextField").fill(password);
  await key("signupkeyTextField").fill(signupKey);
  await key("nameTextField").fill(name);
  await page.screenshot({ path: join(outDir, "signup-key.png") });
  await navRight.getByText("Done").click();

  await key("finishedView").waitFor({ state: "visible" });
  await key("finishedTextLabel").getByText("Your account is ready").waitFor();
  await page.screenshot({ path: join(outDir, "signup-finished.png") });
  const signup = peerEvents(account.peer, "request").filter((e) => e.call === "signup");
  if (signup.length !== 1 || signup[0].fields.mail_key !== signupKey || signup[0].fields.password !== password)
    fail("the signup form reached the service as " + JSON.stringify(signup));
  await key("finishedButton").click();

  // The main screen, with the account looked up.
  await key("SettingsButton").waitFor();
  await navRight.getByText("Start").waitFor();
  await page.getByText("MyStorage").first().waitFor();
  await page.screenshot({ path: join(outDir, "signup-main-screen.png") });

  await navRight.click();
  await navRight.getByText("Stop").waitFor();
  const relayAddress = await poll(() => [...out.matchAll(connected)].map((m) => m[1])[0], "relay address");
  await page.screenshot({ path: join(outDir, "signup-connected.png") });

  const creds = `${mail}:${password}`;
  const served = `http://127.0.0.1:${base}/${node}/`;
  const fetchBoth = (when) => {
    const direct = curlStatus(["-u", creds, served]);
    if (direct !== 200) fail(when + ": the direct fetch answered " + direct);
    if (curlStatus([served]) !== 401) fail(when + ": the page answered without credentials");
    if (!relayMode) return;
    const address = [...out.matchAll(connected)].map((m) => m[1]).pop();
    const tunnel = curlStatus(["-u", creds, `http://[${address}]:${base}/${node}/`], {
      prefix: ["ip", "netns", "exec", relay.netns],
    });
    if (tunnel !== 200) fail(when + ": the fetch through the relay answered " + tunnel);
  };
  fetchBoth("after Start");
  if (!relayAddress) fail("no relay address");

  // Another region: the service names its broker, the server restarts there.
  const before = { connected: count(connected), stopped: count(/^Stopped$/gm) };
  const brokerAsked = relayMode ? peerEvents(relay.peer, "broker_request").length : 0;
  await key("SettingsButton").click();
  await page.locator(".cell", { hasText: "General" }).first().click();
  await key("changeQNServerButton").click();
  const picker = key("myPickerView");
  await picker.waitFor();
  await page.screenshot({ path: join(outDir, "signup-region-picker.png") });
  await picker.locator(".pick").getByText("US", { exact: true }).click();
  const sheet = page.locator(".sheet");
  await sheet.getByText("Switch the relay region").waitFor();
  await page.screenshot({ path: join(outDir, "signup-region-confirm.png") });
  await sheet.getByRole("button", { name: "OK" }).click();
  await poll(() => count(/^Stopped$/gm) > before.stopped, "stop for the restart");
  await poll(() => count(connected) > before.connected, "connection after the region switch");
  const chloc = peerEvents(account.peer, "request").filter((e) => e.call === "chloc");
  if (chloc.length !== 1 || chloc[0].fields.location !== "US") fail("the region went out as " + JSON.stringify(chloc));
  if (relayMode) {
    const asked = peerEvents(relay.peer, "broker_request").slice(brokerAsked).map((e) => e.request_line);
    if (!asked.some((l) => l.includes("/broker-us "))) fail("the restart asked the brokers " + JSON.stringify(asked));
  }
  await page.locator(".sheet").waitFor({ state: "detached" });
  await page.screenshot({ path: join(outDir, "signup-region-switched.png") });
  fetchBoth("after the region switch");

  // Back on the main screen, Stop ends the server.
  // Region picker, general settings, the settings menu: one back at a time.
  // A tap goes to the screen the app shows when it arrives, so each waits
  // until the page shows the screen the last one led to, with no alert over
  // it and the app taking touches. The click is dispatched on the button as
  // it is then: a pointer's press and release can fall on each side of a
  // redrawn bar on a loaded machine, and such a click reaches no button.
  const titleNow = () => page.locator(".k-navbar .title").last().textContent();
  for (let i = 0; i < 3; i++) {
    await page.waitForFunction(() =>
      !document.querySelector(".alert, .sheet") && document.querySelector('#screen[data-ignoring="no"]'),
      null, { timeout: WAIT });
    const from = await titleNow();
    await page.locator(".k-navbar .item.left").last().dispatchEvent("click");
    await page.waitForFunction((t) => {
      const bars = document.querySelectorAll(".k-navbar .title");
      return bars.length && bars[bars.length - 1].textContent !== t;
    }, from, { timeout: WAIT });
  }
  await navRight.getByText("Stop").waitFor();
  await navRight.click();
  await navRight.getByText("Start").waitFor();
  await page.screenshot({ path: join(outDir, "signup-stopped.png") });
  if (curlStatus([served]) !== 0) fail("the server still answers after Stop");
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

let page;
await runTest(async () => {
  try {
    await main();
  } catch (e) {
    // What the screen showed when it went wrong.
    if (page) await page.screenshot({ path: join(outDir, "signup-failed.png") }).catch(() => {});
    throw e;
  }
}, async () => {
  if (browser) await browser.close();
  if (app) await stopChild(app);
  for (const peer of peers) await stopPeer(peer);
  rmSync(work, { recursive: true, force: true });
  if (app && app.exitCode) return "the app ended with " + app.exitCode;
});
