// Pasting on the main page: whom the compose sheet sends to, in headless Chromium with the stub
// bridge and the fake clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { contact, jobView, snapshot, socialView } from "./fixtures.mjs";
import { launch, openPage, stopClock } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const ADA = "a".repeat(64);
const PREVIEW = { token: "t1", text: "hello", files: [], png: null };

async function mainPage(t, snap = snapshot({ contacts: [contact({ id: ADA, name: "Ada" })] })) {
  const shown = await openPage(browser, "main", {
    commands: {
      snapshot: { value: snap },
      social_state: { value: socialView() },
      shared_folders: { value: [] },
      check_update: { value: null },
      clipboard_preview: { value: PREVIEW },
      clipboard_decide: { value: null },
      act: { value: null },
    },
  });
  t.after(shown.close);
  const { page } = shown;
  await page.setViewportSize({ width: 392, height: 568 });
  await page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  await page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop"));
  await stopClock(page);
  return page;
}

const previews = (page) => page.evaluate(() => window.__stub.calls.filter((c) => c.command === "clipboard_preview"));

test("one click on a friend and Ctrl+V at 200 ms: the send view and the sheet for that friend", async (t) => {
  const page = await mainPage(t);
  await page.locator(`.buddy[data-target="${ADA}"] .who`).click();
  await page.clock.runFor(200);
  await page.keyboard.press("Control+V");
  await page.locator("dialog.sheet[open]").waitFor();
  assert.deepEqual(await page.evaluate(() => [window.main.state.view, window.main.state.currentId]), ["send", ADA]);
  assert.equal(await page.locator("dialog h2").textContent(), "Send to Ada");
  // The click timer was cancelled: the view does not open a second time later.
  await page.clock.runFor(1000);
  assert.equal(await page.locator("dialog.sheet[open]").count(), 1);

  await page.locator("dialog").getByText("Send it").click();
  await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
  assert.equal(await page.locator("#toast").textContent(), "Queued for Ada");
  const decided = await page.evaluate(() => window.__stub.calls.filter((c) => c.command === "clipboard_decide"));
  assert.deepEqual(decided.map((c) => c.args), [{ peer: ADA, token: "t1", send: true }]);
});

test("with nobody targeted a paste goes where it is, and no preview is asked", async (t) => {
  for (const where of ["invite field", "offer"]) {
    const snap =
      where === "offer"
        ? snapshot({ contacts: [contact({ id: ADA })], jobs: [jobView({ id: "j1", peer: ADA, phase: "incoming" })] })
        : undefined;
    const page = await mainPage(t, snap);
    if (where === "invite field") {
      await page.evaluate(() => window.main.navigate("add"));
      await page.locator("#invite").focus();
      const prevented = await page.evaluate(() => {
        const event = new ClipboardEvent("paste", { cancelable: true, bubbles: true });
        document.getElementById("invite").dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(prevented, false);
    } else {
      await page.evaluate(() => window.main.navigate("send", "a".repeat(64)));
    }
    await page.keyboard.press("Control+V");
    assert.deepEqual(await previews(page), [], where);
  }
});
