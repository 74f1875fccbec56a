// Where the main page puts its buttons for a given state and window size, measured in headless
// Chromium with the stub bridge: a test that drives the real program's window with the mouse
// asks here where to click, so that it follows the markup and the style sheets as they change.
//
// usage: node tests/pages/locate.mjs WIDTH HEIGHT STATE SELECTOR...
//   STATE: JSON {"snapshot": ..., "social": ..., "view": "friends"}; "view" is optional.
// Prints one JSON array: the centre [x, y] of each selector's first element, in CSS pixels of
// the page, or null where there is none.
import { launch, openPage } from "./harness.mjs";

const [width, height, stateText, ...selectors] = process.argv.slice(2);
if (!stateText || selectors.length === 0) throw new Error("usage: node locate.mjs WIDTH HEIGHT STATE SELECTOR...");
const wanted = JSON.parse(stateText);

const commands = {
  snapshot: { value: wanted.snapshot },
  social_state: { value: wanted.social },
  shared_folders: { value: [] },
  check_update: { value: null },
};
const browser = await launch();
try {
  const { page } = await openPage(browser, "main", { commands });
  await page.setViewportSize({ width: Number(width), height: Number(height) });
  await page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop"));
  if (wanted.view) {
    await page.evaluate(async (view) => {
      const main = await import("/assets/main-Aa841z3z.js");
      main.navigate(view);
    }, wanted.view);
  }
  // Measure the page as the window shows it once settled: with the web font and the pictures
  // in place, whose late arrival moves everything below them.
  await page.evaluate(async () => {
    void document.body.offsetHeight;
    await document.fonts.ready;
    const settled = (image) =>
      new Promise((done) => {
        image.addEventListener("load", done, { once: true });
        image.addEventListener("error", done, { once: true });
      });
    await Promise.all([...document.images].filter((image) => !image.complete).map(settled));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
  const centres = await page.evaluate(
    (list) =>
      list.map((selector) => {
        const element = document.querySelector(selector);
        if (!element) return null;
        const box = element.getBoundingClientRect();
        return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
      }),
    selectors,
  );
  console.log(JSON.stringify(centres));
} finally {
  await browser.close();
}
