// Runs in a document that the app shows in a web view (a sandboxed frame of
// an origin of its own). A link the person taps, or a form sent by GET, is
// not followed here: its address goes to the screen page, which asks the
// app; the app loads it into the view when its screen agrees. The message
// carries this load's key, which only the app's own document knows, so a
// page that the frame went on to cannot speak for it.
"use strict";
(() => {
  // The load's key is the path segment after the id: /doc/<id>/<key>/<name>.
  const key = location.pathname.split("/")[3] || "";
  // The screen page is served by the same server as this document.
  const screen = new URL(location.href).origin;
  const here = location.href.split("#")[0];
  const tell = (url) => parent.postMessage({ tarnLink: url, key }, screen);

  function address(a) {
    const href = a.href;
    if (typeof href === "string") return href;
    try { return new URL(href.baseVal, document.baseURI).href; } catch (e) { return ""; }
  }

  // In the bubbling phase: a page that handles a tap itself (and says so)
  // keeps it.
  addEventListener("click", (ev) => {
    if (ev.defaultPrevented || ev.button !== 0 || !(ev.target instanceof Element)) return;
    const a = ev.target.closest("a[href], area[href]");
    if (!a) return;
    const url = address(a);
    if (!url || /^javascript:/i.test(url)) return;
    // A place in this same page moves within it.
    if (url.includes("#") && url.split("#")[0] === here) return;
    ev.preventDefault();
    tell(url);
  });

  addEventListener("submit", (ev) => {
    const form = ev.target;
    if (ev.defaultPrevented || !(form instanceof HTMLFormElement)) return;
    const method = (ev.submitter && ev.submitter.getAttribute("formmethod")) || form.method || "get";
    // A form sent by POST has a body the app could not send for it: the
    // frame sends it, and the screen page sees it go as a navigation it was
    // not told of.
    if (method.toLowerCase() !== "get") return;
    ev.preventDefault();
    const u = new URL((ev.submitter && ev.submitter.getAttribute("formaction")) || form.action, document.baseURI);
    u.search = new URLSearchParams(new FormData(form, ev.submitter || undefined)).toString();
    tell(u.href);
  });
})();
