// The app as a person starts it, in Debian's chromium: a stored account
// routes to the main screen; Start connects the server in this process (the
// relay played by the loopback stand-in), the served page answers curl
// directly, a request plays the status animation, and Stop ends the server.
// Screenshots go into the output folder.
//   node main_screen_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binary, outDir, fail, launchChromium, runTest, stopChild } from "./browser_setup.mjs";

const home = mkdtempSync(join(tmpdir(), "tarn-main-"));
const mail = "owner@example.com";
const password = "open sesame";
const node = "node-one";
let app;
let browser;

// Three consecutive free ports (pages, uploads, public).
async function freePortBase() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 30000);
    const ok = await Promise.all(
      [0, 1, 2].map(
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

function curl(args) {
  try {
    const out = execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", ...args]);
    return Number(out.toString());
  } catch (e) {
    return Number((e.stdout || "0").toString()) || 0;
  }
}

function screenUrl() {
  let seen = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no screen URL printed: " + seen)), 30000);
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

async function main() {
  // The account as signup leaves it (the secrets move to the secure store
  // at start).
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(
    join(home, "Library", "Preferences", "defaults.json"),
    JSON.stringify({
      email_preference: mail,
      qnpassword_preference: password,
      qn_account: "relay-account",
      qn_password: "relay-password",
      nodename_preference: node,
      yourname_preference: "Browser Test",
    }),
  );
  writeFileSync(join(home, "ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
  writeFileSync(join(home, "endpoints.json"), JSON.stringify({ production: {}, development: {}, caFile: join(home, "ca.pem") }));
  const base = await freePortBase();
  app = spawn(
    binary,
    ["--home", home, "--ui", "127.0.0.1:0", "--network", "wifi", "--endpoints", join(home, "endpoints.json"),
     "--port-base", String(base)],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const url = await screenUrl();

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 520, height: 760 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);

  const startStop = page.locator(".item.right");
  await startStop.getByText("Start").waitFor({ timeout: 20000 });
  await page.getByText("MyStorage").first().waitFor();
  await page.getByText("public_html").first().waitFor();
  await page.screenshot({ path: join(outDir, "main-screen.png") });

  const served = `http://127.0.0.1:${base}/${node}/`;
  if (curl([served]) !== 0) fail("something answers before Start");

  await startStop.click();
  await startStop.getByText("Stop").waitFor({ timeout: 60000 });
  await page.screenshot({ path: join(outDir, "main-screen-connected.png") });

  const direct = curl(["-u", `${mail}:${password}`, served]);
  if (direct !== 200) fail("the served page answered " + direct + " directly");
  if (curl([served]) !== 401) fail("the served page answered without credentials");

  await startStop.click();
  await startStop.getByText("Start").waitFor({ timeout: 60000 });
  await page.screenshot({ path: join(outDir, "main-screen-stopped.png") });
  if (curl([served]) !== 0) fail("the server still answers after Stop");
  if (problems.length) fail("page errors: " + problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  if (browser) await browser.close();
  if (app) await stopChild(app);
  rmSync(home, { recursive: true, force: true });
  if (app && app.exitCode) return "the app ended with " + app.exitCode;
});
