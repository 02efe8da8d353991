// What the tests of the app's screens share: an app at home with a
// signed-in account and its main screen (or the MyStorage list) open in
// chromium, small locators for rows, sheets and alerts, waits for states
// (never for fixed times), and pixels of a screenshot read back through the
// browser's own PNG decoder.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import {
  outDir, fail, launchChromium, openScreen, stopChild, spawnApp, screenUrl, freePortBase, stopPeer, tapRow, caughtUp, drawn, WAIT,
} from "./browser_setup.mjs";

// The account the app is started with: its owner signs in to the served
// pages with mail and password; node is the device's node name.
export const account = { mail: "owner@example.com", password: "open sesame", node: "node-one" };

// Makes a home whose MyStorage holds what prepare(storage, home, browser)
// writes, starts the app (options as openApp's) and opens MyStorage from the
// main screen. close() ends all.
export async function openMyStorage(prefix, prepare, options = {}) {
  const s = await openApp(prefix, prepare, options);
  try {
    await s.tap("MyStorage");
    await s.title("MyStorage").waitFor();
    await s.settled();
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

// Makes a home whose MyStorage holds what prepare(storage, home, browser)
// writes (browser: the walk's own, for what it draws), starts the app
// (further settings in defaults, or in defaults(home) when it is a function;
// further arguments from args(home); further environment variables from
// env; the endpoints file's sets and CA from endpoints) and waits for the
// main screen in a page of browser (a chromium of its own when none is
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

// Fills home as a signed-in app finds it (the account of `account`, with
// further settings in defaults and endpoint sets in endpoints) and makes its
// MyStorage folder. The arguments that point the app at it follow.
export function writeHome(home, defaults = {}, endpoints = {}) {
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
  mkdirSync(join(home, "Documents", "httpd", "MyStorage"), { recursive: true });
  return ["--network", "wifi", "--endpoints", join(home, "endpoints.json")];
}

async function start(s, prepare, defaults, args, { env, endpoints, browser, page: pageOptions }) {
  const { home, storage } = s;
  const homeArgs = writeHome(home, defaults, endpoints);
  s.browser = browser || (await launchChromium());
  s.ownBrowser = !browser;
  await prepare(storage, home, s.browser);
  const base = await freePortBase();
  s.base = base;
  s.app = spawnApp(home, [...homeArgs, "--port-base", String(base), ...args], undefined, env);
  s.url = await screenUrl(s.app);

  const page = await openScreen(s.browser, s.url, s.problems, pageOptions);
  s.page = page;

  Object.assign(s, screenHelpers(page));

  await page.getByText("MyStorage").first().waitFor();
  await s.settled();
}

// The locators and waits of a screen page: rows, alerts (the top one, or the
// last one saying text), sheets, bars and the views the app names by key;
// shot() saves a screenshot into the output folder; waitFor polls a
// condition of the app's files or the page every 100 ms, for ms (waitMs
// unless given).
export function screenHelpers(page, waitMs = WAIT) {
  const screen = page.locator("#screen");
  const row = (name) => screen.locator(".k-cell").filter({ has: page.getByText(name, { exact: true }) }).first();
  return {
    // The screen takes touches and no activity picture stands over it (the
    // shake badge holds no touches, but would stand in a screenshot).
    settled: async () => {
      await caughtUp(page);
      await page.locator('#screen[data-ignoring="no"]').waitFor();
      await page.waitForFunction(() => !document.querySelector('#screen [data-key="TarnwickActivityView"]'), null,
                                 { timeout: waitMs, polling: 100 });
    },
    // Nothing over the screen and nothing moving: no alert or sheet with its
    // dimming, no transition or animation running. What the screen looks
    // like is read only then.
    still: () => page.waitForFunction(() => !document.querySelector("#screen > .dim, #screen > .alert, #screen > .sheet") &&
      document.getAnimations().every((a) => a.playState !== "running"), null, { timeout: waitMs }),
    row,
    // Taps the row saying name once the screen has stopped changing, with
    // press and release in one go: a press and a release that a redraw
    // falls between would be no tap at all.
    tap: async (name) => {
      await row(name).waitFor();
      await drawn(page);
      await tapRow(row(name));
    },
    alert: () => page.locator(".alert").last(),
    alertWith: (text) => page.locator(".alert", { hasText: text }).last(),
    sheetButton: (title) => page.locator(".k-sheet button", { hasText: title }).first(),
    title: (text) => page.locator(".k-navbar .title", { hasText: text }).last(),
    navRight: () => page.locator(".k-navbar .item.right").last(),
    back: () => page.locator(".k-navbar .item.back").last().click(),
    toolbarItem: (title) => page.locator(".k-toolbar .item:not(.off)", { hasText: title }).first(),
    byKey: (key) => screen.locator(`[data-key="${key}"]`).last(),
    shot: (name) => page.screenshot({ path: join(outDir, name) }),
    waitFor: async (what, cond, ms = waitMs) => {
      for (let i = 0; i < ms / 100; i++) {
        if (await cond()) return;
        await page.waitForTimeout(100);
      }
      fail(what);
    },
  };
}

// The frame whose address holds part, once it is there: a frame may attach
// blank and navigate later, so it is looked for by its address.
export async function frameOf(page, part) {
  for (let waited = 0; waited < WAIT; waited += 100) {
    const f = page.frames().find((x) => x.url().includes(part));
    if (f) return f;
    await page.waitForTimeout(100);
  }
  fail("no frame of " + part);
}

// Opens a row of the shown list and waits for the screen titled title, or
// for the locator given instead (for screens without a title).
export async function openRow(s, name, title = name) {
  await tapRow(s.row(name));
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

// An 8-bit RGB PNG of width by height pixels whose scanlines (each a filter
// byte and its pixels) are raw, deflated at the given zlib level.
export function rgbPng(width, height, raw, level = -1) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A PDF with exact cross-reference offsets: catalog, page tree, font, then
// a page and its content stream per page of pages, each a filled box of its
// colour ("r g b") and, where it has one, a line of its text.
export function pdfBytes(pages) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add(""); // the page tree, filled in once the pages are known
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const kids = [];
  for (const p of pages) {
    const text = p.text ? `BT /F1 24 Tf 100 400 Td (${p.text}) Tj ET\n` : "";
    const content = `${p.colour} rg 100 500 200 100 re f\n${text}`;
    const stream = add(`<< /Length ${Buffer.byteLength(content)} >>\nstream\n${content}endstream`);
    kids.push(add(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${stream} 0 R >>`));
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.map((k) => k + " 0 R").join(" ")}] /Count ${kids.length} >>`;
  let out = "%PDF-1.7\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += String(o).padStart(10, "0") + " 00000 n \n";
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// A width by height JPEG, left half red and right half blue, as chromium
// (a page of browser) encodes it, with an EXIF block carrying the
// orientation put in after its start.
export async function orientedJpeg(browser, orientation, width = 60, height = 40) {
  const page = await browser.newPage();
  try {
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
    await page.close();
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
