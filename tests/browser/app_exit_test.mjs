// The app ends cleanly when it is told to: SIGTERM or SIGINT, with its server
// connected (started at launch, the served page answering) and with none
// started. Clean is exit status 0 and no report of a sanitizer (an error or a
// leak) on its error output, which this test reads while passing it on: what
// the app's objects do as the process ends must not use what its exit has
// already destroyed.
//   node app_exit_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing, as for the
// other tests of this folder.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import { join } from "node:path";
import { binary, fail, runTest, freePortBase, curlStatus, WAIT } from "./browser_setup.mjs";
import { account, writeHome } from "./file_screens_setup.mjs";

// The network is told to the app (--network wifi, as the other tests do) or
// found by it from the interfaces, as when a person starts it: the objects
// made first differ, and so does the order in which exit destroys them.
const cases = [
  { name: "connected, SIGTERM", connect: true, signal: "SIGTERM" },
  { name: "connected on the network it found, SIGTERM", connect: true, signal: "SIGTERM", network: "auto" },
  { name: "connected, SIGINT", connect: true, signal: "SIGINT" },
  { name: "no server, SIGTERM", connect: false, signal: "SIGTERM" },
];

const running = new Set();

// The app on home; resolves once its stdout says wanted, with the child,
// its exit (a promise of { code, signal }) and its error output so far.
function startApp(home, args, wanted) {
  const child = spawn(binary, ["--home", home, "--ui", "127.0.0.1:0", ...args], { stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  const app = { child, out: "", err: "" };
  app.exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    running.delete(child);
    resolve({ code, signal });
  }));
  child.stderr.on("data", (chunk) => {
    app.err += chunk.toString();
    process.stderr.write(chunk);
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${wanted}" from the app: ${app.out}`)), WAIT);
    child.stdout.on("data", (chunk) => {
      app.out += chunk.toString();
      if (app.out.includes(wanted)) {
        clearTimeout(timer);
        resolve(app);
      }
    });
    app.exited.then(({ code, signal }) => reject(new Error(`the app ended with ${code ?? signal}: ${app.err}`)));
  });
}

// Whether the app finds a network of its own: an interface up besides
// loopback, with an address other than a link-local one.
function networkFound() {
  return Object.values(networkInterfaces()).flat()
    .some((a) => !a.internal && !(a.family === "IPv6" && a.address.toLowerCase().startsWith("fe80")));
}

async function endsCleanly(c) {
  if (c.network === "auto" && !networkFound()) {
    console.log(`${c.name}: not run, this machine has no network besides loopback`);
    return;
  }
  const home = mkdtempSync(join(tmpdir(), "tarn-exit-"));
  try {
    const base = await freePortBase();
    const args = [...writeHome(home, { startserverwithstartup: c.connect }), "--port-base", String(base),
                  "--network", c.network || "wifi"];
    const app = await startApp(home, args, c.connect ? "Connected: relay address" : "Screen: ");
    if (c.connect) {
      const served = curlStatus(["-u", `${account.mail}:${account.password}`, `http://127.0.0.1:${base}/${account.node}/`]);
      if (served !== 200) fail(`${c.name}: the served page answered ${served}`);
    }
    app.child.kill(c.signal);
    const timeout = new Promise((resolve) => setTimeout(() => resolve(null), WAIT));
    const end = await Promise.race([app.exited, timeout]);
    if (!end) fail(`${c.name}: the app has not ended ${WAIT / 1000} s after ${c.signal}`);
    if (end.code !== 0) fail(`${c.name}: the app ended with ${end.code ?? end.signal}`);
    const report = app.err.match(/^.*(Sanitizer|runtime error:).*$/m);
    if (report) fail(`${c.name}: a sanitizer spoke as the app ended: ${report[0]}`);
    console.log(`${c.name}: ended with 0`);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

async function main() {
  for (const c of cases) await endsCleanly(c);
}

await runTest(main, async () => {
  for (const child of running) child.kill("SIGKILL");
});
