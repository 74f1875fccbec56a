// bench_transfers_page: the main page's file views in headless Chromium with the stub bridge, in
// two figures.
//
// 1. A folder offer of 10,000 entries: from the answer of "offer_entries" to its first rows laid
//    out, against putting all 10,000 rows of the same markup into the list at once, alternately
//    in one run, each followed by a forced layout (goal: at most a tenth).
// 2. The transfers list of 116 jobs with 6 pictures each, scrolled through in steps: previews are
//    asked for only for pictures that came within 100 px of the list's visible part, and never
//    twice for one key.
import { JPEG, contact, entry, jobView, snapshot, socialView } from "../../tests/pages/fixtures.mjs";
import { launch, openPage } from "../../tests/pages/harness.mjs";

const ROUNDS = Number(process.env.OSTREL_BENCH_ROUNDS ?? 15);
const ENTRIES = 10_000;
const offerId = (n) => `O${String(n).padStart(21, "0")}`;

function folderEntries() {
  const entries = [entry({ path: "Archive", bytes: null })];
  for (let i = 1; i < ENTRIES; i++) {
    const depth = i % 7;
    entries.push(entry({ path: `Archive/${"year 2024/".repeat(depth)}scan ${i}.pdf`, bytes: i * 1371 }));
  }
  return entries;
}

const folderOffer = (n) =>
  jobView({ id: offerId(n), phase: "incoming", incoming: true, items: 1, names: ["Archive"], folders: [true], count: ENTRIES - 1, size: 9e9 });

async function started(browser, commands) {
  const shown = await openPage(browser, "main", { commands });
  await shown.page.setViewportSize({ width: 392, height: 568 });
  await shown.page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  await shown.page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop") && document.querySelector(".panel"));
  return shown;
}

const base = (o) => ({
  social_state: { value: socialView() },
  shared_folders: { value: [] },
  check_update: { value: null },
  ...o,
});

async function entriesFigure(browser) {
  const shown = await started(
    browser,
    base({ snapshot: { value: snapshot({ contacts: [contact()], jobs: [folderOffer(0)] }) }, offer_entries: { hold: true } }),
  );
  const { page } = shown;
  const entries = folderEntries();
  const figure = await page.evaluate(
    async ({ entries, rounds }) => {
      const held = () => window.__stub.calls.filter((call) => call.command === "offer_entries").length;
      const until = (test) =>
        new Promise((resolve) => {
          const check = () => (test() ? resolve() : requestAnimationFrame(check));
          check();
        });
      // The page's answer: from the settled answer to the first rows laid out.
      const answer = async (index) => {
        const list = document.querySelector(".offer .offer-items");
        let began = 0;
        const done = new Promise((resolve) => {
          const watcher = new MutationObserver(() => {
            const shown = document.querySelector(".offer .offer-items");
            if (shown === list || shown.children.length === 0) return;
            void shown.offsetHeight;
            watcher.disconnect();
            resolve(performance.now() - began);
          });
          watcher.observe(document.querySelector(".offer"), { childList: true, subtree: true });
        });
        window.__stub.settle(index, { value: entries });
        began = performance.now();
        return done;
      };
      await until(() => held() === 1);
      const first = await answer(0);
      // The markup of every row, as the page makes it: scroll the list to its end slice by slice.
      const list = document.querySelector(".offer .offer-items");
      const shownRows = list.children.length;
      while (list.children.length < entries.length) {
        list.scrollTop = list.scrollHeight;
        list.dispatchEvent(new Event("scroll"));
      }
      const markup = list.innerHTML;

      const sliced = [first];
      const whole = [];
      for (let round = 1; round <= rounds; round++) {
        // A new offer each round, so that the page asks again.
        const snap = JSON.parse(JSON.stringify(window.main.state.snapshot));
        snap.jobs = [{ ...snap.jobs[0], id: `O${String(round).padStart(21, "0")}` }];
        window.__stub.answer("snapshot", { value: snap });
        window.__stub.emit("change", null);
        await until(() => held() === round + 1 && document.querySelector(".offer .offer-items"));
        sliced.push(await answer(round));

        const all = document.createElement("ul");
        all.className = "offer-items";
        const began = performance.now();
        all.innerHTML = markup;
        document.querySelector(".offer .offer-items").replaceWith(all);
        void all.offsetHeight;
        whole.push(performance.now() - began);
      }
      const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
      return { sliced: median(sliced), whole: median(whole), shownRows, bytes: markup.length };
    },
    { entries, rounds: ROUNDS },
  );
  await shown.close();
  return figure;
}

async function picturesFigure(browser) {
  const images = Array.from({ length: 6 }, (_, i) => [i, `photo ${i}.jpg`]);
  const phases = ["sending", "receiving", "done", "done"];
  const jobs = Array.from({ length: 116 }, (_, n) =>
    jobView({
      id: `J${String(n).padStart(21, "0")}`,
      phase: phases[n % phases.length],
      incoming: n % 2 === 1,
      items: 6,
      names: images.map(([, name]) => name),
      folders: images.map(() => false),
      count: 6,
      size: 6_000_000,
      progress: 1_000_000,
      finished: n % phases.length >= 2 ? 1772366400 : null,
      images,
    }),
  );
  const shown = await started(
    browser,
    base({
      snapshot: { value: snapshot({ contacts: [contact()], jobs }) },
      act: { byAction: { preview: { value: JPEG } }, otherwise: { value: null } },
    }),
  );
  const { page } = shown;
  await page.evaluate(() => window.main.navigate("transfers"));
  const figure = await page.evaluate(async () => {
    const frames = (n) =>
      new Promise((resolve) => {
        const step = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
        step(n);
      });
    const list = document.querySelector(".scroll");
    const keyOf = (action) => `${action.id}/${action.index}`;
    const asked = () =>
      window.__stub.calls.filter((call) => call.command === "act" && call.args.action.type === "preview").map((call) => keyOf(call.args.action));
    const keyOfButton = (button) => `${button.dataset.id}/${button.dataset.index}`;
    const buttons = [...list.querySelectorAll("button.picture")];
    const near = new Set();
    const steps = [];
    let outside = 0;
    for (let top = 0; ; top += 300) {
      list.scrollTop = top;
      await frames(3);
      const view = list.getBoundingClientRect();
      for (const button of buttons) {
        const box = button.getBoundingClientRect();
        if (box.bottom >= view.top - 100 && box.top <= view.bottom + 100) near.add(keyOfButton(button));
      }
      const keys = asked();
      outside = Math.max(outside, keys.filter((key) => !near.has(key)).length);
      steps.push({ asked: new Set(keys).size, near: near.size });
      if (top >= list.scrollHeight - list.clientHeight) break;
    }
    const keys = asked();
    const loaded = list.querySelectorAll("button.picture:not(:disabled)").length;
    return { pictures: buttons.length, first: steps[0], steps: steps.length, requests: keys.length, distinct: new Set(keys).size, near: near.size, outside, loaded };
  });
  await shown.close();
  return figure;
}

const browser = await launch();
try {
  const entries = await entriesFigure(browser);
  const ratio = entries.sliced / entries.whole;
  console.log(
    `bench_transfers_page: folder offer of ${ENTRIES} entries, median of ${ROUNDS + 1}/${ROUNDS}: first ${entries.shownRows} rows ` +
      `${entries.sliced.toFixed(2)} ms against all rows at once ${entries.whole.toFixed(2)} ms (${entries.bytes} bytes), ` +
      `ratio ${ratio.toFixed(3)} (goal at most 0.1)${ratio <= 0.1 ? "" : " MISSED"}`,
  );
  const pictures = await picturesFigure(browser);
  const kept = pictures.outside === 0 && pictures.requests === pictures.distinct && pictures.distinct === pictures.near;
  console.log(
    `bench_transfers_page: 116 jobs with 6 pictures (${pictures.pictures} buttons): at the top ${pictures.first.asked} previews asked ` +
      `for ${pictures.first.near} pictures within 100 px; scrolled through in ${pictures.steps} steps ${pictures.requests} requests, ` +
      `${pictures.distinct} keys, ${pictures.near} pictures ever near, ${pictures.outside} asked while far, ${pictures.loaded} loaded ` +
      `(goal only near pictures, one request per key)${kept ? "" : " MISSED"}`,
  );
} finally {
  await browser.close();
}
