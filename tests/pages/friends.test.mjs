// The main page's people views in headless Chromium, with the stub bridge and the fake clock: the
// friends list with its requests and groups, the invite buttons, the menus, the group dialogs,
// adding and removing friends.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { contact, folderView, group, snapshot, socialView } from "./fixtures.mjs";
import { dialogsGone, launch, openPage, stopClock } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const ADA = "a".repeat(64);
const BO = "b".repeat(64);
const CY = "c".repeat(64);
const DEE = "d".repeat(64);
const EVE = "e".repeat(64);
const CODE = "🦊🌵🍋🎈 🐙🌙🚲🍄 🎲🐝🌻🧩 🍕🐢🌈🎸";
const LINK = "ostrel://add/pine-cone";

const ADA_AND_BO = [contact({ id: ADA, name: "Ada" }), contact({ id: BO, name: "Bo", online: false })];

function commands({ snap = snapshot({ contacts: ADA_AND_BO }), social = socialView(), folders = [] } = {}) {
  return {
    snapshot: { value: snap },
    social_state: { value: social },
    shared_folders: { value: folders },
    check_update: { value: null },
    open_chat: { value: null },
    act: { value: null },
    social_edit: { value: null },
    copy_invite: { value: [CODE, true] },
  };
}

async function mainPage(t, table = commands(), size = { width: 392, height: 568 }) {
  const shown = await openPage(browser, "main", { commands: table });
  t.after(shown.close);
  const { page } = shown;
  await page.setViewportSize(size);
  await page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  await page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop"));
  return page;
}

const argsOf = (page, command) =>
  page.evaluate((name) => window.__stub.calls.filter((call) => call.command === name).map((call) => call.args), command);
const acts = async (page) => (await argsOf(page, "act")).map((args) => args.action);
const edits = async (page) => (await argsOf(page, "social_edit")).map((args) => args.action);
const view = (page) => page.evaluate(() => [window.main.state.view, window.main.state.currentId]);
const settled = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
const answer = (page, command, value) => page.evaluate(([name, v]) => window.__stub.answer(name, v), [command, value]);
const toastText = (page) => page.locator("#toast").textContent();

// The friends list, one line per card, title or row, with its buttons' actions.
const outline = (page) =>
  page.evaluate(() => {
    const list = document.querySelector(".scroll.list");
    if (!list) return null;
    const actions = (element) => [...element.querySelectorAll("[data-a]")].map((button) => button.dataset.a).join(",");
    return [...list.children].map((element) => {
      if (element.matches(".request")) {
        return `request ${element.querySelector(".name").textContent}: ${element.querySelector(".status").textContent} [${actions(element)}]`;
      }
      if (element.matches(".group-title.row")) {
        const chevron = element.querySelector(".collapse").getAttribute("aria-expanded") === "true" ? "v" : ">";
        const name = element.querySelector(".collapse").textContent.trim().replace(/\s*\d+$/, "");
        return `group ${chevron} ${name} (${element.querySelector(".count").textContent}) [${actions(element)}]`;
      }
      if (element.matches(".row.buddy")) {
        const unread = element.querySelector(".unread")?.textContent;
        return `  ${element.querySelector(".name").textContent} ${element.querySelector(".status").textContent}${unread ? ` +${unread}` : ""}`;
      }
      return element.textContent;
    });
  });

test("the list: requests first, every group with its friends, the rest under Ungrouped", async (t) => {
  const table = commands({
    snap: snapshot({
      contacts: [
        contact({ id: DEE, name: "Dee", status: "outgoing", online: false }),
        contact({ id: BO, name: "Bo", online: false }),
        contact({ id: CY, name: "cy", online: true }),
        contact({ id: EVE, name: "Eve", status: "incoming", online: false }),
        contact({ id: ADA, name: "Ada", online: true }),
      ],
    }),
    social: socialView({
      groups: [
        // A request and an id that is no friend any more are not counted.
        group({ members: [ADA, EVE, "f".repeat(64)] }),
        group({ id: "g-2", name: `<b>Climbing & "co"</b>`, members: [ADA], collapsed: true }),
        group({ id: "g-3", name: "Work", members: [BO, ADA] }),
      ],
      unread: { [ADA]: 2 },
    }),
  });
  const page = await mainPage(t, table);
  assert.deepEqual(await outline(page), [
    "request Eve: Wants to be friends [deny,approve]",
    "request Dee: Request sent [remove]",
    "group v Friends (1) [collapse,createGroup,groupMore]",
    "  Ada Online +2",
    `group > <b>Climbing & "co"</b> (1) [collapse,groupMore]`,
    "group v Work (2) [collapse,groupMore]",
    "  Ada Online +2",
    "  Bo Offline",
    "Ungrouped",
    "  cy Online",
  ]);
  const title = page.locator('.group-title[data-target="g-2"]');
  assert.equal(await title.locator("[data-a=groupMore]").getAttribute("aria-label"), `More for <b>Climbing & "co"</b>`);
  assert.equal(await page.locator(`.request [data-a=remove]`).getAttribute("title"), "Cancel request");
  assert.equal(await page.locator(".request .avatar .presence").count(), 0);
  assert.deepEqual(await page.locator(`.buddy[data-target="${CY}"] .tool`).evaluateAll((all) => all.map((b) => b.title)), [
    "Send files to cy",
    "More for cy",
  ]);

  // Folding and unfolding is the native side's to keep.
  await title.locator("[data-a=collapse]").click();
  await page.waitForFunction(() => window.__stub.calls.some((call) => call.command === "social_edit"));
  assert.deepEqual(await edits(page), [{ type: "collapse", id: "g-2" }]);
});

for (const [groups, expected] of [
  // The built-in group alone is no reason to show a list.
  [[group()], { empty: true }],
  [[group(), group({ id: "g-2", name: "Climbing" })], { empty: false }],
]) {
  test(`no contacts and ${groups.length} group(s): ${expected.empty ? "the invite" : "the group sections"}`, async (t) => {
    const page = await mainPage(t, commands({ snap: snapshot(), social: socialView({ groups }) }));
    assert.equal(await page.getByText("Add your first friend").count(), expected.empty ? 1 : 0);
    if (expected.empty) {
      assert.deepEqual(await page.locator(".empty [data-a]").evaluateAll((all) => all.map((b) => `${b.dataset.a}:${b.textContent}`)), [
        "emoji: Copy emoji code",
        "link: Copy link",
        "add: Enter invite",
        "createGroup: New group",
      ]);
      assert.equal(await page.locator(".empty .scene.small").count(), 1);
      // An invite on show takes the mascot's place.
      await page.locator("[data-a=emoji]").click();
      await page.locator(".emoji-code").waitFor();
      assert.equal(await page.locator(".scene").count(), 0);
    } else {
      assert.deepEqual(await outline(page), [
        "group v Friends (0) [collapse,createGroup,groupMore]",
        "group v Climbing (0) [collapse,groupMore]",
      ]);
    }
  });
}

test("a link that was not copied shows selected in a field; a copied code says Copied for 2,800 ms", async (t) => {
  const page = await mainPage(t);
  await page.locator("footer [data-a=add]").click();
  assert.equal(await page.locator(".invite .invite-badge").count(), 1);

  await answer(page, "copy_invite", { value: [LINK, false] });
  await page.locator("[data-a=link]").click();
  const manual = page.locator("#manual");
  await manual.waitFor();
  assert.equal(await toastText(page), "Clipboard unavailable. Select and copy the invite.");
  assert.deepEqual(
    await manual.evaluate((field) => [field.value, field.readOnly, field.getAttribute("aria-label"), field.selectionStart, field.selectionEnd]),
    [LINK, true, "Your invite link", 0, LINK.length],
  );
  assert.equal(await page.locator(".invite .invite-badge").count(), 0);
  assert.equal(await page.locator("[data-a=link]").textContent(), " Copy link");

  await stopClock(page);
  await answer(page, "copy_invite", { value: [CODE, true] });
  await page.locator("[data-a=emoji]").click();
  const code = page.locator(".emoji-code");
  await code.waitFor();
  assert.equal(await manual.count(), 0);
  assert.equal(await code.getAttribute("aria-label"), "Your emoji code");
  assert.deepEqual(await code.locator("span").allTextContents(), CODE.split(" "));
  assert.equal(await code.textContent(), CODE);
  const emoji = page.locator("[data-a=emoji]");
  assert.equal(await emoji.textContent(), " Copied");
  await page.clock.runFor(2799);
  assert.equal(await emoji.textContent(), " Copied");
  await page.clock.runFor(1);
  assert.equal(await emoji.textContent(), " Copy emoji code");

  // A code not copied still shows, with the toast; a copied link shows nothing.
  await answer(page, "copy_invite", { value: [CODE, false] });
  await page.evaluate(() => {
    document.getElementById("toast").textContent = "";
  });
  await emoji.click();
  await page.locator("#toast", { hasText: "Clipboard unavailable. Select and copy the invite." }).waitFor();
  assert.equal(await code.textContent(), CODE);
  assert.equal(await emoji.textContent(), " Copy emoji code");
  await answer(page, "copy_invite", { value: [LINK, true] });
  await page.locator("[data-a=link]").click();
  await page.locator("[data-a=link]", { hasText: "Copied" }).waitFor();
  assert.equal(await code.count(), 0);
  assert.equal(await manual.count(), 0);
  // A new press takes "Copied" off the other button at once.
  await page.clock.runFor(1000);
  await answer(page, "copy_invite", { hold: true });
  await emoji.click();
  assert.equal(await page.locator("[data-a=link]").textContent(), " Copy link");
  assert.deepEqual(await argsOf(page, "copy_invite"), [{ emoji: false }, { emoji: true }, { emoji: true }, { emoji: false }, { emoji: true }]);
});

test("presses while an invite is being created are ignored; the invitation's own toasts", async (t) => {
  const page = await mainPage(t, { ...commands(), copy_invite: { hold: true } });
  await page.locator("footer [data-a=add]").click();
  const emoji = page.locator("[data-a=emoji]");
  await emoji.click();
  await emoji.click();
  await page.locator("[data-a=link]").click();
  await page.locator("[data-a=copyMessage]").click();
  await settled(page);
  assert.equal(await page.evaluate(() => window.__stub.heldCount()), 1);
  assert.equal(await emoji.textContent(), "Creating…");
  assert.equal(await page.locator(".copy-grid").getAttribute("aria-busy"), "true");
  await page.evaluate((code) => window.__stub.settle(0, { value: [code, true] }), CODE);
  await page.locator(".copy-grid[aria-busy=false]").waitFor();

  for (const [button, copied, toast] of [
    ["copyMessage", true, "Invitation copied"],
    ["copyMessage", false, "Couldn't copy the invitation."],
    ["email", true, null],
  ]) {
    await page.evaluate(() => {
      document.getElementById("toast").textContent = "";
    });
    const held = await page.evaluate(() => window.__stub.heldCount());
    await page.locator(`[data-a=${button}]`).click();
    // Ignored while this one runs, though nothing on screen says so.
    await page.locator("[data-a=link]").click();
    await page.waitForFunction((n) => window.__stub.heldCount() === n + 1, held);
    await page.evaluate(([index, value]) => window.__stub.settle(index, { value }), [held, [CODE, copied]]);
    await settled(page);
    assert.equal(await toastText(page), toast ?? "");
  }
  assert.deepEqual((await argsOf(page, "copy_invite")).slice(1), [
    { emoji: true, delivery: "copy" },
    { emoji: true, delivery: "copy" },
    { emoji: true, delivery: "email" },
  ]);
});

// The menu's box and the button's, in CSS pixels.
const menuPlacement = (page, selector) =>
  page.evaluate((sel) => {
    const anchor = document.querySelector(sel).getBoundingClientRect();
    const menu = document.querySelector(".friend-menu");
    const box = menu.getBoundingClientRect();
    return { anchor: { top: anchor.top, bottom: anchor.bottom, right: anchor.right }, top: box.top, height: box.height, right: parseFloat(menu.style.right) };
  }, selector);

test("menus open below a row when they fit, above it otherwise, right-aligned with the button", async (t) => {
  const friends = ["Ada", "Bo", "Cy", "Dee", "Eve"].map((name, i) => contact({ id: String(i).repeat(64), name }));
  const width = 392;
  const page = await mainPage(t, commands({ snap: snapshot({ contacts: friends }), social: socialView({ groups: [] }) }), {
    width,
    height: 800,
  });
  const first = `.buddy[data-target="${"0".repeat(64)}"] [data-a=more]`;
  await page.locator(first).click();
  let at = await menuPlacement(page, first);
  assert.ok(at.anchor.bottom + 4 + at.height + 12 <= 800, "the first row's menu fits below");
  assert.equal(at.top, at.anchor.bottom + 4);
  assert.equal(at.right, Math.max(10, width - at.anchor.right));
  await page.keyboard.press("Escape");

  // A short window: the last row's menu would not fit below.
  await page.setViewportSize({ width, height: 420 });

  const last = `.buddy[data-target="${"4".repeat(64)}"] [data-a=more]`;
  await page.locator(last).click();
  at = await menuPlacement(page, last);
  assert.equal(at.top, Math.max(8, at.anchor.top - 4 - at.height));
  assert.ok(at.top >= 8);
  assert.ok(at.top + at.height <= at.anchor.top - 4 || at.top === 8, "above the button");

  // From the last entry Arrow Down wraps to the first.
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.a), "remove");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.a), "chat");
});

test("a group's menu: the built-in group cannot be deleted, others can", async (t) => {
  const social = socialView({ groups: [group({ members: [ADA] }), group({ id: "g-2", name: "Climbing" })] });
  const page = await mainPage(t, commands({ social }));
  const entries = async (id) => {
    await page.locator(`.group-title[data-target="${id}"] [data-a=groupMore]`).click();
    const all = await page.locator(".friend-menu button").evaluateAll((list) => list.map((b) => `${b.dataset.a}:${b.dataset.id}`));
    await page.keyboard.press("Escape");
    return all;
  };
  const sending = (id) => ["float", "pick", "folder", "share"].map((a) => `${a}:${id}`);
  assert.deepEqual(await entries("g-friends"), [...sending("g-friends"), "renameGroup:g-friends"]);
  assert.deepEqual(await entries("g-2"), [...sending("g-2"), "renameGroup:g-2", "deleteGroup:g-2"]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.a), "groupMore");
});

// The open sheet's title, text and buttons.
const sheet = (page) =>
  page.evaluate(() => {
    const open = document.querySelector("dialog.sheet[open]");
    if (!open) return null;
    return {
      title: open.querySelector("h2").textContent,
      text: open.querySelector("p")?.textContent ?? null,
      buttons: [...open.querySelectorAll("button")].map((b) => b.textContent),
    };
  });

test("group sheets: a name of spaces sends nothing, names are trimmed, renaming starts from the name", async (t) => {
  const social = socialView({ groups: [group({ members: [ADA] }), group({ id: "g-2", name: "Climbing" })] });
  const page = await mainPage(t, commands({ social }));
  await page.locator(".group-title [data-a=createGroup]").click();
  assert.deepEqual(await sheet(page), { title: "New group", text: null, buttons: ["Cancel", "Create"] });
  const field = page.locator("dialog.sheet input");
  assert.deepEqual(await field.evaluate((input) => [input === document.activeElement, input.maxLength, input.getAttribute("aria-label"), input.placeholder, input.required]), [
    true,
    32,
    "Group name",
    "Group name",
    true,
  ]);
  await page.keyboard.type("   ");
  await page.keyboard.press("Enter");
  await settled(page);
  assert.equal((await sheet(page)).title, "New group");
  assert.deepEqual(await edits(page), []);
  await page.keyboard.type(" Book club ");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__stub.calls.some((call) => call.command === "social_edit"));
  assert.equal(await sheet(page), null);
  await dialogsGone(page);

  await page.locator('.group-title[data-target="g-2"] [data-a=groupMore]').click();
  await page.locator(".friend-menu [data-a=renameGroup]").click();
  assert.deepEqual(await sheet(page), { title: "Rename group", text: null, buttons: ["Cancel", "Save"] });
  assert.equal(await field.inputValue(), "Climbing");
  await field.fill("Bouldering  ");
  await page.locator("dialog.sheet [type=submit]").click();
  await page.waitForFunction(() => window.__stub.calls.filter((call) => call.command === "social_edit").length === 2);

  // Cancel sends nothing.
  await page.locator('.group-title[data-target="g-2"] [data-a=groupMore]').click();
  await page.locator(".friend-menu [data-a=renameGroup]").click();
  await page.locator("dialog.sheet [data-close]").click();
  await settled(page);
  assert.deepEqual(await edits(page), [
    { type: "create", id: "", name: "Book club" },
    { type: "rename", id: "g-2", name: "Bouldering" },
  ]);
});

test("deleting a group says what happens to its shared folders, and asks first", async (t) => {
  const social = socialView({ groups: [group(), group({ id: "g-2", name: "Climbing" }), group({ id: "g-3", name: "Work" })] });
  const folders = [folderView({ group: "g-3", mine: false })];
  const page = await mainPage(t, commands({ social, folders }));
  const ask = async (id) => {
    await page.locator(`.group-title[data-target="${id}"] [data-a=groupMore]`).click();
    await page.locator(".friend-menu [data-a=deleteGroup]").click();
    return sheet(page);
  };
  assert.deepEqual(await ask("g-2"), { title: "Delete Climbing?", text: "Your friends will stay on your list.", buttons: ["Cancel", "Delete"] });
  await page.locator("dialog.sheet [data-close]").click();
  assert.deepEqual(await ask("g-3"), {
    title: "Delete Work?",
    text: "This stops the group’s shared folders. Everyone keeps their local files.",
    buttons: ["Cancel", "Delete"],
  });
  await page.locator("dialog.sheet [data-confirm]").click();
  await page.waitForFunction(() => window.__stub.calls.some((call) => call.command === "social_edit"));
  assert.equal(await sheet(page), null);
  assert.deepEqual(await edits(page), [{ type: "delete", id: "g-3", confirm: true }]);
});

test("a membership change asks first only where the user shares folders with the group", async (t) => {
  const social = socialView({
    groups: [group({ members: [ADA] }), group({ id: "g-2", name: "Climbing" }), group({ id: "g-3", name: "Work", members: [ADA] })],
  });
  const folders = [
    folderView({ id: "f1", name: "Photos", group: "g-friends" }),
    folderView({ id: "f2", name: "Music", group: "g-friends" }),
    folderView({ id: "f3", name: "Gone", group: "g-friends", status: "removed" }),
    folderView({ id: "f4", name: "Topos", group: "g-2" }),
    // Someone else's folder of the group: not the user's to decide.
    folderView({ id: "f5", name: "Theirs", group: "g-3", mine: false }),
  ];
  const page = await mainPage(t, commands({ social, folders }));
  const toggle = async (groupId) => {
    await page.locator(`.buddy[data-target="${ADA}"] [data-a=more]`).first().click();
    await page.locator(`.friend-menu [data-a=membership][data-id="${groupId}:${ADA}"]`).click();
    return sheet(page);
  };
  assert.deepEqual(await toggle("g-friends"), {
    title: "Remove from Friends?",
    text: "Ada will stop syncing Photos, Music.",
    buttons: ["Cancel", "Remove"],
  });
  await page.locator("dialog.sheet [data-close]").click();
  assert.deepEqual(await toggle("g-2"), { title: "Add to Climbing?", text: "Ada will get access to Topos.", buttons: ["Cancel", "Add"] });
  await page.locator("dialog.sheet [data-confirm]").click();
  await page.waitForFunction(() => window.__stub.calls.some((call) => call.command === "social_edit"));
  assert.equal(await toggle("g-3"), null);
  await page.waitForFunction(() => window.__stub.calls.filter((call) => call.command === "social_edit").length === 2);
  assert.deepEqual(await edits(page), [
    { type: "toggle", id: "g-2", peer: ADA, confirm: true },
    { type: "toggle", id: "g-3", peer: ADA, confirm: false },
  ]);
});

test("requests: Accept and Decline act and show the list; cancelling goes through the remove view", async (t) => {
  const requests = [contact({ id: EVE, name: "Eve", status: "incoming" }), contact({ id: DEE, name: "Dee", status: "outgoing" })];
  const page = await mainPage(t, commands({ snap: snapshot({ contacts: [...ADA_AND_BO, ...requests] }) }));
  await page.locator("[data-a=approve]").click();
  await page.waitForFunction(() => window.__stub.calls.some((call) => call.command === "act"));
  await page.locator("[data-a=deny]").click();
  await page.waitForFunction(() => window.__stub.calls.filter((call) => call.command === "act").length === 2);

  await page.locator("[data-a=remove]").click();
  assert.deepEqual(await view(page), ["remove", DEE]);
  assert.equal(await page.locator(".remove h1").textContent(), "Dee");
  assert.equal(await page.locator(".remove p").textContent(), "You’ll need a new invite to reconnect.");
  await page.locator(".remove [data-a=deny]").click();
  await page.waitForFunction(() => window.main.state.view === "friends");
  assert.deepEqual(await acts(page), [
    { type: "approve", id: EVE },
    { type: "remove", id: EVE },
    { type: "remove", id: DEE },
  ]);

  // The remove view of a contact that went away shows the list.
  await page.evaluate((id) => window.main.navigate("remove", id), "9".repeat(64));
  assert.equal(await page.locator(".tabs").count(), 1);
  assert.equal(await page.locator(".remove").count(), 0);
});

test("Paste invite fills the field only while the add view shows and the clipboard had text", async (t) => {
  const page = await mainPage(t, { ...commands(), act: { hold: true } });
  await page.locator("footer [data-a=add]").click();
  const paste = async (text, { leave = false } = {}) => {
    const held = await page.evaluate(() => window.__stub.heldCount());
    await page.locator("[data-a=paste]").click();
    await page.waitForFunction((n) => window.__stub.heldCount() === n + 1, held);
    if (leave) await page.locator(".back [data-a=friends]").click();
    await page.evaluate(([index, value]) => window.__stub.settle(index, { value }), [held, text]);
    await settled(page);
    await settled(page);
    if (leave) {
      assert.equal(await page.evaluate(() => window.main.state.typedInvite), "");
      await page.locator("footer [data-a=add]").click();
    }
    return page.evaluate(() => [document.getElementById("invite").value, document.activeElement.id || document.activeElement.dataset.a]);
  };
  await page.locator("#invite").fill("typed");
  assert.deepEqual(await paste(""), ["typed", "paste"]);
  assert.deepEqual(await paste(LINK, { leave: true }), ["", "invite"]);
  assert.deepEqual(await paste(CODE), [CODE, "invite"]);
  assert.deepEqual((await acts(page)).map((action) => action.type), ["paste", "paste", "paste"]);
});

test("a 16-emoji code shrinks to fit a 300 px invite field; other text keeps the field's size", async (t) => {
  const page = await mainPage(t);
  await page.addStyleTag({ content: ".field { width: 300px; }" });
  await page.locator("footer [data-a=add]").click();
  const field = page.locator("#invite");
  const fitted = () =>
    field.evaluate((input) => [input.style.fontSize, input.scrollWidth <= input.clientWidth, parseFloat(getComputedStyle(input).fontSize)]);
  await field.fill(CODE);
  const [size, fits] = await fitted();
  const pixels = parseFloat(size);
  assert.ok(pixels >= 10 && pixels < 14, `the code settled at ${size}`);
  assert.equal(pixels * 2, Math.round(pixels * 2), "half-pixel steps");
  assert.ok(fits, "the code fits the field");
  // One step larger would not fit: it stops at the first size that does.
  assert.ok(
    await field.evaluate((input, px) => {
      input.style.fontSize = `${px + 0.5}px`;
      const wider = input.scrollWidth > input.clientWidth;
      input.style.fontSize = `${px}px`;
      return wider;
    }, pixels),
  );

  // A render (a reload here) and a resize refit it the same way.
  await page.evaluate(() => window.__stub.emit("change", null));
  await page.waitForFunction(() => window.__stub.calls.filter((call) => call.command === "snapshot").length === 2);
  await settled(page);
  assert.equal((await fitted())[0], size);
  await page.addStyleTag({ content: ".field { width: 360px; }" });
  await page.setViewportSize({ width: 400, height: 568 });
  await page.waitForFunction((before) => document.getElementById("invite").style.fontSize !== before, size);
  assert.ok(parseFloat((await fitted())[0]) > pixels);

  await field.fill(LINK);
  assert.equal((await fitted())[0], "");
});
