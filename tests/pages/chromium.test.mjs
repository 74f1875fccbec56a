// The pages in headless Chromium, with the stub bridge and the fake clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { snapshot } from "./fixtures.mjs";
import { dialogsGone, launch, openPage, stopClock } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

// Opens a page for the test and closes it afterwards.
async function opened(t, label, options) {
  const shown = await openPage(browser, label, options);
  t.after(shown.close);
  return shown;
}

const PAGE_FILES = {
  main: ["/assets/main-Aa841z3z.js"],
  conversation: ["/assets/chat-BicOTrBD.css", "/assets/chat-DBlj_ZDK.js"],
  floating: ["/assets/widget-BS8HEagh.css", "/assets/widget-D5tGobhl.js"],
};
const ALL_PAGE_FILES = Object.values(PAGE_FILES).flat();

for (const [label, kind] of [
  ["main", "main"],
  ["chat-not-an-id", "conversation"],
  ["widget-g-x", "floating"],
  ["chat", "main"],
]) {
  test(`the window "${label}" loads the ${kind} page, its sheet first`, async (t) => {
    const { page, requests } = await opened(t, label);
    const expected = PAGE_FILES[kind];
    await page.waitForFunction((path) => performance.getEntriesByName(location.origin + path).length > 0, expected.at(-1));
    assert.deepEqual(requests.filter((path) => ALL_PAGE_FILES.includes(path)), expected);
    const sheets = await page.evaluate(() => [...document.styleSheets].map((s) => new URL(s.href).pathname));
    assert.deepEqual(sheets, ["/assets/index-5kUdmQGY.css", ...expected.filter((p) => p.endsWith(".css"))]);
    assert.deepEqual(await page.evaluate(() => window.__stub.violations), []);
    assert.ok(requests.every((path) => path.startsWith("/")), requests.join(" "));
    // Only the native side uses these two.
    assert.ok(!requests.includes("/tray.svg") && !requests.includes("/incoming.wav"), requests.join(" "));
  });
}

for (const [label, missing] of [
  ["main", "/assets/main-Aa841z3z.js"],
  ["chat-x", "/assets/chat-BicOTrBD.css"],
  ["widget-x", "/assets/widget-D5tGobhl.js"],
]) {
  test(`a window "${label}" whose ${missing} answers 404 stays empty and silent`, async (t) => {
    const { page, requests, consoleMessage } = await opened(t, label, { missing: [missing] });
    // The entry module has given up once it says so in the console.
    await consoleMessage((text) => text.startsWith("The page could not load"));
    assert.ok(requests.includes(missing));
    assert.equal(await page.locator("#app").innerHTML(), "");
    assert.equal(await page.locator("#toast").textContent(), "");
  });
}

// A main window whose page module is left out, so that the helpers' tests below see only what
// they do themselves.
async function bare(t, options = {}) {
  const shown = await opened(t, "main", { ...options, missing: ["/assets/main-Aa841z3z.js"] });
  await shown.consoleMessage((text) => text.startsWith("The page could not load"));
  return shown;
}

// The page's own helpers, imported inside the page as its modules import them.
async function helpers(page) {
  await page.evaluate(async () => {
    window.compose = await import("/assets/compose-U77CfM4r.js");
    window.entry = await import("/assets/index-uCMM-mMs.js");
  });
}

test("a second toast gets the full time again", async (t) => {
  const { page } = await bare(t);
  await helpers(page);
  await stopClock(page);
  await page.evaluate(() => {
    window.toast = window.compose.createToast(document.getElementById("toast"), window.compose.MAIN_TOAST_MS);
    window.toast("First");
  });
  const toast = page.locator("#toast");
  await page.clock.runFor(3000);
  await page.evaluate(() => window.toast("Second"));
  await page.clock.runFor(3499);
  assert.equal(await toast.getAttribute("class"), "show");
  assert.equal(await toast.textContent(), "Second");
  await page.clock.runFor(1);
  assert.equal(await toast.getAttribute("class"), "");
});

test("a rejected command shows its message unchanged", async (t) => {
  const message = `Couldn't read "notes" <draft> & co.`;
  const { page } = await bare(t, { commands: { act: { error: message } } });
  await helpers(page);
  const rejection = await page.evaluate(async () => {
    const toast = window.compose.createToast(document.getElementById("toast"), window.compose.MAIN_TOAST_MS);
    await window.entry.run(() => window.entry.invoke("act", { action: { type: "clear" } }), toast);
    return window.entry.invoke("act", {}).catch((error) => [typeof error, error]);
  });
  assert.deepEqual(rejection, ["string", message]);
  assert.equal(await page.locator("#toast").textContent(), message);
  assert.equal(await page.locator("#toast").innerHTML(), message.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"));
});

test("of two reloads answered out of order only the newer renders", async (t) => {
  const { page } = await bare(t, { commands: { snapshot: { hold: true } } });
  await helpers(page);
  await page.evaluate(() => {
    const begin = window.entry.reloadCounter();
    window.rendered = [];
    window.reload = async () => {
      const current = begin();
      const answer = await window.entry.invoke("snapshot", {});
      if (current()) window.rendered.push(answer.name);
    };
    window.reload();
    window.reload();
  });
  await page.waitForFunction(() => window.__stub.heldCount() === 2);
  await page.evaluate(
    ([older, newer]) => {
      window.__stub.settle(1, { value: newer });
      window.__stub.settle(0, { value: older });
    },
    [snapshot({ name: "Older" }), snapshot({ name: "Newer" })],
  );
  await page.waitForFunction(() => window.rendered.length > 0);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.deepEqual(await page.evaluate(() => window.rendered), ["Newer"]);
  assert.deepEqual(await page.evaluate(() => window.__stub.calls), [
    { command: "snapshot", args: {} },
    { command: "snapshot", args: {} },
  ]);
});

test("a name made of markup shows as text and requests nothing", async (t) => {
  const name = "<img src=x onerror=alert(1)>";
  const { page, requests } = await bare(t);
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });
  await helpers(page);
  const before = requests.length;
  await page.evaluate((text) => {
    const body = `<p>${window.compose.escapeHtml(text)}</p><button data-close>${window.compose.escapeHtml(text)}</button>`;
    window.compose.openSheet(text, body);
    window.compose.createToast(document.getElementById("toast"), 3500)(text);
  }, name);
  const sheet = page.locator("dialog.sheet");
  assert.equal(await sheet.getAttribute("aria-label"), name);
  assert.deepEqual(await sheet.locator("h2, p, button").allTextContents(), [name, name, name]);
  assert.equal(await page.locator("#toast").textContent(), name);
  assert.equal(await page.locator("img").count(), 0);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  // The page's font may load once text first shows; nothing else may be asked for.
  assert.deepEqual(requests.slice(before).filter((path) => !path.endsWith(".woff2")), []);
  assert.deepEqual(dialogs, []);

  await sheet.locator("button").click();
  await dialogsGone(page);
});

test("a press on a drag region itself moves the window, not one on its buttons", async (t) => {
  const { page } = await bare(t);
  await page.evaluate(() => {
    document.getElementById("app").innerHTML =
      '<header data-drag-region style="height:60px"><button style="width:40px;height:40px">x</button></header>';
  });
  const header = page.locator("header");
  await header.click({ position: { x: 100, y: 30 } });
  await header.click({ position: { x: 100, y: 30 }, button: "right" });
  await page.locator("header button").click();
  assert.deepEqual(await page.evaluate(() => window.__stub.windowCalls), ["startDragging"]);
});

test("the window's operations and version go to the native side, refusals as their message", async (t) => {
  const { page } = await opened(t, "chat-x");
  await helpers(page);
  const results = await page.evaluate(async () => {
    const win = window.entry.currentWindow();
    const settle = (promise) => promise.then((value) => ["ok", value], (error) => ["refused", error]);
    return [win.label, await settle(win.minimize()), await settle(win.hide()), await settle(window.entry.getVersion())];
  });
  assert.deepEqual(results, [
    "chat-x",
    ["ok", null],
    ["refused", 'The window "chat-x" may not hide.'],
    ["refused", 'The window "chat-x" may not version.'],
  ]);
});

test("drag-and-drop events reach the page with their paths and position", async (t) => {
  const { page } = await bare(t);
  const seen = await page.evaluate(async () => {
    const { onDragDropEvent } = await import("/assets/webview-CFntl6oO.js");
    const seen = [];
    await onDragDropEvent((event) => seen.push(event));
    window.__stub.dragDrop("enter", ["/home/me/a.txt"], { x: 10, y: 20 });
    window.__stub.dragDrop("over", [], { x: 11, y: 21 });
    window.__stub.emit("ostrel:drag-drop", { type: "leave" });
    return seen;
  });
  assert.deepEqual(seen, [
    { payload: { type: "enter", paths: ["/home/me/a.txt"], position: { x: 10, y: 20 } } },
    { payload: { type: "over", paths: [], position: { x: 11, y: 21 } } },
    { payload: { type: "leave", paths: [], position: { x: 0, y: 0 } } },
  ]);
});
