// The main page's settings view, its update checks, the shared folders view and the share
// dialog, in headless Chromium with the stub bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { contact, folderView, group, snapshot, socialView } from "./fixtures.mjs";
import { dialogsGone, launch, openMainPage, stopClock } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const ADA = "a".repeat(64);
const BO = "b".repeat(64);
const FRIENDS = [contact({ id: ADA, name: "Ada" }), contact({ id: BO, name: "Bo", online: false })];

function commands({ snap = snapshot({ contacts: FRIENDS }), social = socialView(), folders = [], update = { value: null } } = {}) {
  return {
    snapshot: { value: snap },
    social_state: { value: social },
    shared_folders: { value: folders },
    check_update: update,
    install_update: { value: null },
    shared_action: { value: null },
    share_folder: { value: null },
    social_edit: { value: null },
    act: { value: null },
  };
}

// The main page, started and showing `view`.
async function mainPage(t, table = commands(), view = "friends") {
  const shown = await openMainPage(browser, table, view);
  t.after(shown.close);
  return shown;
}

const callsOf = (page, command) =>
  page.evaluate((name) => window.__stub.calls.filter((call) => call.command === name).map((call) => call.args), command);
const countOf = async (page, command) => (await callsOf(page, command)).length;
const currentView = (page) => page.evaluate(() => window.main.state.view);
const toastText = (page) => page.locator("#toast").textContent();
const settled = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
// Waits until `command` has been called `count` times.
const calledTimes = (page, command, count) =>
  page.waitForFunction(([name, n]) => window.__stub.calls.filter((call) => call.command === name).length === n, [command, count]);

test("settings: saving the name, the download folder, the sound and the version", async (t) => {
  const { page } = await mainPage(t, commands({ snap: snapshot({ contacts: FRIENDS, downloads: "/home/me/Down loads" }) }), "settings");
  assert.equal(await page.locator(".back h2").textContent(), "Settings");
  assert.equal(await page.locator(".version").textContent(), "Version 1.0.0");
  assert.equal(await page.locator(".card .path").innerHTML(), "/<wbr>home/<wbr>me/<wbr>Down loads");
  const sound = page.locator("[data-a=sound]");
  assert.equal(await sound.getAttribute("class"), "secondary sound");
  assert.equal((await sound.textContent()).trim(), "Message sound on");

  await page.locator("[data-a=location]").click();
  await page.locator(".card [data-a=downloads]").click();
  await calledTimes(page, "act", 2);
  await sound.click();
  await calledTimes(page, "social_edit", 1);
  assert.deepEqual(await callsOf(page, "social_edit"), [{ action: { type: "mute", muted: true } }]);

  // A muted sound offers to turn it on again.
  await page.evaluate(() => {
    window.__stub.answer("social_state", { value: { ...window.main.state.social, muted: true } });
    window.__stub.emit("change", null);
  });
  await page.getByText("Message sound off").waitFor();
  await page.locator("[data-a=sound]").click();
  await calledTimes(page, "social_edit", 2);
  assert.deepEqual((await callsOf(page, "social_edit"))[1], { action: { type: "mute", muted: false } });

  await page.locator("#name").fill("Grace");
  await page.locator("#profile button[type=submit]").click();
  await page.waitForFunction(() => window.main.state.view === "friends");
  assert.deepEqual(
    (await callsOf(page, "act")).map((args) => args.action),
    [{ type: "changeFolder" }, { type: "showFolder", id: null, previous: false }, { type: "rename", name: "Grace" }],
  );
});

test("update checks: one at a time, messages only when asked for", async (t) => {
  const { page } = await mainPage(t, commands({ update: { hold: true } }), "settings");
  const check = page.locator("[data-a=check]");
  // The silent check of the start is still running.
  assert.equal(await check.textContent(), "Checking…");
  await check.click();
  await settled(page);
  assert.equal(await countOf(page, "check_update"), 1);
  await page.evaluate(() => window.__stub.settle(0, { value: null }));
  await page.getByText("Check for updates").waitFor();
  assert.equal(await toastText(page), "", "a silent check says nothing");

  await check.click();
  await calledTimes(page, "check_update", 2);
  await page.evaluate(() => window.__stub.settle(1, { value: null }));
  await page.waitForFunction(() => document.getElementById("toast").textContent === "You’re up to date.");

  await page.evaluate(() => document.getElementById("toast").replaceChildren());
  await page.locator("[data-a=check]").click();
  await calledTimes(page, "check_update", 3);
  await page.evaluate(() => window.__stub.settle(2, { error: "Couldn't reach the update server." }));
  await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
  assert.equal(await toastText(page), "Couldn't reach the update server.");
  assert.equal(await page.locator("[data-a=check]").textContent(), "Check for updates");
});

test("update checks: a silent failure shows nothing, and the check repeats every six hours", async (t) => {
  const { page } = await mainPage(t, commands({ update: { error: "Couldn't reach the update server." } }));
  await stopClock(page);
  await page.reload();
  await page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  await page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop"));
  assert.equal(await countOf(page, "check_update"), 1);
  await page.clock.runFor(21_600_000 - 1);
  assert.equal(await countOf(page, "check_update"), 1);
  await page.clock.runFor(1);
  assert.equal(await countOf(page, "check_update"), 2);
  assert.equal(await toastText(page), "");
});

test("an offered update: the settings button's dot on every other view, and installing it", async (t) => {
  const table = commands({ update: { value: "1.1.0" } });
  table.install_update = { error: "The update changed. Try again later." };
  const { page } = await mainPage(t, table);
  const settings = page.locator(".bar [data-a=settings]");
  await page.locator(".bar [data-a=settings].dot").waitFor();
  for (const view of ["transfers", "add", "shares"]) {
    await page.evaluate((name) => window.main.navigate(name), view);
    assert.equal(await settings.getAttribute("class"), "tool dot", view);
  }
  await settings.click();
  assert.equal(await settings.getAttribute("class"), "tool on");
  const install = page.locator("[data-a=install]");
  assert.equal((await install.textContent()).trim(), "Update to 1.1.0");
  assert.equal(await install.getAttribute("class"), "primary wide");
  assert.equal(await page.locator("[data-a=check]").count(), 0);
  await install.click();
  await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
  assert.deepEqual(await callsOf(page, "install_update"), [{ version: "1.1.0" }]);
  assert.equal(await toastText(page), "The update changed. Try again later.");
});

// Each folder: its status line, who can edit, its error box and its buttons as "id class".
const FOLDER_CASES = [
  {
    folder: folderView({ id: "f1", name: "Recipes", owner: "Ada", mine: false, members: ["Ada", "Bo"], editable: false, status: "invited", path: null }),
    status: "Ada wants to share",
    access: "Ada, Bo · Only Ada can edit",
    buttons: ["decline:f1 secondary compact", "accept:f1 primary compact"],
  },
  {
    folder: folderView({ id: "f2", count: 1, size: 1000, recovery: true }),
    status: "1 file · 1\u00a0KB",
    access: "Ada · Everyone can edit",
    buttons: ["open:f2 secondary compact", "recovery:f2 secondary compact", "pause:f2 secondary compact", "stop:f2 quiet remove-friend"],
  },
  {
    folder: folderView({ id: "f3", editable: false, status: "paused", path: null, count: 2 }),
    status: "Paused",
    access: "Ada · Only you can edit",
    buttons: ["resume:f3 secondary compact", "stop:f3 quiet remove-friend"],
  },
  {
    folder: folderView({ id: "f4", status: "error", error: "The folder is no longer there." }),
    status: "Sync paused",
    access: "Ada · Everyone can edit",
    error: "The folder is no longer there.",
    buttons: ["open:f4 secondary compact", "resume:f4 secondary compact", "stop:f4 quiet remove-friend"],
  },
  {
    folder: folderView({ id: "f5", owner: "Bo", mine: false, status: "removed", recovery: true }),
    status: "No longer shared",
    access: "Ada · Everyone can edit",
    buttons: ["open:f5 secondary compact", "recovery:f5 secondary compact"],
  },
];

test("shared folders: each card's status, editors, error and buttons", async (t) => {
  const { page } = await mainPage(t, commands({ folders: FOLDER_CASES.map((c) => c.folder) }), "shares");
  const cards = await page.locator(".folder").evaluateAll((shown) =>
    shown.map((card) => ({
      name: card.querySelector(".name").textContent,
      status: card.querySelector(".status").textContent,
      access: card.querySelector("p").textContent,
      error: card.querySelector(".error")?.textContent,
      buttons: [...card.querySelectorAll("button")].map((b) => `${b.dataset.a === "sync" ? "" : "?"}${b.dataset.id} ${b.className}`),
    })),
  );
  assert.equal(cards.length, FOLDER_CASES.length);
  FOLDER_CASES.forEach((expected, index) => {
    const { name, ...shown } = cards[index];
    assert.equal(name, expected.folder.name);
    assert.deepEqual(shown, { status: expected.status, access: expected.access, error: expected.error, buttons: expected.buttons }, name);
  });
  assert.equal(await page.locator("footer [data-a=share]").getAttribute("class"), "primary wide");
  // A new invitation marks the header's button.
  assert.equal(await page.locator(".bar [data-a=shares]").getAttribute("class"), "tool dot");
});

test("shared folders: none yet", async (t) => {
  const { page } = await mainPage(t, commands(), "shares");
  assert.equal(await page.locator(".scroll h1").textContent(), "No shared folders yet");
  assert.equal(await page.locator(".bar [data-a=shares]").getAttribute("class"), "tool on");
});

test("folder actions: stop and accept ask first, the others go at once and reload", async (t) => {
  const photos = folderView({ id: "f1", name: "Photos" });
  const recipes = folderView({ id: "f2", name: "Recipes", mine: false, owner: "Ada", editable: false, status: "invited", path: null });
  const shared = folderView({ id: "f3", name: "Work", mine: false, owner: "Bo", editable: true, status: "invited", path: null });
  const { page } = await mainPage(t, commands({ folders: [photos, recipes, shared] }), "shares");
  const sheet = page.locator("dialog.sheet[open]");
  const actions = async () => (await callsOf(page, "shared_action")).map((args) => args.action);

  await page.locator('[data-id="pause:f1"]').click();
  await calledTimes(page, "snapshot", 2);
  assert.deepEqual(await actions(), [{ type: "pause", id: "f1" }]);

  await page.locator('[data-id="stop:f1"]').click();
  assert.equal(await sheet.locator("h2").textContent(), "Stop sharing Photos?");
  assert.equal(await sheet.locator("p").textContent(), "Everyone keeps their local files.");
  await sheet.getByText("Cancel").click();
  await sheet.waitFor({ state: "detached" });
  await page.locator('[data-id="stop:f1"]').click();
  await sheet.getByRole("button", { name: "Stop sharing" }).click();
  await calledTimes(page, "snapshot", 3);
  assert.deepEqual((await actions()).at(-1), { type: "stop", id: "f1" });

  for (const [folder, text] of [
    [recipes, "Only the owner can publish changes. Choose where to create a new folder."],
    [shared, "Other members can change or delete shared files. Choose where to create a new folder."],
  ]) {
    await page.locator(`[data-id="accept:${folder.id}"]`).click();
    assert.equal(await sheet.locator("h2").textContent(), `Sync ${folder.name}?`);
    assert.equal(await sheet.locator("p").textContent(), text);
    await sheet.getByRole("button", { name: "Choose folder" }).click();
    await page.waitForFunction((id) => window.__stub.calls.some((c) => c.command === "shared_action" && c.args.action.id === id), folder.id);
  }
  assert.equal((await actions()).length, 4);

  // A folder gone from the list meanwhile: its button does nothing.
  await page.evaluate(() => {
    window.main.state.folders = [];
  });
  await page.locator('[data-id="pause:f1"]').click();
  await page.locator('[data-id="stop:f1"]').click();
  await settled(page);
  assert.equal(await sheet.count(), 0);
  assert.equal((await actions()).length, 4);
});

test("a folder action the native side refuses shows its text", async (t) => {
  const table = commands({ folders: [folderView({ id: "f1" })] });
  table.shared_action = { error: "This folder has changed. Try again." };
  const { page } = await mainPage(t, table, "shares");
  await page.locator('[data-id="open:f1"]').click();
  await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
  assert.equal(await toastText(page), "This folder has changed. Try again.");
  assert.equal(await countOf(page, "snapshot"), 1);
});

test("share dialog: the candidates, the explanation, and sharing", async (t) => {
  const social = socialView({
    groups: [group({ id: "g-friends", name: "Friends", members: [ADA, BO] }), group({ id: "g-empty", name: "Empty", members: [] })],
  });
  const { page } = await mainPage(t, commands({ social }), "shares");
  await page.locator("footer [data-a=share]").click();
  const sheet = page.locator("dialog.sheet[open]");
  assert.equal(await sheet.locator("h2").textContent(), "Share folder");
  assert.deepEqual(
    await sheet.locator("#with option").evaluateAll((options) => options.map((o) => [o.value, o.textContent])),
    [
      ["g-friends", "Friends (2)"],
      [ADA, "Ada"],
      [BO, "Bo"],
    ],
  );
  const explanation = sheet.locator("#sync-members");
  assert.equal(await explanation.textContent(), "Ada, Bo. Changes sync automatically.");
  await sheet.locator("#access").selectOption("all");
  assert.equal(await explanation.textContent(), "Ada, Bo. Everyone can change or delete files. Changes sync automatically.");
  await sheet.locator("#with").selectOption(BO);
  assert.equal(await explanation.textContent(), "Everyone can change or delete files. Changes sync automatically.");
  await sheet.locator("#access").selectOption("owner");
  assert.equal(await explanation.textContent(), "Changes sync automatically.");
  await sheet.getByText("Cancel").click();
  await sheet.waitFor({ state: "detached" });
  assert.equal(await countOf(page, "share_folder"), 0);

  // From a friend's send view: only that friend.
  await page.evaluate((id) => window.main.navigate("send", id), ADA);
  await page.locator(".send [data-a=share]").click();
  assert.deepEqual(await sheet.locator("#with option").evaluateAll((options) => options.map((o) => o.value)), [ADA]);
  await sheet.locator("#access").selectOption("all");
  await sheet.getByRole("button", { name: "Choose folder" }).click();
  await page.waitForFunction(() => window.main.state.view === "shares");
  assert.deepEqual(await callsOf(page, "share_folder"), [{ id: ADA, editable: true }]);
  assert.equal(await countOf(page, "snapshot"), 2);
  assert.equal(await sheet.count(), 0);
});

test("share dialog: nobody to share with shows a toast and no sheet", async (t) => {
  const empty = group({ id: "g-empty", name: "Empty" });
  const cases = [
    ["a group without members", FRIENDS, [group({ members: [ADA] }), empty], "g-empty", "Add friends to this group first."],
    ["no friends at all", [contact({ status: "outgoing" })], [group(), empty], "", "Add a friend first."],
  ];
  for (const [why, contacts, groups, id, text] of cases) {
    const { page } = await mainPage(t, commands({ snap: snapshot({ contacts }), social: socialView({ groups }) }));
    // The group menus and the footer of the shares view carry this button.
    await page.evaluate((target) => {
      const button = document.createElement("button");
      button.dataset.a = "share";
      button.dataset.id = target;
      document.querySelector(".panel").append(button);
      button.click();
    }, id);
    await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
    assert.equal(await toastText(page), text, why);
    await dialogsGone(page, why);
  }
});
