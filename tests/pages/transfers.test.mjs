// The main page's views that move files, in headless Chromium with the stub bridge: the send and
// choose views, the transfer rows with their pictures and batches, the history, the offer with
// its folder entries, and the option and react sheets.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { JPEG, contact, entry, jobView, snapshot, socialView } from "./fixtures.mjs";
import { dialogsGone, launch, openMainPage } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const ADA = "a".repeat(64);
const BO = "b".repeat(64);
const FRIENDS = [contact({ id: ADA, name: "Ada" }), contact({ id: BO, name: "Bo", online: false })];
const id = (n) => `J${String(n).padStart(21, "0")}`;

function commands({ jobs = [], social = socialView(), act = { value: null }, entries = { value: [] }, previous = null } = {}) {
  return {
    snapshot: { value: snapshot({ contacts: FRIENDS, jobs, previous }) },
    social_state: { value: social },
    shared_folders: { value: [] },
    check_update: { value: null },
    open_chat: { value: null },
    social_edit: { value: null },
    offer_entries: entries,
    act,
  };
}

// The main page, started and showing `view`.
async function mainPage(t, table, view = "transfers") {
  const shown = await openMainPage(browser, table, view);
  t.after(shown.close);
  return shown;
}

const actsOf = (page, ...types) =>
  page.evaluate(
    (wanted) =>
      window.__stub.calls
        .filter((call) => call.command === "act" && (wanted.length === 0 || wanted.includes(call.args.action.type)))
        .map((call) => call.args.action),
    types,
  );
const callsOf = (page, command) =>
  page.evaluate((name) => window.__stub.calls.filter((call) => call.command === name).map((call) => call.args), command);
// Replaces what "snapshot" answers and lets the page reload as on a "change" event.
async function change(page, jobs) {
  await page.evaluate((list) => {
    const snap = JSON.parse(JSON.stringify(window.main.state.snapshot));
    snap.jobs = list;
    window.__stub.answer("snapshot", { value: snap });
    window.__stub.emit("change", null);
  }, jobs);
  await page.waitForFunction((list) => JSON.stringify(window.main.state.snapshot.jobs) === JSON.stringify(list), jobs);
}
const texts = (page, selector) => page.locator(selector).allTextContents();
const whenLoaded = (page, selector) =>
  page.waitForFunction((s) => [...document.querySelectorAll(s)].every((b) => !b.disabled && b.querySelector("img")?.complete), selector);

const PREVIEWS = { byAction: { preview: { value: JPEG } }, otherwise: { value: null } };

test("one image: the picture leads the row; once done and loaded the title opens it", async (t) => {
  const sending = jobView({ id: id(1), phase: "sending", images: [[0, "photo.jpg"]] });
  const { page } = await mainPage(t, commands({ jobs: [sending], act: PREVIEWS }));
  const row = page.locator("article.job");
  assert.equal(await row.locator("> :first-child").getAttribute("data-a"), "zoom");
  assert.equal(await row.locator("> :first-child").getAttribute("title"), "Preview photo.jpg");
  assert.equal(await row.locator(".tile").count(), 0);
  await whenLoaded(page, "button.picture");
  assert.match(await row.locator("button.picture img").getAttribute("src"), /^data:image\/jpeg;base64,\/9j\//);

  const done = { ...sending, phase: "done", finished: 1772366400 };
  await change(page, [done]);
  const title = row.locator("button.title");
  assert.equal(await title.textContent(), "photo.jpg");
  await whenLoaded(page, "button.picture");
  await page.waitForFunction(() => !document.querySelector("button.title").disabled);
  await title.click();
  await row.locator("button.picture").click();
  const opened = await actsOf(page, "openImage");
  assert.deepEqual(opened, [
    { type: "openImage", id: id(1), index: 0 },
    { type: "openImage", id: id(1), index: 0 },
  ]);
  // One request per key: the "zoom" picture while sending and the "image" one once done.
  assert.deepEqual(await actsOf(page, "preview"), [
    { type: "preview", id: id(1), index: 0 },
    { type: "preview", id: id(1), index: 0 },
  ]);
  // Opening the file does not reload.
  assert.equal((await callsOf(page, "snapshot")).length, 2);
});

test("three images show as a strip of three below the row's icon", async (t) => {
  const images = [
    [0, "a.jpg"],
    [1, "b.jpg"],
    [2, "c.jpg"],
  ];
  const job = jobView({ id: id(1), phase: "receiving", items: 3, names: ["a.jpg", "b.jpg", "c.jpg"], folders: [false, false, false], images });
  const { page } = await mainPage(t, commands({ jobs: [job], act: PREVIEWS }));
  assert.equal(await page.locator("article.job > .tile").count(), 1);
  assert.deepEqual(
    await page.locator(".pictures button.picture").evaluateAll((buttons) => buttons.map((b) => b.title)),
    ["Preview a.jpg", "Preview b.jpg", "Preview c.jpg"],
  );
  await whenLoaded(page, ".pictures button.picture");
  assert.deepEqual(
    (await actsOf(page, "preview")).map((action) => action.index),
    [0, 1, 2],
  );
});

test("a preview that is null or broken hides its button and keeps the file icon", async (t) => {
  const one = jobView({ id: id(1), phase: "sending", images: [[0, "photo.jpg"]] });
  const two = jobView({ id: id(2), phase: "sending", images: [[0, "other.jpg"]] });
  for (const [answer, why] of [
    [{ value: null }, "null"],
    [{ value: "bm90IGEgSlBFRw==" }, "broken"],
    [{ error: "No preview." }, "failed"],
  ]) {
    const { page } = await mainPage(t, commands({ jobs: [one, two], act: { byAction: { preview: answer } } }));
    await page.waitForFunction(() => document.querySelectorAll("button.picture.missing").length === 2);
    assert.equal(await page.locator("article.job > .tile").count(), 2, why);
    assert.equal(await page.locator("button.picture:visible").count(), 0, why);
    // A render keeps them missing without asking again.
    await change(page, [one, two]);
    assert.equal(await page.locator("article.job > .tile").count(), 2, why);
    assert.equal((await actsOf(page, "preview")).length, 2, why);
    assert.equal(await page.locator("#toast").textContent(), "", why);
  }
});

test("an incoming offer's picture opens the viewer, not the system's viewer", async (t) => {
  const offer = jobView({ id: id(1), phase: "incoming", incoming: true, images: [[0, "photo <1>.jpg"]] });
  const { page } = await mainPage(t, commands({ jobs: [offer], act: PREVIEWS }));
  assert.equal(await page.locator(".offer-badge").count(), 0);
  assert.equal(await page.locator(".offer-grid.count-1 button.picture").count(), 1);
  await whenLoaded(page, ".offer button.picture");
  await page.locator(".offer button.picture").click();
  const viewer = page.locator("dialog.zoom");
  assert.equal(await viewer.getAttribute("aria-label"), "photo <1>.jpg");
  assert.equal(await viewer.locator("img").getAttribute("alt"), "photo <1>.jpg");
  assert.equal(await viewer.locator("button").getAttribute("aria-label"), "Close preview");
  assert.equal((await actsOf(page, "openImage")).length, 0);
  await viewer.locator("img").click();
  await dialogsGone(page);

  // A viewer whose picture went away with its offer closes.
  await page.locator(".offer button.picture").click();
  await change(page, []);
  await dialogsGone(page);
});

test("status lines by phase, with the size on one line", async (t) => {
  const cases = [
    [{ phase: "queued" }, "Waiting for Ada to come online"],
    [{ phase: "waiting" }, "Waiting for Ada"],
    [{ phase: "sending", paused: true }, "Waiting to resume"],
    [{ phase: "receiving", incoming: true }, "Receiving from Ada"],
    [{ phase: "saving", incoming: true }, "Saving"],
    [{ phase: "done", incoming: true, path: "/home/me/Downloads/photo (2).jpg" }, "Received from Ada"],
    [{ phase: "done" }, "Sent to Ada"],
    [{ phase: "declined" }, "Declined · Ada"],
    [{ phase: "cancelled" }, "Cancelled · Ada"],
    [{ phase: "failed" }, "Transfer failed · Ada"],
    [{ phase: "failed", error: "Disk full <sda>." }, "Disk full <sda>. · Ada"],
  ];
  const jobs = cases.map(([o], i) => jobView({ id: id(i), size: 1500, finished: 1772366400, ...o }));
  const { page } = await mainPage(t, commands({ jobs }));
  const shown = new Map();
  for (const [i] of cases.entries()) {
    const row = page.locator("article.job").filter({ has: page.locator(`[data-id="${id(i)}"]`) }).first();
    shown.set(i, await row.locator(".status").textContent());
  }
  for (const [i, [, text]] of cases.entries()) assert.equal(shown.get(i), `${text} · 1.5\u00a0KB`);

  // A done receive is titled by where it was saved, with its path breakable and revealable.
  const received = page.locator("article.job.done").first();
  assert.equal(await received.locator(".title").textContent(), "photo (2).jpg");
  assert.equal(await received.locator(".path").innerHTML(), "/<wbr>home/<wbr>me/<wbr>Downloads/<wbr>photo (2).jpg");
  await received.locator("[data-a=reveal]").click();
  assert.deepEqual(await actsOf(page, "showFolder"), [{ type: "showFolder", id: id(5), previous: false }]);
  assert.equal(await received.locator(".side span").textContent(), "Mar 1, 12:00 PM");
});

test("the row's buttons: options only for own waiting or queued jobs, react when done and shared", async (t) => {
  const jobs = [
    jobView({ id: id(1), phase: "queued" }),
    jobView({ id: id(2), phase: "waiting", incoming: true }),
    jobView({ id: id(3), phase: "sending" }),
    jobView({ id: id(4), phase: "done", shared: true, note: "For <you>", names: ["a", "b", "c"], items: 3 }),
    jobView({ id: id(5), phase: "done", shared: false }),
  ];
  const social = socialView({ reactions: { [id(4)]: ["", "🎉"] } });
  const { page } = await mainPage(t, commands({ jobs, social }));
  const buttons = await page
    .locator("article.job")
    .evaluateAll((rows) => rows.map((row) => [...row.querySelectorAll(".side button")].map((b) => b.dataset.a).join(" ")));
  assert.deepEqual(buttons, ["options cancel", "cancel", "cancel", "react dismiss", "dismiss"]);
  const shared = page.locator("article.job").nth(3);
  assert.equal(await shared.locator(".title").textContent(), "a + 2 more");
  assert.equal(await shared.locator(".note").textContent(), "For <you>");
  assert.deepEqual(await shared.locator(".reactions span").evaluateAll((s) => s.map((e) => [e.title, e.textContent])), [["Ada", "🎉"]]);

  await shared.locator("[data-a=react]").click();
  const sheet = page.locator("dialog.sheet");
  assert.equal(await sheet.getAttribute("aria-label"), "React");
  assert.deepEqual(await sheet.locator(".emoji-choices button").allTextContents(), ["👍", "❤️", "😂", "😮", "🎉"]);
  await sheet.locator("button", { hasText: "❤️" }).click();
  await dialogsGone(page);
  await page.waitForFunction(() => window.__stub.calls.some((call) => call.command === "social_edit"));
  assert.deepEqual(await callsOf(page, "social_edit"), [{ action: { type: "react", id: id(4), text: "❤️" } }]);
});

test("transfer options send only what changed", async (t) => {
  const queued = jobView({ id: id(1), phase: "queued", hours: 24, note: "Monday" });
  const cases = [
    [async () => {}, []],
    [(sheet) => sheet.locator("#edit-note").fill("  Tuesday \n"), [{ type: "note", id: id(1), note: "Tuesday" }]],
    [(sheet) => sheet.locator("#edit-note").fill(" Monday "), []],
    [(sheet) => sheet.locator("#edit-hours").selectOption("0"), [{ type: "expiry", id: id(1), hours: 0 }]],
    [
      async (sheet) => {
        await sheet.locator("#edit-hours").selectOption("168");
        await sheet.locator("#edit-note").fill("");
      },
      [
        { type: "expiry", id: id(1), hours: 168 },
        { type: "note", id: id(1), note: "" },
      ],
    ],
  ];
  for (const [changes, sent] of cases) {
    const { page } = await mainPage(t, commands({ jobs: [queued] }));
    await page.locator("[data-a=options]").click();
    const sheet = page.locator("dialog.sheet");
    assert.equal(await sheet.getAttribute("aria-label"), "Transfer options");
    assert.deepEqual(await sheet.locator("option").allTextContents(), ["1 hour", "12 hours", "24 hours", "3 days", "7 days", "Never"]);
    assert.equal(await sheet.locator("#edit-hours").inputValue(), "24");
    assert.equal(await sheet.locator("#edit-note").inputValue(), "Monday");
    await changes(sheet);
    await sheet.locator("button[type=submit]").click();
    await dialogsGone(page);
    await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.command === "snapshot").length >= n + 1, sent.length);
    assert.deepEqual(await actsOf(page, "expiry", "note"), sent);
  }
});

test("batches fold jobs of one send in the same list; a job alone in its list is an ordinary row", async (t) => {
  const jobs = [
    jobView({ id: id(1), phase: "sending", peer: ADA }),
    jobView({ id: id(2), phase: "done", peer: BO, name: "Bo", finished: 1772366400 }),
    jobView({ id: id(3), phase: "queued", peer: ADA }),
    jobView({ id: id(4), phase: "queued", peer: BO, name: "Bo" }),
    jobView({ id: id(5), phase: "done", peer: BO, name: "Bo", finished: 1772366400 }),
  ];
  const social = socialView({
    batches: [
      { name: "Split", ids: [id(1), id(2)] },
      { name: "Family <3>", ids: [id(3), id(4), id(5)] },
    ],
  });
  const { page } = await mainPage(t, commands({ jobs, social }));
  // "Split" has one job in each list; "Family" has two unfinished ones and one finished.
  assert.deepEqual(await texts(page, "button.batch"), ["  Family <3> 0/2 delivered"]);
  const order = () =>
    page.locator(".scroll > *").evaluateAll((nodes) =>
      nodes.map((n) => (n.matches(".batch-block") ? `batch:${n.querySelectorAll("article").length}` : n.className)),
    );
  assert.deepEqual(await order(), ["job sending", "batch:0", "history-bar", "job done", "job done"]);
  assert.equal(await page.locator("button.batch").getAttribute("data-id"), id(3));
  await page.locator("button.batch").click();
  assert.deepEqual(await order(), ["job sending", "batch:2", "history-bar", "job done", "job done"]);
  assert.equal(await page.locator("button.batch").getAttribute("aria-expanded"), "true");
  await page.locator("button.batch").click();
  assert.deepEqual(await order(), ["job sending", "batch:0", "history-bar", "job done", "job done"]);
});

test("the history: its bar only with finished jobs, clearing asks first; the footer's folders", async (t) => {
  const running = jobView({ id: id(1), phase: "sending" });
  const finished = jobView({ id: id(2), phase: "declined", finished: 1772366400 });
  const { page } = await mainPage(t, commands({ jobs: [running], previous: "/home/me/Old" }));
  assert.equal(await page.locator(".history-bar").count(), 0);
  await page.locator("[data-a=previous]").click();
  await page.locator("[data-a=downloads]").click();
  assert.deepEqual(await actsOf(page, "showFolder"), [
    { type: "showFolder", id: null, previous: true },
    { type: "showFolder", id: null, previous: false },
  ]);

  await change(page, [running, finished]);
  await page.locator("[data-a=askClear]").click();
  assert.equal(await page.locator(".history-bar p").textContent(), "Clear history? Files stay on disk.");
  await page.locator("[data-a=keep]").click();
  assert.equal(await page.locator(".history-bar h2").textContent(), "History");
  await page.locator("[data-a=askClear]").click();
  await page.locator("[data-a=clear]").click();
  await page.waitForFunction(() => document.querySelector(".history-bar h2"));
  assert.deepEqual(await actsOf(page, "clear"), [{ type: "clear" }]);

  // The earlier folder shows only when it differs from the current one.
  await page.evaluate(() => {
    const snap = JSON.parse(JSON.stringify(window.main.state.snapshot));
    snap.previous = snap.downloads;
    window.__stub.answer("snapshot", { value: snap });
    window.__stub.emit("change", null);
  });
  await page.waitForFunction(() => !document.querySelector("[data-a=previous]"));
  await change(page, []);
  assert.equal(await page.locator(".empty h1").textContent(), "No transfers yet");
  assert.equal(await page.locator("footer.locations [data-a=downloads]").count(), 1);
});

test("the offer: what it holds, where it goes, and the answer", async (t) => {
  const cases = [
    [{ items: 1, names: ["Trip"], folders: [true], count: 1 }, "a folder", "1 file · 2 KB"],
    [{ items: 1, names: ["a.txt"], folders: [false] }, "a file", "2 KB"],
    [{ items: 2, names: ["Trip", "a.txt"], folders: [true, false], count: 14 }, "2 items", "14 files · 2 KB"],
    [{ items: 3, names: ["a", "b", "c"], folders: [false, false, false], count: 3 }, "3 files", "2 KB"],
  ];
  for (const [o, what, line] of cases) {
    const offer = jobView({ id: id(1), phase: "incoming", incoming: true, name: "A&B", size: 2000, note: "Hi <b>", ...o });
    const { page } = await mainPage(t, commands({ jobs: [offer] }), "friends");
    assert.equal(await page.locator("#offer-title").textContent(), `A&B wants to send you ${what}`);
    assert.equal(await page.locator(".offer .note").textContent(), "Hi <b>");
    assert.equal(await page.locator(".offer-badge").count(), 1);
    assert.equal(await page.locator(".offer p").innerHTML(), `${line}<br>Save to /home/me/Downloads`);
    if (what === "3 files") {
      assert.deepEqual(await texts(page, ".offer-items li"), ["a", "b", "c"]);
      await page.locator("[data-a=accept]").click();
      await page.waitForFunction(() => window.main.state.view === "transfers");
      assert.deepEqual(await actsOf(page), [{ type: "answer", id: id(1), accept: true }]);
    }
  }
});

test("a folder offer of 5,000 entries shows them 80 at a time, kept across renders", async (t) => {
  const entries = [entry({ path: "Trip", bytes: null })];
  for (let i = 1; i < 5000; i++) entries.push(entry({ path: `Trip/${"d/".repeat(Math.max(0, (i % 9) - 1))}f${i}.txt`, bytes: i }));
  const offer = jobView({ id: id(1), phase: "incoming", incoming: true, items: 1, names: ["Trip"], folders: [true], count: 4999 });
  const { page } = await mainPage(t, commands({ jobs: [offer], entries: { value: entries } }), "friends");
  const rows = page.locator(".offer-items li");
  await page.waitForFunction(() => document.querySelectorAll(".offer-items li").length === 80);
  assert.equal(await rows.nth(0).getAttribute("title"), "Trip");
  assert.equal(await rows.nth(8).getAttribute("title"), `Trip/${"d/".repeat(7)}f8.txt`);
  assert.equal(await rows.nth(8).locator("span").first().textContent(), "f8.txt");
  assert.equal(await rows.nth(8).locator(".size").textContent(), "8 B");
  const indents = await rows.evaluateAll((items) => items.slice(0, 9).map((li) => li.getBoundingClientRect().left - items[0].getBoundingClientRect().left));
  assert.deepEqual(indents, [0, 14, 28, 42, 56, 70, 84, 84, 84]);

  // Far from the end nothing is added; within 200 px of it the next slice comes.
  const list = page.locator(".offer-items");
  await list.evaluate((ul) => ul.scrollTo(0, 100));
  await page.evaluate(() => new Promise(requestAnimationFrame));
  assert.equal(await rows.count(), 80);
  await list.evaluate((ul) => ul.scrollTo(0, ul.scrollHeight - ul.clientHeight - 150));
  await page.waitForFunction(() => document.querySelectorAll(".offer-items li").length === 160);
  const scrolled = await list.evaluate((ul) => ul.scrollTop);

  // A change renders the page again: the same list and scroll, no second request.
  await change(page, [{ ...offer, note: "Here" }]);
  assert.equal(await rows.count(), 160);
  assert.equal(await list.evaluate((ul) => ul.scrollTop), scrolled);
  assert.equal((await callsOf(page, "offer_entries")).length, 1);
  assert.deepEqual(await callsOf(page, "offer_entries"), [{ id: id(1) }]);
});

test("folder entries that cannot be listed leave the items and say so once", async (t) => {
  const offer = jobView({ id: id(1), phase: "incoming", incoming: true, items: 1, names: ["Trip"], folders: [true] });
  const { page } = await mainPage(t, commands({ jobs: [offer], entries: { error: "The offer is gone." } }), "friends");
  await page.waitForFunction(() => document.getElementById("toast").textContent !== "");
  assert.equal(await page.locator("#toast").textContent(), "Couldn't show folder contents.");
  await change(page, [{ ...offer, note: "x" }]);
  assert.deepEqual(await texts(page, ".offer-items li"), ["Trip"]);
  assert.equal((await callsOf(page, "offer_entries")).length, 1);
});

test("the send view and the choose view: a pick or a delivery that answers a transfer shows Transfers", async (t) => {
  for (const [answer, after] of [
    [{ value: id(1) }, "transfers"],
    [{ value: null }, "send"],
  ]) {
    const { page } = await mainPage(t, commands({ act: answer }), "friends");
    await page.evaluate((bo) => window.main.navigate("send", bo), BO);
    assert.equal(await page.locator(".send p").textContent(), "Files will wait here until you’re both online.");
    await page.locator("#note").fill("For the trip");
    await page.locator(".send [data-a=folder]").click();
    await page.waitForFunction((view) => window.main.state.view === view && window.__stub.calls.some((c) => c.command === "act"), after);
    assert.deepEqual(await actsOf(page), [{ type: "pick", id: BO, folder: true, note: "For the trip" }]);
  }
  const { page } = await mainPage(t, commands({ act: { value: id(1) } }), "friends");
  await page.evaluate(() => {
    window.main.state.pendingPaths = ["/tmp/a.txt"];
    window.main.navigate("choose");
  });
  assert.deepEqual(await page.locator(".buddy [data-a=deliver]").evaluateAll((b) => b.map((e) => e.dataset.id)), [ADA, BO]);
  await page.locator(`.buddy [data-a=deliver][data-id="${ADA}"]`).click();
  await page.waitForFunction(() => window.main.state.view === "transfers");
  assert.deepEqual(await actsOf(page), [{ type: "drop", id: ADA, paths: ["/tmp/a.txt"] }]);
});

test("pictures are asked for only near the visible part of the list, once per key", async (t) => {
  const images = Array.from({ length: 6 }, (_, i) => [i, `p${i}.jpg`]);
  const jobs = Array.from({ length: 30 }, (_, n) =>
    jobView({ id: id(n), phase: "sending", items: 6, names: images.map(([, name]) => name), folders: images.map(() => false), images }),
  );
  const { page } = await mainPage(t, commands({ jobs, act: PREVIEWS }));
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === "act"));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const asked = async () => new Set((await actsOf(page, "preview")).map((a) => a.id));
  const near = await page.locator("article.job").evaluateAll((rows) => {
    const list = document.querySelector(".scroll").getBoundingClientRect();
    return rows
      .filter((row) => {
        const strip = row.querySelector(".pictures").getBoundingClientRect();
        return strip.top < list.bottom + 100 && strip.bottom > list.top - 100;
      })
      .map((row) => row.querySelector("[data-id]").dataset.id);
  });
  assert.deepEqual([...(await asked())].sort(), near.sort());
  assert.ok(near.length < 10);
  const before = (await actsOf(page, "preview")).length;
  await page.locator(".scroll").evaluate((list) => list.scrollTo(0, list.scrollHeight));
  await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.command === "act").length > n, before);
  assert.ok((await asked()).has(id(29)));
  await change(page, jobs.slice(1));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const keys = (await actsOf(page, "preview")).map((a) => `${a.id}/${a.index}`);
  assert.equal(new Set(keys).size, keys.length);
});
