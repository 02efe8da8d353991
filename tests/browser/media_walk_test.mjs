// The media screens as a person uses them, in Debian's chromium, with the
// server started from the main screen:
// - the camera takes a portrait picture (a JPEG stored on its side with an
//   EXIF orientation, from the capture source folder) and stores it in the
//   public photo folder; the photo page and feed, fetched through the app's
//   own web server, list it, the feed parses, and the served picture is
//   upright;
// - the music folder screen plays a song (an MP3 made here) on the null
//   sink and shows it playing, and stops it;
// - the photo frame shows MyStorage/Pictures with its music on, while the
//   directory page's upload form (a second, throttled page) uploads
//   photo.JPG: the frame shows "Uploading photo.JPG..." during the upload
//   and hides it afterwards; a tap brings back the way out, and leaving
//   stops the frame's music.
// Screenshots (media-*.png) go into the output folder.
//   node media_walk_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium, playwright-core or lame is missing.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readlinkSync, writeFileSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, runTest, WAIT } from "./browser_setup.mjs";
import { account, openApp, orientedJpeg, pictureStats, toneWav } from "./file_screens_setup.mjs";

if (!existsSync("/usr/bin/lame")) {
  console.log("skipped: /usr/bin/lame is missing (scripts/deps installs it)");
  process.exit(77);
}

const SONG_TITLE = "Walk Tone";
let s;

// The files the app process holds open.
function openFiles(pid) {
  const out = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      out.push(readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      // closed meanwhile
    }
  }
  return out;
}

// A width by height JPEG of noise (so that it stays large), made by
// chromium.
async function noisyJpeg(browser, width, height) {
  const page = await browser.newPage();
  try {
    const dataUrl = await page.evaluate(({ width, height }) => {
      const c = document.createElement("canvas");
      c.width = width;
      c.height = height;
      const g = c.getContext("2d");
      const img = g.createImageData(width, height);
      for (let i = 0; i < img.data.length; i++) img.data[i] = (i & 3) === 3 ? 255 : Math.floor(Math.random() * 256);
      g.putImageData(img, 0, 0);
      return c.toDataURL("image/jpeg", 0.95);
    }, { width, height });
    return Buffer.from(dataUrl.split(",")[1], "base64");
  } finally {
    await page.close();
  }
}

async function main() {
  // Made before the app starts: the camera's source picture (320 by 240 as
  // stored, turned a quarter clockwise by its orientation 6, so a portrait
  // 240 by 320), two pictures for the frame, and a song for both players.
  s = await openApp(
    "tarn-media-",
    async (storage, home, browser) => {
      const portrait = await orientedJpeg(browser, 6, 320, 240);
      const framePictures = [await orientedJpeg(browser, 1, 320, 240), await orientedJpeg(browser, 3, 320, 240)];
      mkdirSync(join(home, "camera"));
      writeFileSync(join(home, "camera", "portrait.jpg"), portrait);
      mkdirSync(join(storage, "Pictures"), { recursive: true });
      framePictures.forEach((p, i) => writeFileSync(join(storage, "Pictures", `frame-${i + 1}.jpg`), p));
      mkdirSync(join(storage, "Music"), { recursive: true });
      toneWav(join(home, "song.wav"), 40);
      execFileSync("/usr/bin/lame", ["--quiet", "--tt", SONG_TITLE, "--ta", "Browser Test", join(home, "song.wav"),
                                     join(storage, "Music", "song.mp3")]);
    },
    {
      // No sound card: the null sink plays in real time. The longest side of
      // a stored picture is 640.
      defaults: { audio_output_device: "", audio_input_device: "", photosize_preference: 3,
                  use_playMusicWithPhotoFrame: true },
      args: (home) => ["--camera", join(home, "camera")],
    },
  );
  const { page, storage } = s;
  const song = join(storage, "Music", "song.mp3");
  const songOpen = () => openFiles(s.app.pid).includes(song);
  const shot = (name) => page.screenshot({ path: join(outDir, name) });
  const toolbarItem = (title) => page.locator(".k-toolbar .item", { hasText: title }).first();
  const origin = `http://127.0.0.1:${s.base}`;
  const authorization = "Basic " + Buffer.from(`${account.mail}:${account.password}`).toString("base64");
  const served = async (path) => {
    const r = await fetch(origin + path, { headers: { Authorization: authorization } });
    if (r.status !== 200) fail(path + " answered " + r.status);
    return Buffer.from(await r.arrayBuffer());
  };

  // The server, started from the main screen.
  const startStop = page.locator(".k-navbar .item.right");
  await startStop.getByText("Start").waitFor();
  await startStop.click();
  await startStop.getByText("Stop").waitFor();
  await shot("media-main-connected.png");

  // ---- the camera ----
  await s.byKey("CameraButton").click();
  await s.title("Camera").waitFor();
  await s.settled();
  await shot("media-camera.png");
  await s.byKey("cameraButtonImageView").click();
  await s.row("portrait.jpg").waitFor();
  await s.settled();
  await shot("media-camera-picker.png");
  await s.tap("portrait.jpg");
  const picked = s.byKey("cameraImageView");
  await picked.waitFor({ state: "visible" });
  await s.settled();
  await shot("media-camera-picked.png");
  await s.navRight().click();
  await s.sheetButton("This device").click();
  await s.sheetButton("public_html/photos").click();
  const photos = join(s.home, "Documents", "httpd", "public_html", "photos");
  let stored;
  await s.waitFor("the picture stored with its page and feed", () => {
    const names = existsSync(photos) ? readdirSync(photos) : [];
    stored = names.find((n) => /^IMG_\d{6}_\d{6}\.jpg$/.test(n));
    return stored && existsSync(join(photos, "photos.xml")) &&
           readFileSync(join(photos, "photos.xml"), "utf8").includes(stored) &&
           existsSync(join(photos, "photos.html")) && readFileSync(join(photos, "photos.html"), "utf8").includes(stored);
  });
  await picked.waitFor({ state: "hidden" });
  await shot("media-camera-stored.png");

  // The page and the feed through the app's own server (the public folder
  // is the node's folder inside the node's URL).
  const photosUrl = `/${account.node}/${account.node}/photos/`;
  const html = (await served(photosUrl + "photos.html")).toString("utf8");
  if (!html.includes(`<li class="arrow"><a href="${stored}">${stored}</a></li>`))
    fail("photos.html does not list " + stored + ": " + html);
  const xml = (await served(photosUrl + "photos.xml")).toString("utf8");
  const feed = await page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, "application/xml");
    if (doc.getElementsByTagName("parsererror").length) return { error: doc.documentElement.textContent };
    const items = [...doc.getElementsByTagName("item")];
    return {
      channel: doc.querySelector("channel > title")?.textContent,
      titles: items.map((i) => i.getElementsByTagName("title")[0].textContent),
      contents: items.map((i) => i.getElementsByTagNameNS("http://search.yahoo.com/mrss/", "content")[0]?.getAttribute("url")),
    };
  }, xml);
  if (feed.error) fail("photos.xml does not parse: " + feed.error);
  if (feed.channel !== "Tarnwick" || feed.titles.length !== 1 || feed.titles[0] !== stored ||
      !feed.contents[0] || !feed.contents[0].endsWith(`/${account.node}/photos/${stored}`))
    fail("photos.xml: " + JSON.stringify(feed));
  // The stored picture, as served, is the portrait upright: 240 by 320,
  // the red left edge of the stored bitmap now on top.
  const picture = await served(photosUrl + stored);
  const stats = await pictureStats(page, picture, [[0.1, 0.05, 0.8, 0.3], [0.1, 0.65, 0.8, 0.3]], [255, 255, 255],
                                   "image/jpeg");
  const [top, bottom] = stats.regions.map((r) => r.mean);
  if (stats.width !== 240 || stats.height !== 320) fail(`the stored picture is ${stats.width} by ${stats.height}`);
  if (!(top[0] > 180 && top[2] < 80 && bottom[2] > 180 && bottom[0] < 80))
    fail("the stored picture is not upright: " + JSON.stringify(stats.regions));
  // The page as a visitor's browser shows it.
  const visitor = await s.browser.newContext({ viewport: { width: 520, height: 400 },
                                               extraHTTPHeaders: { Authorization: authorization } });
  const photosPage = await visitor.newPage();
  await photosPage.goto(origin + photosUrl + "photos.html");
  await photosPage.getByRole("link", { name: stored }).waitFor();
  await photosPage.screenshot({ path: join(outDir, "media-photos-page.png") });
  await photosPage.getByRole("link", { name: stored }).click();
  await photosPage.waitForURL("**/" + stored);
  await photosPage.screenshot({ path: join(outDir, "media-photos-picture.png") });
  await photosPage.close();
  await s.back();
  await startStop.getByText("Stop").waitFor();
  await s.settled();

  // ---- the music folder ----
  await s.byKey("MusicButton").click();
  await s.tap("Music folder");
  await s.title("Music").waitFor();
  // The first visit reads the song's tags; the row then shows its title.
  await s.row(SONG_TITLE).waitFor();
  await toolbarItem("Play").waitFor();
  await s.settled();
  await shot("media-music.png");
  if (songOpen()) fail("the song is open before it is played");
  await s.tap(SONG_TITLE);
  await toolbarItem("Pause").waitFor();
  await s.waitFor("the song to be played", songOpen);
  await shot("media-music-playing.png");
  await toolbarItem("Pause").click();
  await toolbarItem("Play").waitFor();
  await s.waitFor("the song to be let go", () => !songOpen());
  await shot("media-music-stopped.png");
  await s.back();
  await s.back();
  await startStop.getByText("Stop").waitFor();
  await s.settled();

  // ---- the photo frame, its music and an upload ----
  await s.byKey("PhotoFrameButton").click();
  const frame = page.locator('.k-image[data-key="imageView1"], .k-image[data-key="imageView2"]');
  await s.waitFor("a picture on the frame", async () => {
    for (const e of await frame.all())
      if (await e.evaluate((el) => el.style.display !== "none" && el.style.backgroundImage.includes("url"))) return true;
    return false;
  });
  if ((await page.locator(".k-navbar").count()) && (await page.locator(".k-navbar").last().isVisible()))
    fail("the frame shows the navigation bar");
  // The frame's music is the app's one file player, playing the song.
  await s.waitFor("the frame's music to play", songOpen);
  await shot("media-frame.png");

  const photo = await noisyJpeg(s.browser, 900, 700);
  const photoPath = join(s.home, "photo.JPG");
  writeFileSync(photoPath, photo);
  const uploader = await visitor.newPage();
  await uploader.goto(origin + `/${account.node}/MyStorage/Pictures/`);
  const cdp = await visitor.newCDPSession(uploader);
  await cdp.send("Network.enable");
  // About eight seconds for the picture's bytes.
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: Math.ceil(photo.length / 8),
  });
  await uploader.setInputFiles("#file", photoPath);
  await uploader.locator("#up").waitFor({ state: "visible" });
  const uploaded = uploader.waitForNavigation();
  uploaded.catch(() => {}); // awaited below; a failure before then ends the walk, not the process
  // Clicked from the page itself: an action of the driver would wait for
  // the navigation it starts, that is for the whole upload.
  await uploader.evaluate(() => setTimeout(() => document.getElementById("up").click(), 0));
  // Where a person sees it: inside the screen, not under its lower edge.
  // Read in the page as the text shows: on a loaded machine the upload can
  // be over, and the overlay gone, before a second look.
  const { screenBox, overlayBox } = await (await page.waitForFunction(() => {
    const last = (key) => [...document.querySelectorAll(`#screen [data-key="${key}"]`)].pop();
    const label = last("statusLabel"), overlay = last("statusView");
    if (!label || !overlay || !label.textContent.includes("Uploading photo.JPG...")) return null;
    const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
    const o = box(overlay);
    if (!o.width || !o.height || getComputedStyle(overlay).visibility === "hidden") return null;
    return { screenBox: box(document.getElementById("screen")), overlayBox: o };
  }, null, { timeout: WAIT, polling: 50 })).jsonValue();
  if (overlayBox.y < screenBox.y || overlayBox.y + overlayBox.height > screenBox.y + screenBox.height + 0.5)
    fail("the upload overlay lies outside the screen: " + JSON.stringify({ screenBox, overlayBox }));
  await shot("media-frame-uploading.png");
  await uploaded;
  await uploader.screenshot({ path: join(outDir, "media-upload-done.png") });
  const landed = join(storage, "Pictures", "photo.JPG");
  if (!existsSync(landed) || !readFileSync(landed).equals(photo)) fail("photo.JPG did not arrive whole");
  await s.byKey("statusView").waitFor({ state: "hidden" });
  await shot("media-frame-after-upload.png");

  // A tap on the frame brings back the navigation bar; leaving stops the
  // music.
  // A click while the slideshow moves its pictures can miss them on a slow
  // machine: click again only when the bar has not come back.
  const backButton = page.locator(".k-navbar .item.back").last();
  for (let attempt = 0; ; attempt++) {
    await frame.last().click();
    try {
      await backButton.waitFor({ state: "visible" });
      break;
    } catch (e) {
      if (attempt == 2) throw e;
    }
  }
  await shot("media-frame-bars.png");
  await s.back();
  await startStop.getByText("Stop").waitFor();
  await s.waitFor("the frame's music to stop", () => !songOpen());
  await shot("media-main-after-frame.png");
  await visitor.close();
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
