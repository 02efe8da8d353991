// What every browser test starts with: its two arguments, playwright-core
// from this folder and Debian's chromium, or exit 77 (skipped) when either is
// missing; the output folder exists afterwards.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createSocket } from "node:dgram";
import { createServer } from "node:net";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

export const [binary, outDir] = process.argv.slice(2);
const chromiumPath = "/usr/bin/chromium";
const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), "package.json"));

let loaded;
try {
  loaded = require("playwright-core");
} catch {
  console.log("skipped: playwright-core is not installed (scripts/deps installs it)");
  process.exit(77);
}
if (!existsSync(chromiumPath)) {
  console.log("skipped: " + chromiumPath + " is missing");
  process.exit(77);
}
mkdirSync(outDir, { recursive: true });

export const playwright = loaded;

// How long any wait may take before it counts as failed. A ceiling, not an
// expectation: on a loaded machine (two test suites on two cores) a sanitizer
// build of the app may take tens of seconds for what takes one alone.
export const WAIT = 120000;

// Chromium as root needs --no-sandbox. Every page and context it opens waits
// up to WAIT for what it is told to wait for. Headless, playwright has it
// hide scroll bars; with scrollBars it draws them as a person's browser does
// (a scroll bar that takes width from what it scrolls shows then).
export async function launchChromium({ scrollBars = false } = {}) {
  const browser = await playwright.chromium.launch({
    executablePath: chromiumPath, args: ["--no-sandbox"],
    ...(scrollBars ? { ignoreDefaultArgs: ["--hide-scrollbars"] } : {}),
  });
  const newContext = browser.newContext.bind(browser);
  const newPage = browser.newPage.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(WAIT);
    return context;
  };
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.setDefaultTimeout(WAIT);
    return page;
  };
  return browser;
}

// Opens the screen address url in a new page of browser, as large as a
// phone's screen unless options (further page options) say otherwise; the
// page's script errors are kept in problems.
export async function openScreen(browser, url, problems, options = {}) {
  const page = await browser.newPage({ viewport: { width: 520, height: 760 }, ...options });
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  return page;
}

// Waits until every action the page sent has been answered and the page has
// drawn the state the last answer named. A quiet spell alone is no sign: a
// busy app can leave one before it has even seen the tap.
export async function caughtUp(page) {
  await page.waitForFunction(() => {
    const d = document.body.dataset;
    return Number(d.pending || 0) === 0 && Number(d.version || 0) >= Number(d.answered || 0);
  }, null, { timeout: WAIT, polling: 100 });
}

// Waits until the screen page has drawn the app's latest state: what its
// actions did, then no new version for a quarter of a second. On a loaded
// machine states arrive late; a gesture begun while a redraw replaces its row
// is lost, and a scroll answered late is set back.
export async function drawn(page) {
  await caughtUp(page);
  let last = -1;
  for (const end = Date.now() + WAIT; Date.now() < end;) {
    const version = await page.evaluate(() => Number(document.body.dataset.version || 0));
    if (version > 0 && version === last) return;
    last = version;
    await page.waitForTimeout(250);
  }
}

// Taps a row as a finger does, its press and release in one go. A row takes
// a press held over 0.6 s for a long press; a pointer driven from here can
// take that long between the two on a loaded machine. The row is brought
// into sight in the same step: a redraw between two steps can replace it.
export async function tapRow(row) {
  await row.evaluate((e) => {
    e.scrollIntoView({ block: "nearest" });
    const r = e.getBoundingClientRect();
    const at = { bubbles: true, isPrimary: true, pointerId: 1, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 };
    e.dispatchEvent(new PointerEvent("pointerdown", at));
    e.dispatchEvent(new PointerEvent("pointerup", at));
  });
}

// Drags a row from near its right edge to near its left, as a finger swipes
// to show the row's delete button.
export async function swipeLeft(page, row) {
  await drawn(page);
  const box = await row.boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 40, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
}

// Whether the real relay path can run here: the relay's end of the tunnel
// lives in a network namespace of its own, which needs root, /dev/net/tun
// and ip.
export function relayPathAvailable() {
  if (process.getuid() !== 0 || !existsSync("/dev/net/tun")) return false;
  try {
    execFileSync("ip", ["-V"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

export function fail(message) {
  throw new Error(message);
}

// Ends a child process and waits until it has gone.
export function stopChild(child) {
  child.kill("SIGTERM");
  return new Promise((ok) => (child.exitCode !== null ? ok() : child.on("exit", ok)));
}

// Runs main, then cleanup whatever main did, and exits: 1 when main threw or
// cleanup reports a problem (a text), else 0.
export async function runTest(main, cleanup) {
  let code = 0;
  try {
    await main();
  } catch (e) {
    console.error("FAILED: " + (e && e.stack ? e.stack : e));
    code = 1;
  }
  const problem = await cleanup();
  if (problem && code === 0) {
    console.error("FAILED: " + problem);
    code = 1;
  }
  process.exit(code);
}

// Starts the app binary (or program) with its screens served on a free
// loopback port, the given home folder and further arguments, in this
// process's environment with env's variables over it; its output is read by
// screenUrl.
export function spawnApp(home, args = [], program = binary, env = {}) {
  return spawn(program, ["--home", home, "--ui", "127.0.0.1:0", ...args],
               { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
}

// The screen address (with its token) that the app prints once it serves.
export function screenUrl(app) {
  let seen = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no screen URL printed: " + seen)), WAIT);
    app.stdout.on("data", (chunk) => {
      seen += chunk.toString();
      const m = seen.match(/Screen: (http:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    app.on("exit", (code) => reject(new Error("app ended with " + code)));
  });
}

// Where test servers take their ports: below the kernel's range for
// outgoing connections' local ports (above it when there is no room below),
// so that a connection made by a test running beside this one cannot take a
// port between its pick and the server's bind.
function listeningPortRange() {
  let [low, high] = [32768, 60999];
  try {
    [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
  } catch {}
  if (low - 1 >= 11024) return [10000, low - 1];
  if (high + 1 <= 64535) return [high + 1, 65535];
  return [1025, 65535];
}

// `count` consecutive ports free on 127.0.0.1: the first one.
export async function freePorts(count) {
  const [first, last] = listeningPortRange();
  for (let attempt = 0; attempt < 200; attempt++) {
    const base = first + Math.floor(Math.random() * (last - first + 2 - count));
    const ok = await Promise.all(
      [...Array(count).keys()].map(
        (i) =>
          new Promise((resolve) => {
            const s = createServer();
            s.once("error", () => resolve(false));
            s.listen(base + i, "127.0.0.1", () => s.close(() => resolve(true)));
          }),
      ),
    );
    if (ok.every(Boolean)) return base;
  }
  fail("no free ports");
}

// Four consecutive free ports (pages, uploads, public, redirector) for
// --port-base.
export function freePortBase() {
  return freePorts(4);
}

// A UDP port free on this machine, for the apps' peer announcements.
export async function freeUdpPort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 30000);
    const ok = await new Promise((resolve) => {
      const s = createSocket({ type: "udp4" });
      s.once("error", () => resolve(false));
      s.bind(port, "0.0.0.0", () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  fail("no free UDP port");
}

// curl's status for a request (0 when nothing answered), run under prefix
// (a command such as ip netns exec NS) when one is given.
export function curlStatus(args, { prefix = [], maxTime = 20 } = {}) {
  const command = prefix.length ? prefix[0] : "curl";
  const all = [...prefix.slice(1), ...(prefix.length ? ["curl"] : []), "-g", "-s", "-o", "/dev/null", "-w",
               "%{http_code}", "--max-time", String(maxTime), ...args];
  try {
    return Number(execFileSync(command, all).toString());
  } catch (e) {
    return Number((e.stdout || "0").toString()) || 0;
  }
}

// A Python test service of tools/ (script relative to that folder) that
// prints JSON lines and runs while its input is open: resolves with its
// ready line and { child, out } as peer; all it prints is kept in peer.out.
// stopPeer ends it.
export function startPeer(script, args) {
  const path = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tools", script);
  const child = spawn("/usr/bin/python3", [path, ...args], { stdio: ["pipe", "pipe", "inherit"] });
  const peer = { child, out: "" };
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no ready line: " + peer.out)), WAIT);
    child.stdout.on("data", (chunk) => {
      peer.out += chunk.toString();
      for (const line of peer.out.split("\n")) {
        if (line.includes('"event": "ready"')) {
          clearTimeout(timer);
          resolve(JSON.parse(line));
          return;
        }
      }
    });
    child.on("exit", (code) => reject(new Error(script + " ended with " + code)));
  });
  return ready.then((line) => ({ ...line, peer }));
}

// The events of one name a peer has printed so far.
export function peerEvents(peer, name) {
  return peer.out
    .split("\n")
    .filter((l) => l.startsWith("{"))
    .map((l) => JSON.parse(l))
    .filter((e) => e.event === name);
}

export function stopPeer(peer) {
  peer.child.stdin.end(); // it ends when its input closes
  return new Promise((ok) => (peer.child.exitCode !== null ? ok() : peer.child.on("exit", ok)));
}
