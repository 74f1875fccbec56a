// The entry of every window: the page side of the native bridge, the pieces all page modules
// share, and the choice of the page module by the window's label.
//
// The native side puts `window.ostrelNative` into every page before any script runs, with the
// window's label baked in. Pages use it only through the functions below.

function native() {
  return window.ostrelNative;
}

// Why a native call failed, as the page shows it: the native side's message, unchanged.
function asMessage(error) {
  return typeof error === "string" ? error : String(error);
}

function call(operation) {
  return Promise.resolve()
    .then(operation)
    .catch((error) => Promise.reject(asMessage(error)));
}

// Runs the command `name` with its named arguments; the promise rejects with the user message
// as a plain string.
export function invoke(name, args = {}) {
  return call(() => native().invoke(name, args));
}

// Calls `handler({payload})` for every event `name` sent to this window.
export function listen(name, handler) {
  return call(() => native().listen(name, handler));
}

export function getVersion() {
  return call(() => native().window.version());
}

// The window this page is in. Each operation is allowed only in some kinds of window; a refused
// one rejects with the native message.
export function currentWindow() {
  const windowApi = () => native().window;
  return {
    label: native()?.label ?? "",
    hide: () => call(() => windowApi().hide()),
    minimize: () => call(() => windowApi().minimize()),
    close: () => call(() => windowApi().close()),
    setAlwaysOnTop: (on) => call(() => windowApi().setAlwaysOnTop(on)),
    startDragging: () => call(() => windowApi().startDragging()),
  };
}

// Runs a user action; a failure shows its message through `report` (the page toast, or the
// floating window's status line) and the page stays as it was.
export async function run(operation, report) {
  try {
    return await operation();
  } catch (error) {
    report(asMessage(error));
    return undefined;
  }
}

// The reload discipline: `begin()` before a reload's commands gives a check that stays true only
// while no newer reload has begun, so answers that arrive late are dropped.
export function reloadCounter() {
  let latest = 0;
  return function begin() {
    const mine = ++latest;
    return () => mine === latest;
  };
}

// A primary-button press on an element that itself carries data-drag-region moves the window;
// a press on anything inside it (a header's buttons) does not.
function dragFromRegions(doc) {
  doc.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !event.target.hasAttribute?.("data-drag-region")) return;
    currentWindow().startDragging().catch(() => {});
  });
}

// Which module and style sheet a window's label calls for. "chat" without the hyphen is no
// conversation and gets the main page.
export function pageFor(label) {
  if (label.startsWith("chat-")) return { module: "./chat-DBlj_ZDK.js", sheet: "/assets/chat-BicOTrBD.css" };
  if (label.startsWith("widget-")) return { module: "./widget-D5tGobhl.js", sheet: "/assets/widget-BS8HEagh.css" };
  return { module: "./main-Aa841z3z.js", sheet: null };
}

function loadSheet(doc, href) {
  return new Promise((resolve, reject) => {
    const link = doc.createElement("link");
    link.rel = "stylesheet";
    link.href = href;
    link.addEventListener("load", resolve);
    link.addEventListener("error", reject);
    doc.head.append(link);
  });
}

// Loads the page module with its sheet first and starts it in #app. A module or sheet that fails
// to load leaves the page empty: there is nothing to show a message with.
async function boot(doc) {
  dragFromRegions(doc);
  const page = pageFor(currentWindow().label);
  try {
    if (page.sheet) await loadSheet(doc, page.sheet);
    const module = await import(page.module);
    await module.start(doc.getElementById("app"));
  } catch (error) {
    console.error("The page could not load:", error);
  }
}

if (typeof document !== "undefined") boot(document);
