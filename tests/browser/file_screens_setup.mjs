// What the file-screen tests share: an app at home with a signed-in account
// and the main screen's MyStorage list open in chromium, small locators for
// rows, sheets and alerts, waits for states (never for fixed times), and
// pixels of a screenshot read back through the browser's own PNG decoder.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, stopChild, spawnApp, screenUrl, freePortBase } from "./browser_setup.mjs";

// Makes a home whose MyStorage holds what prepare(storage) writes, starts
// the app and opens MyStorage from the main screen. close() ends all.
// options: settings (more defaults), endpoints (the endpoints file's
// production and development sets and its caFile), args (more app
// arguments), browser (a chromium to open a page in, left open by close()),
// page (more options of the page, such as its viewport).
export async function openMyStorage(prefix, prepare, options = {}) {
  const s = await openMainScreen(prefix, prepare, options);
  try {
    await s.row("MyStorage").click();
    await s.title("MyStorage").waitFor();
    await s.settled();
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

// The same up to the main screen, with MyStorage's row shown.
export async function openMainScreen(prefix, prepare, options = {}) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const storage = join(home, "Documents", "httpd", "MyStorage");
  const s = { home, storage, app: null, browser: null, page: null, problems: [] };
  s.close = async () => {
    if (s.browser && !options.browser) await s.browser.close();
    else if (s.page) await s.page.close();
    if (s.app) await stopChild(s.app);
    rmSync(home, { recursive: true, force: true });
    if (s.app && s.app.exitCode) return "the app ended with " + s.app.exitCode;
  };
  try {
    await start(s, prepare, options);
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

async function start(s, prepare, options) {
  const { home, storage } = s;
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(
    join(home, "Library", "Preferences", "defaults.json"),
    JSON.stringify({
      email_preference: "owner@example.com",
      qnpassword_preference: "open sesame",
      qn_account: "relay-account",
      qn_password: "relay-password",
      nodename_preference: "node-one",
      use_buruburuview: true,
      ...options.settings,
    }),
  );
  writeFileSync(join(home, "ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
  writeFileSync(join(home, "endpoints.json"),
                JSON.stringify({ production: {}, development: {}, caFile: join(home, "ca.pem"), ...options.endpoints }));
  mkdirSync(storage, { recursive: true });
  await prepare(storage);
  const base = await freePortBase();
  s.app = spawnApp(home, ["--network", "wifi", "--endpoints", join(home, "endpoints.json"), "--port-base", String(base),
                          ...(options.args || [])]);
  s.url = await screenUrl(s.app);

  s.browser = options.browser || (await launchChromium());
  const page = await s.browser.newPage({ viewport: { width: 520, height: 760 }, ...options.page });
  s.page = page;
  page.on("pageerror", (e) => s.problems.push(e.message));
  await page.goto(s.url);

  const screen = page.locator("#screen");
  s.settled = () => page.locator('#screen[data-ignoring="no"]').waitFor({ timeout: 10000 });
  s.row = (name) => screen.locator(".k-cell").filter({ has: page.getByText(name, { exact: true }) }).first();
  s.alert = () => page.locator(".alert").last();
  s.sheetButton = (title) => page.locator(".k-sheet button", { hasText: title }).first();
  s.title = (text) => page.locator(".k-navbar .title", { hasText: text }).last();
  s.navRight = () => page.locator(".k-navbar .item.right").last();
  s.back = () => page.locator(".k-navbar .item.back").last().click();
  s.toolbarItem = (title) => page.locator(".k-toolbar .item:not(.off)", { hasText: title }).first();
  s.byKey = (key) => screen.locator(`[data-key="${key}"]`).last();
  s.shot = (name) => page.screenshot({ path: join(outDir, name) });
  // Polls a condition of the app's files or the page (every 100 ms, 10 s).
  s.waitFor = async (what, cond) => {
    for (let i = 0; i < 100; i++) {
      if (await cond()) return;
      await page.waitForTimeout(100);
    }
    fail(what);
  };

  await page.getByText("MyStorage").first().waitFor({ timeout: 20000 });
  await s.settled();
}

// Opens a row of the shown list and waits for the screen titled title, or
// for the locator given instead (for screens without a title).
export async function openRow(s, name, title = name) {
  await s.row(name).click();
  await (typeof title === "string" ? s.title(title) : title).waitFor();
  await s.settled();
}

// Statistics of a PNG (a screenshot or a served picture) decoded by the
// page: its size and, per region [x, y, w, h] given as fractions of the
// picture, the mean colour and the share of pixels that are not near white
// and not near the given ground colour.
export async function pictureStats(page, pngBytes, regions, ground = [255, 255, 255]) {
  const dataUrl = "data:image/png;base64," + Buffer.from(pngBytes).toString("base64");
  return page.evaluate(
    async ({ dataUrl, regions, ground }) => {
      const img = new Image();
      img.src = dataUrl;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const out = { width: c.width, height: c.height, regions: [] };
      for (const [fx, fy, fw, fh] of regions) {
        const x = Math.floor(fx * c.width), y = Math.floor(fy * c.height);
        const w = Math.max(1, Math.floor(fw * c.width)), h = Math.max(1, Math.floor(fh * c.height));
        const d = g.getImageData(x, y, w, h).data;
        let r = 0, gr = 0, b = 0, ink = 0;
        for (let i = 0; i < d.length; i += 4) {
          r += d[i]; gr += d[i + 1]; b += d[i + 2];
          const nearWhite = d[i] > 235 && d[i + 1] > 235 && d[i + 2] > 235;
          const nearGround = Math.abs(d[i] - ground[0]) + Math.abs(d[i + 1] - ground[1]) + Math.abs(d[i + 2] - ground[2]) < 30;
          if (!nearWhite && !nearGround) ink++;
        }
        const n = d.length / 4;
        out.regions.push({ mean: [r / n, gr / n, b / n], ink: ink / n });
      }
      return out;
    },
    { dataUrl, regions, ground },
  );
}

// The bytes of a picture the screen server serves (a /pic/ address as the
// page shows it in a background image).
export async function servedPicture(page, locator) {
  const style = await locator.evaluate((e) => e.style.backgroundImage);
  const m = style.match(/url\("?([^")]+)"?\)/);
  if (!m) fail("no picture drawn: " + style);
  const bytes = await page.evaluate(async (u) => {
    const r = await fetch(u);
    if (!r.ok) return null;
    return Array.from(new Uint8Array(await r.arrayBuffer()));
  }, m[1]);
  if (!bytes) fail("the picture " + m[1] + " is not served");
  return Buffer.from(bytes);
}
