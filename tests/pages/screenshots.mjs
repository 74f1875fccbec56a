// Writes a screenshot of every view of tests/pages/look_views.mjs in the light and the dark
// scheme, to look at by eye after a change of the style sheets or the drawings.
// usage: node tests/pages/screenshots.mjs OUTPUT_FOLDER
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { launch } from "./harness.mjs";
import { openLook } from "./look.mjs";
import { CHAT_VIEWS, MAIN_VIEWS, SHEET, WIDGET_VIEWS } from "./look_views.mjs";

const folder = process.argv[2];
if (!folder) throw new Error("usage: node tests/pages/screenshots.mjs OUTPUT_FOLDER");
mkdirSync(folder, { recursive: true });

const browser = await launch();
const shots = [
  ...Object.entries(MAIN_VIEWS).map(([name, markup]) => ["main", name, markup]),
  ["main", "sheet", MAIN_VIEWS.transfers],
  ["main", "toast", MAIN_VIEWS.friends],
  ["main", "short", MAIN_VIEWS.welcome, { width: 392, height: 480 }],
  ...Object.entries(CHAT_VIEWS).map(([name, markup]) => ["chat", name, markup]),
  ["chat", "short", CHAT_VIEWS.conversation, { width: 422, height: 500 }],
  ...Object.entries(WIDGET_VIEWS).map(([name, markup]) => ["widget", name, markup]),
];
for (const scheme of ["light", "dark"]) {
  for (const [kind, name, markup, size] of shots) {
    const { page, close } = await openLook(browser, kind, markup, { scheme, size });
    if (name === "sheet") {
      await page.evaluate(async ({ title, body }) => {
        const compose = await import("/assets/compose-U77CfM4r.js");
        compose.openSheet(title, body);
      }, SHEET);
    }
    if (name === "toast") {
      await page.evaluate(() => {
        const toast = document.getElementById("toast");
        toast.textContent = "Invitation copied";
        toast.classList.add("show");
      });
      await page.waitForTimeout(300);
    }
    await page.screenshot({ path: join(folder, `${kind}-${name}-${scheme}.png`) });
    await close();
  }
}
await browser.close();
