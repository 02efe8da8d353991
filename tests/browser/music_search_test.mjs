// Music search as a person meets it, in Debian's chromium: the app started
// in a simplified Chinese locale (LANG=zh_CN.UTF-8) offers Search on the
// playlist screen; a title typed with "&" reaches the search service (the
// scripted HTTP double of tools/) encoded, the songs it offers are listed by
// their decoded names, and the one chosen is downloaded into MyStorage/Music
// under its decoded name. Started in a traditional Chinese locale the same
// screen has no Search. Screenshots go into the output folder.
//   node music_search_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { outDir, fail, runTest, startPeer, peerEvents, stopPeer, launchChromium } from "./browser_setup.mjs";
import { openApp } from "./file_screens_setup.mjs";

const SONG = "夜曲.mp3";
const SONG_ENCODED = encodeURIComponent(SONG);
const SONG_BYTES = 6000;

let work, songs, search, browser, s, other;

// One scripted HTTP double answering the given routes.
async function startDouble(name, routes) {
  const dir = join(work, name);
  mkdirSync(dir);
  return startPeer("http_double/http_double.py", [dir, JSON.stringify({ tls: false, routes })]);
}

async function openPlaylists(lang) {
  const app = await openApp("tarn-musicsearch-", () => {}, {
    env: { LANG: lang, LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "" },
    defaults: { music_search_url: `http://127.0.0.1:${search.port}/` },
    browser,
  });
  await app.byKey("MusicButton").click();
  await app.row("Music folder").waitFor();
  await app.settled();
  return app;
}

async function main() {
  work = mkdtempSync(join(tmpdir(), "tarn-musicsearch-work-"));
  songs = await startDouble("songs", { ["/songs/" + SONG_ENCODED]: { body_size: SONG_BYTES } });
  const songBase = `http://127.0.0.1:${songs.port}/songs/`;
  const reply =
    '<?xml version="1.0" encoding="UTF-8"?><result>' +
    `<url><durl>${songBase}listing-name.mp3</durl><name>${SONG_ENCODED}</name></url>` +
    `<url><durl>${songBase}other.mp3</durl><name>${encodeURIComponent("月光.mp3")}</name></url>` +
    "</result>";
  search = await startDouble("search", { "/x": { body: reply, headers: { "Content-Type": "text/xml" } } });
  browser = await launchChromium();

  // Traditional Chinese: no Search on the playlist screen.
  other = await openPlaylists("zh_TW.UTF-8");
  if ((await other.page.locator(".k-navbar .item.right", { hasText: "Search" }).count()) !== 0)
    fail("Search is offered in a traditional Chinese locale");
  await other.shot("music-search-zh-tw-no-button.png");
  await other.close();
  other = null;

  // Simplified Chinese: Search is there.
  s = await openPlaylists("zh_CN.UTF-8");
  const { page } = s;
  const searchButton = page.locator(".k-navbar .item.right", { hasText: "Search" }).last();
  await searchButton.waitFor();
  await s.shot("music-search-button.png");
  await searchButton.click();
  const field = s.byKey("searchBar").locator("input").first();
  await field.waitFor();
  await s.settled();
  await field.fill("夜曲 & 月");
  await field.press("Enter");

  // The songs, by their decoded names.
  await s.row(SONG).waitFor();
  await s.row("月光.mp3").waitFor();
  await s.settled();
  const asked = peerEvents(search.peer, "request").map((e) => e.path);
  if (!asked.some((p) => p.startsWith("/x?op=12&count=1&title=") && p.includes("%26") && !p.includes("&%20")))
    fail("the search did not reach the service with its title encoded: " + asked.join(", "));
  await s.shot("music-search-results.png");

  // Choose the first; the confirmation names it; Download saves it.
  await s.tap(SONG);
  const confirm = s.alert();
  await confirm.getByText(SONG).waitFor();
  await s.shot("music-search-confirm.png");
  await confirm.locator("button", { hasText: "Download" }).click();
  const saved = join(s.storage, "Music", SONG);
  await s.waitFor("the song to be saved in MyStorage/Music",
                  () => existsSync(saved) && statSync(saved).size === SONG_BYTES);
  // The song server's own line about the request may reach us after the
  // saved file does.
  await s.waitFor("the song server never reported the request", () => peerEvents(songs.peer, "request").length > 0);
  const fetched = peerEvents(songs.peer, "request").map((e) => e.path);
  if (!fetched.includes("/songs/" + SONG_ENCODED)) fail("the song was fetched from " + fetched.join(", "));
  await page.locator(".alert", { hasText: "Please wait" }).waitFor({ state: "detached" });
  await s.settled();
  if (readFileSync(saved).length !== SONG_BYTES) fail("the saved song is not whole");
  await s.shot("music-search-downloaded.png");
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => {
  let problem;
  for (const app of [other, s]) if (app) problem = (await app.close()) || problem;
  if (browser) await browser.close();
  for (const peer of [songs, search]) if (peer) await stopPeer(peer.peer);
  if (work) rmSync(work, { recursive: true, force: true });
  return problem;
});
