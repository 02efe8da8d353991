// Draws the app's window from the screen server's JSON and sends taps, text,
// toggles and shakes back. Every request carries the page's token.
"use strict";

const token = document.body.dataset.token;
const screenEl = document.getElementById("screen");
const deviceEl = document.getElementById("device");
const statusEl = document.getElementById("status");
let version = 0;
let lastVibrations = 0;

function res(name) {
  return "/res/" + encodeURIComponent(name) + "?token=" + encodeURIComponent(token);
}

// Actions go one after the other, in the order the person made them: text
// typed into a prompt arrives before the tap on its OK button.
let queue = Promise.resolve();
function send(action) {
  queue = queue.then(async () => {
    try {
      await fetch("/api/action", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tarn-Token": token },
        body: JSON.stringify(action),
      });
    } catch (e) {
      statusEl.textContent = "not connected";
    }
  });
  return queue;
}

function place(el, node, offset) {
  const [x, y, w, h] = node.frame;
  el.style.left = (x + (offset ? offset[0] : 0)) + "px";
  el.style.top = (y + (offset ? offset[1] : 0)) + "px";
  el.style.width = w + "px";
  el.style.height = h + "px";
  if (node.hidden) el.style.display = "none";
  if (node.alpha !== undefined) el.style.opacity = node.alpha;
  if (node.bg) el.style.backgroundColor = node.bg;
  if (node.bgImage) { el.style.backgroundImage = "url('" + res(node.bgImage) + "')"; el.classList.add("stretch"); }
  if (node.key) el.dataset.key = node.key;
  el.dataset.id = node.id;
  el.classList.add("v");
}

function text(el, node) {
  el.style.fontSize = node.fontSize + "px";
  if (node.bold) el.style.fontWeight = "bold";
}

function draw(node, offset) {
  let el;
  switch (node.kind) {
    case "label": {
      el = document.createElement("div");
      el.className = "label";
      const span = document.createElement("span");
      span.textContent = node.text;
      span.style.textAlign = node.align;
      el.appendChild(span);
      el.style.color = node.color;
      text(el, node);
      break;
    }
    case "button":
      el = document.createElement("button");
      el.type = "button";
      el.textContent = node.title;
      el.disabled = !node.enabled;
      if (node.image) { el.style.backgroundImage = "url('" + res(node.image) + "')"; el.style.backgroundSize = "100% 100%"; }
      el.addEventListener("click", () => send({ kind: "tap", id: node.id }));
      break;
    case "image":
      el = document.createElement("div");
      if (node.image && node.caps) {
        // Stretched with its corners kept: the caps are the corners' size.
        const [l, t] = node.caps;
        const back = document.createElement("div");
        back.className = "capped";
        back.style.borderWidth = t + "px " + l + "px";
        back.style.borderImage = "url('" + res(node.image) + "') " + t + " " + l + " fill / " + t + "px " + l + "px stretch";
        el.appendChild(back);
      } else if (node.image) {
        el.style.backgroundImage = "url('" + res(node.image) + "')";
        el.classList.add("stretch");
      }
      break;
    case "textfield":
      el = document.createElement("input");
      el.type = node.secure ? "password" : "text";
      el.value = node.secure ? "" : node.text;
      el.placeholder = node.placeholder;
      el.style.fontSize = Math.min(node.fontSize, 17) + "px";
      el.addEventListener("focus", () => send({ kind: "type", id: node.id, text: el.value }));
      el.addEventListener("input", () => send({ kind: "type", id: node.id, text: el.value }));
      el.addEventListener("keydown", (e) => { if (e.key === "Enter") send({ kind: "return", id: node.id }); });
      break;
    case "textview":
      el = document.createElement("textarea");
      el.value = node.text;
      el.readOnly = !node.editable;
      el.addEventListener("input", () => send({ kind: "type", id: node.id, text: el.value }));
      break;
    case "progress": {
      el = document.createElement("div");
      el.className = "progress" + (node.bar ? " bar" : "");
      const fill = document.createElement("div");
      fill.style.width = (node.progress * 100) + "%";
      el.appendChild(fill);
      break;
    }
    case "spinner":
      el = document.createElement("div");
      el.className = "spinner" + (node.animating ? " on" : "") + (node.white ? "" : " gray");
      if (!node.animating) el.style.visibility = "hidden";
      break;
    case "switch":
      el = document.createElement("div");
      el.className = "switch" + (node.on ? " on" : "");
      el.setAttribute("role", "switch");
      el.setAttribute("aria-checked", node.on ? "true" : "false");
      el.addEventListener("click", () => send({ kind: "toggle", id: node.id }));
      break;
    case "cell":
      el = document.createElement("div");
      el.className = "cell" + (node.selected ? " selected" : "");
      if (node.selectable) el.addEventListener("click", () => send({ kind: "row", id: node.id }));
      break;
    default:
      el = document.createElement("div");
  }
  place(el, node, offset);
  for (const child of node.children || []) el.appendChild(draw(child));
  return el;
}

function drawAlert(node, screen) {
  const box = document.createElement("div");
  box.dataset.id = node.id;
  if (node.kind === "sheet") {
    box.className = "sheet";
    box.dataset.alertTag = node.alertTag;
    if (node.title) { const t = document.createElement("div"); t.textContent = node.title; box.appendChild(t); }
    node.buttons.forEach((title, index) => {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = title;
      if (index === node.destructiveIndex) b.classList.add("destructive");
      if (index === node.cancelIndex) b.classList.add("cancel");
      b.addEventListener("click", () => send({ kind: "alert", id: node.id, index }));
      box.appendChild(b);
    });
    return box;
  }
  box.className = "alert";
  box.dataset.alertTag = node.alertTag || 0;
  const h = document.createElement("h1");
  h.textContent = node.title;
  const p = document.createElement("p");
  p.textContent = node.message;
  box.appendChild(h);
  box.appendChild(p);
  const custom = document.createElement("div");
  custom.className = "custom";
  let bottom = 0;
  for (const child of node.children || []) {
    custom.appendChild(draw(child, [0, -40]));
    bottom = Math.max(bottom, child.frame[1] + child.frame[3] - 40);
  }
  box.appendChild(custom);
  const buttons = document.createElement("div");
  buttons.className = "buttons";
  node.buttons.forEach((title, index) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = title;
    b.addEventListener("click", () => send({ kind: "alert", id: node.id, index }));
    buttons.appendChild(b);
  });
  box.appendChild(buttons);
  const height = Math.max(140, 70 + bottom + (node.buttons.length ? 60 : 10));
  box.style.height = height + "px";
  box.style.top = Math.max(4, (screen.height - height) / 2 + node.frame[1] - 0) + "px";
  return box;
}

function render(s) {
  // Keep the caret of the field being typed into across redraws.
  const active = document.activeElement;
  const activeId = active && active.dataset ? active.dataset.id : null;
  const caret = active && "selectionStart" in active ? [active.selectionStart, active.selectionEnd, active.value] : null;

  deviceEl.className = "device " + s.device.idiom;
  screenEl.style.width = s.device.width + "px";
  screenEl.style.height = s.device.height + "px";
  screenEl.replaceChildren();
  screenEl.appendChild(draw(s.window));
  if (s.nav) {
    const bar = document.createElement("div");
    bar.className = "navbar";
    bar.textContent = s.nav.title;
    if (s.nav.back) addBarButton(bar, "left", "Back", { kind: "back" });
    else if (s.nav.left) addBarButton(bar, "left", s.nav.left.title, { kind: "navLeft" });
    if (s.nav.right) addBarButton(bar, "right", s.nav.right.title, { kind: "navRight" });
    screenEl.appendChild(bar);
  }
  for (const m of s.modals) screenEl.appendChild(draw(m));
  if (s.alerts.length) {
    const dim = document.createElement("div");
    dim.className = "dim";
    screenEl.appendChild(dim);
    screenEl.appendChild(drawAlert(s.alerts[s.alerts.length - 1], s.device));
  }
  if (s.vibrations > lastVibrations) {
    deviceEl.classList.add("vibrate");
    setTimeout(() => deviceEl.classList.remove("vibrate"), 600);
  }
  lastVibrations = s.vibrations;
  screenEl.dataset.ignoring = s.ignoringTouches ? "yes" : "no";

  if (activeId) {
    const again = screenEl.querySelector('[data-id="' + activeId + '"]');
    if (again && caret && (again.tagName === "INPUT" || again.tagName === "TEXTAREA")) {
      again.value = caret[2];
      again.focus();
      again.setSelectionRange(caret[0], caret[1]);
    }
  }
}

function addBarButton(bar, side, title, action) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = side;
  b.textContent = title;
  b.addEventListener("click", () => send(action));
  bar.appendChild(b);
}

async function poll() {
  for (;;) {
    try {
      const r = await fetch("/api/state?since=" + version, { headers: { "X-Tarn-Token": token } });
      if (!r.ok) { statusEl.textContent = "refused (" + r.status + ")"; return; }
      const body = await r.json();
      if (body.version !== version) {
        version = body.version;
        render(body.screen);
        document.body.dataset.version = version;
      }
      statusEl.textContent = "connected";
    } catch (e) {
      statusEl.textContent = "not connected";
      await new Promise((ok) => setTimeout(ok, 1000));
    }
  }
}

document.getElementById("shake").addEventListener("click", () => send({ kind: "shake" }));
poll();
