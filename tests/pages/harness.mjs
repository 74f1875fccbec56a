// Headless Chromium (Debian's, driven by playwright-core) showing the pages as the program serves
// them: every file from dist/ (the font from its package), HTML with the program's content
// security policy and the scripts' hash sources, the stub bridge in place of the native one, an
// English locale and UTC. Tests that need time install playwright's fake clock themselves.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, extname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const top = join(dirname(fileURLToPath(import.meta.url)), "../..");
const dist = join(top, "dist");
export const ORIGIN = "http://app.ostrel.test";
const STUB = readFileSync(join(top, "tests/pages/stub_bridge.js"), "utf8");

const PACKAGED = {
  "/assets/nunito-sans-latin-wght-normal-BWQ3gi2K.woff2": join(
    top,
    "node_modules/@fontsource-variable/nunito-sans/files/nunito-sans-latin-wght-normal.woff2",
  ),
};

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".wav": "audio/wav",
};

// The program's one policy, read from the shell's source so that both stay one text.
function programPolicy() {
  const source = readFileSync(join(top, "src/shell/context.hpp"), "utf8");
  const statement = source.slice(source.indexOf("PAGE_POLICY ="), source.indexOf(";\n", source.indexOf("PAGE_POLICY =")));
  return [...statement.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join("");
}

function scriptSources() {
  const folder = join(dist, "assets");
  return readdirSync(folder)
    .filter((name) => name.endsWith(".js"))
    .map((name) => `'sha256-${createHash("sha256").update(readFileSync(join(folder, name))).digest("base64")}'`)
    .sort();
}

export function pagePolicy() {
  return programPolicy().replace(/script-src [^;]*/, (directive) => `${directive} ${scriptSources().join(" ")}`);
}

function fileFor(path) {
  if (PACKAGED[path]) return PACKAGED[path];
  if (path.includes("..")) return null;
  return join(dist, path);
}

export async function launch() {
  return chromium.launch({ executablePath: process.env.OSTREL_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
}

// Opens "/index.html" in a window labelled `label`. `commands` is the stub's command table;
// `missing` lists request paths that answer 404. Returns the page with the requests it made and
// a way to wait for a console message.
export async function openPage(browser, label, { commands = {}, missing = [], version = "1.0.0" } = {}) {
  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC" });
  const page = await context.newPage();
  const requests = [];
  const messages = [];
  const waiting = new Set();
  page.on("console", (message) => {
    messages.push(message.text());
    for (const check of waiting) check();
  });
  // The first console message that passes `test`, including those before the call.
  const consoleMessage = (test) =>
    new Promise((resolve) => {
      const check = () => {
        const found = messages.find(test);
        if (found === undefined) return;
        waiting.delete(check);
        resolve(found);
      };
      waiting.add(check);
      check();
    });
  const policy = pagePolicy();
  await page.route(`${ORIGIN}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    requests.push(path);
    const file = fileFor(path);
    let body = null;
    try {
      body = missing.includes(path) || !file ? null : readFileSync(file);
    } catch {
      body = null;
    }
    if (body === null) return route.fulfill({ status: 404, body: "" });
    const headers = { "content-type": TYPES[extname(path)] ?? "application/octet-stream" };
    if (path.endsWith(".html")) headers["content-security-policy"] = policy;
    return route.fulfill({ status: 200, headers, body });
  });
  // Anything outside the pages' origin would be a fault: it is answered with nothing and noted.
  await page.route((url) => !url.href.startsWith(ORIGIN), (route) => {
    requests.push(route.request().url());
    return route.abort();
  });
  await page.addInitScript({ content: `(${STUB})(${JSON.stringify({ label, commands, version })});` });
  await page.goto(`${ORIGIN}/index.html`);
  return { page, requests, consoleMessage, close: () => context.close() };
}

// Waits until the page has no dialog left. A dialog's "close" event, on which the pages remove
// it, comes a task after whatever closed it, so a look right after the click can still find it.
// `why` names the case in the failure.
export async function dialogsGone(page, why = "") {
  try {
    await page.waitForFunction(() => document.querySelector("dialog") === null);
  } catch (error) {
    throw new Error(`a dialog stayed open${why ? ` (${why})` : ""}`, { cause: error });
  }
}

// Puts the page on playwright's fake clock, stopped: from here on time moves only by
// `page.clock.runFor`.
export async function stopClock(page) {
  await page.clock.install({ time: new Date("2026-03-01T12:00:00Z") });
  await page.clock.pauseAt(new Date("2026-03-01T12:00:01Z"));
}

// The main page at the main window's size, started: its first load is rendered and it listens
// to drops; then it shows `view`. The module is `window.main` in the page.
export async function openMainPage(browser, commands, view) {
  const shown = await openPage(browser, "main", { commands });
  const { page } = shown;
  await page.setViewportSize({ width: 392, height: 568 });
  await page.evaluate(async () => {
    window.main = await import("/assets/main-Aa841z3z.js");
  });
  await page.waitForFunction(() => window.__stub.listening("ostrel:drag-drop") && document.querySelector(".panel"));
  await page.evaluate((name) => window.main.navigate(name), view);
  return shown;
}
