// The main page's frame in headless Chromium, with the stub bridge and the fake clock: clicks,
// keys, reloads, page events and drops.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { contact, group, jobView, snapshot, socialView } from "./fixtures.mjs";
import { launch, openPage, stopClock } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const ADA = "a".repeat(64);
const BO = "b".repeat(64);
const TWO_FRIENDS = [contact({ id: ADA, name: "Ada" }), contact({ id: BO, name: "Bo", online: false })];
const PATHS = ["/home/me/a b.txt", "/home/me/100%.txt"];

function commands({ snap = snapshot({ contacts: TWO_FRIENDS }), social = socialView(), folders = [], update = null } = {}) {
  return {
    snapshot: { value: snap },
    social_state: { value: social },
    shared_folders: { value: folders },
    check_update: { value: update },
    open_chat: { value: null },
    act: { value: null },
  };
}

// The main page, started: its first render is in and it listens to drops.
async function mainPage(t, table = commands(), { started = true } = {}) {
  const shown = await openPage(browser, "main", { commands: table });
  t.after(shown.close);
  const { page } = shown;
  await page.setViewportSize({ width: 392, height: 568 });
  await page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  if (started) await page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop"));
  return shown;
}

const view = (page) => page.evaluate(() => [window.main.state.view, window.main.state.currentId]);
const argsOf = (page, command) =>
  page.evaluate((name) => window.__stub.calls.filter((call) => call.command === name).map((call) => call.args), command);
const acts = async (page) => (await argsOf(page, "act")).map((args) => args.action);
// The window operations after the version query of the start.
const windowCalls = (page) => page.evaluate(() => window.__stub.windowCalls.filter((call) => call !== "version"));
const settled = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

test("a friend's row: a double click opens the conversation, a single one the send view at 380 ms", async (t) => {
  const { page } = await mainPage(t);
  await stopClock(page);
  const ada = page.locator(`.buddy[data-target="${ADA}"] .who`);

  await ada.click();
  await page.clock.runFor(200);
  await ada.click();
  await page.clock.runFor(1000);
  assert.deepEqual(await argsOf(page, "open_chat"), [{ id: ADA }]);
  assert.deepEqual(await view(page), ["friends", ""]);

  await ada.click();
  await page.clock.runFor(379);
  assert.deepEqual(await view(page), ["friends", ""]);
  await page.clock.runFor(1);
  assert.deepEqual(await view(page), ["send", ADA]);
  assert.equal(await page.locator(".send h1").textContent(), "Ada");

  // A first click on one friend and a second on another are two single clicks.
  await page.locator(".back [data-a=friends]").click();
  await ada.click();
  await page.locator(`.buddy[data-target="${BO}"] .who`).click();
  await page.clock.runFor(380);
  assert.deepEqual(await view(page), ["send", BO]);

  // The keyboard opens the send view at once.
  await page.keyboard.press("Escape");
  await page.locator(`.buddy[data-target="${ADA}"] .who`).focus();
  await page.keyboard.press("Enter");
  assert.deepEqual(await view(page), ["send", ADA]);
  assert.equal((await argsOf(page, "open_chat")).length, 1);
});

test("a new friend request while on Transfers switches to Friends; a known one does not", async (t) => {
  const table = commands({ snap: snapshot({ contacts: [...TWO_FRIENDS, contact({ id: "c".repeat(64), status: "incoming" })] }) });
  const { page } = await mainPage(t, table);
  await page.locator(".tab[data-a=transfers]").click();

  const reloaded = async (contacts) => {
    const before = (await argsOf(page, "snapshot")).length;
    await page.evaluate((answer) => {
      window.__stub.answer("snapshot", { value: answer });
      window.__stub.emit("change", null);
    }, snapshot({ contacts }));
    await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.command === "snapshot").length > n, before);
    await settled(page);
    return (await view(page))[0];
  };
  const known = contact({ id: "c".repeat(64), status: "incoming" });
  assert.equal(await reloaded([...TWO_FRIENDS, known]), "transfers");
  assert.equal(await reloaded([...TWO_FRIENDS, known, contact({ id: "d".repeat(64), status: "outgoing" })]), "transfers");
  assert.equal(await reloaded([...TWO_FRIENDS, known, contact({ id: "e".repeat(64), status: "incoming" })]), "friends");
  // Two requests and 3 unread messages; no badge on Transfers without unfinished jobs.
  await page.evaluate(() => window.__stub.answer("social_state", { value: { ...window.main.state.social, unread: { x: 3 } } }));
  await reloaded([...TWO_FRIENDS, known, contact({ id: "e".repeat(64), status: "incoming" })]);
  assert.deepEqual(await page.locator(".tab").allTextContents(), ["Friends5", "Transfers"]);
});

for (const [where, setUp, expected] of [
  ["with an offer presented", commands({ snap: snapshot({ contacts: TWO_FRIENDS, jobs: [jobView({ incoming: true, phase: "incoming" })] }) }), { calls: [], view: "friends" }],
  ["on the friends list", commands(), { calls: ["hide"], view: "friends" }],
  ["in the add view", commands(), { calls: [], view: "friends", open: "add" }],
]) {
  test(`Escape ${where}`, async (t) => {
    const { page } = await mainPage(t, setUp);
    if (expected.open) await page.locator(`footer [data-a=${expected.open}]`).click();
    await page.keyboard.press("Escape");
    await settled(page);
    assert.deepEqual(await windowCalls(page), expected.calls);
    assert.equal((await view(page))[0], expected.view);
  });
}

// The centre of `selector`'s box in physical pixels at `ratio`.
async function point(page, selector, ratio = 1) {
  const box = await page.locator(selector).boundingBox();
  return { x: (box.x + box.width / 2) * ratio, y: (box.y + box.height / 2) * ratio };
}
const dragDrop = (page, type, paths, position) =>
  page.evaluate(([kind, list, at]) => window.__stub.dragDrop(kind, list, at), [type, paths, position]);
const marked = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".over")].map((row) => row.dataset.target.slice(0, 1)));

test("files dragged over one friend and dropped between rows ask for the recipient", async (t) => {
  const { page } = await mainPage(t);
  const ada = await point(page, `.buddy[data-target="${ADA}"] .who`);
  const bo = await point(page, `.buddy[data-target="${BO}"] .who`);
  const between = await point(page, "footer");
  await dragDrop(page, "enter", PATHS, ada);
  assert.deepEqual(await marked(page), ["a"]);
  // The marked row shows its hint with the upload icon, drawn once, also after a render.
  const hint = page.locator(`.buddy[data-target="${ADA}"] .drop-hint`);
  for (const again of [false, true]) {
    if (again) await page.evaluate(() => window.main.render());
    assert.ok(await hint.isVisible());
    assert.equal(await hint.locator("svg path").count(), 1);
  }
  await dragDrop(page, "over", [], bo);
  assert.deepEqual(await marked(page), ["b"]);
  await dragDrop(page, "drop", PATHS, between);
  assert.deepEqual(await marked(page), []);
  assert.deepEqual(await view(page), ["choose", ""]);
  assert.deepEqual(await acts(page), []);

  // Choosing a friend sends the pending paths to it.
  await page.evaluate(() => window.__stub.answer("act", { value: "T1" }));
  await page.locator(`.buddy[data-target="${ADA}"] [data-a=deliver]`).click();
  await page.waitForFunction(() => window.main.state.view === "transfers");
  assert.deepEqual(await acts(page), [{ type: "drop", id: ADA, paths: PATHS }]);
});

test("a drop on a row goes to that friend with the paths as given, at any pixel ratio", async (t) => {
  const { page } = await mainPage(t);
  await page.evaluate(() => Object.defineProperty(window, "devicePixelRatio", { get: () => 2 }));
  const bo = await point(page, `.buddy[data-target="${BO}"] .who`, 2);
  await dragDrop(page, "enter", PATHS, bo);
  assert.deepEqual(await marked(page), ["b"]);
  // act answers null (nothing sent): the view stays.
  await dragDrop(page, "drop", PATHS, bo);
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === "act"));
  await settled(page);
  assert.deepEqual(await view(page), ["friends", ""]);
  await page.evaluate(() => window.__stub.answer("act", { value: "T1" }));
  await dragDrop(page, "drop", PATHS, bo);
  await page.waitForFunction(() => window.main.state.view === "transfers");
  assert.deepEqual(await acts(page), [
    { type: "drop", id: BO, paths: PATHS },
    { type: "drop", id: BO, paths: PATHS },
  ]);

  // In the send view the empty area belongs to its friend.
  await page.evaluate((id) => window.main.navigate("send", id), ADA);
  await dragDrop(page, "drop", PATHS, await point(page, ".back h2", 2));
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.command === "act").length === 3);
  assert.deepEqual((await acts(page)).at(-1), { type: "drop", id: ADA, paths: PATHS });
});

test("a drop with no friend at all, or while an offer shows, sends nothing", async (t) => {
  const { page } = await mainPage(t, commands({ snap: snapshot() }));
  await dragDrop(page, "drop", PATHS, { x: 100, y: 300 });
  assert.equal(await page.locator("#toast").textContent(), "Add a friend first.");

  const offer = jobView({ incoming: true, phase: "incoming" });
  await page.evaluate((answer) => {
    window.__stub.answer("snapshot", { value: answer });
    window.__stub.emit("change", null);
  }, snapshot({ contacts: TWO_FRIENDS, jobs: [offer] }));
  await page.locator(".offer").waitFor();
  assert.equal(await page.locator(".panel").getAttribute("inert"), "");
  const bo = await point(page, `.buddy[data-target="${BO}"]`);
  await dragDrop(page, "enter", PATHS, bo);
  await dragDrop(page, "drop", PATHS, bo);
  assert.deepEqual(await marked(page), []);
  assert.deepEqual(await acts(page), []);
});

test("progress updates a shown meter in place and stops at 100%", async (t) => {
  const sending = jobView({ id: "J1", phase: "sending", size: 1000, progress: 0 });
  const done = jobView({ id: "J2", phase: "done", size: 1000, progress: 1000 });
  const { page } = await mainPage(t, commands({ snap: snapshot({ contacts: TWO_FRIENDS, jobs: [sending, done] }) }));
  const markup = () => page.evaluate(() => document.getElementById("app").innerHTML);
  const progress = (id, bytes) => page.evaluate(([i, b]) => window.__stub.emit("progress", [i, b]), [id, bytes]);

  // On the friends list the meter is not shown: nothing on screen changes.
  const friends = await markup();
  await progress("J1", 500);
  await progress("nope", 500);
  assert.equal(await markup(), friends);

  await page.locator(".tab[data-a=transfers]").click();
  const meter = page.locator("#meter-J1");
  assert.equal(await meter.locator(".percent").textContent(), "50%");
  await page.evaluate(() => {
    window.meterNode = document.getElementById("meter-J1");
  });
  for (const [bytes, percent] of [
    [999, 99],
    [1000, 100],
    [5000, 100],
  ]) {
    await progress("J1", bytes);
    assert.equal(await meter.locator(".percent").textContent(), `${percent}%`);
    assert.equal(await meter.locator("progress").evaluate((bar) => bar.value), percent);
  }
  // A finished job's progress stays as it was.
  await progress("J2", 10);
  assert.equal(await page.evaluate(() => window.main.state.snapshot.jobs[1].progress), 1000);
  assert.ok(await page.evaluate(() => window.meterNode === document.getElementById("meter-J1")), "no render");
});

test("a first load that fails still lets the next change load the page, with drops and update checks", async (t) => {
  const table = { ...commands(), snapshot: { error: "Couldn't load the friends list." } };
  const { page } = await mainPage(t, table);
  assert.equal(await page.locator("#toast").textContent(), "Couldn't load the friends list.");
  assert.equal(await page.locator("#app").innerHTML(), "");
  assert.equal((await argsOf(page, "check_update")).length, 1);

  await page.evaluate((answer) => {
    window.__stub.answer("snapshot", { value: answer });
    window.__stub.emit("change", null);
  }, snapshot({ contacts: TWO_FRIENDS }));
  await page.locator(".buddy").first().waitFor();
  const ada = await point(page, `.buddy[data-target="${ADA}"]`);
  await dragDrop(page, "drop", PATHS, ada);
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === "act"));
  assert.deepEqual(await acts(page), [{ type: "drop", id: ADA, paths: PATHS }]);
});

test("a change while typing an invite keeps the text, the caret and the selection", async (t) => {
  const { page } = await mainPage(t);
  await page.locator("footer [data-a=add]").click();
  assert.equal(await page.evaluate(() => document.activeElement.id), "invite");
  await page.keyboard.type("🦊🐙 pine cone");
  await page.evaluate(() => {
    const field = document.getElementById("invite");
    field.setSelectionRange(5, 9, "backward");
    window.oldField = field;
  });
  await page.evaluate(() => window.__stub.emit("change", null));
  await page.waitForFunction(() => document.getElementById("invite") !== window.oldField);
  assert.deepEqual(
    await page.evaluate(() => {
      const field = document.activeElement;
      return [field.id, field.value, field.selectionStart, field.selectionEnd, field.selectionDirection];
    }),
    ["invite", "🦊🐙 pine cone", 5, 9, "backward"],
  );
});

test("widget-contact: a group picks files, a friend with a running transfer shows Transfers, else Send", async (t) => {
  const running = jobView({ peer: BO, phase: "waiting" });
  const table = commands({
    snap: snapshot({ contacts: TWO_FRIENDS, jobs: [running] }),
    social: socialView({ groups: [group({ id: "g-x", name: "X", members: [ADA] })] }),
  });
  const { page } = await mainPage(t, table);
  const contactEvent = async (id) => {
    await page.evaluate((payload) => window.__stub.emit("widget-contact", payload), id);
    await settled(page);
    return view(page);
  };
  assert.deepEqual(await contactEvent(ADA), ["send", ADA]);
  assert.deepEqual(await contactEvent(BO), ["transfers", ""]);
  await contactEvent("g-x");
  assert.deepEqual(await acts(page), [{ type: "pick", id: "g-x", folder: false, note: "" }]);
});

test("the header: pin, the dots, the offline banner", async (t) => {
  const table = commands({
    snap: snapshot({ contacts: TWO_FRIENDS, offline: true }),
    folders: [{ id: "f1", name: "Photos", status: "invited" }],
    update: "1.1.0",
  });
  const { page } = await mainPage(t, table);
  await page.locator("[data-a=settings].dot").waitFor();
  assert.equal(await page.locator(".error.offline").textContent(), "Unable to connect. Retrying…");
  assert.equal(await page.locator("[data-a=shares]").getAttribute("class"), "tool dot");
  const pin = page.locator("[data-a=pin]");
  assert.equal(await pin.getAttribute("aria-label"), "Keep on top");
  await pin.click();
  await page.locator("[data-a=pin].on").waitFor();
  assert.equal(await pin.getAttribute("title"), "Unpin window");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.a), "pin");
  await page.locator("[data-a=settings]").click();
  assert.equal(await page.locator("[data-a=settings]").getAttribute("class"), "tool on");
  await page.locator("[data-a=settings]").click();
  assert.deepEqual(await view(page), ["friends", ""]);
  await page.locator("[data-a=hide]").click();
  assert.deepEqual(await windowCalls(page), ["setAlwaysOnTop true", "hide"]);
});

test("the invite form: a second submit while the first runs is ignored, a failure keeps the text", async (t) => {
  const { page } = await mainPage(t, { ...commands(), act: { hold: true } });
  await page.locator("footer [data-a=add]").click();
  await page.keyboard.type("https://example.test/#invite");
  await page.keyboard.press("Enter");
  const submit = page.locator("#join [type=submit]");
  await page.waitForFunction(() => window.__stub.heldCount() === 1);
  assert.equal(await submit.textContent(), "Checking invite…");
  assert.equal(await submit.isDisabled(), true);
  await page.locator("#invite").press("Enter");
  await settled(page);
  assert.equal(await page.evaluate(() => window.__stub.heldCount()), 1);

  await page.evaluate(() => window.__stub.settle(0, { error: "This invite has expired." }));
  await page.locator("#toast.show").waitFor();
  assert.equal(await page.locator("#toast").textContent(), "This invite has expired.");
  assert.equal(await submit.textContent(), " Send friend request");
  assert.equal(await page.locator("#invite").inputValue(), "https://example.test/#invite");
  assert.deepEqual(await acts(page), [{ type: "add", code: "https://example.test/#invite" }]);
});

test("a reload keeps the list's scroll offset; navigation starts at the top", async (t) => {
  const many = Array.from({ length: 40 }, (_, i) => contact({ id: i.toString(16).padStart(64, "0"), name: `F${i}` }));
  const { page } = await mainPage(t, commands({ snap: snapshot({ contacts: many }) }));
  await page.addStyleTag({ content: ".scroll { height: 200px; overflow: auto; }" });
  await page.evaluate(() => {
    document.querySelector(".scroll").scrollTop = 300;
    window.__stub.emit("change", null);
  });
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.command === "snapshot").length === 2);
  await settled(page);
  assert.equal(await page.evaluate(() => document.querySelector(".scroll").scrollTop), 300);
  await page.locator(".tab[data-a=transfers]").click();
  await page.locator(".tab[data-a=friends]").click();
  assert.equal(await page.evaluate(() => document.querySelector(".scroll").scrollTop), 0);
});

// Rows out of sight skip layout at a stand-in height, and a render makes every row anew: the
// restored offset must still show the rows it showed, at the same place.
for (const [list, state] of [
  [
    "friends",
    () => {
      const contacts = Array.from({ length: 120 }, (_, i) =>
        contact({ id: i.toString(16).padStart(64, "0"), name: `F${i}`, status: i < 6 ? ["incoming", "outgoing"][i % 2] : "friend" }),
      );
      const groups = Array.from({ length: 6 }, (_, g) =>
        group({ id: `g-${g}`, name: `G${g}`, collapsed: g === 2, members: contacts.slice(g * 15, g * 15 + 25).map((c) => c.id) }),
      );
      return { snap: snapshot({ contacts }), social: socialView({ groups }) };
    },
  ],
  [
    "transfers",
    () => {
      const phases = ["sending", "done", "waiting", "failed"];
      const jobs = Array.from({ length: 60 }, (_, i) =>
        jobView({
          id: `J${i}`,
          phase: phases[i % 4],
          name: i % 3 ? "Bo" : "Someone with a name long enough to wrap",
          note: i % 5 ? "" : "A note",
          finished: i % 2 ? 1772366400 : null,
        }),
      );
      return { snap: snapshot({ contacts: TWO_FRIENDS, jobs }) };
    },
  ],
]) {
  test(`a render keeps the rows in sight of a scrolled ${list} list`, async (t) => {
    const { page } = await mainPage(t, commands(state()));
    await page.evaluate((name) => window.main.navigate(name), list);
    // What the list shows once the rows that came into sight are laid out: the same layout over
    // a few frames in a row.
    const inSight = () =>
      page.evaluate(async () => {
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        const list = document.querySelector(".scroll");
        const box = list.getBoundingClientRect();
        const layout = () => `${list.scrollTop} ${[...list.children].map((row) => row.offsetHeight).join(" ")}`;
        for (let frames = 0, last = "", same = 0; frames < 100 && same < 5; frames++) {
          await frame();
          same = layout() === last ? same + 1 : 0;
          last = layout();
        }
        // The row at each height, or the next one when the height falls in the gap between two.
        return [1, 150, 300].map((y) => {
          const row = [...list.children].find((child) => child.getBoundingClientRect().bottom > box.top + y);
          return `${row.textContent.slice(0, 40)} at ${Math.round(row.getBoundingClientRect().top - box.top)}`;
        });
      });
    for (const offset of [1400, 3100]) {
      await page.evaluate((top) => {
        document.querySelector(".scroll").scrollTop = top;
      }, offset);
      const before = await inSight();
      const loads = (await argsOf(page, "snapshot")).length;
      await page.evaluate(() => window.__stub.emit("change", null));
      await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.command === "snapshot").length > n, loads);
      await settled(page);
      assert.deepEqual(await inSight(), before, `at ${offset}`);
    }
  });

  // Rows far down a long list get their icons only as they come near: they must be drawn by the
  // time the rows show, whether the list scrolls, renders at an offset or the window grows.
  test(`the rows in sight of a long ${list} list show their icons`, async (t) => {
    const { page } = await mainPage(t, commands(state()));
    await page.evaluate((name) => window.main.navigate(name), list);
    // The icons in the rows that show, and how many of them are blank, before the next frame
    // paints: after that frame's scrolling and resizing are handled, or right after a render at
    // `renderAt`.
    const iconsInSight = (renderAt = null) =>
      page.evaluate(async (top) => {
        const list = () => document.querySelector(".scroll");
        if (top === null) await new Promise((resolve) => requestAnimationFrame(resolve));
        else {
          list().scrollTop = top;
          window.main.render();
        }
        const box = list().getBoundingClientRect();
        const rows = [...list().children].filter((row) => {
          const { top, bottom } = row.getBoundingClientRect();
          return bottom > box.top && top < box.bottom;
        });
        // Every icon and every icon button (a tool button shows nothing but its icon).
        const icons = rows.flatMap((row) => [...row.querySelectorAll("svg, .tool")]).filter((icon) => icon.checkVisibility());
        return { icons: icons.length, blank: icons.filter((icon) => !icon.querySelector("path")).length };
      }, renderAt);
    const assertDrawn = ({ icons, blank }, where) => {
      assert.ok(icons > 5, `${icons} icons ${where}`);
      assert.equal(blank, 0, where);
    };
    for (const offset of [1400, 3100, 1e6]) {
      await page.evaluate((top) => {
        document.querySelector(".scroll").scrollTop = top;
      }, offset);
      assertDrawn(await iconsInSight(), `scrolled to ${offset}`);
    }
    assertDrawn(await iconsInSight(2000), "right after a render at 2000");
    await page.setViewportSize({ width: 392, height: 1600 });
    assertDrawn(await iconsInSight(), "in a taller window");
  });
}

test("a friend's menu: arrows wrap, Escape closes only the menu, an entry closes it and acts", async (t) => {
  const social = socialView({ groups: [group({ members: [ADA] }), group({ id: "g-2", name: "Climbing" })] });
  const { page } = await mainPage(t, commands({ social }));
  // Tall enough for the menu to open below its button, leaving the button free to click.
  await page.setViewportSize({ width: 392, height: 800 });
  await page.locator(`.buddy[data-target="${ADA}"] [data-a=more]`).click();
  const menu = page.locator(".friend-menu");
  const focused = () => page.evaluate(() => [document.activeElement.dataset.a, document.activeElement.dataset.id]);
  assert.deepEqual(await focused(), ["chat", ADA]);
  assert.deepEqual(await menu.locator("[data-a=membership]").evaluateAll((all) => all.map((b) => b.getAttribute("aria-checked"))), ["true", "false"]);
  await page.keyboard.press("ArrowUp");
  assert.deepEqual(await focused(), ["remove", ADA]);
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await focused(), ["chat", ADA]);
  await page.keyboard.press("Escape");
  assert.equal(await menu.count(), 0);
  assert.deepEqual(await windowCalls(page), []);

  // The menu's button closes it again; a click elsewhere closes it too.
  const more = page.locator(`.buddy[data-target="${ADA}"] [data-a=more]`);
  await more.click();
  await more.click();
  assert.equal(await menu.count(), 0);
  await more.click();
  await page.locator("header.bar").click({ position: { x: 150, y: 10 } });
  assert.equal(await menu.count(), 0);

  await more.click();
  await menu.locator("[data-a=chat]").click();
  assert.equal(await menu.count(), 0);
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === "open_chat"));
  assert.deepEqual(await argsOf(page, "open_chat"), [{ id: ADA }]);
});

test("the welcome view: the name field has the focus, the form renames and opens the friends list", async (t) => {
  const { page } = await mainPage(t, commands({ snap: snapshot({ name: "" }) }));
  assert.equal(await page.locator("h1").textContent(), "Welcome to Ostrel");
  assert.equal(await page.evaluate(() => document.activeElement.id), "name");
  // No header tools before a name is set: only "hide".
  assert.deepEqual(await page.locator("header [data-a]").evaluateAll((all) => all.map((b) => b.dataset.a)), ["hide"]);
  await page.keyboard.type("  Ada  ");
  await page.evaluate((answer) => window.__stub.answer("snapshot", { value: answer }), snapshot({ name: "Ada" }));
  await page.keyboard.press("Enter");
  await page.locator(".tabs").waitFor();
  assert.deepEqual(await acts(page), [{ type: "rename", name: "  Ada  " }]);
  assert.deepEqual(await view(page), ["friends", ""]);
});

test("speed sets the meter's text of a receiving job only", async (t) => {
  const receiving = jobView({ id: "R1", phase: "receiving", incoming: true, size: 1000 });
  const sending = jobView({ id: "S1", phase: "sending", size: 1000 });
  const { page } = await mainPage(t, commands({ snap: snapshot({ contacts: TWO_FRIENDS, jobs: [receiving, sending] }) }));
  await page.locator(".tab[data-a=transfers]").click();
  await page.evaluate(() => {
    window.__stub.emit("speed", ["R1", 1_500_000]);
    window.__stub.emit("speed", ["S1", 2_000_000]);
  });
  assert.equal(await page.locator("#meter-R1 .speed").textContent(), "1.5 MB/s");
  assert.equal(await page.locator("#meter-S1 .speed").count(), 0);
  assert.equal(await page.evaluate(() => "speed" in window.main.state.snapshot.jobs[1]), false);
});
