// The shake badge of the picture viewer in Debian's chromium: it lies over
// the picture for its second, but the navigation bar answers all the while.
// Back tapped at once, as soon as the badge is drawn, brings the list back;
// the right bar button tapped at once opens the picture's properties; a tap
// on the picture sends the badge away at once. A screenshot of the badge
// over the picture with the bar still there is saved.
//   node picture_badge_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { outDir, fail, runTest, tapRow, caughtUp } from "./browser_setup.mjs";
import { openMyStorage, rgbPng } from "./file_screens_setup.mjs";

let s;

// A 64 by 48 picture in two colours.
function smallPng() {
  const width = 64, height = 48;
  const raw = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) raw.set(x < width / 2 ? [200, 40, 40] : [40, 40, 200], y * (1 + width * 3) + 1 + x * 3);
  return rgbPng(width, height, raw);
}

async function main() {
  s = await openMyStorage("tarn-badge-", (storage) => writeFileSync(join(storage, "small.png"), smallPng()));
  const { page } = s;
  const badge = s.byKey("TarnwickActivityView");
  const badgeShown = () => badge.isVisible();

  // Opens the picture and waits until the viewer's badge is drawn (the
  // list shows a badge of its own when it comes back). The badge lives a
  // second of the app's clock: on a machine too busy to draw it within that
  // second, the picture is opened again.
  const openPicture = async () => {
    for (let attempt = 1; ; attempt++) {
      await tapRow(s.row("small.png"));
      await s.byKey("imageView").waitFor();
      try {
        await badge.waitFor({ timeout: 10000 });
        return;
      } catch (e) {
        if (attempt === 5) throw e;
        console.log("the badge went before it was drawn: the picture is opened again");
        await s.back();
        await s.title("MyStorage").waitFor();
        await s.settled();
      }
    }
  };

  // Each finger goes to the app as soon as the badge is drawn, well inside
  // its second; whether it was still drawn when the finger left is logged.
  const fingers = [
    {
      name: "Back",
      tap: () => s.back(),
      done: async () => {
        if (!(await s.title("MyStorage").isVisible())) fail("Back tapped while the badge showed left the viewer on screen");
      },
    },
    {
      name: "the right bar button",
      tap: () => s.navRight().click(),
      done: async () => {
        if (!(await s.title("Properties").isVisible())) fail("the right bar button tapped while the badge showed did nothing");
        await s.navRight().click(); // Done
        await s.title("Properties").waitFor({ state: "detached" });
        await s.back();
        await s.title("MyStorage").waitFor();
      },
    },
    {
      name: "a tap on the picture",
      // Beside the badge: a click on the picture's middle would wait until
      // nothing covers it.
      tap: () => s.byKey("imageView").click({ position: { x: 20, y: 20 } }),
      done: async () => {
        if (await badgeShown()) fail("a tap on the picture left the badge in place");
        await s.back();
        await s.title("MyStorage").waitFor();
      },
    },
  ];
  for (const f of fingers) {
    await openPicture();
    const before = await badgeShown();
    await f.tap();
    // Every action sent has been answered and its state drawn: what the
    // finger did is on the screen now.
    await caughtUp(page);
    console.log(`${f.name}: tapped with the badge ${before ? "drawn" : "already gone"}`);
    await f.done();
    await s.settled();
  }

  // The badge over the picture, with the bar and its buttons as ever.
  await openPicture();
  await s.shot("picture-badge-over-the-view.png");
  await s.back();
  await s.title("MyStorage").waitFor();

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
