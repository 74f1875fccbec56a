// The look of the three pages in headless Chromium: the style sheets' values in the light and the
// dark scheme, switching schemes without a reload, reduced motion, short windows and the font.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launch } from "./harness.mjs";
import { openLook, openWelcome } from "./look.mjs";
import { CHAT_VIEWS, MAIN_VIEWS, WIDGET_VIEWS } from "./look_views.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

async function looked(t, kind, markup, options) {
  const shown = await openLook(browser, kind, markup, options);
  t.after(shown.close);
  return shown.page;
}

// "#rgb" or "#rrggbb" as the browser writes a computed colour.
function rgb(hex) {
  const digits = hex.length === 4 ? [...hex.slice(1)].map((d) => d + d) : hex.slice(1).match(/../g);
  const [r, g, b] = digits.map((d) => parseInt(d, 16));
  return `rgb(${r}, ${g}, ${b})`;
}

// [what, selector, property, light, dark]; a colour is written as hex, anything else as the
// browser computes it. Dark equal to light is written as "=".
const MAIN_LOOK = [
  ["ink", "body", "color", "#2c193f", "#f7efff"],
  ["muted text", "p", "color", "#71627f", "#bcaece"],
  ["accent", ".quiet", "color", "#773ac4", "#d1a2ff"],
  ["edges", ".row.buddy", "border-top-color", "#e8dff2", "#42334f"],
  ["surface of a card", ".row.buddy", "background-color", "#fff", "#271e32"],
  ["surface of a field", "#name", "background-color", "#fff", "#271e32"],
  ["soft fill", ".invite-badge", "background-color", "#f1e7ff", "#39274f"],
  ["page background", "body", "background-color", "#faf8ff", "#1b1424"],
  ["main panel", ".panel", "background-image", "linear-gradient(rgb(243, 237, 254), rgb(251, 249, 255) 38%, rgb(255, 255, 255))", "linear-gradient(rgb(33, 23, 47), rgb(23, 18, 30))"],
  ["header bar", ".bar", "background-color", "#231337", "="],
  ["header text", ".bar", "color", "#fff", "="],
  ["header icons", ".bar .tool", "color", "#e4d7f6", "="],
  ["primary button", ".primary", "background-color", "#773ac4", "#8040cc"],
  ["primary border", ".primary", "border-top-color", "#692fb1", "#9853e1"],
  ["danger button", ".danger", "background-color", "#bb384f", "="],
  ["danger border", ".danger", "border-top-color", "#ae3048", "="],
  ["toast", "#toast", "background-color", "#321c48", "#eadcf8"],
  ["toast text", "#toast", "color", "#fff", "#241535"],
  ["error box", ".error", "background-color", "#ffebed", "="],
  ["error text", ".error", "color", "#913238", "="],
  ["drop target", ".over", "background-color", "#efe1ff", "#39274f"],
  ["drop target edge", ".over", "border-top-color", "#8b4fd5", "#d1a2ff"],
  ["drop target line", ".over", "border-top-style", "dashed", "="],
  ["drop target width", ".over", "border-top-width", "2px", "="],
  ["offline dot", ".presence:not(.online)", "background-color", "#afa2bf", "="],
  ["online dot", ".presence.online", "background-color", "#11b883", "="],
  ["tab bar", ".tabs", "background-color", "#e9e0f6", "#2c2139"],
  ["selected tab", ".tabs .selected", "color", "#6829ae", "#f7efff"],
  ["tab badge", ".badge", "background-color", "#7b39be", "="],
  ["unread badge", ".unread", "background-color", "#7636bb", "="],
  ["settings dot", ".tool.dot", "::after background-color", "#a0f066", "="],
  ...[
    ["av0", "#dbe4ff", "#4857ba"],
    ["av1", "#d1f4ec", "#147266"],
    ["av2", "#ffe3d7", "#a14332"],
    ["av3", "#ebdfff", "#713cb3"],
    ["av4", "#ffdfec", "#a03865"],
    ["av5", "#ffedc8", "#936015"],
  ].flatMap(([name, background, text]) => [
    [name, `.${name}`, "background-color", background, "="],
    [name, `.${name}`, "color", text, "="],
  ]),
];

// Every avatar colour on one page, beside the friends list.
const AVATARS = [0, 1, 2, 3, 4, 5].map((n) => `<span class="avatar av${n}">A</span>`).join("");
const LOOK_PAGE = MAIN_VIEWS.friends.replace('<div class="scroll list">', `<div class="scroll list"><p>Muted</p>${AVATARS}`) +
  '<div class="error">Unable to connect. Retrying…</div><span class="invite-badge"></span>' +
  '<button class="danger">Remove</button><button class="quiet">Quiet</button><input id="name">';

// The values once every colour change has run its course (buttons fade in 0.12 s).
async function computed(page, table) {
  return page.evaluate(async (rows) => {
    getComputedStyle(document.body).color;
    await Promise.all(document.getAnimations().map((animation) => animation.finished));
    return rows.map(([, selector, property]) => {
      const element = document.querySelector(selector);
      if (!element) return `no ${selector}`;
      const [pseudo, name] = property.startsWith("::") ? property.split(" ") : [null, property];
      return getComputedStyle(element, pseudo).getPropertyValue(name);
    });
  }, table);
}

function expected(table, scheme) {
  return table.map(([, , , light, dark]) => {
    const value = scheme === "dark" && dark !== "=" ? dark : light;
    return value.startsWith("#") ? rgb(value) : value;
  });
}

// Pairs each value with its row's name, so a failure says which token is wrong.
const named = (table, values) => table.map(([what, selector, property], i) => `${what} (${selector} ${property}): ${values[i]}`);

test("the main page's colours follow the scheme, switched without a reload", async (t) => {
  const page = await looked(t, "main", LOOK_PAGE, { scheme: "light" });
  await page.evaluate(() => {
    window.__sameDocument = true;
  });
  assert.deepEqual(named(MAIN_LOOK, await computed(page, MAIN_LOOK)), named(MAIN_LOOK, expected(MAIN_LOOK, "light")));
  await page.emulateMedia({ colorScheme: "dark" });
  assert.deepEqual(named(MAIN_LOOK, await computed(page, MAIN_LOOK)), named(MAIN_LOOK, expected(MAIN_LOOK, "dark")));
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual(named(MAIN_LOOK, await computed(page, MAIN_LOOK)), named(MAIN_LOOK, expected(MAIN_LOOK, "light")));
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
});

const CHAT_LOOK = [
  ["page", "body", "background-color", "#faf7ff", "#1b1424"],
  ["peer name", ".chat-peer .name", "font-size", "18px", "="],
  ["tile", ".recent-tile", "width", "84px", "="],
  ["tile fill", ".recent-tile", "background-color", "#f1e7ff", "#39274f"],
  ["tile badge", ".recent-tile .corner", "background-color", "rgba(41, 19, 63, 0.745)", "="],
  ["bubble", ".bubble-line:not(.mine) .bubble", "background-color", "#fff", "#271e32"],
  ["bubble edge", ".bubble-line:not(.mine) .bubble", "border-top-color", "#e8dff2", "#42334f"],
  ["bubble corner by the sender", ".bubble-line:not(.mine) .bubble", "border-bottom-left-radius", "5px", "="],
  ["own bubble", ".mine .bubble", "background-color", "#773ac4", "="],
  ["own bubble text", ".mine .bubble", "color", "#fff", "="],
  ["own bubble corner", ".mine .bubble", "border-bottom-right-radius", "5px", "="],
  ["bubble width", ".bubble", "max-width", "84%", "="],
  ["grouped", ".bubble-line.grouped", "margin-top", "3px", "="],
  ["not grouped", ".bubble-line:not(.grouped)", "margin-top", "9px", "="],
  ["time", ".time", "font-size", "10px", "="],
  ["text area", ".composer textarea", "border-top-left-radius", "19px", "="],
  ["text area fill", ".composer textarea", "background-color", "#faf7ff", "#1b1424"],
  ["send button", ".composer .primary", "width", "43px", "="],
];

const WIDGET_LOOK = [
  ["bar", ".friend-widget", "background-color", "#fff", "#271e32"],
  ["bar edge", ".friend-widget", "border-top-color", "#d5c1e9", "#5a436e"],
  ["avatar", ".avatar", "width", "25px", "="],
  ["name", ".name", "font-weight", "850", "="],
  ["status", ".status", "color", "#773ac4", "#d1a2ff"],
  ["progress line", ".track", "background-color", "#9458db", "="],
  ["close", ".close-widget", "width", "27px", "="],
];

const WIDGET_STATES = [
  ["incoming-file", ".friend-widget", "background-color", "#7034b7", "="],
  ["incoming-file", ".friend-widget", "border-top-color", "#541f93", "="],
  ["drop", ".friend-widget", "background-color", "#efe1ff", "#39274f"],
  ["drop", ".friend-widget", "border-top-style", "dashed", "="],
  ["failed", ".status", "color", "#aa3147", "#ff9daf"],
  ["complete", ".status", "color", "#087953", "#8edfc0"],
];

for (const scheme of ["light", "dark"]) {
  test(`the conversation and floating pages in the ${scheme} scheme`, async (t) => {
    const chat = await looked(t, "chat", CHAT_VIEWS.conversation, { scheme });
    assert.deepEqual(named(CHAT_LOOK, await computed(chat, CHAT_LOOK)), named(CHAT_LOOK, expected(CHAT_LOOK, scheme)));
    const widget = await looked(t, "widget", WIDGET_VIEWS.active, { scheme });
    assert.deepEqual(named(WIDGET_LOOK, await computed(widget, WIDGET_LOOK)), named(WIDGET_LOOK, expected(WIDGET_LOOK, scheme)));
    for (const row of WIDGET_STATES) {
      const state = await looked(t, "widget", WIDGET_VIEWS[row[0]], { scheme });
      assert.deepEqual(named([row], await computed(state, [row])), named([row], expected([row], scheme)));
    }
  });
}

test("the type, the buttons and the font", async (t) => {
  const page = await looked(t, "main", MAIN_VIEWS.add);
  const look = await page.evaluate(async () => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const pick = (selector, ...names) => names.map((name) => style(selector).getPropertyValue(name)).join(" ");
    const input = pick("#invite", "padding-top", "padding-left", "border-top-left-radius", "border-top-color");
    const invite = document.getElementById("invite");
    invite.style.transition = "none"; // the focus look itself, not a step of its fade
    invite.focus();
    const focused = pick("#invite", "border-top-color", "box-shadow");
    await document.fonts.load("850 15px Nunito");
    return {
      body: pick("body", "font-family", "font-size", "font-weight", "cursor", "user-select"),
      h2: pick("h2", "font-size", "font-weight", "letter-spacing"),
      p: pick("p", "font-size", "font-weight"),
      primary: pick(".copy-grid .primary", "font-weight", "font-size", "border-top-left-radius", "min-height", "transition-duration"),
      wide: pick(".secondary.wide", "font-size", "min-height"),
      quiet: pick(".pair .quiet", "font-size", "padding-top"),
      tool: pick(".back .tool", "width", "height", "border-top-left-radius"),
      input,
      focused,
      emoji: pick(".emoji-code", "font-family", "font-size", "letter-spacing", "user-select"),
      fontLoaded: document.fonts.check("850 15px Nunito"),
    };
  });
  assert.deepEqual(look, {
    body: 'Nunito, "Segoe UI", sans-serif 15px 550 default none',
    h2: "20px 850 -0.55px",
    p: "14px 600",
    primary: "780 14px 12px 42px 0.12s, 0.12s, 0.12s, 0.12s, 0.12s",
    wide: "15px 45px",
    quiet: "13px 9px",
    tool: "33px 33px 10px",
    input: `12px 14px 12px ${rgb("#ddd0ec")}`,
    focused: `${rgb("#9651d6")} rgba(150, 73, 226, 0.18) 0px 0px 0px 3px`,
    emoji: '"Segoe UI Emoji", "Noto Color Emoji", sans-serif 21px 2px all',
    fontLoaded: true,
  });
  // Two codes to a line.
  const tops = await page.$$eval(".emoji-code > span", (spans) => spans.map((span) => Math.round(span.getBoundingClientRect().top)));
  assert.equal(tops.length, 4);
  assert.ok(tops[0] === tops[1] && tops[1] < tops[2] && tops[2] === tops[3], tops.join(" "));
  // Only what the user may copy can be selected.
  const selectable = await page.evaluate(() => {
    document.getElementById("app").insertAdjacentHTML("beforeend", '<div class="note"></div><span class="path"></span><p class="version"></p>');
    const of = (selector) => `${selector} ${getComputedStyle(document.querySelector(selector)).userSelect}`;
    return [".note", ".path", ".version", "#invite", "h2", "button", ".invite p"].map(of);
  });
  assert.deepEqual(selectable, [".note text", ".path text", ".version text", "#invite text", "h2 none", "button none", ".invite p none"]);
});

test("with reduced motion nothing has a transition", async (t) => {
  const page = await looked(t, "main", MAIN_VIEWS.friends);
  const moving = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("*")].filter((element) =>
        getComputedStyle(element).transitionDuration.split(", ").some((duration) => parseFloat(duration) > 0),
      ).length,
    );
  assert.ok((await moving()) > 5);
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await moving(), 0);
});

for (const [height, h1, sceneAtMost, smallAtMost, badge] of [
  [568, "24px", 320, 270, "inline-flex"],
  [480, "21px", 195, 195, "none"],
]) {
  test(`a window ${height} px high: h1 ${h1}, the mascot at most ${sceneAtMost} px (small ${smallAtMost} px), the add view's badge ${badge}`, async (t) => {
    const page = await looked(t, "main", MAIN_VIEWS.welcome, { size: { width: 392, height } });
    const shown = await page.evaluate(() => ({
      h1: getComputedStyle(document.querySelector("h1")).fontSize,
      scene: document.querySelector(".scene").getBoundingClientRect().width,
      mascot: document.querySelector(".scene img").getBoundingClientRect().width,
    }));
    assert.equal(shown.h1, h1);
    assert.ok(shown.scene <= sceneAtMost && shown.scene > sceneAtMost - 1, `${shown.scene}`);
    assert.ok(Math.abs(shown.mascot - 0.42 * shown.scene) < 1, `${shown.mascot}`);
    const empty = await looked(t, "main", MAIN_VIEWS["friends-empty"], { size: { width: 392, height } });
    assert.equal(await empty.evaluate(() => document.querySelector(".scene.small").getBoundingClientRect().width), smallAtMost);
    const add = await looked(t, "main", MAIN_VIEWS.add, { size: { width: 392, height } });
    assert.equal(await add.evaluate(() => getComputedStyle(document.querySelector(".invite-badge")).display), badge);
  });
}

test("a conversation window under 520 px high: a smaller banner and tiles without the heading", async (t) => {
  const tall = await looked(t, "chat", CHAT_VIEWS.conversation, { size: { width: 422, height: 622 } });
  const short = await looked(t, "chat", CHAT_VIEWS.conversation, { size: { width: 422, height: 500 } });
  const measure = (page) =>
    page.evaluate(() => ({
      heading: getComputedStyle(document.querySelector(".recent h2")).display,
      tile: document.querySelector(".recent-tile").getBoundingClientRect().width,
      banner: document.querySelector(".chat-peer").getBoundingClientRect().height,
    }));
  const [big, small] = [await measure(tall), await measure(short)];
  assert.deepEqual([big.heading, big.tile, small.heading, small.tile], ["block", 84, "none", 48]);
  assert.ok(small.banner < big.banner, `${small.banner} < ${big.banner}`);
});

test("the main page draws its mascot scene for the eye only, the mascot placed on it", async (t) => {
  const shown = await openWelcome(browser);
  t.after(shown.close);
  const { page } = shown;
  await page.setViewportSize({ width: 392, height: 568 });
  const scene = page.locator(".welcome .scene");
  await scene.locator("img").evaluate((image) => image.decode());
  const drawn = await scene.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const mascot = element.querySelector("img").getBoundingClientRect();
    const svg = element.querySelector("svg");
    return {
      hidden: element.getAttribute("aria-hidden"),
      viewBox: svg.getAttribute("viewBox"),
      size: [box.width, Math.round(box.height)],
      // Where the mascot sits, in percent of the scene's width and height.
      mascot: [(mascot.left - box.left) / box.width, mascot.width / box.width, (box.bottom - mascot.bottom) / box.height].map(
        (share) => Math.round(share * 100),
      ),
      colours: [...svg.querySelectorAll("[fill]")].map((part) => part.getAttribute("fill")).filter((c, i, all) => all.indexOf(c) === i),
    };
  });
  assert.deepEqual(drawn, {
    hidden: "true",
    viewBox: "0 0 320 158",
    size: [320, 158],
    mascot: [29, 42, 14],
    colours: ["#b486ee", "#80d867", "#97df7b", "#e0b6fc"],
  });
  const shadow = () => scene.locator(".scene-shadow").evaluate((element) => getComputedStyle(element).fill);
  assert.equal(await shadow(), "rgb(230, 217, 252)");
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await shadow(), "rgb(54, 36, 72)");
});
