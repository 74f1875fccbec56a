// Shows the markup of tests/pages/look_views.mjs in a page as the program serves it, with the
// page's own module left out (answered 404), so nothing but the style sheets acts on it.
import { openPage } from "./harness.mjs";

const SETS = {
  main: { label: "main", module: "/assets/main-Aa841z3z.js", size: { width: 392, height: 568 } },
  chat: { label: "chat-x", module: "/assets/chat-DBlj_ZDK.js", size: { width: 422, height: 622 } },
  widget: { label: "widget-x", module: "/assets/widget-D5tGobhl.js", size: { width: 230, height: 38 } },
};

// Opens a window of `kind` ("main", "chat" or "widget") holding `markup`, in `scheme`.
export async function openLook(browser, kind, markup, { scheme = "light", size } = {}) {
  const set = SETS[kind];
  const shown = await openPage(browser, set.label, { missing: [set.module] });
  const { page } = shown;
  await page.setViewportSize(size ?? set.size);
  await page.emulateMedia({ colorScheme: scheme });
  await shown.consoleMessage((text) => text.startsWith("The page could not load"));
  await page.evaluate(async (html) => {
    document.getElementById("app").innerHTML = html;
    await document.fonts.ready;
    await Promise.all([...document.images].map((image) => image.decode().catch(() => {})));
  }, markup);
  return shown;
}
