// Shows the markup of tests/pages/look_views.mjs in a page as the program serves it, with the
// page's own module left out (answered 404), so nothing but the style sheets acts on it.
import { snapshot, socialView } from "./fixtures.mjs";
import { openPage } from "./harness.mjs";
import { SCENE, SMALL_SCENE } from "./look_views.mjs";

const SETS = {
  main: { label: "main", module: "/assets/main-Aa841z3z.js", size: { width: 392, height: 568 } },
  chat: { label: "chat-x", module: "/assets/chat-DBlj_ZDK.js", size: { width: 422, height: 622 } },
  widget: { label: "widget-x", module: "/assets/widget-D5tGobhl.js", size: { width: 230, height: 38 } },
};

// The real main page on its welcome view (no name chosen yet).
export function openWelcome(browser) {
  return openPage(browser, "main", {
    commands: {
      snapshot: { value: snapshot({ name: "" }) },
      social_state: { value: socialView() },
      shared_folders: { value: [] },
      check_update: { value: null },
    },
  });
}

// The main page's mascot scene as its welcome view draws it, once per browser.
const scenes = new WeakMap();
export function mainPageScene(browser) {
  if (!scenes.has(browser)) {
    scenes.set(
      browser,
      (async () => {
        const shown = await openWelcome(browser);
        const scene = await shown.page.locator(".welcome .scene").evaluate((element) => element.outerHTML);
        await shown.close();
        return scene;
      })(),
    );
  }
  return scenes.get(browser);
}

// Opens a window of `kind` ("main", "chat" or "widget") holding `markup`, in `scheme`.
export async function openLook(browser, kind, markup, { scheme = "light", size } = {}) {
  const set = SETS[kind];
  const scene = await mainPageScene(browser);
  markup = markup.replaceAll(SCENE, scene).replaceAll(SMALL_SCENE, scene.replace('class="scene"', 'class="scene small"'));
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
