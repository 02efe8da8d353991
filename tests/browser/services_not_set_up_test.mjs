// Services this device has not set up, as a person meets them in Debian's
// chromium: each says so on the screen rather than only in the log. The
// camera without a capture source, the recorder without a take (Play and
// Save off) and without a microphone, the about screen's videos link
// without an address, the posting service without its consumer key and
// secret (its timeline, refresh, search and send), and the proximity
// exchange without a service address. Then the photo-sharing target being
// set up: an address and password typed before a visit to the device list
// are still there after it. Screenshots go into the output folder.
//   node services_not_set_up_test.mjs <tarnwick-loopback binary> <output folder>
// Exit 77 (skipped) when chromium or playwright-core is missing.
import { outDir, fail, runTest, tapRow } from "./browser_setup.mjs";
import { openApp, openRow } from "./file_screens_setup.mjs";

let s;

async function main() {
  s = await openApp("tarn-notsetup-", () => {}, {
    defaults: {
      // No device and no stand-in file: there is no microphone.
      audio_input_device: "",
      audio_output_device: "",
      audio_input_file: "",
    },
  });
  const { page } = s;

  // The alert on top says message; its OK closes it.
  async function expectAlert(message, shot) {
    const alert = s.alert();
    await alert.getByText(message).waitFor();
    if (shot) await s.shot(shot);
    await alert.locator("button", { hasText: "OK" }).click();
    await alert.waitFor({ state: "detached" });
    await s.settled();
  }

  // ---- the camera without a source ----
  await s.byKey("CameraButton").click();
  await s.title("Camera").waitFor();
  await s.byKey("cameraButtonLabel").getByText("No camera is set up").waitFor();
  await s.settled();
  await s.shot("notsetup-camera.png");
  await s.back();
  await page.getByText("MyStorage").first().waitFor();
  await s.settled();

  // ---- the recorder: no take, no microphone ----
  await page.getByText("Recorder", { exact: true }).first().click();
  const record = page.locator('.k-toolbar .item[data-index="1"]');
  const play = page.locator('.k-toolbar .item[data-index="3"]');
  const save = page.locator(".k-navbar .item.right", { hasText: "Save" }).last();
  await record.getByText("Record").waitFor();
  await s.settled();
  if (!(await play.getAttribute("class")).includes("off")) fail("Play is on without a take");
  if (!(await save.getAttribute("class")).includes("off")) fail("Save is on without a take");
  await s.shot("notsetup-recorder-no-take.png");
  await record.click();
  await s.alert().getByText("No microphone was found.", { exact: true }).waitFor();
  await s.shot("notsetup-recorder-no-microphone.png");
  await s.alert().locator("button", { hasText: "OK" }).click();
  await s.settled();
  if (!(await play.getAttribute("class")).includes("off")) fail("Play is on after a take that never started");
  await s.back();
  await page.getByText("MyStorage").first().waitFor();
  await s.settled();

  // ---- the videos link without an address ----
  await page.locator(".k-navbar .item.left").first().click();
  await page.getByText("Watch the videos").first().click();
  await expectAlert("No address for the videos is set up on this device.", "notsetup-videos.png");
  await page.locator(".k-navbar .item.left").first().click();
  await page.getByText("MyStorage").first().waitFor();
  await s.settled();

  // ---- the posting service without its consumer key and secret ----
  const postingNotSetUp = "The posting service is not set up on this device (no consumer key and secret).";
  await s.byKey("TwitterButton").click();
  await expectAlert(postingNotSetUp, "notsetup-posting-timeline.png");
  for (const item of ["Refresh", "Search"]) {
    await s.toolbarItem(item).click();
    await expectAlert(postingNotSetUp);
  }
  if ((await page.locator(".k-navbar .title", { hasText: "Twitter account" }).count()) !== 0)
    fail("the sign-in screen opened for a service that is not set up");
  await s.navRight().click(); // Compose
  const text = page.locator("textarea").last();
  await text.waitFor();
  await s.settled();
  await text.fill("hello");
  await page.locator(".k-navbar .item.right").last().click(); // Send
  await expectAlert(postingNotSetUp, "notsetup-posting-send.png");
  await s.back();
  await s.settled();
  await s.back();
  await page.getByText("MyStorage").first().waitFor();
  await s.settled();

  // ---- the proximity exchange without a service ----
  await s.tap("Exchange by bumping");
  await expectAlert("No exchange service is set up on this device; the exchange stays off.", "notsetup-exchange.png");

  // ---- the photo-sharing target: what was typed survives a picker ----
  await s.byKey("SettingsButton").click();
  await s.settled();
  await openRow(s, "Photo sharing");
  const typedMail = "target@example.com", typedPassword = "typed secret";
  await s.byKey("mailAddress").fill(typedMail);
  await s.byKey("password").fill(typedPassword);
  await s.byKey("selectDeviceButton").click();
  await s.settled();
  await tapRow(s.row("Android"));
  await s.back();
  await s.byKey("device").getByText("Android").waitFor();
  await s.settled();
  if ((await s.byKey("mailAddress").inputValue()) !== typedMail) fail("the typed address is gone after the device list");
  // The page never holds a password: it shows a dot for each character.
  const password = s.byKey("password");
  const dots = await password.inputValue();
  if (dots.length !== typedPassword.length) fail("the typed password is gone after the device list");
  if (dots === typedPassword) fail("the page shows the password itself");
  // Focused, its dots go (editing starts afresh); left untouched, they come
  // back, since the app still holds the password.
  await password.focus();
  if ((await password.inputValue()) !== "") fail("a focused secure field keeps its dots");
  await password.evaluate((e) => e.blur());
  if ((await password.inputValue()) !== dots) fail("a secure field left untouched lost its dots");
  await s.shot("notsetup-photo-sharing-after-picker.png");

  if (s.problems.length) fail("page errors: " + s.problems.join("; "));
  console.log("screenshots in " + outDir);
}

await runTest(main, async () => (s ? s.close() : undefined));
