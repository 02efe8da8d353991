// Every screen of the app's table (and the screens reached from the main
// screen that the table does not hold) drawn in Debian's chromium on a phone
// and a tablet, upright and turned, with a home that holds what a user has
// (files, pictures, music, texts), and measured in the page:
// - no control outside the screen, and none under another view at its centre;
// - no label's or button's text under another view anywhere along it (a
//   label whose own box fits can still be hidden by the control beside it);
// - no scrolling view with a scroll bar of the browser's (they show the thin
//   indicator over their content);
// - no scrolling view that scrolls sideways when the app did not make its
//   content wider than the view (a scroll bar must not take the content's
//   width);
// - a turned screen laid out for its turned size: it leaves no band at its
//   right that the upright screen filled, and a popover stays off the bars
//   of the screen under it;
// - no text cut off: a label, button, bar item, segment or alert text whose
//   box is smaller than its text;
// - no label narrowed to fit below the rows' smallest text (12 px), and a
//   label beside a text field in a row centred on the field and whole;
// - a page control's dots (or its count) inside the control and the screen;
// - no navigation bar title covered by a bar button;
// - no resource the page asks for that fails to load;
// - a control the app has disabled drawn as disabled (dimmed), a row the
//   app has selected drawn as selected, and a picker drawn as a wheel that
//   scrolls through all of its rows.
// Each finding names the screen, the idiom and orientation and the element.
// A screenshot of every case goes to the output folder (check-*.png).
//   node screen_check_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { outDir, fail, launchChromium, runTest, spawnApp, screenUrl, stopChild, freePortBase, tapRow, caughtUp } from "./browser_setup.mjs";
import { account, orientedJpeg, toneWav } from "./file_screens_setup.mjs";

const here = dirname(fileURLToPath(import.meta.url));

// What the check looks at in one drawn screen; returns the findings as
// { kind, element, detail }. Runs in the page.
function measure() {
  const screen = document.getElementById("screen");
  const out = [];
  // An alert or sheet that is fading out is on its way out of the screen.
  const layers = [...screen.children].filter((c) => !c.classList.contains("dim") && !c.classList.contains("closing"));
  const top = layers[layers.length - 1];
  if (!top) return [{ kind: "empty", element: "screen", detail: "nothing drawn" }];
  // A screen shown in a popover is measured in the popover, which must
  // itself be on the screen.
  const sr = top.classList.contains("popover") ? top.getBoundingClientRect() : screen.getBoundingClientRect();
  if (top.classList.contains("popover")) {
    const s = screen.getBoundingClientRect();
    if (sr.left < s.left - 1 || sr.top < s.top - 1 || sr.right > s.right + 1 || sr.bottom > s.bottom + 1)
      out.push({ kind: "outside", element: "popover", detail: `at ${Math.round(sr.left - s.left)},${Math.round(sr.top - s.top)} ` +
                                                              `${Math.round(sr.width)}x${Math.round(sr.height)} in ` +
                                                              `${Math.round(s.width)}x${Math.round(s.height)}` });
  }

  const describe = (e) => {
    const bits = [];
    for (let x = e; x && x !== screen && bits.length < 3; x = x.parentElement) {
      let b = x.tagName.toLowerCase();
      const kind = [...x.classList].find((c) => c.startsWith("k-"));
      if (kind) b = kind.slice(2);
      else if (x.classList.length) b += "." + [...x.classList].join(".");
      if (x.dataset.key) b += '[key="' + x.dataset.key + '"]';
      bits.unshift(b);
    }
    const text = (e.textContent || e.placeholder || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return bits.join(" > ") + (text ? ' "' + text + '"' : "");
  };
  const shown = (e) => {
    for (let x = e; x && x !== screen; x = x.parentElement) {
      const cs = getComputedStyle(x);
      if (cs.display === "none" || cs.visibility === "hidden" || Number(cs.opacity) === 0) return false;
    }
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const opacity = (e) => {
    let o = 1;
    for (let x = e; x && x !== screen; x = x.parentElement) o *= Number(getComputedStyle(x).opacity);
    return o;
  };
  const within = (r, box, slack = 1) =>
    r.left >= box.left - slack && r.top >= box.top - slack && r.right <= box.right + slack && r.bottom <= box.bottom + slack;
  // The part of r that the scrolling views around e let be seen (what they
  // show, less any scroll bar of theirs).
  const visiblePart = (e, r) => {
    let box = { left: Math.max(r.left, sr.left), top: Math.max(r.top, sr.top), right: Math.min(r.right, sr.right),
                bottom: Math.min(r.bottom, sr.bottom) };
    for (let x = e.parentElement; x && x !== screen; x = x.parentElement) {
      if (!x.classList.contains("scroller")) continue;
      const c = x.getBoundingClientRect();
      const left = c.left + x.clientLeft, top = c.top + x.clientTop;
      box = { left: Math.max(box.left, left), top: Math.max(box.top, top), right: Math.min(box.right, left + x.clientWidth),
              bottom: Math.min(box.bottom, top + x.clientHeight) };
    }
    return box;
  };
  // A scrolling view named by its kind and key, not by all the text it holds.
  const named = (s) => describe(s).replace(/ ".*"$/, "");
  const inScroller = (e) => !!e.parentElement.closest(".scroller");

  const controls = [...top.querySelectorAll(
    "button, input, textarea, .switch, .k-navbar .item, .k-toolbar .item:not(.flex), .k-segmented .segment, " +
    ".k-tabbar .tab, .k-picker .pick, .cell")].filter(shown);
  if (top.matches(".alert, .sheet")) controls.push(...[...top.querySelectorAll("button")].filter((b) => !controls.includes(b)));

  // Lists with rows past their sides, told once for each list.
  const past = new Set();
  for (const e of controls) {
    const r = e.getBoundingClientRect();
    // Outside the screen: a control the finger cannot reach. Rows and
    // views in a scrolling view may lie past its edge (they scroll in),
    // but not past its sides.
    if (!inScroller(e)) {
      if (!within(r, sr)) out.push({ kind: "outside", element: describe(e),
                                     detail: `at ${Math.round(r.left - sr.left)},${Math.round(r.top - sr.top)} ` +
                                             `${Math.round(r.width)}x${Math.round(r.height)} in ` +
                                             `${Math.round(sr.width)}x${Math.round(sr.height)}` });
    } else {
      // The sides of what the list shows, which a scroll bar that takes
      // room would narrow.
      const s = e.parentElement.closest(".scroller");
      const c = s.getBoundingClientRect();
      const left = c.left + s.clientLeft, right = left + s.clientWidth;
      if (s.classList.contains("k-table") && (r.left < left - 1 || r.right > right + 1)) past.add(s);
    }
    // Under another view: what a finger at the middle of its seen part
    // touches.
    const v = visiblePart(e, r);
    if (v.right - v.left >= 2 && v.bottom - v.top >= 2) {
      const hit = document.elementFromPoint((v.left + v.right) / 2, (v.top + v.bottom) / 2);
      if (hit && hit !== e && !e.contains(hit) && !(e.classList.contains("cell") && hit.closest(".cell") === e))
        out.push({ kind: "covered", element: describe(e), detail: "under " + describe(hit) });
    }
  }

  for (const s of past) out.push({ kind: "outside", element: named(s), detail: "rows past the sides of the list" });

  // Whether h draws anything at x, y: a clear view or a label's empty part
  // lies over what is under it without hiding it.
  const paintsAt = (h, x, y) => {
    const cs = getComputedStyle(h);
    const clear = (cs.backgroundColor === "rgba(0, 0, 0, 0)" || cs.backgroundColor === "transparent") &&
                  cs.backgroundImage === "none" && !parseFloat(cs.borderTopWidth) && !parseFloat(cs.borderLeftWidth);
    if (!clear || h.matches("button, input, textarea, .switch, iframe, video")) return true;
    if (h.matches(".label, .label > span")) {
      const range = document.createRange();
      range.selectNodeContents(h.matches(".label") ? h.firstElementChild || h : h);
      return [...range.getClientRects()].some((t) => x >= t.left && x <= t.right && y >= t.top && y <= t.bottom);
    }
    // A plain clear view (one that only holds others), or the screen.
    return !(h.matches(".v.k-view, .cellbox, .content, .webholder") || h === screen || !screen.contains(h));
  };

  // Text under another view: what a finger at points along the text itself
  // (each of its lines, as far as its box and the scrolling views around it
  // show it) touches. A label's box may fit its text while the control
  // beside it lies over the text's end.
  const texts = [...top.querySelectorAll(".label > span, button.v")].filter((e) => shown(e) && e.textContent.trim());
  for (const e of texts) {
    const owner = e.matches("button") ? e : e.parentElement;
    const box = visiblePart(owner, owner.getBoundingClientRect());
    const range = document.createRange();
    range.selectNodeContents(e);
    let under = null;
    for (const line of range.getClientRects()) {
      const l = Math.max(line.left, box.left) + 1, r = Math.min(line.right, box.right) - 1;
      const y = (Math.max(line.top, box.top) + Math.min(line.bottom, box.bottom)) / 2;
      if (r <= l || y <= box.top || y >= box.bottom) continue;
      for (let k = 0; k <= 4 && !under; k++) {
        const x = l + ((r - l) * k) / 4;
        const hit = document.elementsFromPoint(x, y).find((h) => owner.contains(h) || h === owner || paintsAt(h, x, y));
        if (hit && hit !== owner && !owner.contains(hit)) under = hit;
      }
    }
    if (under) out.push({ kind: "covered", element: describe(owner), detail: "text under " + describe(under) });
  }

  // A view that scrolls shows the thin indicator over its content: no scroll
  // bar of the browser's takes room from it.
  for (const e of top.querySelectorAll("*")) {
    const cs = getComputedStyle(e);
    if (!/auto|scroll/.test(cs.overflowX + " " + cs.overflowY) || !shown(e)) continue;
    const side = e.offsetWidth - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth) - e.clientWidth;
    const foot = e.offsetHeight - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth) - e.clientHeight;
    if (side > 0.5 || foot > 0.5) out.push({ kind: "scroll bar", element: named(e), detail: `${Math.round(Math.max(side, foot))} px taken by a scroll bar` });
  }

  // Nothing scrolls sideways at rest unless the app made its content wider
  // than the view (a picture zoomed in).
  for (const s of top.querySelectorAll(".scroller")) {
    if (!shown(s) || s.scrollWidth <= s.clientWidth + 1) continue;
    const rec = nodes.get(Number(s.dataset.id)) || nodes.get(s.dataset.id);
    const n = rec && rec.el === s ? rec.data : null;
    if (n && n.contentSize && n.contentSize[0] * (n.zoom || 1) > n.frame[2] + 1) continue;
    out.push({ kind: "sideways", element: named(s), detail: `${s.scrollWidth} wide in a view of ${s.clientWidth}` });
  }

  // A popover beside what it came from, not over a bar of the screen under it.
  if (top.classList.contains("popover")) {
    for (const layer of [...screen.children].filter((c) => c !== top && !c.classList.contains("dim"))) {
      for (const bar of layer.querySelectorAll(".k-toolbar, .k-tabbar, .k-navbar")) {
        if (!shown(bar)) continue;
        const b = bar.getBoundingClientRect();
        if (b.left < sr.right - 1 && b.right > sr.left + 1 && b.top < sr.bottom - 1 && b.bottom > sr.top + 1)
          out.push({ kind: "covered", element: describe(bar), detail: "under the popover" });
      }
    }
  }

  // Text cut off.
  const cut = (e, box, what) => out.push({ kind: "cut", element: describe(e), detail: what || "" });
  for (const l of top.querySelectorAll(".label")) {
    if (!shown(l)) continue;
    const span = l.firstElementChild;
    if (!span || !span.textContent.trim()) continue;
    const lr = l.getBoundingClientRect(), tr = span.getBoundingClientRect();
    if (tr.height > lr.height + 1.5) cut(l, lr, `text ${Math.round(tr.height)} high in ${Math.round(lr.height)}`);
    // A row's name (a file's, a song's) may be longer than any row: it ends
    // in an ellipsis, as on the phone. Anywhere else the text is the
    // screen's own and must fit.
    else if (span.scrollWidth > l.clientWidth + 1.5 && !l.closest(".cell"))
      cut(l, lr, `text ${span.scrollWidth} wide in ${l.clientWidth}`);
  }
  // A label narrows to fit no further than the smallest text of the rows;
  // beside a row's text field it is centred on the field, as the field's
  // text is.
  const smallestText = 12;
  for (const l of top.querySelectorAll(".label")) {
    const rec = nodes.get(Number(l.dataset.id));
    if (!shown(l) || !rec || !l.textContent.trim()) continue;
    const size = parseFloat(getComputedStyle(l).fontSize);
    if (size < Math.min(smallestText, rec.data.fontSize) - 0.1)
      out.push({ kind: "small", element: describe(l), detail: `narrowed to ${size} px` });
    const row = l.closest(".cell");
    if (!row) continue;
    const range = document.createRange();
    range.selectNodeContents(l.firstElementChild);
    const t = range.getBoundingClientRect();
    for (const f of row.querySelectorAll("input.v")) {
      const fr = f.getBoundingClientRect();
      if (!shown(f) || fr.top >= t.bottom || fr.bottom <= t.top) continue;
      const off = (t.top + t.bottom) / 2 - (fr.top + fr.bottom) / 2;
      if (Math.abs(off) > 2) out.push({ kind: "offcentre", element: describe(l), detail: `${Math.round(off)} px from the middle of its field` });
      // A field's caption is the screen's own text: the row gives it room.
      if (l.firstElementChild.scrollWidth > l.clientWidth + 1.5)
        cut(l, null, `caption ${l.firstElementChild.scrollWidth} wide in ${l.clientWidth} before its field`);
    }
  }
  for (const pc of top.querySelectorAll(".k-pagecontrol")) {
    if (!shown(pc)) continue;
    const box = pc.getBoundingClientRect();
    const parts = [...pc.children].filter(shown);
    if (parts.some((d) => !within(d.getBoundingClientRect(), box) || !within(d.getBoundingClientRect(), sr)))
      out.push({ kind: "outside", element: describe(pc).replace(/ ".*"$/, ""),
                 detail: `${parts.length} dots past the sides of the control` });
  }
  for (const b of top.querySelectorAll("button.v, .k-segmented .segment, .k-picker .pick, .k-navbar .item, .k-toolbar .item:not(.flex), .alert button, .sheet button")) {
    if (!shown(b) || !b.textContent.trim()) continue;
    if (b.scrollWidth > b.clientWidth + 1.5) cut(b, null, `text ${b.scrollWidth} wide in ${b.clientWidth}`);
  }
  for (const bar of top.querySelectorAll(".k-toolbar, .k-navbar")) {
    if (!shown(bar)) continue;
    const br = bar.getBoundingClientRect();
    for (const i of bar.querySelectorAll(".item:not(.flex)"))
      if (shown(i) && !within(i.getBoundingClientRect(), br)) cut(i, null, "past the edge of its bar");
  }
  for (const a of [top, ...top.querySelectorAll(".alert")].filter((x) => x.matches(".alert"))) {
    const p = a.querySelector("p"), buttons = a.querySelector(".buttons");
    if (p && p.textContent.trim()) {
      const limit = buttons && buttons.children.length ? buttons.getBoundingClientRect().top : a.getBoundingClientRect().bottom;
      if (p.getBoundingClientRect().bottom > limit + 1) cut(p, null, "message runs under the buttons");
    }
    if (!within(a.getBoundingClientRect(), sr)) out.push({ kind: "outside", element: describe(a), detail: "alert past the screen" });
  }
  for (const t of top.querySelectorAll(".k-navbar .title")) {
    if (!shown(t) || !t.textContent.trim()) continue;
    if (t.scrollWidth > t.clientWidth + 1.5 && getComputedStyle(t).textOverflow !== "ellipsis")
      cut(t, null, `title ${t.scrollWidth} wide in ${t.clientWidth}`);
  }

  // A title covered by a bar button.
  for (const bar of top.querySelectorAll(".k-navbar")) {
    const t = bar.querySelector(".title");
    if (!t || !shown(t) || !t.textContent.trim()) continue;
    // The text itself, not the box it may be centred in.
    const range = document.createRange();
    range.selectNodeContents(t);
    const tr = range.getBoundingClientRect();
    const box = t.getBoundingClientRect();
    const seen = { left: Math.max(tr.left, box.left), right: Math.min(tr.right, box.right) };
    for (const i of bar.querySelectorAll(".item")) {
      if (!shown(i)) continue;
      const ir = i.getBoundingClientRect();
      if (ir.left < seen.right - 1 && ir.right > seen.left + 1)
        out.push({ kind: "title", element: describe(t), detail: "covered by " + describe(i) });
    }
  }

  // What the app disabled is drawn dimmed; what it selected is drawn so.
  for (const [, rec] of nodes) {
    const n = rec.data, e = rec.el;
    if (!top.contains(e) || !shown(e)) continue;
    const dim = (x, what) => { if (shown(x) && opacity(x) > 0.6) out.push({ kind: "disabled", element: describe(x), detail: what }); };
    if ((n.kind === "button" || n.kind === "slider") && n.enabled === false) dim(e, "disabled but drawn at full strength");
    if (n.kind === "navbar") {
      if (n.left && n.left.enabled === false) { const i = e.querySelector(".item.left:not(.back)"); if (i) dim(i, "disabled bar button drawn enabled"); }
      if (n.right && n.right.enabled === false) { const i = e.querySelector(".item.right"); if (i) dim(i, "disabled bar button drawn enabled"); }
    }
    if (n.kind === "toolbar") (n.items || []).forEach((it, k) => {
      const i = e.querySelector(`[data-index="${k}"]`);
      if (it && it.enabled === false && !it.flexible && i) dim(i, "disabled bar button drawn enabled");
    });
    // A picker is a wheel through all its rows, not the chosen one and two
    // either side.
    if (n.kind === "picker") {
      const drawn = e.querySelectorAll(".pick").length;
      const wheel = e.querySelector(".scroller");
      const rows = [...e.querySelectorAll(".pick")].map((p) => p.getBoundingClientRect());
      const stacked = rows.every((r, i) => i === 0 || r.top >= rows[i - 1].bottom - 1);
      if (drawn < Math.min(n.rows, 400) || !stacked || (n.rows > 1 && (!wheel || wheel.scrollHeight <= wheel.clientHeight)))
        out.push({ kind: "wheel", element: describe(e), detail: `draws ${drawn} of its ${n.rows} rows` +
                                                               (wheel ? "" : " and does not scroll") });
    }
    if (n.kind === "cell" && n.selected) {
      // Its selected picture, or with no picture the selection colour.
      const cs = getComputedStyle(e);
      const looks = cs.backgroundImage !== "none"
        ? !!n.bgPicture && cs.backgroundImage.includes(encodeURIComponent(n.bgPicture))
        : cs.backgroundColor !== "rgb(255, 255, 255)" && cs.backgroundColor !== "rgba(0, 0, 0, 0)";
      if (!looks) out.push({ kind: "selected", element: describe(e), detail: "selected row drawn unselected" });
    }
  }
  return out;
}

// How far across the screen (0 to 1 of its width) what a person sees of the
// top layer reaches: its controls, texts, pictures and lists, not its bars
// (which always span the screen). Runs in the page.
function spread() {
  const screen = document.getElementById("screen");
  const layers = [...screen.children].filter((c) => !c.classList.contains("dim") && !c.classList.contains("closing"));
  const top = layers[layers.length - 1];
  if (!top) return null;
  const sr = (top.classList.contains("popover") ? top : screen).getBoundingClientRect();
  const shown = (e) => {
    for (let x = e; x && x !== screen; x = x.parentElement) {
      const cs = getComputedStyle(x);
      if (cs.display === "none" || cs.visibility === "hidden" || Number(cs.opacity) === 0) return false;
    }
    return true;
  };
  let left = Infinity, right = -Infinity;
  const parts = top.querySelectorAll("button, input, textarea, .switch, .k-segmented, .k-picker, .k-slider, .cell, " +
                                     ".k-image, .k-web, .k-movie, .k-pdfpage, .label");
  for (const e of parts) {
    if (e.closest(".k-navbar, .k-toolbar, .k-tabbar") || !shown(e)) continue;
    if (e.matches(".label") && !e.textContent.trim()) continue;
    if (e.matches(".k-image") && getComputedStyle(e).backgroundImage === "none" && !e.querySelector(".capped")) continue;
    let r = e.getBoundingClientRect();
    // A text reaches as far as its words, not its box.
    if (e.matches(".label")) {
      const range = document.createRange();
      range.selectNodeContents(e.firstElementChild);
      const t = range.getBoundingClientRect();
      r = { left: Math.max(r.left, t.left), right: Math.min(r.right, t.right), width: 1 };
    }
    for (let x = e.parentElement; x && x !== screen; x = x.parentElement) {
      if (!x.classList.contains("scroller")) continue;
      const c = x.getBoundingClientRect();
      r = { left: Math.max(r.left, c.left), right: Math.min(r.right, c.right), width: 1 };
    }
    if (r.right - r.left < 1) continue;
    left = Math.min(left, r.left);
    right = Math.max(right, r.right);
  }
  if (left === Infinity) return null;
  return { left: (left - sr.left) / sr.width, right: (sr.right - right) / sr.width };
}

// The lists of the top layer that reach further down: each moved on by most
// of a screenful, as a finger scrolls. True when one moved. Runs in the page.
function scrollOn() {
  const screen = document.getElementById("screen");
  const layers = [...screen.children].filter((c) => !c.classList.contains("dim") && !c.classList.contains("closing"));
  const top = layers[layers.length - 1];
  let moved = false;
  for (const t of top ? top.querySelectorAll(".k-table") : []) {
    if (!t.offsetParent || t.scrollTop + t.clientHeight >= t.scrollHeight - 1) continue;
    t.scrollTop = Math.min(t.scrollHeight - t.clientHeight, t.scrollTop + Math.round(t.clientHeight * 0.8));
    moved = true;
  }
  return moved;
}

// The lists of the top layer back at their start. True when one moved.
function scrollBack() {
  const screen = document.getElementById("screen");
  const layers = [...screen.children].filter((c) => !c.classList.contains("dim") && !c.classList.contains("closing"));
  const top = layers[layers.length - 1];
  let moved = false;
  for (const t of top ? top.querySelectorAll(".k-table") : []) {
    if (t.scrollTop > 0) { t.scrollTop = 0; moved = true; }
  }
  return moved;
}

// Pictures, music and texts in the home, as a user has them.
async function fillHome(home, { empty = false, album = false, office = false } = {}) {
  const storage = join(home, "Documents", "httpd", "MyStorage");
  mkdirSync(storage, { recursive: true });
  mkdirSync(join(home, "Library", "Preferences"), { recursive: true });
  writeFileSync(join(home, "Library", "Preferences", "defaults.json"), JSON.stringify({
    email_preference: account.mail, qnpassword_preference: account.password, qn_account: "relay-account",
    qn_password: "relay-password", nodename_preference: account.node, use_buruburuview: true,
    audio_output_device: "", audio_input_device: "",
  }));
  writeFileSync(join(home, "ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIBdGVzdA==\n-----END CERTIFICATE-----\n");
  writeFileSync(join(home, "endpoints.json"),
                JSON.stringify({ production: {}, development: {}, caFile: join(home, "ca.pem") }));
  mkdirSync(join(storage, "Pictures"), { recursive: true });
  mkdirSync(join(storage, "Music"), { recursive: true });
  if (empty) return storage;
  if (office) {
    // A report of many pages, a page to each heading.
    const pages = Array.from({ length: 60 }, (_, i) => `{\\b Part ${i + 1}}\\par The figures of part ${i + 1}.`);
    writeFileSync(join(storage, "report.rtf"), `{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}\\f0\\fs24 ${pages.join("\\page ")}}`);
  }
  // Longer than a screen: its text view scrolls.
  const items = Array.from({ length: 60 }, (_, i) => `item ${i + 1}\n`).join("");
  writeFileSync(join(storage, "notes.txt"), "Shopping list\nbread\nmilk\ncoffee beans for the weekend\n" + items);
  writeFileSync(join(storage, "index.html"), "<!doctype html><title>Home page</title><h1>Welcome</h1><p>My pages.</p>");
  writeFileSync(join(storage, "a rather long file name for a letter to the bank.txt"), "Dear Sir,\n");
  pictures.forEach((p, i) => writeFileSync(join(storage, "Pictures", `holiday-${i + 1}.jpg`), p));
  mkdirSync(join(home, "camera"), { recursive: true });
  writeFileSync(join(home, "camera", "portrait.jpg"), pictures[0]);
  if (album) {
    mkdirSync(join(home, "DCIM", "100APPLE"), { recursive: true });
    pictures.forEach((p, i) => writeFileSync(join(home, "DCIM", "100APPLE", `IMG_000${i + 1}.JPG`), p));
  }
  if (existsSync("/usr/bin/lame")) {
    toneWav(join(home, "song.wav"), 3);
    execFileSync("/usr/bin/lame", ["--quiet", "--tt", "Evening Tone", "--ta", "The Testers", join(home, "song.wav"),
                                   join(storage, "Music", "evening.mp3")]);
    rmSync(join(home, "song.wav"));
  }
  mkdirSync(join(storage, "Documents"), { recursive: true });
  writeFileSync(join(storage, "Documents", "letter.txt"), "Dear friend,\nthanks for the pictures.\n");
  return storage;
}

let pictures = [];

// The screens of the app's table, each opened alone (--screen); rows of the
// walks below open screens the table does not hold, the way a user reaches
// them.
const tableRows = {
  ScreenTestViewController: {},
  GestureTestViewController: {},
  SignupViewController: {},
  SignupLastViewController: {},
  SetupAccountViewController: {},
  AccountSettingViewController: {},
  ConnectionPickerViewController: {},
  PlimsyAccountSettingViewController: {},
  SelectDeviceViewController: {},
  SelectFolderViewController: {},
  SelectDirectoryViewController: {},
  PDFFileViewController: {},
  AudioRecViewController: {},
  SendTwitterViewController: {},
  TwitterTLViewController: {},
  TwitterAuthViewController: {},
  TwitterPrefsViewController: {},
  WebKitViewController: {},
  AppsWebViewController: {},
  MusicSearchViewController: {},
  PhotoFrameViewController: {},
  PhotoFramePrefViewController: {},
  PickerViewController: {},
  ThemePickerViewController: {},
  ImageSettingViewController: {},
  PreferenceViewController: {},
  PrefsViewController: {},
  PlimsyViewController: {},
  FileListViewController: {},
  iPodPlayListViewController: {},
  iPodSongListViewController: {},
  PlayMusicViewController: {},
  CautionMusicFolderViewController: {},
  AboutViewController: {},
  InfoViewController: {},
  CautionViewController: {},
  BluetoothInstViewController: {},
  MachiukeViewController: {},
  MyLocationViewController: {},
  MyTabBarController: {},
  AdViewController: {},
  CameraSettingViewController: {},
};

// The names of the app's screen table, read from its source, so that a
// screen added there and not here fails the check.
function appScreenNames() {
  const text = readFileSync(join(here, "..", "..", "Classes", "AppScreens.cpp"), "utf8");
  const table = text.slice(text.indexOf("appScreens()"));
  return [...table.matchAll(/^\s*\{"(\w+)",/gm)].map((m) => m[1]);
}

const idioms = ["phone", "tablet"];
const findings = [];
let browser;

// One case: an app process showing the screen, one page measuring it
// upright and turned.
async function runCase(c) {
  const home = mkdtempSync(join(tmpdir(), "tarn-check-"));
  let app, page;
  const problems = [];
  const where = (orientation) => `${c.name} ${c.idiom} ${orientation}`;
  try {
    await fillHome(home, c);
    const args = ["--network", "wifi", "--endpoints", join(home, "endpoints.json"), "--idiom", c.idiom,
                  "--port-base", String(await freePortBase()), "--camera", join(home, "camera")];
    if (c.screen) args.push("--screen", c.screen);
    app = spawnApp(home, args);
    const url = await screenUrl(app);
    page = await browser.newPage({ viewport: c.idiom === "tablet" ? { width: 1200, height: 1200 } : { width: 700, height: 700 } });
    page.on("pageerror", (e) => problems.push({ kind: "script", element: "page", detail: e.message }));
    page.on("requestfailed", (r) => {
      if (!r.url().includes("/api/state")) problems.push({ kind: "resource", element: r.url().replace(/\?.*/, ""), detail: r.failure().errorText });
    });
    page.on("response", (r) => {
      if (r.status() >= 400) problems.push({ kind: "resource", element: r.url().replace(/\?.*/, ""), detail: "status " + r.status() });
    });
    await page.goto(url);
    // Settled when the screen takes taps, no activity picture (shown while a
    // screen works) is visible, and no change has come for a while. The
    // picture is looked for on every round: on a loaded machine it can come
    // after a quiet spell.
    const settle = async () => {
      await caughtUp(page);
      await page.locator('#screen[data-ignoring="no"]').waitFor();
      let last = -1;
      for (let i = 0; i < 480; i++) {
        const { version, busy } = await page.evaluate(() => ({
          version: Number(document.body.dataset.version || 0),
          busy: [...document.querySelectorAll('#screen [data-key="TarnwickActivityView"]')].some((e) => {
            for (let x = e; x && x.id !== "screen"; x = x.parentElement) {
              const cs = getComputedStyle(x);
              if (cs.display === "none" || cs.visibility === "hidden" || Number(cs.opacity) === 0) return false;
            }
            return true;
          }),
        }));
        if (version > 0 && version === last && !busy) return;
        last = version;
        await page.waitForTimeout(250);
      }
      console.log(`${c.name} ${c.idiom}: still changing or busy after two minutes`);
    };
    await settle();
    if (c.walk) await c.walk(page, settle);
    let upright = null;
    for (const orientation of ["portrait", "landscape"]) {
      if (orientation === "landscape") {
        await page.locator("#rotate").click();
        await settle();
        const now = await page.locator("#screen").getAttribute("data-orientation");
        if (now === "portrait") {
          console.log(`${where("landscape")}: stays upright (the screen does not turn)`);
          continue;
        }
      }
      let found = await page.evaluate(measure);
      // Turned, a screen laid out for its new size fills it as it filled
      // the upright one: no band at its right is left empty that upright
      // was not (a layout whose views keep their upright frames).
      const reach = await page.evaluate(spread);
      if (orientation === "portrait") upright = reach;
      else if (upright && reach && reach.right - upright.right > 0.15)
        found.push({ kind: "upright", element: "screen",
                     detail: `the right ${Math.round(reach.right * 100)}% is empty turned, ` +
                             `${Math.round(upright.right * 100)}% upright` });
      await page.screenshot({ path: join(outDir, `check-${c.name}-${c.idiom}-${orientation}.png`) });
      // A long list is measured down to its end, a screenful at a time: its
      // rows are drawn as they come into view.
      for (let part = 2; part <= 16; part++) {
        const moved = await page.evaluate(scrollOn);
        if (!moved) break;
        await page.waitForTimeout(100);
        await settle();
        found = found.concat(await page.evaluate(measure));
        await page.screenshot({ path: join(outDir, `check-${c.name}-${c.idiom}-${orientation}-${part}.png`) });
      }
      if (await page.evaluate(scrollBack)) {
        await page.waitForTimeout(100);
        await settle();
      }
      const told = new Set();
      for (const f of [...found, ...problems.splice(0)]) {
        const line = `${where(orientation)}: ${f.kind}: ${f.element}${f.detail ? " (" + f.detail + ")" : ""}`;
        if (!told.has(line)) findings.push(line);
        told.add(line);
      }
    }
  } catch (e) {
    // The first lines name what was waited for and how it stood.
    const told = e.message.split("\n").map((l) => l.replace(/\x1b\[[0-9;]*m/g, "").trim()).filter(Boolean);
    // How the page stood: its link to the app, and how many states it had.
    const stood = page
      ? await page.evaluate(() => `page ${document.getElementById("status")?.textContent || "?"}, state ${document.body.dataset.version || 0}`)
          .catch(() => "page gone")
      : "no page";
    findings.push(`${c.name} ${c.idiom}: the case failed (${stood}): ${told.slice(0, 8).join(" | ")}`);
  } finally {
    if (page) await page.close();
    if (app) {
      await stopChild(app);
      if (app.exitCode) findings.push(`${c.name} ${c.idiom}: the app ended with ${app.exitCode}`);
    }
    rmSync(home, { recursive: true, force: true });
  }
}

// Screens the table does not hold, reached from the main screen.
const tap = (page, settle) => async (locator) => {
  if (await locator.evaluate((e) => e.classList.contains("k-cell"))) await tapRow(locator);
  else await locator.click();
  await settle();
};
const row = (page, name) => page.locator("#screen .k-cell").filter({ has: page.getByText(name, { exact: true }) }).first();
const walks = [
  { name: "MainScreen" },
  { name: "FileList", walk: async (page, settle) => { await tap(page, settle)(row(page, "MyStorage")); } },
  { name: "FileListEditing", walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(row(page, "MyStorage"));
    await t(page.locator(".k-navbar .item.right").last());
    await t(row(page, "notes.txt"));
  } },
  { name: "TextPreview", walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(row(page, "MyStorage"));
    await t(row(page, "notes.txt"));
  } },
  { name: "TextEditor", walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(row(page, "MyStorage"));
    await t(row(page, "notes.txt"));
    await t(page.locator('#screen [data-key="Edit"]').last());
  } },
  { name: "HtmlViewer", walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(row(page, "MyStorage"));
    await t(row(page, "index.html"));
  } },
  // Each of the main screen's buttons, its screen pushed under the bar.
  ...["Camera", "Music", "Recorder", "PhotoFrame", "Twitter", "Bluetooth", "Settings"].map((b) => ({
    name: "Main" + b, walk: async (page, settle) => {
      await tap(page, settle)(page.locator(`#screen [data-key="${b}Button"]`).last());
    } })),
  { name: "EmptyPhotoFrame", empty: true, walk: async (page, settle) => {
    await tap(page, settle)(page.locator('#screen [data-key="PhotoFrameButton"]').last());
  } },
  { name: "EmptyMusic", empty: true, walk: async (page, settle) => {
    await tap(page, settle)(page.locator('#screen [data-key="MusicButton"]').last());
  } },
  // A document of many pages in the phone's office viewer, converted by
  // LibreOffice, with a dot for each page.
  ...(existsSync("/usr/bin/soffice") ? [{ name: "OfficeViewer", office: true, idioms: ["phone"], walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(row(page, "MyStorage"));
    await t(row(page, "report.rtf"));
    await page.locator('#screen [data-key="pageControl"]').last().waitFor({ timeout: 180000 });
    await settle();
  } }] : []),
  { name: "FileProperties", walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(row(page, "MyStorage"));
    await t(row(page, "notes.txt"));
    await t(page.locator(".k-navbar .item.right").last());
  } },
  { name: "EmptyMusicFolderPlayer", empty: true, walk: async (page, settle) => {
    await tap(page, settle)(page.locator('#screen [data-key="MusicButton"]').last());
    await tap(page, settle)(row(page, "Music folder"));
  } },
  { name: "EmptyMusicFolder", empty: true, walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(row(page, "MyStorage"));
    await t(row(page, "Music"));
  } },
  // What a tablet shows in a popover, measured in the popover: the camera's
  // picture size and its picture library, the folder sharing's device and
  // folder lists.
  { name: "CameraPictureSizePopover", idioms: ["tablet"], walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(page.locator('#screen [data-key="CameraButton"]').last());
    await t(page.locator('#screen [data-key="toolbar"] [data-index="0"]').last());
  } },
  { name: "CameraLibraryPopover", idioms: ["tablet"], album: true, walk: async (page, settle) => {
    const t = tap(page, settle);
    await t(page.locator('#screen [data-key="CameraButton"]').last());
    await t(page.locator('#screen [data-key="photoButtonImageView"]').last());
  } },
  ...["selectDeviceButton", "selectFolderButton"].map((b) => ({
    name: "PlimsyAccountSetting-" + b, screen: "PlimsyAccountSettingViewController", idioms: ["tablet"],
    walk: async (page, settle) => { await tap(page, settle)(page.locator(`#screen [data-key="${b}"]`).last()); } })),
];

async function main() {
  browser = await launchChromium({ scrollBars: true });
  pictures = [await orientedJpeg(browser, 1, 320, 240), await orientedJpeg(browser, 6, 320, 240)];
  const names = appScreenNames();
  if (names.length < 10) fail("the screen table was not read: " + names.join(", "));
  const missing = names.filter((n) => !tableRows[n]);
  if (missing.length) fail("screens of the app with no row here: " + missing.join(", "));
  const only = process.env.TARN_CHECK_ONLY ? new RegExp(process.env.TARN_CHECK_ONLY) : null;
  const skip = process.env.TARN_CHECK_SKIP ? new RegExp(process.env.TARN_CHECK_SKIP) : null;
  const cases = [];
  for (const idiom of idioms) {
    for (const name of names) cases.push({ name, screen: name, idiom, ...tableRows[name] });
    for (const w of walks) if (!w.idioms || w.idioms.includes(idiom)) cases.push({ idiom, ...w });
  }
  const chosen = cases.filter((c) => (!only || only.test(c.name)) && !(skip && skip.test(c.name)));
  // A few apps at once, one browser.
  let next = 0;
  const worker = async () => { while (next < chosen.length) await runCase(chosen[next++]); };
  await Promise.all(Array.from({ length: 5 }, worker));
  findings.sort();
  for (const f of findings) console.log(f);
  if (findings.length) fail(findings.length + " findings");
}

runTest(main, async () => { if (browser) await browser.close(); });
