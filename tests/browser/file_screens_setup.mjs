// What the tests of the app's screens share: an app at home with a
// signed-in account and its main screen (or the MyStorage list) open in
// chromium, small locators for rows, sheets and alerts, waits for states
// (never for fixed times), and pixels of a screenshot read back through the
// browser's own PNG decoder.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, launchChromium, openScreen, stopChild, spawnApp, screenUrl, freePortBase, stopPeer } from "./browser_setup.mjs";

// The account the app is started with: its owner signs in to the served
// pages with mail and password; node is the device's node name.
export const account = { mail: "owner@example.com", password: "open sesame", node: "node-one" };

// Makes a home whose MyStorage holds what prepare(storage) writes, starts
// the app and opens MyStorage from the main screen. close() ends all.
export async function openMyStorage(prefix, prepare) {
  const s = await openApp(prefix, prepare);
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

// Makes a home whose MyStorage holds what prepare(storage, home) writes,
// starts the app (further settings in defaults, or in defaults(home) when it
// is a function; further arguments from args(home); further environment
// variables from env; the endpoints file's sets and CA from endpoints) and
// waits for
// the main screen in a page of browser (a chromium of its own when none is
// given; close() leaves a given one open) with the further page options of
// page. s.base is the server's first port. close() ends all.
export async function openApp(prefix, prepare, { defaults = {}, args = () => [], env = {}, endpoints = {}, browser, page } = {}) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const storage = join(home, "Documents", "httpd", "MyStorage");
  const s = { home, storage, app: null, browser: null, page: null, problems: [] };
  s.close = async () => {
    if (s.browser && s.ownBrowser) await s.browser.close();
    else if (s.page) await s.page.close();
    if (s.app) await stopChild(s.app);
    rmSync(home, { recursive: true, force: true });
    if (s.app && s.app.exitCode) return "the app ended with " + s.app.exitCode;
  };
  try {
    const settings = typeof defaults === "function" ? defaults(home) : defaults;
    await start(s, prepare, settings, args(home), { env, endpoints, browser, page });
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

async function start(s, prepare, defaults, args, { env, endpoints, browser, page: pageOptions }) {
  const { home, storage } = s;
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(
    join(home, "Library", "Preferences", "defaults.json"),
    JSON.stringify({
      email_preference: account.mail,
      qnpassword_preference: account.password,
      qn_account: "relay-account",
      qn_password: "relay-password",
      nodename_preference: account.node,
      use_buruburuview: true,
      ...defaults,
    }),
  );
  writeFileSync(join(home, "ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
  writeFileSync(join(home, "endpoints.json"),
                JSON.stringify({ production: {}, development: {}, caFile: join(home, "ca.pem"), ...endpoints }));
  mkdirSync(storage, { recursive: true });
  await prepare(storage, home);
  const base = await freePortBase();
  s.base = base;
  s.app = spawnApp(home, ["--network", "wifi", "--endpoints", join(home, "endpoints.json"), "--port-base", String(base),
                          ...args], undefined, env);
  s.url = await screenUrl(s.app);

  s.browser = browser || (await launchChromium());
  s.ownBrowser = !browser;
  const page = await openScreen(s.browser, s.url, s.problems, pageOptions);
  s.page = page;

  const screen = page.locator("#screen");
  s.settled = () => page.locator('#screen[data-ignoring="no"]').waitFor({ timeout: 120000 });
  s.row = (name) => screen.locator(".k-cell").filter({ has: page.getByText(name, { exact: true }) }).first();
  s.alert = () => page.locator(".alert").last();
  s.sheetButton = (title) => page.locator(".k-sheet button", { hasText: title }).first();
  s.title = (text) => page.locator(".k-navbar .title", { hasText: text }).last();
  s.navRight = () => page.locator(".k-navbar .item.right").last();
  s.back = () => page.locator(".k-navbar .item.back").last().click();
  s.toolbarItem = (title) => page.locator(".k-toolbar .item:not(.off)", { hasText: title }).first();
  s.byKey = (key) => screen.locator(`[data-key="${key}"]`).last();
  s.shot = (name) => page.screenshot({ path: join(outDir, name) });
  // Polls a condition of the app's files or the page (every 100 ms, for ms).
  s.waitFor = async (what, cond, ms = 10000) => {
    for (let i = 0; i < ms / 100; i++) {
      if (await cond()) return;
      await page.waitForTimeout(100);
    }
    fail(what);
  };

  await page.getByText("MyStorage").first().waitFor({ timeout: 120000 });
  await s.settled();
}

// Opens a row of the shown list and waits for the screen titled title, or
// for the locator given instead (for screens without a title).
export async function openRow(s, name, title = name) {
  await s.row(name).click();
  await (typeof title === "string" ? s.title(title) : title).waitFor();
  await s.settled();
}

// Statistics of a PNG (a screenshot or a served picture; a JPEG with type
// "image/jpeg") decoded by the page: its size and, per region [x, y, w, h] given as fractions of the
// picture, the mean colour and the share of pixels that are not near white
// and not near the given ground colour.
export async function pictureStats(page, pngBytes, regions, ground = [255, 255, 255], type = "image/png") {
  const dataUrl = "data:" + type + ";base64," + Buffer.from(pngBytes).toString("base64");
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

// A width by height JPEG, left half red and right half blue, as chromium
// encodes it, with an EXIF block carrying the orientation put in after its
// start.
export async function orientedJpeg(orientation, width = 60, height = 40) {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    const dataUrl = await page.evaluate(({ width, height }) => {
      const c = document.createElement("canvas");
      c.width = width;
      c.height = height;
      const g = c.getContext("2d");
      g.fillStyle = "#ff0000";
      g.fillRect(0, 0, width / 2, height);
      g.fillStyle = "#0000ff";
      g.fillRect(width / 2, 0, width / 2, height);
      return c.toDataURL("image/jpeg", 0.95);
    }, { width, height });
    const jpeg = Buffer.from(dataUrl.split(",")[1], "base64");
    if (jpeg[0] !== 0xff || jpeg[1] !== 0xd8) fail("chromium made no JPEG");
    // Big-endian TIFF with one IFD entry: Orientation (0x0112), SHORT, 1.
    const tiff = Buffer.from([
      0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08,
      0x00, 0x01,
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, orientation, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
    ]);
    const body = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
    const length = Buffer.from([(body.length + 2) >> 8, (body.length + 2) & 0xff]);
    return Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xff, 0xe1]), length, body, jpeg.subarray(2)]);
  } finally {
    await browser.close();
  }
}

// A mono 16-bit WAV of a 440 Hz tone.
export function toneWav(path, seconds, rate = 22050) {
  const frames = seconds * rate;
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write("RIFF", 0); head.writeUInt32LE(36 + data.length, 4); head.write("WAVE", 8);
  head.write("fmt ", 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 2, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34);
  head.write("data", 36); head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

// A walk's end: closes every screen opened (their page problems joined,
// the walk's answer), then stops the peers and the browser.
export async function closeWalk(screens, peers, browser) {
  const problems = [];
  for (const s of screens) {
    const p = await s.close();
    if (p) problems.push(p);
  }
  for (const p of peers) await stopPeer(p);
  if (browser) await browser.close();
  return problems.join("; ");
}
