// What every browser test starts with: its two arguments, playwright-core
// from this folder and Debian's chromium, or exit 77 (skipped) when either is
// missing; the output folder exists afterwards.
import { existsSync, mkdirSync } from "node:fs";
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

// Chromium as root needs --no-sandbox.
export function launchChromium() {
  return playwright.chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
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
