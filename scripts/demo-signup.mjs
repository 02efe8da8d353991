// Signs up on the app's screen page as a person would, for scripts/demo run
// with TARN_DEMO_SIGNUP set: the address is sent, the key is read from the
// account double's mailbox, entered with the password and a name, the
// finished view is left with OK and the main screen's Start is pressed.
//   node demo-signup.mjs SCREEN_URL MAILBOX ADDRESS PASSWORD
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [url, mailbox, mail, password] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, "../tests/browser/package.json"))("playwright-core");

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 520, height: 760 } });
  await page.goto(url);
  const key = (k) => page.locator(`[data-key="${k}"]`);
  await key("textField").fill(mail);
  await page.locator('[data-key="sendButton"]:not([disabled])').click();
  await page.locator(".alert").getByRole("button", { name: "OK" }).click();
  let line = "";
  for (let i = 0; i < 600 && !line; i++) {
    line = (existsSync(mailbox) ? readFileSync(mailbox, "utf8") : "").split("\n").find((l) => l.startsWith(mail + " ")) || "";
    if (!line) await new Promise((ok) => setTimeout(ok, 100));
  }
  if (!line) throw new Error("no signup key came for " + mail);
  await key("passwordTextField").fill(password);
  await key("signupkeyTextField").fill(line.split(" ")[1]);
  await key("nameTextField").fill("Demo");
  await page.locator(".k-navbar .item.right").getByText("Done").click();
  await key("finishedButton").click();
  const startStop = page.locator(".k-navbar .item.right");
  await startStop.getByText("Start").waitFor({ timeout: 60000 });
  await startStop.click();
  await startStop.getByText("Stop").waitFor({ timeout: 60000 });
} finally {
  await browser.close();
}
