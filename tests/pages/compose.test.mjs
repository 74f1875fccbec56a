// The clipboard compose sheet in headless Chromium, installed by a test host in place of the
// pages that use it: the stub bridge answers the clipboard commands, the fake clock the timer.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { dialogsGone, launch, openPage, stopClock } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const ADA = { id: "a".repeat(64), name: "Ada <Lovelace>" };
const PREVIEWS = {
  text: { token: "t1", text: "<b>hi</b>", files: [], png: null },
  files: { token: "t2", text: null, files: [["report.pdf", 2500], ["a&b.txt", 5]], png: null },
  png: { token: "t3", text: null, files: [["Clipboard.png", 68]], png: "iVBORw0KGgo=" },
};

// A page with the sheet installed: the target is `window.target` (set by the test), failures go
// to `window.reported`, sends to `window.sent`. The floating page never installs the sheet itself.
async function composing(t, commands) {
  const shown = await openPage(browser, "widget-host", { commands });
  t.after(shown.close);
  const { page } = shown;
  await stopClock(page);
  await page.evaluate(async (target) => {
    const compose = await import("/assets/compose-U77CfM4r.js");
    window.target = target;
    window.reported = [];
    window.sent = [];
    compose.installCompose(
      () => window.target,
      (text) => window.reported.push(text),
      (sentTo) => window.sent.push(sentTo.id),
    );
  }, ADA);
  await page.locator("body").focus();
  return page;
}

const decides = (page) =>
  page.evaluate(() => window.__stub.calls.filter((c) => c.command === "clipboard_decide").map((c) => c.args));
const previews = (page) => page.evaluate(() => window.__stub.calls.filter((c) => c.command === "clipboard_preview").length);

test("Ctrl+V with a friend targeted previews each kind and sends it on confirmation", async (t) => {
  for (const [kind, preview] of Object.entries(PREVIEWS)) {
    const page = await composing(t, { clipboard_preview: { value: preview }, clipboard_decide: { value: null } });
    await page.keyboard.press("Control+V");
    const sheet = page.locator("dialog.sheet[open]");
    await sheet.waitFor();
    assert.equal(await sheet.locator("h2").textContent(), "Send to Ada <Lovelace>", kind);
    const block = sheet.locator(".paste-preview");
    if (kind === "text") assert.equal(await block.innerHTML(), '<p dir="auto">&lt;b&gt;hi&lt;/b&gt;</p>');
    if (kind === "files") assert.deepEqual(await block.locator("p").allTextContents(), ["report.pdf · 2.5 KB", "a&b.txt · 5 B"]);
    if (kind === "png") {
      const picture = block.locator("img");
      assert.equal(await picture.getAttribute("src"), "data:image/png;base64,iVBORw0KGgo=");
      assert.equal(await picture.getAttribute("alt"), "");
      assert.equal(await picture.getAttribute("draggable"), "false");
    }
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
    await sheet.getByText("Send it").click();
    await page.waitForFunction(() => window.sent.length === 1);
    assert.deepEqual(await decides(page), [{ peer: ADA.id, token: preview.token, send: true }], kind);
    await dialogsGone(page);
  }
});

test("without a target the paste goes on normally and nothing is asked", async (t) => {
  const page = await composing(t, { clipboard_preview: { value: PREVIEWS.text } });
  await page.evaluate(() => {
    window.target = null;
    document.body.insertAdjacentHTML("beforeend", '<input id="invite">');
  });
  await page.locator("#invite").focus();
  const prevented = await page.evaluate(() => {
    const event = new ClipboardEvent("paste", { cancelable: true, bubbles: true });
    document.getElementById("invite").dispatchEvent(event);
    return event.defaultPrevented;
  });
  await page.keyboard.press("Control+V");
  assert.equal(prevented, false);
  assert.equal(await previews(page), 0);
});

test("Ctrl+V held down asks for one preview", async (t) => {
  const page = await composing(t, { clipboard_preview: { hold: true } });
  await page.keyboard.down("Control");
  await page.keyboard.down("v");
  for (let i = 0; i < 5; i += 1) {
    await page.evaluate(() =>
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "v", ctrlKey: true, repeat: true, bubbles: true })),
    );
  }
  await page.keyboard.up("v");
  // A second press while the first preview is still on its way finds the attempt busy.
  await page.keyboard.press("v");
  await page.keyboard.up("Control");
  assert.equal(await previews(page), 1);
});

test("the sheet closes after two minutes or when the window loses the focus, discarding the draft", async (t) => {
  for (const leave of ["timer", "blur"]) {
    const page = await composing(t, { clipboard_preview: { value: PREVIEWS.text }, clipboard_decide: { value: null } });
    await page.keyboard.press("Control+V");
    await page.locator("dialog.sheet[open]").waitFor();
    if (leave === "timer") {
      await page.clock.runFor(119_999);
      assert.equal(await page.locator("dialog[open]").count(), 1);
      await page.clock.runFor(1);
    } else {
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    }
    await dialogsGone(page);
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === "clipboard_decide"));
    assert.deepEqual(await decides(page), [{ peer: ADA.id, token: "t1", send: false }], leave);
  }
});

test("a target that changed while the preview was on its way discards it without a sheet", async (t) => {
  const page = await composing(t, { clipboard_preview: { hold: true }, clipboard_decide: { value: null } });
  await page.keyboard.press("Control+V");
  await page.waitForFunction(() => window.__stub.heldCount() === 1);
  await page.evaluate((preview) => {
    window.target = { id: "b".repeat(64), name: "Bea" };
    window.__stub.settle(0, { value: preview });
  }, PREVIEWS.text);
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === "clipboard_decide"));
  assert.deepEqual(await decides(page), [{ peer: ADA.id, token: "t1", send: false }]);
  await dialogsGone(page);
});

test("failures of the preview and of the send reach the toast; a discard says nothing", async (t) => {
  const refused = await composing(t, { clipboard_preview: { error: "Close another preview first." } });
  await refused.keyboard.press("Control+V");
  await refused.waitForFunction(() => window.reported.length === 1);
  assert.deepEqual(await refused.evaluate(() => window.reported), ["Close another preview first."]);

  const late = await composing(t, {
    clipboard_preview: { value: PREVIEWS.files },
    clipboard_decide: { error: "Paste again to preview." },
  });
  await late.keyboard.press("Control+V");
  await late.locator("dialog.sheet[open]").getByText("Send it").click();
  await late.waitForFunction(() => window.reported.length === 1);
  assert.deepEqual(await late.evaluate(() => [window.reported, window.sent]), [["Paste again to preview."], []]);
  await late.keyboard.press("Control+V");
  await late.locator("dialog.sheet[open]").getByText("Cancel").click();
  await late.waitForFunction(() => window.__stub.calls.filter((c) => c.command === "clipboard_decide").length === 2);
  assert.deepEqual(await late.evaluate(() => window.reported), ["Paste again to preview."]);
});
