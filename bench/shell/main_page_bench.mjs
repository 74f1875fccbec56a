// bench_main_page: the main page in headless Chromium with the stub bridge, in two figures.
//
// 1. A full render with 200 contacts, 12 groups and 116 jobs, on the friends list and on the
//    transfers list, against assigning the same final markup with innerHTML, alternately in one
//    run, each followed by a forced layout (goal: at most 2x, and a median under 16 ms).
// 2. 16 transfers reporting "progress" at 7 Hz for 10 s: no full render happens, and the median
//    time the page spends on one event (timed per 16-event tick) stays under 0.1 ms.
import { contact, group, jobView, snapshot, socialView } from "../../tests/pages/fixtures.mjs";
import { launch, openPage } from "../../tests/pages/harness.mjs";

const ROUNDS = Number(process.env.OSTREL_BENCH_ROUNDS ?? 60);
const hex = (n) => n.toString(16).padStart(64, "0");
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function bigState() {
  const contacts = Array.from({ length: 200 }, (_, i) =>
    contact({ id: hex(i + 1), name: `Friend ${i + 1}`, online: i % 3 === 0, status: i < 4 ? "incoming" : "friend" }),
  );
  const phases = ["sending", "receiving", "queued", "waiting", "done", "failed", "cancelled", "declined"];
  const jobs = Array.from({ length: 116 }, (_, i) =>
    jobView({
      id: `J${String(i).padStart(21, "0")}`,
      peer: hex((i % 200) + 1),
      name: `Friend ${(i % 200) + 1}`,
      incoming: i % 2 === 0,
      phase: phases[i % phases.length],
      names: [`file ${i}.bin`, "notes.txt"],
      folders: [false, false],
      items: 2,
      count: 2,
      size: 1_000_000 + i,
      progress: i * 1000,
      finished: i % phases.length >= 4 ? 1772366400 + i : null,
    }),
  );
  const groups = Array.from({ length: 12 }, (_, g) =>
    group({ id: g === 0 ? "g-friends" : `g-${g}`, name: `Group ${g}`, members: contacts.slice(g * 15, g * 15 + 20).map((c) => c.id) }),
  );
  return { snap: snapshot({ contacts, jobs }), social: socialView({ groups }) };
}

function commands({ snap, social }) {
  return {
    snapshot: { value: snap },
    social_state: { value: social },
    shared_folders: { value: [] },
    check_update: { value: null },
  };
}

async function started(browser, table) {
  const shown = await openPage(browser, "main", { commands: table });
  await shown.page.setViewportSize({ width: 392, height: 568 });
  await shown.page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  await shown.page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop") && document.querySelector(".panel"));
  return shown;
}

async function renderFigure(browser) {
  const shown = await started(browser, commands(bigState()));
  const figures = {};
  for (const view of ["friends", "transfers"]) {
    figures[view] = await shown.page.evaluate(
      ([name, rounds]) => {
        const app = document.getElementById("app");
        window.main.navigate(name);
        const markup = app.innerHTML;
        const frame = [];
        const plain = [];
        for (let i = 0; i < rounds; i++) {
          let began = performance.now();
          window.main.render();
          void app.offsetHeight;
          frame.push(performance.now() - began);
          began = performance.now();
          app.innerHTML = markup;
          void app.offsetHeight;
          plain.push(performance.now() - began);
        }
        const spread = (values) => {
          const sorted = [...values].sort((a, b) => a - b);
          return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted.at(-1) };
        };
        return { frame: spread(frame), plain: spread(plain), bytes: markup.length };
      },
      [view, ROUNDS],
    );
  }
  await shown.close();
  return figures;
}

async function progressFigure(browser) {
  const state = bigState();
  const sending = Array.from({ length: 16 }, (_, i) => jobView({ id: `P${String(i).padStart(21, "0")}`, phase: "sending", size: 10_000_000 }));
  state.snap.jobs = [...sending, ...state.snap.jobs.slice(16)];
  const shown = await started(browser, commands(state));
  const result = await shown.page.evaluate(
    (ids) =>
      new Promise((resolve) => {
        window.main.navigate("transfers");
        const app = document.getElementById("app");
        let renders = 0;
        new MutationObserver((records) => {
          renders += records.filter((r) => r.target === app && r.type === "childList").length;
        }).observe(app, { childList: true });
        const perEvent = [];
        let tick = 0;
        const timer = setInterval(() => {
          tick += 1;
          const began = performance.now();
          for (const id of ids) window.__stub.emit("progress", [id, tick * 14_000]);
          perEvent.push((performance.now() - began) / ids.length);
          if (tick === 70) {
            clearInterval(timer);
            setTimeout(() => {
              const sorted = [...perEvent].sort((a, b) => a - b);
              const percent = document.querySelector(`#meter-${ids[0]} .percent`).textContent;
              resolve({ renders, median: sorted[Math.floor(sorted.length / 2)], ticks: tick, percent });
            }, 0);
          }
        }, 1000 / 7);
      }),
    sending.map((job) => job.id),
  );
  await shown.close();
  return result;
}

const browser = await launch();
try {
  const render = await renderFigure(browser);
  const figure = ({ min, median, max }) => `${median.toFixed(2)} ms (${min.toFixed(2)} to ${max.toFixed(2)})`;
  for (const [view, { frame, plain, bytes }] of Object.entries(render)) {
    const ratio = frame.median / plain.median;
    console.log(
      `bench_main_page: render of the ${view} list (${bytes} bytes of markup), median of ${ROUNDS} (min to max): ` +
        `${figure(frame)} against innerHTML ${figure(plain)}, ratio ${ratio.toFixed(2)} ` +
        `(goal at most 2, and under 16 ms)${ratio <= 2 && frame.median < 16 ? "" : " MISSED"}`,
    );
  }
  const progress = await progressFigure(browser);
  console.log(
    `bench_main_page: 16 transfers' progress at 7 Hz for 10 s (${progress.ticks} ticks, meter at ${progress.percent}): ` +
      `${progress.renders} full renders, median ${(progress.median * 1000).toFixed(1)} µs per event ` +
      `(goal no render and under 100 µs)${progress.renders === 0 && progress.median < 0.1 ? "" : " MISSED"}`,
  );
} finally {
  await browser.close();
}
