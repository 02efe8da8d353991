// Pairing through a crowd, in Debian's chromium: the app's peer picker is
// open while 64 local hosts (127.77.0.0/24) hold 4 connections each to its
// listener, open them all again every half second and open again at once
// each one the app closes (tools/peer_double/pairing_crowd.py); a real peer
// on 127.0.0.1 says hello every 2 s, just after the crowd's connections come
// again, and the user declines each request the picker shows, so that every
// hello heard comes back to the peer as a refusal. With each crowd (silent
// connections, the 4 bytes of a frame's length, 64 random bytes, a frame
// length of 2 GiB) at least 9 hellos of 10 are heard, said at once or, from
// a peer on a slower link, a moment after the connection; each row on a
// fresh app.
//   node pairing_crowd_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { setTimeout as sleep } from "node:timers/promises";
import { fail, freeUdpPort, launchChromium, runTest, startPeer, stopPeer, peerEvents, WAIT } from "./browser_setup.mjs";
import { closeWalk, openApp } from "./file_screens_setup.mjs";

const TRIES = 10;
// late: seconds between the peer's connection and its hello.
const ROWS = [
  { crowd: "silent", late: 0 },
  { crowd: "partial", late: 0 },
  { crowd: "random", late: 0 },
  { crowd: "huge", late: 0 },
  { crowd: "silent", late: 0.2 },
  { crowd: "huge", late: 0.2 },
];
const opened = [];
const peers = [];
let browser;

// The tries of one row, as the peer saw them.
async function tries({ crowd: kind, late }) {
  const announcePort = await freeUdpPort();
  const s = await openApp("tarn-pair-" + kind + "-", () => {}, {
    defaults: { peer_announce_host: "127.255.255.255", peer_announce_port: announcePort, noview_bluetooth_instruction: true },
    browser,
  });
  opened.push(s);
  await s.byKey("BluetoothButton").click();
  await s.alertWith("Connect to a device").waitFor({ timeout: WAIT });
  const crowd = await startPeer("peer_double/pairing_crowd.py", [String(announcePort), kind, String(TRIES), String(late)]);
  peers.push(crowd.peer);
  const request = s.alertWith("would like to connect");
  while (!peerEvents(crowd.peer, "done").length) {
    if (crowd.peer.child.exitCode !== null) fail("the crowd ended early: " + crowd.peer.out);
    // The request may go before the click reaches it (the peer gave up).
    if (await request.isVisible()) await request.getByRole("button", { name: "Decline" }).click({ timeout: 5000 }).catch(() => {});
    else await sleep(50);
  }
  await stopPeer(crowd.peer);
  peers.splice(peers.indexOf(crowd.peer), 1);
  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  await s.close();
  opened.splice(opened.indexOf(s), 1);
  return peerEvents(crowd.peer, "try");
}

async function main() {
  browser = await launchChromium();
  const short = [];
  for (const row of ROWS) {
    const t = await tries(row);
    const heard = t.filter((e) => e.heard).length;
    const name = `crowd ${row.crowd}, hello ${row.late ? row.late + " s late" : "at once"}`;
    console.log(`${name}: heard ${heard} of ${TRIES} ${t.map((e) => (e.heard ? "+" : "-")).join("")}` +
                ` (ms: ${t.map((e) => e.ms).join(" ")})`);
    if (heard < 9) short.push(`${name}: ${heard} of ${TRIES}`);
  }
  if (short.length) fail("too few hellos heard through the crowd: " + short.join("; "));
}

await runTest(main, () => closeWalk(opened, peers, browser));
