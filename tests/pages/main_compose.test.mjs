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

// The main page with Ada as a friend; `answers` replaces what commands answer (a held snapshot:
// the page waits for its first load).
async function mainPage(t, answers = {}) {
  const commands = {
    snapshot: { value: snapshot({ contacts: [contact({ id: ADA, name: "Ada" })] }) },
    social_state: { value: socialView() },
    shared_folders: { value: [] },
    check_update: { value: null },
    clipboard_preview: { value: PREVIEW },
    clipboard_decide: { value: null },
    act: { value: null },
    ...answers,
  };
  const shown = await openPage(browser, "main", { commands });
  t.after(shown.close);
  const { page } = shown;
  await page.setViewportSize({ width: 392, height: 568 });
  await page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  if (commands.snapshot.hold) await page.waitForFunction(() => window.__stub.heldCount() > 0);
  else await page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop"));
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

// Presses Ctrl+V, then pastes where the focus is; gives "keydown" and "paste" each with whether
// it was prevented, as a listener after the page's own saw them.
async function pasteHere(page) {
  await page.evaluate(() => {
    window.__seen = new Set();
    const note = (event) => window.__seen.add(`${event.type} ${event.defaultPrevented ? "prevented" : "goes ahead"}`);
    window.addEventListener("keydown", (event) => event.key.toLowerCase() === "v" && note(event));
    window.addEventListener("paste", note);
  });
  await page.keyboard.press("Control+V");
  return page.evaluate(() => {
    (document.activeElement ?? document.body).dispatchEvent(new ClipboardEvent("paste", { cancelable: true, bubbles: true }));
    return [...window.__seen].sort();
  });
}

const sendToAda = (page) => page.evaluate((id) => window.main.navigate("send", id), ADA);

// Ada's send view is the control: there the paste is the sheet's. Everywhere else nobody is
// targeted, and Ctrl+V and the paste reach the page as they would without the sheet.
test("with nobody targeted a paste goes where it is, and no preview is asked", async (t) => {
  const offer = snapshot({ contacts: [contact({ id: ADA })], jobs: [jobView({ id: "j1", peer: ADA, phase: "incoming" })] });
  const cases = [
    // The preview held, so the paste after the key finds no sheet open yet.
    { what: "Ada's send view", answers: { clipboard_preview: { hold: true } }, arrange: sendToAda, targeted: true },
    { what: "the invite field", arrange: (page) => page.evaluate(() => window.main.navigate("add")) },
    { what: "an offer on screen", answers: { snapshot: { value: offer } }, arrange: sendToAda },
    { what: "no snapshot loaded yet", answers: { snapshot: { hold: true } }, arrange: async () => {} },
    {
      what: "a menu open over Ada's send view",
      arrange: async (page) => {
        await sendToAda(page);
        await page.evaluate(() =>
          window.main.showMenu(document.getElementById("note"), '<button type="button" role="menuitem">Entry</button>'),
        );
      },
    },
    { what: "a group's send view", arrange: (page) => page.evaluate(() => window.main.navigate("send", "g-friends")) },
    {
      what: "a dialog open over Ada's send view",
      arrange: async (page) => {
        await sendToAda(page);
        await page.evaluate(async () => (await import("/assets/compose-U77CfM4r.js")).openSheet("Rename", "<input>"));
      },
    },
  ];
  for (const { what, answers, arrange, targeted = false } of cases) {
    const page = await mainPage(t, answers);
    await arrange(page);
    const outcome = targeted ? "prevented" : "goes ahead";
    assert.deepEqual(await pasteHere(page), [`keydown ${outcome}`, `paste ${outcome}`], what);
    assert.equal((await previews(page)).length, targeted ? 1 : 0, what);
  }
});
