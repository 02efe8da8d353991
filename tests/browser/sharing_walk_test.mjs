// Sharing as people do it, in Debian's chromium, a page per app process:
//  1. two apps on loopback (each its own home) announce themselves on a
//     loopback broadcast address; one pairs with the other from the main
//     screen's peer button, the other accepts; a file is sent from the file
//     list's Send menu and arrives, byte for byte, in the other's Received
//     folder and on its screen;
//  2. the posting service (tools/twitter_double over HTTPS under a CA made at
//     run time): the timeline asks to sign in, the PIN shown by the service's
//     page is typed in, the timeline shows, and the device's own link is
//     posted from the compose screen.
// The mail through the relay from a viewer's contact picker is walked in
// viewer_mail_walk_test.mjs.
// Screenshots (sharing-*.png) go into the output folder.
//   node sharing_walk_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { existsSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { fail, freeUdpPort, launchChromium, runTest, startPeer, peerEvents, WAIT } from "./browser_setup.mjs";
import { account, closeWalk, openApp } from "./file_screens_setup.mjs";

const opened = [];
const peers = [];
let browser;

// Waits for a locator, with a generous time (the apps run under ASan).
const seen = (locator, timeout = WAIT) => locator.waitFor({ timeout });

async function peerTransfer() {
  const announcePort = await freeUdpPort();
  const peerSettings = {
    peer_announce_host: "127.255.255.255",
    peer_announce_port: announcePort,
    noview_bluetooth_instruction: true,
  };
  // 300 KiB of random bytes: more than a few hundred messages.
  const payload = randomBytes(300 * 1024 + 17);
  const sender = await openApp("tarn-share-a-", (storage) => writeFileSync(join(storage, "walk.bin"), payload), {
    defaults: peerSettings,
    args: () => ["--idiom", "tablet"],
    browser,
    page: { viewport: { width: 900, height: 1100 } },
  });
  opened.push(sender);
  const receiver = await openApp("tarn-share-b-", () => {}, { defaults: peerSettings, browser });
  opened.push(receiver);

  // Both open the picker; each sees the other listed.
  for (const s of [receiver, sender]) {
    await s.byKey("BluetoothButton").click();
    await seen(s.alertWith("Connect to a device"));
  }
  await seen(sender.page.locator(".alert button", { hasText: "Tarnwick" }));
  await sender.shot("sharing-peer-list.png");
  await sender.page.locator(".alert button", { hasText: "Tarnwick" }).click();
  await seen(receiver.alertWith("would like to connect"));
  await receiver.shot("sharing-peer-request.png");
  await receiver.alertWith("would like to connect").getByRole("button", { name: "Accept" }).click();
  for (const s of [sender, receiver]) await seen(s.alertWith("Connected with Tarnwick"));
  await sender.shot("sharing-peer-connected.png");
  for (const s of [sender, receiver]) await s.alertWith("Connected with Tarnwick").getByRole("button", { name: "OK" }).click();

  // The receiver watches its MyStorage; the sender picks the file and sends it.
  for (const s of [receiver, sender]) {
    await s.settled();
    await s.tap("MyStorage");
    await s.title("MyStorage").waitFor();
    await s.settled();
  }
  await sender.navRight().click(); // Edit
  await sender.tap("walk.bin");
  await sender.toolbarItem("Send").click();
  await sender.shot("sharing-send-menu.png");
  await sender.sheetButton("Send to a nearby device").click();
  // A few hundred pieces with a pause after each: the progress is up a while.
  await seen(sender.alertWith("Sending file"));
  await sender.shot("sharing-peer-sending.png");

  await seen(receiver.alertWith("saved in the Received folder"), WAIT);
  await receiver.shot("sharing-peer-received-alert.png");
  const received = join(receiver.storage, "Received", "walk.bin");
  if (!existsSync(received)) fail("nothing arrived in the Received folder");
  if (!readFileSync(received).equals(payload)) fail("the received file differs from the one sent");
  await receiver.alertWith("saved in the Received folder").getByRole("button", { name: "OK" }).click();
  await seen(receiver.row("Received"));
  await receiver.settled();
  await receiver.tap("Received");
  await receiver.title("Received").waitFor();
  await seen(receiver.row("walk.bin"));
  await receiver.shot("sharing-peer-received-list.png");
  // The sender's progress ends with the transfer.
  await sender.page.locator(".alert", { hasText: "Sending file" }).waitFor({ state: "detached" });
  await sender.shot("sharing-peer-sent.png");
}

async function posting() {
  const work = mkdtempSync(join(tmpdir(), "tarn-posting-"));
  const timeline = [
    { id: 501, text: "Walking the sharing screens", user: { screen_name: "friend_one", profile_image_url: "" } },
    { id: 502, text: "A second status, longer than the first one so that it wraps onto another line", user: { screen_name: "friend_two", profile_image_url: "" } },
  ];
  const script = { consumer_key: "walkConsumerKey0123456", consumer_secret: "walkConsumerSecret0123456789abcdefghijklmno",
                   pin: "8642097", screen_name: "walker", timeline };
  const service = await startPeer("twitter_double/twitter_double.py", [work, JSON.stringify(script)]);
  peers.push(service.peer);
  const base = "https://127.0.0.1:" + service.port;
  const s = await openApp("tarn-posting-", () => {}, {
    defaults: {
      twitter_api_url: base + "/1",
      twitter_oauth_url: base + "/oauth",
      twitter_search_url: base,
      twitter_consumer_key: script.consumer_key,
      twitter_consumer_secret: script.consumer_secret,
    },
    endpoints: { production: { web: "relay.example.net" }, caFile: service.ca },
    browser,
    // The service's page is drawn by the browser itself, which does not know
    // the CA made for this run.
    page: { ignoreHTTPSErrors: true },
  });
  opened.push(s);

  // The timeline wants a signed-in account: the sign-in screen shows the
  // service's page with the PIN.
  await s.byKey("TwitterButton").click();
  const pinField = s.byKey("pinField");
  await seen(pinField);
  const pinPage = s.page.frameLocator("iframe.web").last();
  await seen(pinPage.locator("#oauth_pin"));
  const pin = (await pinPage.locator("#oauth_pin").textContent()).trim();
  if (pin !== script.pin) fail("the page shows the PIN " + pin);
  // The screen has its own bar: Cancel to leave it, Done to send the PIN.
  await seen(s.title("Twitter account"));
  await seen(s.page.locator(".k-navbar .item.left", { hasText: "Cancel" }).last());
  await s.settled();
  await pinField.fill(pin);
  await s.shot("sharing-posting-pin-page.png");
  await s.navRight().click(); // Done
  await pinField.waitFor({ state: "detached" });
  if (!peerEvents(service.peer, "request").some((e) => e.path === "/oauth/access_token" && e.signed))
    fail("no signed access-token request");

  // Signed in: the refreshed timeline shows the statuses.
  await s.toolbarItem("Refresh").click();
  await seen(s.page.getByText("Walking the sharing screens"));
  await seen(s.page.getByText("friend_two"));
  await s.shot("sharing-posting-timeline.png");

  // The compose screen pastes the device's own link and posts it.
  await s.navRight().click(); // Compose
  await seen(s.byKey("pasteMyURL"));
  await s.settled();
  await s.byKey("pasteMyURL").click();
  const text = s.byKey("twitterText");
  await s.waitFor("the link was not pasted", async () => (await text.inputValue()).includes("http://relay.example.net/"));
  // The empty text, a space and the device's page.
  const composed = await text.inputValue();
  if (composed !== " http://relay.example.net/" + account.node + "/") fail("the text reads " + JSON.stringify(composed));
  await s.shot("sharing-posting-compose.png");
  await s.navRight().click(); // Send
  await seen(s.alertWith("Your tweet was sent."));
  await s.shot("sharing-posting-sent.png");
  const posts = peerEvents(service.peer, "post");
  if (posts.length !== 1) fail("posts: " + JSON.stringify(posts));
  // Sent as typed and a space (no hashtag is set).
  if (posts[0].params.status !== composed + " ") fail("posted " + JSON.stringify(posts[0].params.status));
  await s.waitFor("the sent text stays", async () => (await text.inputValue()) === "");
  await s.alertWith("Your tweet was sent.").getByRole("button", { name: "OK" }).click();
  rmSync(work, { recursive: true, force: true });
}

async function main() {
  browser = await launchChromium();
  await posting();
  await peerTransfer();
  for (const s of opened) if (s.problems.length) fail("page errors: " + s.problems.join("; "));
}

await runTest(main, () => closeWalk(opened, peers, browser));
