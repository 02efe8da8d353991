// scripts/demo as a person tries it, in Debian's chromium: the demo runs
// with a second app (TARN_DEMO_PEER=1) and signs up unattended
// (TARN_DEMO_SIGNUP), on ports of its own, with the binaries of this build;
// then, on the two screen pages it prints:
//  - a link posted: the posting service's sign-in with the PIN its page
//    shows, the timeline, the device's own link pasted and sent; the demo
//    reports the post;
//  - a picture taken: the camera's portrait (stored on its side with an EXIF
//    orientation) saved to the public photo folder, listed by the photo page
//    that the app's server sends, and upright there;
//  - a song found and played: the music screen's search finds the demo's
//    songs, one is downloaded into the music folder, where it plays;
//  - the device's place: with location on from the start, the compose
//    screen's "My place" shows the map, not the no-position alert;
//  - a picture sent to the other app: the photo-sharing account set up with
//    the second app's owner (checked at the account service), and the
//    camera's "Another Tarnwick" carried by the relay's upload host into the
//    second app's folder;
//  - a mailed link: the song's link mailed from the file list lands in the
//    app's outbox, which the demo reports with the link once; fetched from
//    the relay web host's stand-in without credentials it gives the song;
//  - a bump between the two apps: both turn on bumping and shake, the
//    proximity service pairs them, and a file tapped on the first arrives
//    as a link offer on the second, whose Save fetches it through the relay
//    web host's stand-in into its Received folder, byte for byte;
//  - pairing the two apps, each listed under its own device name, and
//    sending a file from one to the other.
// Ctrl-C (SIGINT to the demo's process group) then ends it: no process of
// the group is left, and its files and network namespace have gone.
// Screenshots (demo-*.png) go into the output folder.
//   node demo_walk_test.mjs <tarnwick> <output folder>   (tarnwick-loopback beside it)
// Exit 77 (skipped) when chromium, playwright-core, python3, openssl or ffmpeg is missing.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { binary, outDir, fail, freePorts, freeUdpPort, launchChromium, openScreen, runTest, WAIT }
  from "./browser_setup.mjs";
import { screenHelpers } from "./file_screens_setup.mjs";

for (const tool of ["/usr/bin/python3", "/usr/bin/openssl", "/usr/bin/ffmpeg"]) {
  if (!existsSync(tool)) {
    console.log("skipped: " + tool + " is missing (scripts/deps installs it)");
    process.exit(77);
  }
}

const here = dirname(fileURLToPath(import.meta.url));
const owner = { mail: "walker@example.com", password: "walk-pass_1" };
const node = "demo-node";
// The relay web host's stand-in listens on port 8888, which the app fixes:
// an address of its own keeps it clear of another run's.
const webHost = `127.${1 + Math.floor(Math.random() * 254)}.${Math.floor(Math.random() * 256)}.${1 + Math.floor(Math.random() * 254)}`;
let demo;
let out = "";
let browser;
const problems = [];

// Waits until the demo has printed something that matches re; its match.
async function printed(re, what, ms = WAIT) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    const m = out.match(re);
    if (m) return m;
    if (demo.exitCode !== null || demo.signalCode) fail("the demo ended while waiting for " + what + ":\n" + out);
    await new Promise((ok) => setTimeout(ok, 100));
  }
  fail("the demo did not print " + what + ":\n" + out);
}

// The helpers a screen page needs, as the other browser tests have them;
// alertButton answers an alert.
function screen(page) {
  const s = { page, ...screenHelpers(page, WAIT) };
  s.alertButton = async (text, button) => {
    await s.alertWith(text).waitFor();
    await s.alertWith(text).getByRole("button", { name: button }).click();
  };
  // Back to the main screen, one visible back button at a time (a bar
  // sliding away still holds one for a moment).
  s.home = async () => {
    const backs = page.locator(".k-navbar .item.back:visible");
    for (let i = 0; i < 20; i++) {
      await s.settled();
      if (!(await backs.count())) {
        await s.byKey("CameraButton").waitFor();
        return;
      }
      await backs.last().click({ timeout: 5000 }).catch(() => {});
      await page.waitForTimeout(300);
    }
    fail("the main screen did not come back");
  };
  return s;
}

async function postLink(a, ports) {
  await a.byKey("TwitterButton").click();
  const pinField = a.byKey("pinField");
  await pinField.waitFor();
  const pinPage = a.page.frameLocator("iframe.web").last();
  await pinPage.locator("#oauth_pin").waitFor();
  const pin = (await pinPage.locator("#oauth_pin").textContent()).trim();
  const told = (await printed(/sign-in PIN is (\d+)/, "the PIN"))[1];
  if (pin !== told) fail(`the page shows the PIN ${pin}, the demo ${told}`);
  await a.settled();
  await pinField.fill(pin);
  await a.shot("demo-posting-pin.png");
  await a.navRight().click(); // Done
  await pinField.waitFor({ state: "detached" });
  await a.toolbarItem("Refresh").click();
  await a.page.getByText("The demo relay is up").first().waitFor();
  await a.shot("demo-posting-timeline.png");
  await a.navRight().click(); // Compose
  await a.byKey("pasteMyURL").waitFor();
  await a.settled();
  await a.byKey("pasteMyURL").click();
  const link = `http://${webHost}/${node}/`;
  await a.waitFor("the link was not pasted", async () => (await a.byKey("twitterText").inputValue()).includes(link));
  // Location is on from the start: the place is known, and My place shows
  // it on the map host.
  await a.byKey("viewMyPlace").click();
  await a.title("My place").waitFor();
  await a.page.frameLocator("iframe.web").last().getByText("The demo map host").waitFor();
  if (await a.alertWith("No position has been found yet").count()) fail("My place found no position");
  await a.shot("demo-my-place.png");
  await a.settled();
  await a.back();
  await a.byKey("pasteMyURL").waitFor();
  await a.settled();
  await a.navRight().click(); // Send
  await a.alertButton("Your tweet was sent.", "OK");
  const posted = await printed(/Posted to the posting service: (.*)/, "the post");
  if (!posted[1].includes(link)) fail("posted " + JSON.stringify(posted[1]));
  await a.shot("demo-posting-sent.png");
  await a.home();
}

// The camera from the main screen: its picker shows the rows offered (and,
// given shot, is saved as that screenshot), name is picked there, and the
// camera screen's Save is pressed.
async function cameraSave(a, name, offered = [name], shot = undefined) {
  await a.byKey("CameraButton").click();
  await a.title("Camera").waitFor();
  await a.settled();
  await a.byKey("cameraButtonImageView").click();
  for (const item of offered) await a.row(item).waitFor();
  await a.settled();
  if (shot) await a.shot(shot);
  await a.tap(name);
  await a.byKey("cameraImageView").waitFor({ state: "visible" });
  await a.settled();
  await a.navRight().click(); // Save
}

async function takePicture(a, ports) {
  // What the demo's camera offers.
  await cameraSave(a, "portrait.jpg", ["garden.jpg", "portrait.jpg", "chart.png", "clip.mp4"], "demo-camera-picker.png");
  await a.sheetButton("This device").click();
  await a.sheetButton("public_html/photos").click();
  await a.byKey("cameraImageView").waitFor({ state: "hidden" });
  await a.shot("demo-camera-saved.png");
  // The photo page, from the app's own server, lists the picture, and the
  // picture is upright: taller than wide.
  const origin = `http://127.0.0.1:${ports.app}/${node}/${node}/photos/`;
  const authorization = "Basic " + Buffer.from(`${owner.mail}:${owner.password}`).toString("base64");
  let stored;
  await a.waitFor("the photo page does not list the picture", async () => {
    const r = await fetch(origin + "photos.html", { headers: { Authorization: authorization } });
    stored = r.status === 200 ? ((await r.text()).match(/IMG_\d{6}_\d{6}\.jpg/) || [])[0] : undefined;
    return stored;
  });
  const r = await fetch(origin + stored, { headers: { Authorization: authorization } });
  if (r.status !== 200) fail(stored + " answered " + r.status);
  const size = await a.page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/jpeg;base64," + b64;
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  }, Buffer.from(await r.arrayBuffer()).toString("base64"));
  if (!(size[1] > size[0])) fail("the portrait is stored " + size.join(" by "));
  await a.home();
}

// The photo-sharing account names the second app's owner; the camera's
// "Another Tarnwick" then sends a picture through the relay's upload host
// into the folder chosen there, on the second app.
async function uploadToOtherTarnwick(a, b) {
  // The second app's server takes the upload: Start on its main screen.
  await b.page.locator(".k-navbar .item.right").getByText("Start").click();
  await b.page.locator(".k-navbar .item.right").getByText("Stop").waitFor();
  await a.byKey("SettingsButton").click();
  await a.page.locator(".cell", { hasText: "Photo sharing" }).first().click();
  await a.byKey("selectFolderButton").waitFor();
  await a.settled();
  await a.byKey("selectFolderButton").click();
  await a.row("public_html/photos").waitFor();
  await a.settled();
  await a.tap("public_html/photos");
  await a.settled();
  await a.back();
  await a.byKey("directory").getByText("public_html/photos").waitFor();
  await a.settled();
  await a.byKey("mailAddress").fill("peer@example.com");
  await a.byKey("password").fill("peer-pass");
  await a.navRight().click(); // Save
  await a.alertWith("The photo-sharing target has been saved.").waitFor();
  await a.byKey("nodename").getByText("demo-peer").waitFor();
  await a.shot("demo-photo-sharing-saved.png");
  await a.alertButton("The photo-sharing target has been saved.", "OK");
  await a.home();

  await cameraSave(a, "garden.jpg");
  await a.sheetButton("Another Tarnwick").click();
  await a.alertButton("The picture was sent.", "OK");
  await printed(/Upload host: POST \/demo-peer\/public_html\/photos\/ answered 200/, "the upload through the relay");
  const files = (await printed(/Demo files: (\S+)/, "the demo's folder"))[1];
  const photos = join(files, "peer-home", "Documents", "httpd", "public_html", "photos");
  await a.waitFor("the picture did not arrive at the second app", async () =>
    existsSync(photos) && readdirSync(photos).some((n) => /^IMG_\d{6}_\d{6}\.jpg$/.test(n)));
  await a.home();
}

async function findAndPlaySong(a) {
  await a.byKey("MusicButton").click();
  await a.row("Music folder").waitFor();
  // The device's library has the demo's playlist.
  await a.row("Demo mix").waitFor();
  await a.settled();
  await a.shot("demo-music.png");
  await a.navRight().click(); // Search
  const field = a.page.getByPlaceholder("Music Search");
  await field.waitFor();
  await a.settled();
  await field.fill("harbour");
  await field.press("Enter");
  await printed(/Music search for "harbour"/, "the search");
  await a.row("Harbour-Lights.mp3").waitFor();
  await a.row("Quiet-Namespace.mp3").waitFor();
  await a.settled();
  await a.shot("demo-music-found.png");
  await a.tap("Harbour-Lights.mp3");
  await a.alertButton("Harbour-Lights.mp3", "Download");
  await printed(/Song downloaded from the music service: Harbour-Lights\.mp3/, "the download");
  await a.page.locator(".alert").waitFor({ state: "detached" });
  await a.back();
  await a.settled();
  await a.tap("Music folder");
  await a.title("Music").waitFor();
  await a.row("Harbour Lights").waitFor(); // its title tag
  await a.settled();
  await a.tap("Harbour Lights");
  await a.toolbarItem("Pause").waitFor();
  await a.shot("demo-music-playing.png");
  await a.toolbarItem("Pause").click();
  await a.toolbarItem("Play").waitFor();
  await a.home();
}

async function openMusicFolderFiles(s) {
  await s.tap("MyStorage");
  await s.title("MyStorage").waitFor();
  await s.settled();
  await s.tap("Music");
  // The music folder's help page first; its Play opens the folder.
  await s.page.locator(".k-navbar .item.right", { hasText: "Play" }).last().waitFor();
  await s.settled();
  await s.navRight().click();
  await s.title("Music").waitFor();
  await s.row("Harbour-Lights.mp3").waitFor();
  await s.settled();
}

// A file's properties screen (a tap on the file) and its send menu.
async function sendMenu(s, name) {
  await s.tap(name);
  await s.page.getByText("Send the file", { exact: true }).waitFor();
  await s.settled();
  await s.page.locator("#screen").getByText("Send", { exact: true }).last().click();
  await s.page.locator(".k-sheet").last().waitFor();
}

async function mailLink(a) {
  await openMusicFolderFiles(a);
  await sendMenu(a, "Harbour-Lights.mp3");
  await a.sheetButton("Mail a link").click();
  const to = a.page.getByPlaceholder("To:");
  await to.waitFor();
  await a.settled();
  await to.fill("friend@example.org");
  await a.shot("demo-mail-compose.png");
  await a.navRight().click(); // Send
  await a.alertButton("The mail has been sent.", "OK");
  const reported = await printed(/Mail written to the outbox of the app: (\S+)\n\s+To: friend@example\.org[^\n]*\n((?:\s+\S.*\n)+)/,
                                 "the mail");
  // Without a redirect page, and with the link host being the production
  // host, one link is left; it names the web host's share port, where
  // whoever gets the mail fetches the song without the owner's password.
  const share = `http://${webHost}:8888/${node}/public_html/Share/Harbour-Lights.mp3`;
  const links = reported[2].split("\n").map((l) => l.trim()).filter(Boolean);
  if (links.length !== 1 || !links[0].endsWith(share)) fail("the mail should carry " + share + " once: " + reported[0]);
  if (!readFileSync(reported[1], "utf8").includes("friend@example.org")) fail("the outbox mail is not addressed");
  const files = (await printed(/Demo files: (\S+)/, "the demo's folder"))[1];
  const song = readFileSync(join(files, "home", "Documents", "httpd", "MyStorage", "Music", "Harbour-Lights.mp3"));
  const fetched = await fetch(share);
  if (fetched.status !== 200) fail(share + " answered " + fetched.status + " without credentials");
  if (!Buffer.from(await fetched.arrayBuffer()).equals(song)) fail(share + " did not give the song");
  await a.home();
}

async function bump(a, b) {
  for (const s of [a, b]) {
    await s.tap("Exchange by bumping");
    await s.settled();
  }
  await printed(/Bump: Peer is waiting for a shake/, "the second app at the proximity service");
  await printed(/Bump: Demo is waiting for a shake/, "the first app at the proximity service");
  // Each page's Shake, one after the other.
  await a.page.locator("#shake").click();
  await b.page.locator("#shake").click();
  await printed(/Bump: (Demo and Peer|Peer and Demo) are paired/, "the pairing");
  for (const s of [a, b]) await s.alertButton("Choose a file in My Storage", "OK");
  await a.shot("demo-bump-paired.png");
  // A file tapped in My Storage goes to the other as a link.
  await openMusicFolderFiles(a);
  await a.tap("Harbour-Lights.mp3");
  await printed(/Bump: Demo sent a link\n/, "the link sent");
  await b.alertWith("Harbour-Lights.mp3").waitFor();
  await b.shot("demo-bump-received.png");
  // Saving fetches the link from the relay web host's stand-in, which
  // carries it from the first app: the song lands in the second app's
  // Received folder as it is on the first, and the app lists it there.
  await b.alertWith("Harbour-Lights.mp3").getByRole("button", { name: "Save" }).click();
  const files = (await printed(/Demo files: (\S+)/, "the demo's folder"))[1];
  const sent = readFileSync(join(files, "home", "Documents", "httpd", "MyStorage", "Music", "Harbour-Lights.mp3"));
  const received = join(files, "peer-home", "Documents", "httpd", "MyStorage", "Received", "Harbour-Lights.mp3");
  const failed = b.page.locator(".alert", { hasText: "Failed" });
  await b.waitFor("the saved song did not arrive in the Received folder", async () => {
    if (await failed.count()) fail("saving the bumped link failed:\n" + out);
    return existsSync(received);
  });
  if (!readFileSync(received).equals(sent)) fail("the saved song differs from the one sent");
  await printed(new RegExp(`Web host: GET /${node}/MyStorage/Music/Harbour-Lights\\.mp3 answered 200 \\(${sent.length} bytes\\)`),
                "the fetch through the web host");
  await b.title("Received").waitFor();
  await b.row("Harbour-Lights.mp3").waitFor();
  await b.settled();
  await b.shot("demo-bump-saved.png");
  await b.home();
  await a.home();
}

async function pairAndSend(a, b) {
  // Bumping off again: a tapped file opens its properties. While paired the
  // exchange's row names the other device.
  await a.page.locator("#screen .k-cell").filter({ hasText: /^\s*(Exchange by bumping|Connected with .*)\s*$/ }).first().click();
  await printed(/Bump: Demo left/, "the first app leaving the proximity service");
  for (const s of [b, a]) {
    await s.byKey("BluetoothButton").click();
    // The instructions screen comes first; its button looks for devices.
    await s.toolbarItem("Find a nearby device").click();
    await s.alertWith("Connect to a device").waitFor();
  }
  // Each app lists the other under its own device name.
  await a.page.locator(".alert button", { hasText: "Peer Tarnwick" }).first().waitFor();
  await b.page.locator(".alert button", { hasText: /^\s*Tarnwick\s*$/ }).first().waitFor();
  await a.shot("demo-peer-list.png");
  await b.shot("demo-peer-list-second.png");
  await a.page.locator(".alert button", { hasText: "Peer Tarnwick" }).first().click();
  await b.alertButton("would like to connect", "Accept");
  await a.alertButton("Connected with Peer Tarnwick", "OK");
  await b.alertButton("Connected with Tarnwick", "OK");
  for (const s of [a, b]) await s.home();
  await openMusicFolderFiles(a);
  await sendMenu(a, "Harbour-Lights.mp3");
  await a.sheetButton("Send to a nearby device").click();
  await b.alertWith("saved in the Received folder").waitFor();
  await b.shot("demo-peer-received.png");
  await b.alertButton("saved in the Received folder", "OK");
}

async function main() {
  // One run of free ports: four for each app (pages, uploads, public,
  // redirector), then each app's screen.
  const app = await freePorts(10);
  const peer = app + 4;
  const uiApp = app + 8;
  const uiPeer = app + 9;
  const ports = { app, peer, announce: await freeUdpPort() };
  const env = {
    ...process.env,
    TARN_DEMO_BIN: dirname(binary),
    TARN_DEMO_INSTALL: "0",
    TARN_DEMO_PEER: "1",
    TARN_DEMO_SIGNUP: `${owner.mail}:${owner.password}`,
    TARN_DEMO_PORT: String(app),
    TARN_DEMO_UI_PORT: String(uiApp),
    TARN_DEMO_PEER_PORT: String(peer),
    TARN_DEMO_PEER_UI_PORT: String(uiPeer),
    TARN_DEMO_ANNOUNCE_PORT: String(ports.announce),
    TARN_DEMO_WEB_HOST: webHost,
  };
  demo = spawn("bash", [join(here, "..", "..", "scripts", "demo")], { env, detached: true,
                                                                        stdio: ["ignore", "pipe", "pipe"] });
  demo.stdout.on("data", (c) => (out += c.toString()));
  demo.stderr.on("data", (c) => (out += c.toString()));
  // A cold start makes certificate authorities, pictures, a movie and songs.
  await printed(/Press Ctrl-C to stop\./, "that it is up", 600000);
  const screenA = (await printed(/The app's screen: (\S+)/, "the screen"))[1];
  const screenB = (await printed(/The second app's screen: (\S+)/, "the second screen"))[1];
  // The posting service's PIN page is drawn by the browser, which does not
  // know the demo's certificate authority.
  browser = await launchChromium();
  const a = screen(await openScreen(browser, screenA, problems, { ignoreHTTPSErrors: true }));
  const b = screen(await openScreen(browser, screenB, problems, { ignoreHTTPSErrors: true }));
  for (const s of [a, b]) {
    await s.page.getByText("MyStorage").first().waitFor();
    await s.settled();
  }
  // The unattended signup pressed Start.
  await a.page.locator(".k-navbar .item.right").getByText("Stop").waitFor();
  await a.shot("demo-main.png");
  await b.shot("demo-second-main.png");

  await postLink(a, ports);
  await takePicture(a, ports);
  await uploadToOtherTarnwick(a, b);
  await findAndPlaySong(a);
  await mailLink(a);
  await bump(a, b);
  await pairAndSend(a, b);
  if (problems.length) fail("page errors: " + problems.join("; "));
}

// Ends the demo as Ctrl-C does and checks that it took everything with it.
async function stopDemo() {
  if (!demo || demo.exitCode !== null) return demo && demo.exitCode ? "the demo ended with " + demo.exitCode : "";
  const ended = new Promise((ok) => demo.on("exit", ok));
  process.kill(-demo.pid, "SIGINT");
  const timer = setTimeout(() => process.kill(-demo.pid, "SIGKILL"), 120000);
  await ended;
  clearTimeout(timer);
  // The demo waits for its own children; one of theirs may still be on its
  // way out as the demo ends. What is left is named, and what is still there
  // after a ceiling fails the walk.
  const leftOfTheDemo = () => {
    const left = [];
    for (const p of readdirSync("/proc")) {
      if (!/^\d+$/.test(p)) continue;
      try {
        const stat = readFileSync(`/proc/${p}/stat`, "utf8");
        const [state, , group] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        // A zombie has ended; whoever inherited it reaps it.
        if (Number(group) === demo.pid && state !== "Z")
          left.push(p + " (" + readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0").join(" ").trim() + ")");
      } catch {
        // gone meanwhile
      }
    }
    return left;
  };
  let left = leftOfTheDemo();
  if (left.length) console.log("still ending as the demo ended: " + left.join(", "));
  for (let waited = 0; left.length && waited < 30000; waited += 100) {
    await new Promise((ok) => setTimeout(ok, 100));
    left = leftOfTheDemo();
  }
  const issues = [];
  if (left.length) {
    issues.push("processes of the demo are left: " + left.join(", "));
    process.kill(-demo.pid, "SIGKILL");
  }
  const files = out.match(/Demo files: (\S+)/);
  if (files && existsSync(files[1])) issues.push(files[1] + " is left");
  const ns = out.match(/network namespace (tarnrelay\d+)/);
  if (ns && execFileSync("ip", ["netns", "list"]).toString().includes(ns[1])) issues.push(ns[1] + " is left");
  if (demo.exitCode !== 0) issues.push("the demo ended with " + demo.exitCode + " " + demo.signalCode);
  return issues.join("; ");
}

let failed = false;
await runTest(async () => {
  try {
    await main();
  } catch (e) {
    failed = true;
    for (const [i, page] of (browser ? browser.contexts().flatMap((c) => c.pages()) : []).entries())
      await page.screenshot({ path: join(outDir, `demo-failed-${i}.png`) }).catch(() => {});
    throw e;
  }
}, async () => {
  if (browser) await browser.close();
  const problem = await stopDemo();
  if (problem || failed) console.log("---- the demo printed:\n" + out);
  return problem;
});
