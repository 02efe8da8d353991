// Draws the app's screen from the screen server's nodes and keeps it up to
// date from the changes it long-polls for: each node is one view, patched in
// place. Gestures and edits go back as actions. Every request carries the
// page's token.
"use strict";

const token = document.body.dataset.token;
const screenEl = document.getElementById("screen");
const deviceEl = document.getElementById("device");
const statusEl = document.getElementById("status");
const client = Math.random().toString(36).slice(2);
let version = 0;
let lastVibrations = 0;
const nodes = new Map(); // id -> { data, el, box }

function res(name) {
  return "/res/" + encodeURIComponent(name) + "?token=" + encodeURIComponent(token);
}

// Actions go one after the other, in the order the person made them. The
// page notes how many are not yet answered and the newest state an answer
// named: once none is pending and that state is drawn, the screen shows all
// that the actions did (what a driver of the page waits for, rather than for
// a quiet spell, which a busy app can leave before it even saw the action).
let queue = Promise.resolve();
let pending = 0, answered = 0;
function send(action) {
  document.body.dataset.pending = ++pending;
  queue = queue.then(async () => {
    try {
      const r = await fetch("/api/action", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tarn-Token": token },
        body: JSON.stringify(action),
      });
      const told = await r.json().catch(() => ({}));
      if (Number.isInteger(told.version) && told.version > answered) document.body.dataset.answered = answered = told.version;
    } catch (e) {
      statusEl.textContent = "not connected";
    } finally {
      document.body.dataset.pending = --pending;
    }
  });
  return queue;
}

// A web view's frame shows its source afresh when the source or its
// showing count changes (the app puts its own page back that way).
function showSource(e, n) {
  e.shown = n.shown;
  e.loads = 0;
  if (n.src) e.setAttribute("src", n.src);
  else e.removeAttribute("src");
}

// A link tapped in a document the app serves comes as a message from its
// frame (doclinks.js): only from the frame's own window, of the sandbox's
// opaque origin, with the key of the document the frame was given. The app
// hears the address and decides; addresses of this server go as their path.
window.addEventListener("message", (ev) => {
  const d = ev.data;
  if (ev.origin !== "null" || !d || typeof d !== "object" || typeof d.tarnLink !== "string" ||
      typeof d.key !== "string" || d.tarnLink.length > 8192) return;
  for (const [id, r] of nodes) {
    if (r.data.kind !== "web" || r.frame.contentWindow !== ev.source) continue;
    const src = r.frame.getAttribute("src") || "";
    if (!src.startsWith("/doc/") || r.frame.loads > 1) return;
    const key = new URL(src, location.href).pathname.split("/")[3];
    if (!key || d.key !== key) return;
    let url;
    try { url = new URL(d.tarnLink); } catch (e) { return; }
    send({ kind: "link", id, text: url.origin === location.origin ? url.pathname + url.search + url.hash : url.href });
    return;
  }
});

function el(tag, cls) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  return e;
}

// The element for a node of a kind, made once; box is where children go.
function create(n) {
  const id = n.id;
  let e, box, doc;
  switch (n.kind) {
    case "label": e = el("div", "label"); e.appendChild(el("span")); break;
    case "button":
      e = el("button"); e.type = "button";
      e.addEventListener("click", () => send({ kind: "tap", id }));
      break;
    case "textfield":
      e = el("input");
      e.addEventListener("focus", () => {
        // A secure field shows only dots for what the app holds: editing it
        // starts empty, as on a phone, so the dots never become its text.
        // Only the dots are cleared: a focus that comes back in the middle
        // of typing (the window's, or one given back after a redraw) keeps
        // what is being typed.
        if (e.type === "password" && e.masked) { e.value = ""; e.masked = false; e.typed = false; }
        send({ kind: "focus", id });
      });
      // Left without typing: the app still holds its text, so its dots
      // come back.
      e.addEventListener("blur", () => {
        if (e.type === "password" && !e.masked && !e.typed) { e.value = e.maskText || ""; e.masked = true; }
      });
      e.addEventListener("input", () => { e.typed = true; send({ kind: "edit", id, at: 0, del: 9e15, text: e.value }); });
      e.addEventListener("keydown", (ev) => { if (ev.key === "Enter") send({ kind: "return", id }); });
      break;
    case "web": {
      // The document runs sandboxed: an origin of its own, no token, no referrer.
      // Views the app puts on a web view (a page of a converted document, a
      // badge) are drawn over the frame, beside it: inside an iframe
      // element nothing but the document is drawn.
      e = el("div", "webholder");
      const f = doc = el("iframe", "web");
      f.setAttribute("sandbox", "allow-scripts");
      f.setAttribute("referrerpolicy", "no-referrer");
      // The source goes in before the frame joins the page, so that the
      // first load it reports is the app's.
      showSource(f, n);
      f.addEventListener("load", () => {
        const src = f.getAttribute("src");
        if (!src) return;
        // The first load is what the app showed; any later one is the frame
        // going somewhere by itself (an outside page's link, a script), whose
        // address the page cannot read: the app decides whether it stays.
        if (++f.loads === 1) f.dataset.loaded = src;
        else send({ kind: "navigated", id });
      });
      e.appendChild(f);
      break;
    }
    case "movie":
      // Played where it is drawn; its end is the player's finished notification.
      e = el("video", "movie");
      e.autoplay = true; e.controls = true; e.playsInline = true;
      e.addEventListener("ended", () => send({ kind: "ended", id }));
      break;
    case "textview":
      e = el("textarea");
      e.model = "";
      e.ws = e.we = 0;
      e.sel = { anchor: 0, head: 0 };
      e.undo = []; e.redo = [];
      e.addEventListener("keydown", (ev) => textKey(id, e, ev));
      e.addEventListener("beforeinput", (ev) => textInput(id, e, ev));
      e.addEventListener("compositionstart", () => textComposition(id, e));
      e.addEventListener("input", (ev) => sendTextEdit(id, e, ev.inputType));
      e.addEventListener("copy", (ev) => textClipboard(id, e, ev, false));
      e.addEventListener("cut", (ev) => textClipboard(id, e, ev, true));
      e.addEventListener("scroll", () => followScroll(e));
      break;
    case "switch":
      e = el("div", "switch"); e.setAttribute("role", "switch");
      e.addEventListener("click", () => send({ kind: "toggle", id }));
      break;
    case "slider":
      e = el("input", "slider"); e.type = "range"; e.step = "any";
      e.addEventListener("input", () => send({ kind: "slide", id, value: Number(e.value) }));
      break;
    case "table": case "scroll": {
      e = el("div", "scroller");
      box = el("div", "content");
      e.appendChild(box);
      let timer = null;
      // A scroll of the person's own is told to the app a moment after it
      // stops. Until then it is newer than the offset the app knows, so a
      // change from the app does not move it back meanwhile.
      e.addEventListener("scroll", () => {
        showIndicators(e);
        if (e.applying) return;
        clearTimeout(timer);
        e.scrolling = true;
        timer = setTimeout(() => {
          e.scrolling = false;
          send({ kind: "scroll", id, x: e.scrollLeft / (e.zoom || 1), y: e.scrollTop / (e.zoom || 1) });
        }, 30);
      });
      e.addEventListener("dblclick", () => send({ kind: "doubleTap", id }));
      e.addEventListener("wheel", (ev) => {
        if (!ev.ctrlKey) return;
        ev.preventDefault();
        send({ kind: "pinch", id, scale: (e.zoom || 1) * Math.exp(-ev.deltaY / 100) });
      }, { passive: false });
      break;
    }
    case "cell": {
      e = el("div", "cell");
      box = el("div", "cellbox");
      e.appendChild(box);
      let start = null;
      e.addEventListener("pointerdown", (ev) => { start = [ev.clientX, ev.clientY, Date.now()]; });
      e.addEventListener("pointerup", (ev) => {
        if (!start) return;
        const dx = ev.clientX - start[0], dy = ev.clientY - start[1], held = Date.now() - start[2];
        start = null;
        // The row's own delete button is a button too: it comes first.
        if (ev.target.classList.contains("delete")) { send({ kind: "delete", id }); return; }
        if (ev.target.closest("input,button,.switch,textarea,.slider")) return;
        if (Math.abs(dx) > 30 && Math.abs(dx) > Math.abs(dy)) send({ kind: "swipe", id, dx });
        else if (held > 600) send({ kind: "longPress", id });
        else send({ kind: "tap", id });
      });
      break;
    }
    case "alert": case "sheet":
      e = el("div", n.kind);
      box = el("div", "custom");
      break;
    default:
      e = el("div");
      e.addEventListener("click", (ev) => {
        const part = ev.target.closest("[data-index]");
        if (part && part.parentElement.closest(".v") === e) send({ kind: "tap", id, index: Number(part.dataset.index) });
        else if (ev.target.dataset.back) send({ kind: "back", id });
        // A finger on the view itself (or on a label of it, which takes no
        // touches): the view's own gestures, if it has any. A row takes the
        // taps on what it holds.
        else if (!part && plainTarget(ev.target) === e && !e.closest(".k-cell")) send({ kind: "tap", id });
      });
  }
  e.classList.add("v", "k-" + n.kind);
  e.dataset.id = id;
  return { el: e, box: box || e, data: n, frame: doc };
}

// While a scrolling view moves, thin bars over its content show where it is,
// and fade a moment after it stops; they take no room from the content.
// They lie in the view's content, which moves under them, so they are put
// again where the view now shows whenever it moves or changes, measured
// without them (left where they were, they could lengthen a view whose
// content has since shrunk), and taken away once it stops.
function showIndicators(e) {
  if (!e.indicators) e.indicators = [el("div", "indicator"), el("div", "indicator")];
  placeIndicators(e);
  clearTimeout(e.indicatorTimer);
  e.indicatorTimer = setTimeout(() => hideIndicators(e), 500);
}

function placeIndicators(e) {
  const [vertical, horizontal] = e.indicators;
  vertical.style.display = horizontal.style.display = "none";
  const W = e.clientWidth, H = e.clientHeight, thick = 3, inset = 2, least = 20;
  // A text area holds no elements: its bars lie over it, beside it in its
  // parent, which does not move as it scrolls.
  const host = e.tagName === "TEXTAREA" ? e.parentElement : e;
  if (!host) return;
  const x0 = host === e ? e.scrollLeft : e.offsetLeft + e.clientLeft;
  const y0 = host === e ? e.scrollTop : e.offsetTop + e.clientTop;
  const place = (bar, on, x, y, w, h) => {
    if (!on) return;
    if (bar.parentElement !== host) host.appendChild(bar);
    Object.assign(bar.style, { display: "block", left: x + "px", top: y + "px", width: w + "px", height: h + "px" });
  };
  // A text area's window stands for the whole text: its height and place
  // are scaled up to the whole, as if every part were as tall.
  let height = e.scrollHeight, top = e.scrollTop;
  if (host !== e && e.model && e.we > e.ws) {
    const perUnit = e.scrollHeight / (e.we - e.ws);
    height = perUnit * e.model.length;
    top = perUnit * e.ws + e.scrollTop;
  }
  const tall = height > H + 1, wide = e.scrollWidth > W + 1;
  const vh = Math.max(least, (H - 2 * inset) * H / height);
  const hw = Math.max(least, (W - 2 * inset) * W / e.scrollWidth);
  const vy = y0 + inset + (H - 2 * inset - vh) * Math.min(1, top / Math.max(1, height - H));
  const hx = x0 + inset + (W - 2 * inset - hw) * (e.scrollLeft / Math.max(1, e.scrollWidth - W));
  place(vertical, tall, x0 + W - thick - inset, vy, thick, vh);
  place(horizontal, wide, hx, y0 + H - thick - inset, hw, thick);
}

function hideIndicators(e) {
  clearTimeout(e.indicatorTimer);
  e.indicatorTimer = null;
  for (const bar of e.indicators || []) bar.style.display = "none";
}

// A text area lays out all of its text again at every change, which for
// megabytes takes seconds, and a single line of megabytes stalls the whole
// renderer. So the text area holds a window of the text (about textWindow
// units, from ws to we in the whole text in e.model), cut at a line end when
// one is near and anywhere else between two characters when none is (a text
// with no line feeds at all); the window moves when the person scrolls to
// its edge, and before a key takes the caret to it.
const textWindow = 8192;
const lineSlack = textWindow / 4;
// A caret nearer than this to an edge of the window that the text goes on
// past has the window moved round it before a key moves it, so that no key
// (a page down, a held arrow) meets the edge.
const edgeRoom = textWindow / 4;

// Never between the two halves of a surrogate pair.
function characterCut(t, at) {
  const c = t.charCodeAt(at - 1);
  return at > 0 && at < t.length && c >= 0xd800 && c < 0xdc00 ? at - 1 : at;
}
// A window start at or a little before at.
function windowStart(t, at) {
  if (at <= 0) return 0;
  const n = t.lastIndexOf("\n", at - 1);
  return n >= 0 && at - (n + 1) <= lineSlack ? n + 1 : characterCut(t, at);
}
// A window end at or a little after at.
function windowEnd(t, at) {
  if (at >= t.length) return t.length;
  const n = t.indexOf("\n", at);
  return n >= 0 && n + 1 - at <= lineSlack ? n + 1 : characterCut(t, at);
}

// The caret and the selection belong to the whole text: e.sel holds them
// there (anchor, the end that stays, and head, the end a key moves), and
// the text area's own selection is that part of it which lies in the
// window, cut at the window's edges. A window that moves keeps them.
function putSelection(e) {
  const clip = (at) => Math.max(0, Math.min(e.we - e.ws, at - e.ws));
  const a = clip(e.sel.anchor), h = clip(e.sel.head);
  e.setSelectionRange(Math.min(a, h), Math.max(a, h), h < a ? "backward" : "forward");
  e.shownSel = [e.selectionStart, e.selectionEnd, e.selectionDirection];
}

// Takes in what the text area's own selection has become (a click, a key
// the text area moved the caret by). Unchanged, it tells nothing: the
// selection stays as it is, however far past the window it reaches. An end
// that still lies on the window's edge past which the selection went on
// still goes on past it (a Shift and a key moved the other end).
function readSelection(e) {
  const s = e.selectionStart, t = e.selectionEnd, d = e.selectionDirection, was = e.shownSel;
  if (was && was[0] === s && was[1] === t && was[2] === d) return;
  const backward = d === "backward";
  let anchor = e.ws + (backward ? t : s);
  const head = e.ws + (backward ? s : t), a = e.sel.anchor;
  if (s !== t && ((a < e.ws && anchor === e.ws) || (a > e.we && anchor === e.we))) anchor = a;
  e.sel = { anchor, head };
  e.shownSel = [s, t, d];
}

function selectionInWindow(e) {
  return Math.min(e.sel.anchor, e.sel.head) >= e.ws && Math.max(e.sel.anchor, e.sel.head) <= e.we;
}

// Shows the window around the unit at; top: where that unit should be in
// the text area's height (0 to 1), so a moved window shows the same text.
function showWindow(e, at, top) {
  const t = e.model;
  e.ws = windowStart(t, Math.max(0, at - textWindow / 2));
  e.we = windowEnd(t, Math.min(t.length, Math.max(e.ws + textWindow, at + textWindow / 2)));
  e.shifting = true;
  e.value = t.slice(e.ws, e.we);
  e.dataset.window = e.ws + "," + e.we;
  putSelection(e);
  if (top !== undefined && e.we > e.ws) e.scrollTop = e.scrollHeight * ((at - e.ws) / (e.we - e.ws)) - e.clientHeight * top;
  setTimeout(() => { e.shifting = false; }, 0);
}

function followScroll(e) {
  showIndicators(e);
  if (e.shifting || e.we - e.ws === 0) return;
  const nearTop = e.scrollTop < e.clientHeight && e.ws > 0;
  const nearEnd = e.scrollTop + 2 * e.clientHeight > e.scrollHeight && e.we < e.model.length;
  if (!nearTop && !nearEnd) return;
  readSelection(e);
  const fraction = (e.scrollTop + e.clientHeight / 2) / e.scrollHeight;
  showWindow(e, e.ws + Math.round(fraction * (e.we - e.ws)), 0.5);
}

// Before a key moves the caret or deletes beside it: a caret out of the
// window, or near an edge of it that the text goes on past, gets the window
// moved round it, staying where it was on the screen (in the middle when it
// was not in view).
function keepRoom(e) {
  const h = e.sel.head;
  if (!((h - e.ws < edgeRoom && e.ws > 0) || (e.we - h < edgeRoom && e.we < e.model.length))) return;
  let top = 0.5;
  if (h >= e.ws && h <= e.we && e.we > e.ws && e.clientHeight) {
    const y = e.scrollHeight * ((h - e.ws) / (e.we - e.ws)) - e.scrollTop;
    if (y >= 0 && y <= e.clientHeight) top = Math.max(0.1, Math.min(0.9, y / e.clientHeight));
  }
  showWindow(e, h, top);
}

// Keys that move the caret by lines, pages or characters, which the text
// area does itself once the window has room around the caret.
const caretKeys = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "PageUp", "PageDown", "Home", "End",
  "Backspace", "Delete"]);

// The keys whose meaning reaches past the window: to the text's start or
// end (Ctrl+Home/End, Cmd+Up/Down), all of it (Select All), undo and redo.
function textKey(id, e, ev) {
  readSelection(e);
  const mod = ev.ctrlKey || ev.metaKey, key = ev.key;
  if (mod && !ev.altKey && (key === "z" || key === "Z" || (key === "y" && !ev.shiftKey))) {
    ev.preventDefault();
    if (!e.readOnly) undoText(id, e, key === "y" || ev.shiftKey);
    return;
  }
  if (mod && !ev.altKey && !ev.shiftKey && (key === "a" || key === "A")) {
    ev.preventDefault();
    e.sel = { anchor: 0, head: e.model.length };
    putSelection(e);
    return;
  }
  const toStart = (ev.ctrlKey && key === "Home") || (ev.metaKey && key === "ArrowUp");
  const toEnd = (ev.ctrlKey && key === "End") || (ev.metaKey && key === "ArrowDown");
  if (toStart || toEnd) {
    ev.preventDefault();
    const head = toStart ? 0 : e.model.length;
    e.sel = { anchor: ev.shiftKey ? e.sel.anchor : head, head };
    showWindow(e, head, toStart ? 0 : 1);
    return;
  }
  if (!caretKeys.has(key)) return;
  // A key that ends a selection reaching past the window moves from the
  // selection's own ends, which the text area's, cut at the window's edges,
  // does not hold: Left and Right end it at its start or end, a page up or
  // down goes from there, the other keys from the end a key moves. Left
  // alone, such a key moved from the window's edge or not at all, and what
  // was typed next went there or replaced the selection.
  const from = Math.min(e.sel.anchor, e.sel.head), to = Math.max(e.sel.anchor, e.sel.head);
  if (!ev.shiftKey && key !== "Backspace" && key !== "Delete" && from !== to && !selectionInWindow(e)) {
    const plain = !mod && !ev.altKey, left = key === "ArrowLeft", right = key === "ArrowRight";
    const at = (plain && left) || key === "PageUp" ? from : (plain && right) || key === "PageDown" ? to : e.sel.head;
    e.sel = { anchor: at, head: at };
    if (plain && (left || right)) ev.preventDefault();
    keepRoom(e);
    putSelection(e);
    return;
  }
  keepRoom(e);
}

// What an input that the page makes itself (the selection reaches past the
// window) puts in place of the selection; null for one it cannot make.
function inputText(ev) {
  const t = ev.inputType;
  if (t.startsWith("delete")) return "";
  if (t === "insertLineBreak" || t === "insertParagraph") return "\n";
  let text = ev.data;
  if (text == null && ev.dataTransfer) text = ev.dataTransfer.getData("text/plain");
  // A text area holds its line ends as line feeds.
  return text == null ? null : text.replace(/\r\n?/g, "\n");
}

function textInput(id, e, ev) {
  readSelection(e);
  const t = ev.inputType;
  if (t === "historyUndo" || t === "historyRedo") {
    ev.preventDefault();
    undoText(id, e, t === "historyRedo");
    return;
  }
  if (selectionInWindow(e)) {
    e.before = [e.selectionStart, e.selectionEnd, e.we - e.ws];
    return;
  }
  if (!ev.cancelable) return;
  ev.preventDefault();
  let from = Math.min(e.sel.anchor, e.sel.head), to = Math.max(e.sel.anchor, e.sel.head);
  const text = inputText(ev);
  if (text === null) return;
  if (from === to && t === "deleteContentBackward" && from > 0) from = characterCut(e.model, from - 1);
  else if (from === to && t === "deleteContentForward" && to < e.model.length) to = characterCut(e.model, to + 1) === to ? to + 2 : to + 1;
  replaceText(id, e, from, to, text, t === "insertText");
}

// What an input method composes the text area makes itself, in its window,
// and the page cannot take it over: before it starts, a selection that
// reaches past the window goes, as typing takes it, and a caret out of the
// window gets the window round it. Else it went in at the window's edge,
// and replaced only the part of the selection in the window.
function textComposition(id, e) {
  readSelection(e);
  if (e.readOnly || selectionInWindow(e)) return;
  const from = Math.min(e.sel.anchor, e.sel.head), to = Math.max(e.sel.anchor, e.sel.head);
  if (from !== to) replaceText(id, e, from, to, "", false);
  else showWindow(e, from, 0.5);
}

// The whole text's units [from, to) replaced by text, by the page itself:
// the caret after what went in, the window round it.
function replaceText(id, e, from, to, text, typing) {
  const removed = e.model.slice(from, to);
  const before = e.sel;
  e.model = e.model.slice(0, from) + text + e.model.slice(to);
  const caret = from + text.length;
  e.sel = { anchor: caret, head: caret };
  showWindow(e, caret, 0.5);
  noteUndo(e, from, removed, text, before, typing);
  sendEdit(id, from, to - from, text);
}

// Copying or cutting a selection that reaches past the window takes the
// whole of it.
function textClipboard(id, e, ev, cut) {
  readSelection(e);
  if (selectionInWindow(e)) return;
  const from = Math.min(e.sel.anchor, e.sel.head), to = Math.max(e.sel.anchor, e.sel.head);
  ev.clipboardData.setData("text/plain", e.model.slice(from, to));
  ev.preventDefault();
  if (cut && !e.readOnly) replaceText(id, e, from, to, "", false);
}

// Undo and redo are the page's own, in the whole text: the text area's
// would know only the window, and forgets it whenever the window moves.
// Typing goes into one step until the caret moves away from its end.
const undoDepth = 200;

function noteUndo(e, at, removed, inserted, sel, typing) {
  e.redo = [];
  const last = e.undo[e.undo.length - 1];
  if (typing && last && last.typing && removed === "" && at === last.at + last.inserted.length) {
    last.inserted += inserted;
    return;
  }
  e.undo.push({ at, removed, inserted, sel, typing });
  if (e.undo.length > undoDepth) e.undo.shift();
}

function undoText(id, e, redo) {
  const step = (redo ? e.redo : e.undo).pop();
  if (!step) return;
  (redo ? e.undo : e.redo).push(step);
  step.typing = false;
  const [gone, back] = redo ? [step.removed, step.inserted] : [step.inserted, step.removed];
  e.model = e.model.slice(0, step.at) + back + e.model.slice(step.at + gone.length);
  const caret = step.at + back.length;
  e.sel = redo ? { anchor: caret, head: caret } : step.sel;
  showWindow(e, e.sel.head, 0.5);
  sendEdit(id, step.at, gone.length, back);
}

// Typing, pasting and deleting change the text next to the caret: the
// selection before and the caret after give the replaced range without
// reading the whole text, which a large text cannot afford at every key.
const caretEdits = new Set(["insertText", "insertLineBreak", "insertParagraph", "insertFromPaste", "insertFromYank",
  "deleteContentBackward", "deleteContentForward", "deleteWordBackward", "deleteWordForward",
  "deleteSoftLineBackward", "deleteSoftLineForward", "deleteHardLineBackward", "deleteHardLineForward"]);

function sendTextEdit(id, e, inputType) {
  let start, endA, inserted;
  const before = e.before;
  e.before = null;
  const caret = e.selectionEnd;
  const after = e.value.length;
  if (before && caretEdits.has(inputType) && e.selectionStart === caret) {
    const [s0, , oldLength] = before;
    start = Math.min(s0, caret);
    endA = oldLength - (after - caret);
    inserted = e.value.slice(start, caret);
    if (endA < start || e.we - e.ws !== oldLength) start = undefined;
  }
  if (start === undefined) {
    // Anything else (a drop, a composition): the part that differs.
    const a = e.model.slice(e.ws, e.we), b = e.value;
    start = 0;
    while (start < a.length && start < b.length && a[start] === b[start]) start++;
    endA = a.length;
    let endB = b.length;
    while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) { endA--; endB--; }
    inserted = b.slice(start, endB);
  }
  // From the window's units to the whole text's.
  start += e.ws;
  endA += e.ws;
  const removed = e.model.slice(start, endA), selBefore = e.sel;
  e.model = e.model.slice(0, start) + inserted + e.model.slice(endA);
  e.we += inserted.length - (endA - start);
  e.shownSel = null;
  readSelection(e);
  if (e.we - e.ws > 4 * textWindow) {
    // After a large paste the window is the caret's neighbourhood again.
    showWindow(e, e.sel.head, 0.5);
  }
  if (removed !== "" || inserted !== "") noteUndo(e, start, removed, inserted, selBefore, inputType === "insertText");
  sendEdit(id, start, endA - start, inserted);
}

// Large pastes go in pieces, each a request of bounded size; a deletion
// is one request with nothing inserted.
function sendEdit(id, start, del, inserted) {
  const piece = 1 << 19;
  let at = start, i = 0;
  do {
    let end = Math.min(inserted.length, i + piece);
    const c = inserted.charCodeAt(end - 1);
    if (end < inserted.length && c >= 0xd800 && c < 0xdc00) end++; // never split a surrogate pair
    const text = inserted.slice(i, end);
    send({ kind: "edit", id, at, del, text, origin: client });
    at += text.length;
    del = 0;
    i = end;
  } while (i < inserted.length);
}

// The view that a click on target touches when no control takes it: the
// nearest view, passing over labels.
function plainTarget(target) {
  let v = target.closest(".v");
  while (v && v.classList.contains("k-label")) v = v.parentElement && v.parentElement.closest(".v");
  return v;
}

function items(container, list, cls) {
  container.replaceChildren();
  (list || []).forEach((it, index) => {
    const b = el("span", cls);
    if (!it) return;
    b.textContent = it.title || "";
    if (it.flexible) b.classList.add("flex");
    if (it.enabled === false) b.classList.add("off");
    b.dataset.index = index;
    container.appendChild(b);
  });
}

// A page control's dots: the usual pitch, the closest one, and the room
// kept at each end.
const pageDotPitch = 16, smallPageDotPitch = 9, pageDotInset = 8;

function update(rec, n) {
  const e = rec.el;
  rec.data = n;
  const [x, y, w, h] = n.frame;
  e.style.left = x + "px"; e.style.top = y + "px"; e.style.width = w + "px"; e.style.height = h + "px";
  e.style.display = n.hidden ? "none" : "";
  e.style.opacity = n.alpha !== undefined ? n.alpha : "";
  e.style.backgroundColor = n.bg || "";
  if (n.bgImage) { e.style.backgroundImage = "url('" + res(n.bgImage) + "')"; e.classList.add("stretch"); }
  if (n.key) e.dataset.key = n.key;
  switch (n.kind) {
    case "label": {
      const span = e.firstChild;
      span.textContent = n.text; span.style.textAlign = n.align;
      // One line: the end that does not fit gives way to an ellipsis.
      e.classList.toggle("one", n.lines === 1);
      e.style.color = n.color; e.style.fontSize = n.fontSize + "px"; e.style.fontWeight = n.bold ? "bold" : ""; e.style.fontStyle = n.italic ? "italic" : "";
      if (n.fitDownTo !== undefined) fitLater.add(e);
      break;
    }
    case "button":
      e.textContent = n.title; e.disabled = !n.enabled;
      fitLater.add(e);
      if (n.image) { e.style.backgroundImage = "url('" + res(n.image) + "')"; e.style.backgroundSize = "100% 100%"; }
      break;
    case "image":
      if (n.image && n.caps) {
        const [l, t] = n.caps;
        let back = e.querySelector(".capped");
        if (!back) { back = el("div", "capped"); e.prepend(back); }
        back.style.borderWidth = t + "px " + l + "px";
        back.style.borderImage = "url('" + res(n.image) + "') " + t + " " + l + " fill / " + t + "px " + l + "px stretch";
      } else if (n.picture) {
        e.style.backgroundImage = "url('" + n.picture + "?token=" + encodeURIComponent(token) + "')";
        e.style.backgroundSize = "contain"; e.style.backgroundRepeat = "no-repeat"; e.style.backgroundPosition = "center";
      } else if (n.image) { e.style.backgroundImage = "url('" + res(n.image) + "')"; e.classList.add("stretch"); }
      else e.style.backgroundImage = "";
      break;
    case "pdfpage":
      // The rendered page, fitted into the view as the app drew it.
      e.style.backgroundImage = n.picture ? "url('" + n.picture + "?token=" + encodeURIComponent(token) + "')" : "";
      e.style.backgroundSize = "contain"; e.style.backgroundRepeat = "no-repeat"; e.style.backgroundPosition = "center";
      e.dataset.page = n.page;
      break;
    case "web":
      if ((rec.frame.getAttribute("src") || "") !== n.src || rec.frame.shown !== n.shown) showSource(rec.frame, n);
      break;
    case "movie":
      if ((e.getAttribute("src") || "") !== n.src) e.setAttribute("src", n.src);
      e.style.objectFit = n.scaling === "fill" ? "fill" : n.scaling === "aspectFill" ? "cover" : "contain";
      break;
    case "textfield":
      e.type = n.secure ? "password" : "text";
      // A secure field's text comes masked: it shows as dots of its length.
      e.maskText = n.text;
      if (document.activeElement !== e) { e.value = n.text; e.masked = !!n.secure; }
      e.placeholder = n.placeholder;
      e.style.fontSize = Math.min(n.fontSize, 17) + "px";
      break;
    case "textview":
      e.readOnly = !n.editable;
      if (n.text !== undefined) {
        readSelection(e);
        e.model = n.text;
        const most = (at) => Math.min(at, n.text.length);
        e.sel = { anchor: most(e.sel.anchor), head: most(e.sel.head) };
        e.undo = []; e.redo = [];
        showWindow(e, most(e.ws));
      }
      // Edits made elsewhere go in where they were made: the text area is
      // touched only when the edit falls in its window, and the caret stays
      // where the person left it. The page's undo steps name places in the
      // text as it was, so they go.
      for (const ed of n.edits || []) {
        if (ed.origin === client) continue;
        readSelection(e);
        const end = ed.at + ed.del, grow = ed.text.length - ed.del, whole = e.model.length;
        e.model = e.model.slice(0, ed.at) + ed.text + e.model.slice(end);
        const moved = (at) => (at > end ? at + grow : at > ed.at ? ed.at : at);
        e.sel = { anchor: moved(e.sel.anchor), head: moved(e.sel.head) };
        e.undo = []; e.redo = [];
        // An insertion at the window's edge goes in the window only at the
        // text's very start or end.
        const before = end < e.ws || (end === e.ws && (ed.del > 0 || e.ws > 0));
        const after = ed.at > e.we || (ed.at === e.we && e.we < whole);
        if (before) { e.ws += grow; e.we += grow; }
        else if (after) { /* the window does not change */ }
        else if (ed.at >= e.ws && end <= e.we && e.we - e.ws + grow <= 4 * textWindow) {
          e.setRangeText(ed.text, ed.at - e.ws, ed.at - e.ws + ed.del, "preserve");
          e.we += grow;
          putSelection(e);
        } else showWindow(e, ed.at);
        e.dataset.window = e.ws + "," + e.we;
      }
      break;
    case "progress":
      e.className = "v k-progress progress" + (n.bar ? " bar" : "");
      if (!e.firstChild) e.appendChild(el("div"));
      e.firstChild.style.width = n.progress * 100 + "%";
      break;
    case "spinner":
      e.className = "v k-spinner spinner" + (n.animating ? " on" : "") + (n.white ? "" : " gray");
      e.style.visibility = n.animating ? "" : "hidden";
      break;
    case "switch":
      e.classList.toggle("on", n.on); e.setAttribute("aria-checked", n.on ? "true" : "false");
      break;
    case "slider":
      // A slider taller than wide stands upright, its least value on top.
      e.style.writingMode = h > w ? "vertical-lr" : "";
      e.min = n.min; e.max = n.max; if (document.activeElement !== e) e.value = n.value; e.disabled = !n.enabled;
      e.dataset.value = n.value;
      break;
    case "segmented": items(e, n.items.map((t) => ({ title: t })), "segment");
      [...e.children].forEach((c, i) => c.classList.toggle("on", i === n.selected));
      break;
    case "pagecontrol": {
      // A dot for each page while they fit the control's width, closer and
      // smaller when the usual spacing does not; past that the page's
      // number of the count, between a step back and a step on.
      e.replaceChildren();
      e.classList.remove("small", "count");
      const room = w - 2 * pageDotInset;
      if (n.pages * pageDotPitch <= room || n.pages * smallPageDotPitch <= room) {
        if (n.pages * pageDotPitch > room) e.classList.add("small");
        for (let i = 0; i < n.pages; i++) {
          const d = el("span", "dot");
          d.dataset.index = i;
          d.classList.toggle("on", i === n.current);
          e.appendChild(d);
        }
      } else if (n.pages > 0) {
        e.classList.add("count");
        const step = (index, text) => {
          const b = el("span", "step"); b.textContent = text;
          if (index >= 0 && index < n.pages) b.dataset.index = index; else b.classList.add("off");
          e.appendChild(b);
        };
        step(n.current - 1, "‹");
        const c = el("span", "page"); c.textContent = (n.current + 1) + " / " + n.pages; e.appendChild(c);
        step(n.current + 1, "›");
      }
      break;
    }
    case "picker": {
      // A wheel: its rows scroll past a window in the middle, and the row
      // that comes to rest there is chosen.
      let wheel = e.querySelector(":scope > .wheel");
      if (!wheel) {
        wheel = el("div", "wheel scroller");
        e.appendChild(wheel);
        wheel.addEventListener("scroll", () => {
          if (wheel.applying) return;
          clearTimeout(wheel.timer);
          wheel.timer = setTimeout(() => {
            const middle = wheel.scrollTop + wheel.clientHeight / 2;
            const row = [...wheel.children].find((c) => c.offsetTop <= middle && c.offsetTop + c.offsetHeight > middle);
            if (row && !row.classList.contains("on")) send({ kind: "tap", id, index: Number(row.dataset.index) });
          }, 150);
        });
        // A row tapped is chosen as it is, whatever brought it into view.
        wheel.addEventListener("click", () => clearTimeout(wheel.timer));
      }
      items(wheel, n.titles.map((t) => ({ title: t })), "pick");
      [...wheel.children].forEach((c, i) => { c.dataset.index = n.first + i; c.classList.toggle("on", n.first + i === n.selected); });
      fitLater.add(e);
      break;
    }
    case "toolbar": items(e, n.items, "item"); fitLater.add(e); break;
    case "tabbar":
      items(e, n.tabs, "tab");
      [...e.children].forEach((c, i) => { c.classList.toggle("on", i === n.selected); if (n.tabs[i].badge) c.dataset.badge = n.tabs[i].badge; });
      break;
    case "navbar": {
      // A bar with a colour of its own (a theme's tint, the exchange's red)
      // shows it under a light sheen instead of the plain bar's gradient.
      e.style.backgroundImage = n.bg ? "linear-gradient(rgba(255,255,255,.22), rgba(0,0,0,.18))" : "";
      e.replaceChildren();
      const t = el("span", "title"); t.textContent = n.title; e.appendChild(t);
      if (n.back && !n.left) { const b = el("span", "item left back"); b.textContent = n.back; b.dataset.back = "1"; e.appendChild(b); }
      // A bar item that is off (Save with nothing to save) looks off.
      if (n.left) {
        const b = el("span", "item left"); b.textContent = n.left.title; b.dataset.index = 0;
        if (n.left.enabled === false) b.classList.add("off");
        e.appendChild(b);
      }
      if (n.right) {
        const b = el("span", "item right"); b.textContent = n.right.title; b.dataset.index = 1;
        if (n.right.enabled === false) b.classList.add("off");
        // A picture-only item (the viewers' menu button) shows its picture.
        if (n.right.image && !n.right.title) { b.classList.add("picture"); b.style.backgroundImage = "url('" + res(n.right.image) + "')"; }
        e.appendChild(b);
      }
      fitLater.add(e);
      break;
    }
    case "table": case "scroll": {
      const z = n.zoom || 1;
      e.zoom = z;
      rec.box.style.width = n.contentSize[0] * z + "px";
      rec.box.style.height = Math.max(n.contentSize[1] * z, h) + "px";
      rec.box.style.transform = z !== 1 ? "scale(" + z + ")" : "";
      e.dataset.zoom = z;
      e.dataset.offset = n.offset[1];
      for (const m of rec.box.querySelectorAll(":scope > .mark")) m.remove();
      for (const s of n.sections || []) {
        const m = el("div", "mark " + (s.header ? "header" : "footer"));
        m.textContent = s.text; m.style.top = s.y + "px"; m.style.height = s.h + "px";
        rec.box.appendChild(m);
      }
      if (!e.scrolling && (Math.abs(e.scrollTop - n.offset[1] * z) > 1 || Math.abs(e.scrollLeft - n.offset[0] * z) > 1)) {
        e.applying = true;
        e.scrollTop = n.offset[1] * z; e.scrollLeft = n.offset[0] * z;
        setTimeout(() => { e.applying = false; }, 0);
      }
      if (e.indicatorTimer) placeIndicators(e);
      break;
    }
    case "cell": {
      e.classList.toggle("selected", n.selected);
      // A row's picture for its state (its selected picture while selected);
      // a selected row without one shows the selection colour.
      if (n.bgPicture) { e.style.backgroundImage = "url('" + res(n.bgPicture) + "')"; e.classList.add("stretch"); }
      else if (n.selected) e.style.backgroundImage = "none";
      if (n.selected && !n.bgPicture) e.style.backgroundColor = "";
      e.dataset.accessory = n.accessory;
      if (n.row) e.dataset.row = n.row[1];
      let pic = e.querySelector(":scope > .pic");
      if (n.image) {
        if (!pic) { pic = el("div", "pic"); e.appendChild(pic); }
        pic.style.backgroundImage = "url('" + res(n.image) + "')"; pic.style.width = h + "px";
      } else if (pic) pic.remove();
      let del = e.querySelector(":scope > .delete");
      if (n.deleteButton && !del) { del = el("button", "delete"); del.type = "button"; del.textContent = "Delete"; e.appendChild(del); }
      if (!n.deleteButton && del) del.remove();
      break;
    }
    case "alert": case "sheet": {
      e.dataset.alertTag = n.alertTag || 0;
      e.replaceChildren();
      if (n.kind === "alert") {
        const t = el("h1"); t.textContent = n.title; e.appendChild(t);
        const p = el("p"); p.textContent = n.message; e.appendChild(p);
      } else if (n.title) { const t = el("div"); t.textContent = n.title; e.appendChild(t); }
      e.appendChild(rec.box);
      const buttons = el("div", "buttons");
      n.buttons.forEach((title, index) => {
        const b = el("button"); b.type = "button"; b.textContent = title;
        if (index === n.destructiveIndex) b.classList.add("destructive");
        if (n.kind === "sheet" && index === n.cancelIndex) b.classList.add("cancel");
        b.addEventListener("click", () => send({ kind: "button", id: n.id, index }));
        buttons.appendChild(b);
      });
      if (n.kind === "alert") e.appendChild(buttons); else for (const b of [...buttons.children]) e.appendChild(b);
      let bottom = 0;
      for (const c of n.children) { const r = nodes.get(c); if (r) bottom = Math.max(bottom, r.data.frame[1] + r.data.frame[3] - 40); }
      if (n.kind === "alert") {
        const height = Math.max(140, 70 + bottom + (n.buttons.length ? 60 : 10));
        e.style.height = height + "px"; e.style.width = ""; e.style.left = "";
        const screenH = parseFloat(screenEl.style.height) || 480;
        e.style.top = Math.max(4, (screenH - height) / 2 + y) + "px";
        e.baseTop = y;
        fitLater.add(e);
      } else {
        e.style.left = e.style.top = e.style.width = e.style.height = e.style.bottom = "";
        // A tablet's sheet shown from a bar button stands beside the button.
        e.classList.toggle("anchored", !!n.anchor);
        if (n.anchor) fitLater.add(e);
      }
      break;
    }
  }
}

// What can be measured only once it is in the page: a button's title that
// is wider than the button gets a smaller font, as far as a legible size;
// a navigation bar's title is centred in the bar when it fits between the
// bar's buttons, else in the space between them, and a back button whose
// title would leave the title no room says "Back".
const fitLater = new Set();
const smallestFont = 11;

function fitButton(e) {
  e.style.fontSize = "";
  if (!e.textContent || !e.clientWidth) return;
  let size = parseFloat(getComputedStyle(e).fontSize);
  while (e.scrollWidth > e.clientWidth && size > smallestFont) {
    size -= 1;
    e.style.fontSize = size + "px";
  }
}

// A label that may narrow its font to fit its width does so, one point at a
// time, as far as the size the app allows.
function fitLabel(e) {
  const rec = nodes.get(Number(e.dataset.id)) || nodes.get(e.dataset.id);
  const span = e.firstElementChild;
  if (!rec || !span || !e.clientWidth) return;
  let size = rec.data.fontSize;
  e.style.fontSize = size + "px";
  const least = Math.max(1, rec.data.fitDownTo || smallestFont);
  while (span.scrollWidth > e.clientWidth && size > least) {
    size = Math.max(least, size - 1);
    e.style.fontSize = size + "px";
  }
}

// A toolbar whose items are wider than the bar draws them narrower, each
// title on up to two lines in a smaller font.
function fitToolbar(bar) {
  bar.classList.remove("tight");
  if (bar.clientWidth && bar.scrollWidth > bar.clientWidth) bar.classList.add("tight");
}

// The wheel's first and last rows can come to the middle; the chosen row is
// there.
function centreWheel(e) {
  const wheel = e.querySelector(":scope > .wheel");
  const on = wheel && wheel.querySelector(".on");
  if (!wheel || !wheel.firstElementChild) return;
  clearTimeout(wheel.timer);
  const rowHeight = wheel.firstElementChild.offsetHeight;
  const pad = Math.max(0, (wheel.clientHeight - rowHeight) / 2) + "px";
  wheel.style.paddingTop = wheel.style.paddingBottom = pad;
  if (!on) return;
  const want = on.offsetTop - (wheel.clientHeight - on.offsetHeight) / 2;
  if (Math.abs(wheel.scrollTop - want) > 1) {
    wheel.applying = true;
    wheel.scrollTop = want;
    setTimeout(() => { wheel.applying = false; }, 0);
  }
}

// An alert grows to hold its whole message above its buttons.
function fitAlert(e) {
  const p = e.querySelector(":scope > p"), buttons = e.querySelector(":scope > .buttons");
  if (!p || !e.offsetHeight) return;
  const below = buttons && buttons.children.length ? e.offsetHeight - buttons.offsetTop + 8 : 10;
  const need = p.offsetTop + p.offsetHeight + below;
  if (need <= e.offsetHeight) return;
  const screenH = parseFloat(screenEl.style.height) || 480;
  e.style.height = need + "px";
  e.style.top = Math.max(4, (screenH - need) / 2 + (e.baseTop || 0)) + "px";
}

// Beside its bar button: above a button in the lower half of the screen,
// else below it, and never past the screen's sides.
function placeSheet(e) {
  const rec = nodes.get(Number(e.dataset.id));
  const bar = rec && rec.data.anchor && nodes.get(rec.data.anchor.bar);
  if (!bar || !bar.el.isConnected) return;
  const item = bar.el.querySelector(`[data-index="${rec.data.anchor.index}"]`) || bar.el;
  const s = screenEl.getBoundingClientRect(), r = item.getBoundingClientRect();
  const w = screenEl.clientWidth, h = screenEl.clientHeight, width = Math.min(320, w - 20);
  const centre = (r.left + r.right) / 2 - s.left;
  e.style.width = width + "px";
  e.style.left = Math.max(10, Math.min(w - 10 - width, centre - width / 2)) + "px";
  if ((r.top + r.bottom) / 2 - s.top > h / 2) { e.style.top = "auto"; e.style.bottom = h - (r.top - s.top) + 8 + "px"; }
  else { e.style.bottom = "auto"; e.style.top = r.bottom - s.top + 8 + "px"; }
}

function placeTitle(bar) {
  const t = bar.querySelector(":scope > .title");
  if (!t || !bar.clientWidth) return;
  const w = bar.clientWidth, gap = 8;
  const back = bar.querySelector(":scope > .back");
  if (back && back.offsetWidth > w / 3) back.textContent = "Back";
  const left = bar.querySelector(":scope > .item.left"), right = bar.querySelector(":scope > .item.right");
  const leftEnd = left ? left.offsetLeft + left.offsetWidth + gap : gap;
  const rightStart = right ? right.offsetLeft - gap : w - gap;
  const side = Math.max(leftEnd, w - rightStart);
  t.style.left = side + "px"; t.style.right = side + "px";
  if (t.scrollWidth > t.clientWidth) { t.style.left = leftEnd + "px"; t.style.right = w - rightStart + "px"; }
}

function fitAll() {
  // A view of a layer that is not in the page yet is fitted once it is.
  const waiting = [];
  for (const e of fitLater) {
    if (!e.isConnected) {
      const r = nodes.get(Number(e.dataset.id)) || nodes.get(e.dataset.id);
      if (r && r.el === e) waiting.push(e);
      continue;
    }
    if (e.closest(".closing")) continue;
    if (e.classList.contains("k-navbar")) placeTitle(e);
    else if (e.classList.contains("k-toolbar")) fitToolbar(e);
    else if (e.classList.contains("k-picker")) centreWheel(e);
    else if (e.classList.contains("alert")) fitAlert(e);
    else if (e.classList.contains("sheet")) placeSheet(e);
    else if (e.classList.contains("k-label")) fitLabel(e);
    else fitButton(e);
  }
  fitLater.clear();
  for (const e of waiting) fitLater.add(e);
}

// A closing alert, sheet or popover (and the dim under it) fades as a real
// one does, and takes every touch until it has gone: the app may close it a
// moment before a finger meant for it lands, and that finger must not reach
// what lay beneath.
const closingFade = 300;

function overlayLayer(e) {
  return e.parentElement === screenEl && e.matches(".alert, .sheet, .popover, .dim");
}

function startClosing(e) {
  if (e.classList.contains("closing")) return;
  e.classList.add("closing");
  // Nothing finds it as the live view it was: its kind goes by a gone- name
  // (drawn the same) and its views lose the ids and keys of the app's views.
  for (const c of ["alert", "sheet", "popover", "dim", "k-alert", "k-sheet"])
    if (e.classList.contains(c)) e.classList.replace(c, "gone-" + c);
  for (const x of [e, ...e.querySelectorAll("[data-id], [data-key]")]) { delete x.dataset.id; delete x.dataset.key; }
  const from = getComputedStyle(e).opacity;
  const fade = e.animate([{ opacity: from }, { opacity: 0 }], { duration: closingFade, easing: "ease-in", fill: "forwards" });
  fade.finished.then(() => e.remove(), () => e.remove());
}

// The layer element (a child of the screen) that holds target.
function layerOf(target) {
  for (let x = target; x && x !== screenEl; x = x.parentElement) if (x.parentElement === screenEl) return x;
  return null;
}

// Touches on a closing layer do nothing; nor does the end of a press that
// began on an alert, sheet or popover and ends anywhere else (the layer gone
// or closing meanwhile, or the finger moved off it), so a press can never
// act on what lies beneath its start. A press starts with its pointer
// event: a touch brings its mousedown only as the finger lifts, on what is
// under it then, which is no new start.
let pressedLayer = null;
function guardTouch(ev) {
  const layer = layerOf(ev.target);
  if (ev.type === "pointerdown" || ev.type === "touchstart") pressedLayer = layer;
  const began = pressedLayer;
  const ending = ev.type === "pointerup" || ev.type === "mouseup" || ev.type === "touchend" || ev.type === "dblclick" ||
                 ev.type === "contextmenu" || (ev.type === "click" && ev.detail > 0);
  const strayed = ending && began && began.matches(".alert, .sheet, .popover, .dim, .closing") &&
                  (began !== layer || !began.isConnected || began.classList.contains("closing"));
  if ((layer && layer.classList.contains("closing")) || strayed) {
    ev.stopImmediatePropagation();
    if (ev.cancelable) ev.preventDefault();
  }
  if (ev.type === "click") pressedLayer = null;
}
for (const type of ["pointerdown", "mousedown", "touchstart", "pointerup", "mouseup", "touchend", "click", "dblclick",
                    "contextmenu", "wheel"])
  screenEl.addEventListener(type, guardTouch, { capture: true, passive: false });

function apply(patch) {
  if (patch.full) { nodes.clear(); screenEl.replaceChildren(); }
  // An alert, sheet or popover that goes fades with what it holds.
  for (const id of patch.removed || []) {
    const r = nodes.get(id);
    if (r && overlayLayer(r.el)) {
      startClosing(r.el);
      if (r.dim && r.dim.parentElement === screenEl) startClosing(r.dim);
    }
  }
  for (const id of patch.removed || []) {
    const r = nodes.get(id);
    if (!r) continue;
    if (!r.el.closest(".closing")) r.el.remove();
    nodes.delete(id);
  }
  const changed = [];
  for (const n of patch.nodes || []) {
    let r = nodes.get(n.id);
    if (!r || r.data.kind !== n.kind) { if (r) r.el.remove(); r = create(n); nodes.set(n.id, r); }
    r.data = n;
    changed.push(r);
  }
  // Children first, so alerts can measure them; then order each box.
  for (const r of changed) {
    const kids = r.data.children || [];
    const marks = [...r.box.children].filter((c) => !c.classList.contains("v"));
    let at = 0;
    for (const c of kids) {
      const k = nodes.get(c);
      if (!k) continue;
      if (r.box.children[at + marks.length] !== k.el) r.box.insertBefore(k.el, r.box.children[at + marks.length] || null);
      at++;
    }
  }
  for (const r of changed) update(r, r.data);
  for (const r of changed) {
    if (r.data.kind === "alert" || r.data.kind === "sheet") { update(r, r.data); }
  }
  if (patch.device) frame(patch);
  fitAll();
}

function frame(p) {
  deviceEl.className = "device " + p.device.idiom + " " + p.device.orientation;
  screenEl.style.width = p.device.width + "px";
  screenEl.style.height = p.device.height + "px";
  screenEl.dataset.orientation = p.device.orientation;
  screenEl.dataset.ignoring = p.ignoringTouches ? "yes" : "no";
  // Layers bottom to top; a dim layer under each alert and sheet, and
  // under a popover (a tap there closes it).
  // Each layer keeps its dim element, and the layers are put in place only
  // when their order changed: an element taken out of the page and put back
  // loses its scroll position.
  const want = [];
  for (const l of p.layers) {
    const r = nodes.get(l.id);
    if (!r) continue;
    if (l.kind !== "window" && l.kind !== "modal") {
      // A sheet beside its bar button closes, like a popover, on a tap
      // beside it.
      const beside = l.kind === "popover" || (l.kind === "sheet" && !!r.data.anchor);
      const dimKind = l.kind + (beside ? " beside" : "");
      if (!r.dim || r.dimKind !== dimKind) {
        r.dim = el("div", "dim");
        r.dimKind = dimKind;
        if (beside) { r.dim.classList.add("clear"); r.dim.addEventListener("click", () => send({ kind: "outside" })); }
        if (l.kind === "popover") r.el.classList.add("popover");
      }
      want.push(r.dim);
    }
    if (l.kind === "modal") r.el.classList.add("modal");
    want.push(r.el);
  }
  const have = [...screenEl.children];
  // What closes stays above what it covered, under anything new, until it
  // has faded.
  for (const c of have) {
    if (want.includes(c) || c.classList.contains("closing")) continue;
    if (overlayLayer(c)) startClosing(c);
    else c.remove();
  }
  have.forEach((c, i) => {
    if (!c.classList.contains("closing") || !c.isConnected) return;
    let at = 0;
    for (let k = i - 1; k >= 0; k--) {
      const below = want.indexOf(have[k]);
      if (below >= 0) { at = below + 1; break; }
    }
    want.splice(at, 0, c);
  });
  if (screenEl.children.length !== want.length || want.some((c, i) => screenEl.children[i] !== c))
    want.forEach((c, i) => { if (screenEl.children[i] !== c) screenEl.insertBefore(c, screenEl.children[i] || null); });
  if (p.vibrations > lastVibrations) {
    deviceEl.classList.add("vibrate");
    setTimeout(() => deviceEl.classList.remove("vibrate"), 600);
  }
  lastVibrations = p.vibrations;
}

async function poll() {
  for (;;) {
    try {
      const r = await fetch("/api/state?client=" + client + "&since=" + version, { headers: { "X-Tarn-Token": token } });
      if (!r.ok) { statusEl.textContent = "refused (" + r.status + ")"; await new Promise((ok) => setTimeout(ok, 1000)); continue; }
      const body = await r.json();
      const active = document.activeElement;
      for (const p of body.patches) apply(p);
      if (active && active.isConnected && document.activeElement !== active) active.focus();
      version = body.version;
      document.body.dataset.version = version;
      statusEl.textContent = "connected";
    } catch (e) {
      statusEl.textContent = "not connected";
      await new Promise((ok) => setTimeout(ok, 1000));
    }
  }
}

document.getElementById("shake").addEventListener("click", () => send({ kind: "shake" }));
// Escape is a tap beside a popover (the app closes only what closes so).
document.addEventListener("keydown", (ev) => { if (ev.key === "Escape" && !ev.repeat) send({ kind: "outside" }); });
document.getElementById("rotate").addEventListener("click", () => {
  const now = screenEl.dataset.orientation === "portrait" ? "landscapeLeft" : "portrait";
  send({ kind: "rotate", orientation: now });
});
poll();
