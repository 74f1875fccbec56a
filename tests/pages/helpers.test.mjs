// The page helpers that need no browser, run by `node --test` in an English locale.
import assert from "node:assert/strict";
import { test } from "node:test";

import * as compose from "../../dist/assets/compose-U77CfM4r.js";
import { reloadCounter, run } from "../../dist/assets/index-uCMM-mMs.js";
import * as size from "../../dist/assets/size-B4y6jxOk.js";
import * as webview from "../../dist/assets/webview-CFntl6oO.js";

const { escapeHtml } = compose;
const { avatarClass, formatSize, formatSpeed, initials, lineIcon } = size;

function table(name, cases, check) {
  for (const [input, expected] of cases) {
    test(`${name}(${JSON.stringify(input)})`, () => check(input, expected));
  }
}

table(
  "formatSize",
  [
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1_499_999, "1.5 MB"],
    [1_949_999_999, "1.9 GB"],
    [2.048e15, "2,048 TB"],
  ],
  (bytes, text) => assert.equal(formatSize(bytes), text),
);

test("formatSpeed is the size per second", () => {
  assert.equal(formatSpeed(1_500_000), "1.5 MB/s");
});

table(
  "escapeHtml",
  [
    // An entity already in the text is escaped too: the ampersand goes first.
    ["&lt;\"'<>", "&amp;lt;&quot;&#39;&lt;&gt;"],
    ["<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    ["plain", "plain"],
  ],
  (text, markup) => assert.equal(escapeHtml(text), markup),
);

table(
  "initials",
  [
    ["  ada   lovelace king", "AL"],
    ["émile", "É"],
    ["𝒜da byron", "𝒜B"],
    ["\t", ""],
    ["", ""],
  ],
  (name, expected) => assert.equal(initials(name), expected),
);

table(
  "avatarClass",
  [
    ["", "av0"],
    ["a", "av1"], // 97
    ["ab", "av3"], // 97 + 98 = 195
    ["😀", "av1"], // 55,357 + 56,832 code units; the code point 128,512 would give av4
  ],
  (id, expected) => assert.equal(avatarClass(id), expected),
);

test("lineIcon draws a round-stroked 24 x 24 line drawing that options resize", () => {
  assert.equal(
    lineIcon("<path/>"),
    '<svg width="24" height="24" viewBox="0 0 24 24" fill="none" ' +
      'stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" ' +
      'aria-hidden="true"><path/></svg>',
  );
  const small = lineIcon("<path/>", { width: 16, height: 14, strokeWidth: 2.4 });
  assert.match(small, /width="16" height="14" viewBox="0 0 24 24"/);
  assert.match(small, /stroke-width="2.4"/);
});

// One path per icon, its strokes joined: a stroke that began with a relative move would start
// from where the stroke before it ended.
test("every shared line icon is one path whose strokes each begin with an absolute move", () => {
  const icons = Object.entries({ ...compose, ...size, ...webview }).filter(([name, value]) => name.endsWith("Icon") && typeof value === "string");
  assert.ok(icons.length > 30);
  for (const [name, drawing] of icons) assert.match(drawing, /^<path d="M[^"m]*"\/>$/, name);
});

test("a reload that a newer one overtook is no longer current", () => {
  const begin = reloadCounter();
  const first = begin();
  assert.equal(first(), true);
  const second = begin();
  assert.deepEqual([first(), second()], [false, true]);
});

test("run reports a rejection's text and a thrown error's", async () => {
  const shown = [];
  assert.equal(await run(() => Promise.reject("Choose a friend."), (text) => shown.push(text)), undefined);
  await run(() => {
    throw new Error("broken");
  }, (text) => shown.push(text));
  assert.equal(await run(async () => 7, (text) => shown.push(text)), 7);
  assert.deepEqual(shown, ["Choose a friend.", "Error: broken"]);
});
