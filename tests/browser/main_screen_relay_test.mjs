// The app on the product's real path, in Debian's chromium: the test broker
// and relay (tools/relay_peer, the relay's end of the tunnel in a private
// network namespace) and the account service double (tools/account_service).
// The app starts with only an address and password stored, looks its relay
// account and node up, and shows the main screen; Start logs the server into
// the relay; the page answers curl directly and from inside the relay's
// namespace through the tunnel; Stop ends it. Before that, a first Start
// meets a broker that takes the connection and never answers: the waiting
// alert's Cancel stops the server, the control reads Start again and nothing
// is served. Screenshots go into the output folder.
//   node main_screen_relay_test.mjs <tarnwick binary> <output folder>
// Exit 77 (skipped) without root, /dev/net/tun or ip, or without chromium or
// playwright-core.
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, readFileSync, appendFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, openScreen, relayPathAvailable, runTest, stopChild, spawnApp, freePortBase,
         curlStatus, startPeer, stopPeer, WAIT } from "./browser_setup.mjs";

// The tools' test services are found beside this folder, so the source
// folder argument is not needed here.
if (!relayPathAvailable()) {
  console.log("skipped: the relay's network namespace needs root, /dev/net/tun and ip");
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), "tarn-relay-main-"));
const home = join(work, "home");
const mail = "relay-owner@example.com";
const password = "relay words";
const node = "relay-node";
const peers = [];
let app;
let browser;
let gate;

// The broker's address as the app knows it: a door that holds every
// connection without a word while silent, and later passes them on to the
// test broker.
function brokerGate(target) {
  const held = new Set();
  const state = { silent: true };
  const server = createServer((socket) => {
    if (state.silent) {
      held.add(socket);
      socket.on("error", () => {});
      socket.on("close", () => held.delete(socket));
      return;
    }
    const onward = connect(target, "127.0.0.1");
    socket.on("error", () => onward.destroy());
    onward.on("error", () => socket.destroy());
    socket.pipe(onward).pipe(socket);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        port: server.address().port,
        heldCount: () => held.size,
        open() {
          state.silent = false;
          for (const s of held) s.destroy();
        },
        close() {
          for (const s of held) s.destroy();
          server.close();
        },
      })));
}

async function main() {
  mkdirSync(join(work, "relay"));
  mkdirSync(join(work, "account"));
  const relay = await startPeer("relay_peer/relay_peer.py", [
    join(work, "relay"),
    JSON.stringify({ broker: [{ body: "server.ppp.ipaddr=127.0.0.1\nserver.ppp.port={relay_port}\n" }], tun: true }),
  ]);
  peers.push(relay.peer);
  gate = await brokerGate(relay.broker_port);
  const broker = `https://localhost:${gate.port}/broker`;
  const account = await startPeer("account_service/account_service.py", [
    join(work, "account"),
    JSON.stringify({
      accounts: {
        [mail]: { password, egid: "alice", relay_password: "pw-secret", lmhost: node, brk: broker, proxy: "",
                  location: "JP", redirect: "N" },
      },
    }),
  ]);
  peers.push(account.peer);
  writeFileSync(join(work, "ca.pem"), readFileSync(relay.ca));
  appendFileSync(join(work, "ca.pem"), readFileSync(account.ca));
  writeFileSync(
    join(work, "endpoints.json"),
    JSON.stringify({ production: { account: `https://localhost:${account.port}`, broker }, caFile: join(work, "ca.pem") }),
  );
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(join(home, "Library", "Preferences", "defaults.json"),
                JSON.stringify({ email_preference: mail, qnpassword_preference: password }));

  const base = await freePortBase();
  app = spawnApp(home, ["--network", "wifi", "--endpoints", join(work, "endpoints.json"), "--port-base", String(base)]);
  let out = "";
  app.stdout.on("data", (chunk) => (out += chunk.toString()));
  const waitFor = (re, what) =>
    new Promise((resolve, reject) => {
      const started = Date.now();
      const tick = () => {
        const m = out.match(re);
        if (m) return resolve(m[1]);
        if (app.exitCode !== null) return reject(new Error("app ended: " + out));
        if (Date.now() - started > WAIT) return reject(new Error("no " + what + ": " + out));
        setTimeout(tick, 50);
      };
      tick();
    });
  const url = await waitFor(/Screen: (http:\/\/\S+)/, "screen URL");

  browser = await launchChromium();
  const problems = [];
  const page = await openScreen(browser, url, problems);
  const startStop = page.locator(".item.right");
  await startStop.getByText("Start").waitFor();

  // The broker says nothing: the waiting alert is up, and its Cancel stops.
  await startStop.click();
  const waiting = page.locator(".alert", { hasText: /^Connecting/ }).last();
  await waiting.getByText("Please wait...").waitFor();
  await startStop.getByText("Stop").waitFor();
  for (const started = Date.now(); gate.heldCount() === 0; ) {
    if (Date.now() - started > WAIT) fail("the app never reached the broker");
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.screenshot({ path: join(outDir, "main-screen-relay-silent-broker.png") });
  await waiting.locator("button", { hasText: "Cancel" }).click();
  await startStop.getByText("Start").waitFor();
  await waiting.waitFor({ state: "detached" });
  await page.locator(".alert", { hasText: /^Disconnecting/ }).waitFor({ state: "detached" });
  await page.screenshot({ path: join(outDir, "main-screen-relay-cancelled.png") });
  if (/Connected: relay address/.test(out)) fail("connected through a broker that never answered");
  if (curlStatus([`http://127.0.0.1:${base}/${node}/`]) !== 0) fail("the server answers after Cancel");

  // The broker answers now: Start again serves.
  gate.open();
  await startStop.click();
  await startStop.getByText("Stop").waitFor();
  const address = await waitFor(/Connected: relay address (\S+)/, "relay address");
  await page.screenshot({ path: join(outDir, "main-screen-relay-connected.png") });

  const creds = `${mail}:${password}`;
  const direct = curlStatus(["-u", creds, `http://127.0.0.1:${base}/${node}/`]);
  if (direct !== 200) fail("direct fetch answered " + direct);
  const tunnel = curlStatus(["-u", creds, `http://[${address}]:${base}/${node}/`], { prefix: ["ip", "netns", "exec", relay.netns] });
  if (tunnel !== 200) fail("the fetch through the relay answered " + tunnel);
  const refused = curlStatus([`http://[${address}]:${base}/${node}/MyStorage/`], { prefix: ["ip", "netns", "exec", relay.netns] });
  if (refused !== 401) fail("private storage through the relay without credentials answered " + refused);

  await startStop.click();
  await startStop.getByText("Start").waitFor();
  await page.screenshot({ path: join(outDir, "main-screen-relay-stopped.png") });
  if (curlStatus([`http://127.0.0.1:${base}/${node}/`]) !== 0) fail("the server still answers after Stop");
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (browser) await browser.close();
  if (gate) gate.close();
  if (app) await stopChild(app);
  for (const peer of peers) await stopPeer(peer);
  rmSync(work, { recursive: true, force: true });
  if (app && app.exitCode) return "the app ended with " + app.exitCode;
});
