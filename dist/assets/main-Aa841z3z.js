// The main window's page: the friends list, transfers, adding friends, sending, settings and
// shared folders.
//
// The file has two halves. The frame (state, loading, rendering, navigation, click and key
// routing, page events, drag and drop) comes first; then one section per group of views, each of
// which registers its render functions with `defineView` and its buttons with `defineActions`,
// and may add steps that run after every render. The sections only read `state` and call the
// frame's operations (`reload`, `act`, `edit`, `navigate`, `run`, `render`); they never touch each
// other's markup.
//
// Markup conventions the routing relies on: every actionable button carries `data-a` (the action)
// and `data-id` (an id, escaped; empty when none); picture buttons add `data-index`. Rows that
// accept dropped files carry `data-target` (a friend id or a group id). A view's scrolling list
// has the class "scroll", so its offset survives a render.
import { currentWindow, getVersion, invoke, listen, reloadCounter } from "./index-uCMM-mMs.js";
import {
  MAIN_TOAST_MS,
  createToast,
  escapeHtml,
  installCompose,
  openSheet,
  arrowLeftIcon,
  arrowRightIcon,
  chevronDownIcon,
  chevronRightIcon,
  downloadIcon,
  fileIcon,
  filesIcon,
  folderIcon,
  folderSyncIcon,
  messageIcon,
  minusIcon,
  moreIcon,
  pasteIcon,
  pencilIcon,
  peopleIcon,
  pictureInPictureIcon,
  pinIcon,
  plusIcon,
  sendIcon,
  slidersIcon,
  transfersIcon,
  trashIcon,
  uploadIcon,
  userPlusIcon,
} from "./compose-U77CfM4r.js";
import { avatarClass, checkIcon, clockIcon, closeIcon, formatSize, formatSpeed, initials, lineIcon } from "./size-B4y6jxOk.js";
import { alertIcon, onDragDropEvent } from "./webview-CFntl6oO.js";

// ================================================================================================
// Frame: state
// ================================================================================================

// Everything the page keeps lives here, in memory only: a reload of the page starts over.
export const state = {
  snapshot: null, // "snapshot": name, downloads, previous, contacts, jobs, offline
  social: emptySocial(), // "social_state": groups, muted, unread, reactions, batches
  folders: [], // "shared_folders"
  view: "friends",
  currentId: "", // the friend or group of the "send" and "remove" views
  typedNote: "",
  typedName: null, // null: the stored name counts
  typedInvite: "",
  shownInvite: "",
  copied: null, // "emoji", "link" or null
  copyBusy: null, // "emoji", "link", "email", "copyMessage" or null
  pendingPaths: [],
  dropTarget: "",
  pendingClick: null, // {id, timer}: a first click on a friend, not yet single or double
  offerToShow: "",
  clearAsked: false,
  expandedBatches: new Set(),
  pinned: false,
  update: { version: "", checking: false },
  version: "",
  submitBusy: false,
};

function emptySocial() {
  return { groups: [], muted: false, unread: {}, reactions: {}, batches: [] };
}

const UNFINISHED = new Set(["queued", "waiting", "incoming", "sending", "receiving", "saving"]);

export const isUnfinished = (job) => UNFINISHED.has(job.phase);
export const hasName = () => Boolean(state.snapshot?.name);
export const jobs = () => state.snapshot?.jobs ?? [];
export const contacts = () => state.snapshot?.contacts ?? [];
export const anyIncoming = () => jobs().some((job) => job.phase === "incoming");

const byName = new Intl.Collator();

// Friends as every list shows them: online ones first, then by name in the user's order.
export function friendsInOrder() {
  return contacts()
    .filter((contact) => contact.status === "friend")
    .sort((a, b) => Number(b.online) - Number(a.online) || byName.compare(a.name, b.name));
}

export const findContact = (id) => contacts().find((contact) => contact.id === id);
export const findFriend = (id) => contacts().find((contact) => contact.id === id && contact.status === "friend");
export const findGroup = (id) => state.social.groups.find((group) => group.id === id);

// Jobs by id, rebuilt with each snapshot: "progress" arrives several times a second per job.
let jobsById = new Map();

// ================================================================================================
// Frame: the views' registry
// ================================================================================================

const VIEWS = new Map(); // name -> () => body markup
const ACTIONS = new Map(); // data-a -> (id, button, event) => anything
const REBUILD_STEPS = []; // after the markup is in and scroll restored, before focus
const RENDERED_STEPS = []; // at the end of every render

export function defineView(name, render) {
  VIEWS.set(name, render);
}

export function defineActions(table) {
  for (const [name, handler] of Object.entries(table)) ACTIONS.set(name, handler);
}

export function afterRebuild(step) {
  REBUILD_STEPS.push(step);
}

export function afterRender(step) {
  RENDERED_STEPS.push(step);
}

function viewBody(name, ...args) {
  const render = VIEWS.get(name);
  return render ? render(...args) : "";
}

// ================================================================================================
// Frame: operations
// ================================================================================================

let app = null; // the page container, #app
let toast = () => {};
const beginReload = reloadCounter();

export function showToast(text) {
  toast(text);
}

// Runs a user action; a failure shows its text in the toast and the page stays as it was.
// Resolves true when the operation succeeded.
export async function run(operation) {
  try {
    await operation();
    return true;
  } catch (error) {
    toast(String(error));
    return false;
  }
}

// Fetches the snapshot, the social state and the folders at once and renders them; answers of a
// reload that a newer one overtook are dropped, failures too.
export async function reload() {
  const current = beginReload();
  let answers;
  try {
    answers = await Promise.all([invoke("snapshot"), invoke("social_state"), invoke("shared_folders")]);
  } catch (error) {
    if (current()) throw error;
    return;
  }
  if (!current()) return;
  const [snapshot, social, folders] = answers;
  const first = state.snapshot === null;
  if (!first && state.view === "transfers" && hasNewRequest(state.snapshot, snapshot)) state.view = "friends";
  state.snapshot = snapshot;
  state.social = { ...emptySocial(), ...social };
  state.folders = folders ?? [];
  jobsById = new Map(snapshot.jobs.map((job) => [job.id, job]));
  render({ reset: first });
}

function hasNewRequest(before, after) {
  const known = new Set(before.contacts.filter((c) => c.status === "incoming").map((c) => c.id));
  return after.contacts.some((c) => c.status === "incoming" && !known.has(c.id));
}

// Reloads after an action; a failed reload shows in the toast but does not hide what the action
// answered, since the action itself went through.
async function reloadReporting() {
  await run(reload);
}

export async function act(action) {
  const result = await invoke("act", { action });
  await reloadReporting();
  return result;
}

export async function edit(action) {
  await invoke("social_edit", { action });
  await reloadReporting();
}

export function navigate(view, id = "") {
  cancelPendingClick();
  closeMenu();
  if (!(view === "send" && id === state.currentId)) state.typedNote = "";
  state.view = view;
  state.currentId = id;
  state.typedName = null;
  state.typedInvite = "";
  state.shownInvite = "";
  state.copied = null;
  state.clearAsked = false;
  if (view !== "choose") state.pendingPaths = [];
  render({ reset: true });
  if (view === "add") app.querySelector("#invite")?.focus({ preventScroll: true });
}

export function cancelPendingClick() {
  if (!state.pendingClick) return null;
  clearTimeout(state.pendingClick.timer);
  const { id } = state.pendingClick;
  state.pendingClick = null;
  return id;
}

// ================================================================================================
// Frame: rendering
// ================================================================================================

// The incoming offer to present: the one "focus-offer" named, else the last one.
export function presentedOffer() {
  const incoming = jobs().filter((job) => job.phase === "incoming");
  return incoming.find((job) => job.id === state.offerToShow) ?? incoming.at(-1) ?? null;
}

function rememberFocus() {
  const focused = document.activeElement;
  if (!focused || focused === document.body || !app.contains(focused)) return null;
  const remembered = { id: focused.id, action: focused.dataset.a, actionId: focused.dataset.id };
  if (typeof focused.selectionStart === "number") {
    remembered.selection = [focused.selectionStart, focused.selectionEnd, focused.selectionDirection];
  }
  return remembered;
}

function restoreFocus(remembered, reset) {
  if (reset) {
    if (!hasName()) app.querySelector("#name")?.focus({ preventScroll: true });
    return;
  }
  if (!remembered) return;
  let element = remembered.id ? document.getElementById(remembered.id) : null;
  if (element && app.contains(element)) {
    element.focus({ preventScroll: true });
    if (remembered.selection && typeof element.setSelectionRange === "function") {
      element.setSelectionRange(...remembered.selection);
    }
    return;
  }
  if (remembered.action === undefined) return;
  element = app.querySelector(
    `button[data-a="${CSS.escape(remembered.action)}"][data-id="${CSS.escape(remembered.actionId ?? "")}"]`,
  );
  element?.focus({ preventScroll: true });
}

const scrollOf = (selector) => app.querySelector(selector)?.scrollTop ?? 0;
// New markup starts at the top: only an offset below it is set, so a render at the top does
// not wait for a layout.
function setScroll(selector, top) {
  const element = top > 0 ? app.querySelector(selector) : null;
  if (element) element.scrollTop = top;
}

// Rows out of sight skip layout and stand in with a placeholder height (content-visibility in
// the style sheet). Rows whose height varies carry `data-key`; a new row takes the height the old
// row with its key had, seen or not, so that the list's restored offset shows the rows it showed.
function heightsOfRows() {
  const rows = app.querySelectorAll(".scroll [data-key]");
  if (rows.length === 0) return null;
  // The content box, to the fraction of a pixel: rounded heights would add up down the list.
  const style = getComputedStyle(rows[0]);
  const edges = ["paddingTop", "paddingBottom", "borderTopWidth", "borderBottomWidth"];
  const frame = edges.reduce((sum, edge) => sum + parseFloat(style[edge]), 0);
  const heights = new Map();
  for (const row of rows) heights.set(row.dataset.key, row.getBoundingClientRect().height - frame);
  return heights;
}

function keepHeightsOfRows(heights) {
  for (const row of app.querySelectorAll(".scroll [data-key]")) {
    const height = heights.get(row.dataset.key);
    if (height !== undefined) row.style.containIntrinsicSize = `auto ${height}px`;
  }
}

export function render({ reset = false } = {}) {
  if (!app || !state.snapshot) return;
  const focus = rememberFocus();
  const listScroll = reset ? 0 : scrollOf(".scroll");
  const offerScroll = scrollOf(".offer-items");
  const heights = listScroll > 0 ? heightsOfRows() : null;
  const offer = presentedOffer();

  const banner = state.snapshot.offline ? '<p class="error offline" role="alert">Unable to connect. Retrying…</p>' : "";
  app.innerHTML =
    `<div class="panel"${offer ? " inert" : ""}>${headerBar()}${banner}${chooseBody()}</div>` +
    (offer ? viewBody("offer", offer) : "");

  if (heights) keepHeightsOfRows(heights);
  setScroll(".scroll", listScroll);
  drawIconsNearSight();
  for (const step of REBUILD_STEPS) step({ reset, offer });
  setScroll(".offer-items", offerScroll);
  restoreFocus(focus, reset);
  for (const step of RENDERED_STEPS) step({ reset, offer });
  markDropTarget(state.dropTarget);
}

function chooseBody() {
  if (!hasName()) return viewBody("welcome");
  switch (state.view) {
    case "settings":
    case "shares":
    case "add":
    case "choose":
    case "send":
    case "remove":
      return viewBody(state.view);
    default:
      return tabbedBody();
  }
}

// The tab bar over the friends list or the transfers list; a view whose subject is gone (a
// removed friend's send view) shows the friends list.
export function tabbedBody(list = state.view === "friends" ? "friends" : "transfers") {
  return tabBar(list) + viewBody(list);
}

// ================================================================================================
// Frame: header, tabs, back bar, shared markup
// ================================================================================================

// The icons of the main page by the names its views use: the pages' shared line drawings.
export const icons = {
  arrowLeft: arrowLeftIcon,
  arrowRight: arrowRightIcon,
  transfers: transfersIcon,
  people: peopleIcon,
  folderSync: folderSyncIcon,
  pin: pinIcon,
  sliders: slidersIcon,
  minus: minusIcon,
  send: sendIcon,
  more: moreIcon,
  upload: uploadIcon,
  download: downloadIcon,
  chevronRight: chevronRightIcon,
  chevronDown: chevronDownIcon,
  plus: plusIcon,
  userPlus: userPlusIcon,
  files: filesIcon,
  file: fileIcon,
  folder: folderIcon,
  message: messageIcon,
  float: pictureInPictureIcon,
  paste: pasteIcon,
  pencil: pencilIcon,
  trash: trashIcon,
  check: checkIcon,
  clock: clockIcon,
  close: closeIcon,
  alert: alertIcon,
};

// A drawing by name; in a list, rows far from sight get a blank stand-in (see below).
export const icon = (name, options) =>
  farFromSight() && options === undefined
    ? `<svg width="24" height="24" aria-hidden="true" data-icon="${name}"></svg>`
    : lineIcon(icons[name], options);

// A list of hundreds of rows draws a few icons on each, and the drawings are what its markup costs
// most to parse. Rows past a list's first LEAD_ROWS come with a blank SVG of the same size for
// each icon, which takes the icon's place in layout, and with tool buttons (of a fixed size)
// empty; the drawing takes its place once the row is within a window's height of sight: after
// every render, on the list's scrolling and on resizing. Rows that far out of sight are not
// painted (content-visibility in the style sheet, and they are off screen anyway), so a missing
// icon never shows. Whatever waits for its drawing carries `data-icon`, the drawing's name.
const LEAD_ROWS = 20;
let listRow = -1; // the number of the row being built in a list; -1 outside lists

// Builds a list's rows; each row's markup starts with `listRowStarts`.
function inList(build) {
  listRow = 0;
  try {
    return build();
  } finally {
    listRow = -1;
  }
}

function listRowStarts() {
  if (listRow >= 0) listRow += 1;
}

const farFromSight = () => listRow > LEAD_ROWS;

function drawIconsNearSight() {
  const list = app?.querySelector(".scroll");
  if (!list?.querySelector("[data-icon]")) return;
  const reach = window.innerHeight;
  // Rows are measured as wholes (asking about an element inside a row out of sight would lay it
  // out), and all before the first drawing: each drawing would make the next measure lay out anew.
  const near = [];
  for (const row of list.children) {
    const box = row.getBoundingClientRect();
    if (box.bottom < -reach) continue;
    if (box.top > 2 * reach) break;
    near.push(row);
  }
  for (const waiting of near.flatMap((row) => [...row.querySelectorAll("[data-icon]")])) {
    const drawing = lineIcon(icons[waiting.dataset.icon]);
    if (waiting.localName === "svg") {
      waiting.insertAdjacentHTML("beforebegin", drawing);
      waiting.remove();
    } else {
      waiting.insertAdjacentHTML("afterbegin", drawing);
      waiting.removeAttribute("data-icon");
    }
  }
}

// A button of the router: `data-a` names the action, `data-id` its id (escaped here).
export function actionAttributes(action, id = "") {
  return `data-a="${escapeHtml(action)}" data-id="${escapeHtml(id)}"`;
}

// An icon button whose label is its title and its accessible name.
export function toolButton(action, id, label, iconName, extraClass = "") {
  const text = escapeHtml(label);
  const drawing = farFromSight() ? "" : icon(iconName);
  return (
    `<button type="button" class="tool${extraClass ? ` ${extraClass}` : ""}" ${actionAttributes(action, id)} ` +
    `title="${text}" aria-label="${text}"${drawing ? "" : ` data-icon="${iconName}"`}>${drawing}</button>`
  );
}

// The initials avatar; a friend's carries a presence dot.
export function avatar(contact, { presence = false } = {}) {
  const dot = presence ? `<span class="presence${contact.online ? " online" : ""}"></span>` : "";
  return `<span class="avatar ${avatarClass(contact.id)}" aria-hidden="true">${escapeHtml(initials(contact.name))}${dot}</span>`;
}

function headerBar() {
  let tools = "";
  if (hasName()) {
    const invited = state.folders.some((folder) => folder.status === "invited");
    const shares = invited ? "dot" : state.view === "shares" ? "on" : "";
    const pin = state.pinned ? "on" : "";
    const settings = state.view === "settings" ? "on" : state.update.version ? "dot" : "";
    tools =
      toolButton("shares", "", "Shared folders", "folderSync", shares) +
      toolButton("pin", "", state.pinned ? "Unpin window" : "Keep on top", "pin", pin) +
      toolButton("settings", "", "Settings", "sliders", settings);
  }
  return (
    '<header class="bar" data-drag-region>' +
    '<img class="logo" src="/ostrel-logo.svg" alt="Ostrel" draggable="false" data-drag-region>' +
    `<span class="spacer" data-drag-region></span>${tools}${toolButton("hide", "", "Hide in tray", "minus")}</header>`
  );
}

export function friendsBadge() {
  const requests = contacts().filter((contact) => contact.status === "incoming").length;
  const unread = Object.values(state.social.unread ?? {}).reduce((sum, count) => sum + count, 0);
  return requests + unread;
}

export const transfersBadge = () => jobs().filter(isUnfinished).length;

function tabBar(selected) {
  const tab = (view, label, iconName, count) =>
    `<button type="button" class="tab${view === selected ? " selected" : ""}" ` +
    `${actionAttributes(view)}>${icon(iconName)}<span>${label}</span>` +
    `${count > 0 ? `<span class="badge">${count}</span>` : ""}</button>`;
  return (
    '<nav class="tabs">' +
    tab("friends", "Friends", "people", friendsBadge()) +
    tab("transfers", "Transfers", "transfers", transfersBadge()) +
    "</nav>"
  );
}

// The bar over every view without tabs: back to the friends list, and the view's title.
export function backBar(title) {
  return `<div class="back">${toolButton("friends", "", "Back to friends", "arrowLeft")}<h2>${escapeHtml(title)}</h2></div>`;
}

// A transfer's meter; "progress" and "speed" update it in place.
export const percentOf = (job) => (job.size > 0 ? Math.min(100, Math.floor((job.progress / job.size) * 100)) : 0);

export function meter(job) {
  const percent = percentOf(job);
  const speed =
    job.phase === "receiving" ? `<span class="speed">${job.speed == null ? "" : escapeHtml(formatSpeed(job.speed))}</span>` : "";
  return (
    `<div class="meter" id="meter-${escapeHtml(job.id)}">` +
    `<progress max="100" value="${percent}" aria-label="Transfer progress"></progress>` +
    `<span class="percent">${percent}%</span>${speed}</div>`
  );
}

// ================================================================================================
// Frame: menus
// ================================================================================================

// The one open pop-up menu (a friend's or a group's), added to the page and gone when closed.
let openMenuElement = null;
let menuAnchor = null; // the button that opened it

export const menuOpen = () => openMenuElement !== null;

export function closeMenu() {
  if (!openMenuElement) return;
  openMenuElement.remove();
  openMenuElement = null;
  menuAnchor = null;
}

// Opens a menu of `entries` markup (buttons with data-a) next to `button`: right-aligned with it,
// below it when that leaves 12 px to spare, else above it. The first entry takes the focus.
export function showMenu(button, entries) {
  closeMenu();
  const menu = document.createElement("div");
  menu.className = "friend-menu";
  menu.setAttribute("role", "menu");
  menu.innerHTML = entries;
  menu.style.position = "fixed";
  document.body.append(menu);
  openMenuElement = menu;
  menuAnchor = button;

  const anchor = button.getBoundingClientRect();
  menu.style.right = `${Math.max(10, window.innerWidth - anchor.right)}px`;
  const height = menu.offsetHeight;
  if (anchor.bottom + 4 + height + 12 <= window.innerHeight) menu.style.top = `${anchor.bottom + 4}px`;
  else menu.style.top = `${Math.max(8, anchor.top - 4 - height)}px`;

  menu.addEventListener("click", (event) => {
    const entry = event.target.closest("button[data-a]");
    if (!entry) return;
    closeMenu();
    routeAction(entry, event);
  });
  menu.addEventListener("keydown", (event) => {
    const entries = [...menu.querySelectorAll("button")];
    const at = entries.indexOf(document.activeElement);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      entries[(at + step + entries.length) % entries.length]?.focus();
    } else if (event.key === "Escape") {
      event.stopPropagation();
      closeMenu();
      button.isConnected && button.focus({ preventScroll: true });
    }
  });
  menu.querySelector("button")?.focus({ preventScroll: true });
}

// ================================================================================================
// Frame: clicks, typing, forms and keys
// ================================================================================================

const SINGLE_CLICK_MS = 380;

const FRAME_ACTIONS = {
  friends: (id) => navigate("friends", id),
  add: (id) => navigate("add", id),
  transfers: (id) => navigate("transfers", id),
  send: (id) => navigate("send", id),
  remove: (id) => navigate("remove", id),
  shares: () => navigate(state.view === "shares" ? "friends" : "shares"),
  settings: () => navigate(state.view === "settings" ? "friends" : "settings"),
  chat: (id) => invoke("open_chat", { id }),
  hide: () => currentWindow().hide(),
  pin: async () => {
    await currentWindow().setAlwaysOnTop(!state.pinned);
    state.pinned = !state.pinned;
    render();
  },
};
defineActions(FRAME_ACTIONS);

function onClick(event) {
  const button = event.target.closest("button[data-a]");
  if (!button || !app.contains(button) || button.disabled) return;
  // A second click on the button that opened the menu only closes it.
  if (openMenuElement) {
    const again = menuAnchor === button;
    closeMenu();
    if (again) return;
  }
  routeAction(button, event);
}

// Click on a friend: a second click within 380 ms opens the conversation, else the send view
// opens when the time is up. A keyboard activation (no pointer, detail 0) opens it at once.
function clickFriend(id, event) {
  if (event.detail === 0) {
    cancelPendingClick();
    navigate("send", id);
    return;
  }
  if (state.pendingClick?.id === id) {
    cancelPendingClick();
    run(() => invoke("open_chat", { id }));
    return;
  }
  cancelPendingClick();
  const timer = setTimeout(() => {
    state.pendingClick = null;
    navigate("send", id);
  }, SINGLE_CLICK_MS);
  state.pendingClick = { id, timer };
}

function routeAction(button, event) {
  const action = button.dataset.a;
  const id = button.dataset.id ?? "";
  if (action === "send") {
    clickFriend(id, event);
    return;
  }
  cancelPendingClick();
  const handler = ACTIONS.get(action);
  if (handler) run(() => handler(id, button, event));
}

function onInput(event) {
  const field = event.target;
  if (field.id === "invite") {
    state.typedInvite = field.value;
    fitInviteField();
  } else if (field.id === "name") {
    state.typedName = field.value;
  } else if (field.id === "note") {
    state.typedNote = field.value;
  }
}

async function onSubmit(event) {
  event.preventDefault();
  if (state.submitBusy) return;
  state.submitBusy = true;
  let ok;
  if (event.target.id === "join") {
    render();
    ok = await run(() => act({ type: "add", code: state.typedInvite }));
  } else {
    ok = await run(() => act({ type: "rename", name: state.typedName ?? state.snapshot?.name ?? "" }));
  }
  if (ok) navigate("friends");
  state.submitBusy = false;
  if (state.view === "add") render();
}

function onKeyDown(event) {
  if (event.key !== "Escape" || event.defaultPrevented) return;
  if (document.querySelector("dialog[open]")) return; // a sheet closes itself
  if (menuOpen() || anyIncoming()) return;
  if (state.view !== "friends") navigate("friends");
  else run(() => currentWindow().hide());
}

// ================================================================================================
// Frame: page events
// ================================================================================================

const PAGE_EVENTS = {
  change: () => run(reload),
  "widget-contact": ({ payload: id }) => {
    if (!state.snapshot || typeof id !== "string") return;
    if (id.startsWith("g-")) {
      const pick = ACTIONS.get("pick");
      if (pick) run(() => pick(id));
    } else if (jobs().some((job) => isUnfinished(job) && job.peer === id)) {
      navigate("transfers");
    } else {
      navigate("send", id);
    }
  },
  "focus-offer": ({ payload: id }) => {
    state.offerToShow = id;
    run(reload);
  },
  progress: ({ payload }) => {
    const [id, bytes] = payload;
    const job = jobsById.get(id);
    if (!job || !isUnfinished(job) || !(job.size > 0)) return;
    job.progress = bytes;
    const shown = document.getElementById(`meter-${id}`);
    if (!shown) return;
    const percent = percentOf(job);
    const bar = shown.querySelector("progress");
    if (bar && bar.value !== percent) bar.value = percent;
    const text = shown.querySelector(".percent");
    if (text) text.textContent = `${percent}%`;
  },
  speed: ({ payload }) => {
    const [id, bytesPerSecond] = payload;
    const job = jobsById.get(id);
    if (!job || job.phase !== "receiving") return;
    job.speed = bytesPerSecond;
    const text = document.getElementById(`meter-${id}`)?.querySelector(".speed");
    if (text) text.textContent = formatSpeed(bytesPerSecond);
  },
  notice: ({ payload }) => toast(String(payload)),
};

// ================================================================================================
// Frame: drag and drop
// ================================================================================================

// Marks every row whose data-target is `target` with "over"; "" clears the mark.
function markDropTarget(target) {
  state.dropTarget = target;
  if (!app) return;
  // Clearing touches only the marked rows: every render clears, and lists can be long.
  const rows = app.querySelectorAll(target === "" ? ".over" : "[data-target]");
  for (const row of rows) {
    const marked = target !== "" && row.dataset.target === target;
    row.classList.toggle("over", marked);
    if (marked) drawDropHint(row);
  }
}

// A friend's row shows "Drop to send" while it is the drop target. The hint is made here, when
// the row is marked, rather than hidden in every row of a long list.
function drawDropHint(row) {
  if (!row.classList.contains("buddy") || row.querySelector(":scope > .drop-hint")) return;
  row.insertAdjacentHTML("beforeend", `<span class="drop-hint">${icon("upload")} Drop to send</span>`);
}

// The target under a drag position (physical pixels of the webview): the nearest row with
// data-target, else in the send view its friend, else none.
function targetAt(position) {
  const ratio = window.devicePixelRatio || 1;
  const element = document.elementFromPoint(position.x / ratio, position.y / ratio);
  const row = element?.closest("[data-target]");
  if (row && app.contains(row)) return row.dataset.target;
  return state.view === "send" ? state.currentId : "";
}

function chooseRecipient(paths) {
  state.pendingPaths = paths;
  navigate("choose");
}

function onDragDrop({ payload }) {
  const { type, paths, position } = payload;
  if (type === "leave") return markDropTarget("");
  if (!hasName() || anyIncoming()) return markDropTarget("");
  const target = targetAt(position);
  if (type === "enter" || type === "over") {
    if (target !== state.dropTarget) markDropTarget(target);
    return;
  }
  if (type !== "drop") return;
  const ambiguous = state.dropTarget !== "" && state.dropTarget !== target;
  markDropTarget("");
  const anyFriend = friendsInOrder().length > 0;
  if (ambiguous && anyFriend) {
    chooseRecipient(paths);
  } else if (target) {
    run(async () => {
      const transfer = await act({ type: "drop", id: target, paths });
      if (transfer != null) navigate("transfers");
    });
  } else if (anyFriend) {
    chooseRecipient(paths);
  } else {
    toast("Add a friend first.");
  }
}

// ================================================================================================
// Views: welcome, friends, groups, adding and removing friends
// ================================================================================================

// The shared drawings this section needs beyond the frame's (imports are hoisted; the smile is
// renamed, since another section imports it too).
import { copyIcon, linkIcon, mailIcon, smileIcon as inviteSmileIcon } from "./compose-U77CfM4r.js";

Object.assign(icons, { smile: inviteSmileIcon, link: linkIcon, mail: mailIcon, copy: copyIcon });

// How long a copy button says "Copied".
const COPIED_MS = 2800;
// The built-in group every friend may be put in; it cannot be deleted.
const BUILT_IN_GROUP = "g-friends";

function mascotScene(small = false) {
  return `<div class="scene${small ? " small" : ""}" aria-hidden="true">${sceneDrawing()}<img src="/vosk.svg" alt="" draggable="false"></div>`;
}

// What the mascot stands in, 320 x 158: a soft shadow under it (its colour follows the scheme),
// four-pointed sparkles and small dots around it. The style sheet places the mascot over it.
function sceneDrawing() {
  const sparkle = (x, y, size, colour) =>
    `<path transform="translate(${x} ${y}) scale(${size / 10})" fill="${colour}" ` +
    'd="M0-10C1-3 3-1 10 0 3 1 1 3 0 10-1 3-3 1-10 0-3-1-1-3 0-10Z"/>';
  const dot = (x, y, r, colour) => `<circle cx="${x}" cy="${y}" r="${r}" fill="${colour}"/>`;
  return (
    '<svg viewBox="0 0 320 158" width="320" height="158">' +
    '<ellipse class="scene-shadow" cx="160" cy="139" rx="70" ry="12"/>' +
    sparkle(62, 44, 12, "#b486ee") +
    sparkle(268, 34, 8, "#b486ee") +
    sparkle(252, 108, 10, "#80d867") +
    dot(38, 98, 4, "#97df7b") +
    dot(290, 76, 3.5, "#97df7b") +
    dot(84, 124, 3.5, "#e0b6fc") +
    dot(232, 16, 3, "#e0b6fc") +
    dot(24, 40, 2.5, "#e0b6fc") +
    "</svg>"
  );
}

// The name field of the welcome and settings views.
function nameField() {
  const value = state.typedName ?? state.snapshot?.name ?? "";
  return (
    '<label for="name">Your name</label>' +
    `<input id="name" maxlength="32" placeholder="Display name" required autocomplete="off" value="${escapeHtml(value)}">`
  );
}

defineView(
  "welcome",
  () =>
    `<section class="welcome">${mascotScene()}<h1>Welcome to Ostrel</h1><p>Drop files on a friend to send them.</p>` +
    `<form id="profile">${nameField()}<button type="submit" class="primary wide">Get started ${icon("arrowRight")}</button></form></section>`,
);

// ---- Invites: the two copy buttons and the invite they created ---------------------------------

let copiedTimer = null;

function copyButtons() {
  const emoji =
    state.copyBusy === "emoji"
      ? "Creating…"
      : state.copied === "emoji"
        ? `${icon("check")} Copied`
        : `${icon("smile")} Copy emoji code`;
  const link = state.copied === "link" ? `${icon("check")} Copied` : `${icon("link")} Copy link`;
  return (
    `<div class="copy-grid" aria-busy="${state.copyBusy !== null}">` +
    `<button type="button" class="primary" ${actionAttributes("emoji")}>${emoji}</button>` +
    `<button type="button" class="secondary" ${actionAttributes("link")}>${link}</button></div>` +
    shownInvite()
  );
}

// A link goes into a read-only field to select and copy by hand; an emoji code shows as its
// words, which the style sheet lays out two to a line.
function shownInvite() {
  const invite = state.shownInvite;
  if (!invite) return "";
  if (invite.includes("://")) {
    return `<input id="manual" readonly aria-label="Your invite link" dir="ltr" value="${escapeHtml(invite)}">`;
  }
  const words = invite.split(" ").filter((word) => word !== "");
  return (
    '<div class="emoji-code" aria-label="Your emoji code" dir="ltr">' +
    `${words.map((word) => `<span>${escapeHtml(word)}</span>`).join(" ")}</div>`
  );
}

// "emoji" or "link": creates an invite and puts it on the clipboard. Presses while any invite is
// being created are ignored, so a double press makes one invite.
async function copyInvite(kind) {
  if (state.copyBusy !== null) return;
  clearTimeout(copiedTimer);
  state.copied = null;
  state.copyBusy = kind;
  render();
  try {
    const [text, copied] = await invoke("copy_invite", { emoji: kind === "emoji" });
    state.copied = copied ? kind : null;
    state.shownInvite = kind === "emoji" || !copied ? text : "";
    if (copied) {
      copiedTimer = setTimeout(() => {
        state.copied = null;
        render();
      }, COPIED_MS);
    } else {
      showToast("Clipboard unavailable. Select and copy the invite.");
    }
  } finally {
    state.copyBusy = null;
    render();
    app.querySelector("#manual")?.select();
  }
}

// "copyMessage" and "email": the invitation around a new emoji code, copied or handed to the
// e-mail program (which shows for itself).
async function deliverInvite(kind) {
  if (state.copyBusy !== null) return;
  state.copyBusy = kind;
  try {
    const [, copied] = await invoke("copy_invite", { emoji: true, delivery: kind === "email" ? "email" : "copy" });
    if (kind === "copyMessage") showToast(copied ? "Invitation copied" : "Couldn't copy the invitation.");
  } finally {
    state.copyBusy = null;
  }
}

// ---- The friends list ----------------------------------------------------------------------------

// Requests as the list shows them: by status text, so incoming ones come before outgoing ones.
export function requestsInOrder() {
  return contacts()
    .filter((contact) => contact.status !== "friend")
    .sort((a, b) => (a.status < b.status ? -1 : a.status > b.status ? 1 : 0));
}

function requestCard(contact) {
  listRowStarts();
  const incoming = contact.status === "incoming";
  const buttons = incoming
    ? `<button type="button" class="quiet" ${actionAttributes("deny", contact.id)}>Decline</button>` +
      `<button type="button" class="primary compact" ${actionAttributes("approve", contact.id)}>Accept</button>`
    : toolButton("remove", contact.id, "Cancel request", "close");
  return (
    `<div class="request">${avatar(contact)}<span class="names"><span class="name">${escapeHtml(contact.name)}</span>` +
    `<span class="status">${incoming ? "Wants to be friends" : "Request sent"}</span></span>${buttons}</div>`
  );
}

function friendRow(friend, choosing = false) {
  listRowStarts();
  const unread = state.social.unread?.[friend.id] ?? 0;
  const who =
    `${avatar(friend, { presence: true })}<span class="name">${escapeHtml(friend.name)}</span>` +
    `<span class="status">${friend.online ? "Online" : "Offline"}</span>` +
    (unread > 0 ? `<span class="unread">${unread}</span>` : "");
  const tail = choosing
    ? icon("chevronRight")
    : toolButton("pick", friend.id, `Send files to ${friend.name}`, "send", "send") +
      toolButton("more", friend.id, `More for ${friend.name}`, "more");
  return (
    `<div class="row buddy" data-target="${escapeHtml(friend.id)}">` +
    `<button type="button" class="who" ${actionAttributes(choosing ? "deliver" : "send", friend.id)}>${who}</button>` +
    `${tail}</div>`
  );
}

// A group's title row (it takes dropped files for the whole group) and, unfolded, its friends.
function groupSection(group, first, friends) {
  const members = friends.filter((friend) => group.members.includes(friend.id));
  listRowStarts();
  const title =
    `<div class="group-title row" data-target="${escapeHtml(group.id)}">` +
    `<button type="button" class="collapse" aria-expanded="${!group.collapsed}" ${actionAttributes("collapse", group.id)}>` +
    `${icon(group.collapsed ? "chevronRight" : "chevronDown")} ${escapeHtml(group.name)} ` +
    `<span class="count">${members.length}</span></button>` +
    (first ? toolButton("createGroup", "", "New group", "plus") : "") +
    `${toolButton("groupMore", group.id, `More for ${group.name}`, "more")}</div>`;
  return title + (group.collapsed ? "" : members.map((friend) => friendRow(friend)).join(""));
}

function emptyFriends() {
  return (
    `<section class="empty">${state.shownInvite ? "" : mascotScene(true)}<h1>Add your first friend</h1>` +
    `<p>Send them an invite or use theirs.</p>${copyButtons()}` +
    `<button type="button" class="secondary wide" ${actionAttributes("add")}>${icon("paste")} Enter invite</button>` +
    `<button type="button" class="quiet" ${actionAttributes("createGroup")}>${icon("plus")} New group</button></section>`
  );
}

defineView("friends", () => {
  const groups = state.social.groups;
  if (contacts().length === 0 && groups.length <= 1) return emptyFriends();
  const friends = friendsInOrder();
  const grouped = new Set(groups.flatMap((group) => group.members));
  const ungrouped = friends.filter((friend) => !grouped.has(friend.id));
  const rows = inList(
    () =>
      requestsInOrder().map(requestCard).join("") +
      groups.map((group, index) => groupSection(group, index === 0, friends)).join("") +
      (ungrouped.length > 0
        ? `<h3 class="section-title">Ungrouped</h3>${ungrouped.map((friend) => friendRow(friend)).join("")}`
        : ""),
  );
  return (
    `<div class="scroll list">${rows}</div><footer><button type="button" class="primary wide" ${actionAttributes("add")}>${icon("plus")} Add friend</button></footer>`
  );
});

// ---- Adding and removing friends -----------------------------------------------------------------

defineView(
  "add",
  () =>
    `${backBar("Add a friend")}<div class="scroll">` +
    `<div class="card invite">${state.shownInvite ? "" : `<span class="invite-badge">${icon("userPlus")}</span>`}` +
    `<p>Share a one-time invite, valid for 7 days.</p>${copyButtons()}<div class="pair">` +
    `<button type="button" class="quiet" ${actionAttributes("copyMessage")}>${icon("copy")} Copy invitation</button>` +
    `<button type="button" class="quiet" ${actionAttributes("email")}>${icon("mail")} Email invite</button></div></div>` +
    '<form id="join"><label for="invite">Have an invite?</label>' +
    `<div class="field"><input id="invite" required placeholder="Paste an emoji code or link" maxlength="512" ` +
    `autocomplete="off" spellcheck="false" dir="ltr" value="${escapeHtml(state.typedInvite)}">` +
    `${toolButton("paste", "", "Paste invite", "paste")}</div>` +
    `<button type="submit" class="secondary wide"${state.submitBusy ? " disabled" : ""}>` +
    `${state.submitBusy ? "Checking invite…" : `${icon("userPlus")} Send friend request`}</button></form></div>`,
);

defineView("remove", () => {
  const contact = findContact(state.currentId);
  if (!contact) return tabbedBody("friends");
  return (
    `${backBar("Remove friend")}<section class="remove">${avatar(contact)}<h1>${escapeHtml(contact.name)}</h1>` +
    "<p>You’ll need a new invite to reconnect.</p>" +
    `<button type="button" class="danger wide" ${actionAttributes("deny", contact.id)}>Remove friend</button>` +
    `<button type="button" class="secondary wide" ${actionAttributes("friends")}>Cancel</button></section>`
  );
});

// Fits an emoji code into the invite field: from 14 px down in half pixels, to 10 px at least,
// while it is wider than the field.
function fitInviteField() {
  const field = app?.querySelector("#invite");
  if (!field) return;
  field.style.fontSize = "";
  if (!/\p{Emoji_Presentation}/u.test(field.value)) return;
  let size = 14;
  field.style.fontSize = `${size}px`;
  while (size > 10 && field.scrollWidth > field.clientWidth) {
    size -= 0.5;
    field.style.fontSize = `${size}px`;
  }
}
afterRender(fitInviteField);

// ---- Menus ---------------------------------------------------------------------------------------

function menuEntry(action, id, iconName, text, extraClass = "") {
  return (
    `<button type="button" role="menuitem"${extraClass ? ` class="${extraClass}"` : ""} ${actionAttributes(action, id)}>` +
    `${icon(iconName)} ${escapeHtml(text)}</button>`
  );
}

// Sending entries shared by the menus of a friend and of a group.
function sendingEntries(id) {
  return (
    menuEntry("float", id, "float", "Floating window") +
    menuEntry("pick", id, "files", "Choose files") +
    menuEntry("folder", id, "folder", "Choose folder") +
    menuEntry("share", id, "folderSync", "Share folder")
  );
}

function friendMenu(id, button) {
  if (!findFriend(id)) return;
  const memberships = state.social.groups
    .map((group) => {
      const member = group.members.includes(id);
      return (
        `<button type="button" role="menuitemcheckbox" aria-checked="${member}" ${actionAttributes("membership", `${group.id}:${id}`)}>` +
        `<span class="check${member ? " checked" : ""}">${member ? icon("check") : ""}</span> ${escapeHtml(group.name)}</button>`
      );
    })
    .join("");
  showMenu(
    button,
    menuEntry("chat", id, "message", "Message") +
      sendingEntries(id) +
      `<hr><p class="caption">Groups</p>${memberships}<hr>` +
      menuEntry("remove", id, "close", "Remove friend", "remove-friend"),
  );
}

function groupMenu(id, button) {
  if (!findGroup(id)) return;
  showMenu(
    button,
    sendingEntries(id) +
      menuEntry("renameGroup", id, "pencil", "Rename group") +
      (id === BUILT_IN_GROUP ? "" : menuEntry("deleteGroup", id, "trash", "Delete group", "remove-friend")),
  );
}

// ---- Dialogs -------------------------------------------------------------------------------------

// Asks before `operation` runs: "Cancel" closes, `confirmLabel` closes and runs it (a failure
// shows in the toast).
export function confirmDialog(title, text, confirmLabel, operation) {
  const sheet = openSheet(
    title,
    `<p>${escapeHtml(text)}</p><div class="actions">` +
      '<button type="button" class="secondary" data-close>Cancel</button>' +
      `<button type="button" class="primary" data-confirm>${escapeHtml(confirmLabel)}</button></div>`,
  );
  sheet.querySelector("[data-confirm]").addEventListener("click", () => {
    sheet.close();
    run(operation);
  });
  return sheet;
}

// The sheet for a group's name: the trimmed name goes to `save`; a name of spaces does nothing.
function groupNameSheet(title, submitLabel, current, save) {
  const sheet = openSheet(
    title,
    '<form class="group-name"><input maxlength="32" aria-label="Group name" placeholder="Group name" required ' +
      `autocomplete="off" value="${escapeHtml(current)}"><div class="actions">` +
      '<button type="button" class="secondary" data-close>Cancel</button>' +
      `<button type="submit" class="primary">${escapeHtml(submitLabel)}</button></div></form>`,
  );
  const form = sheet.querySelector("form");
  const field = form.querySelector("input");
  field.focus();
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const name = field.value.trim();
    if (name === "") return;
    sheet.close();
    run(() => save(name));
  });
  return sheet;
}

function deleteGroup(id) {
  const group = findGroup(id);
  if (!group) return;
  const shared = state.folders.some((folder) => folder.group === id);
  confirmDialog(
    `Delete ${group.name}?`,
    shared ? "This stops the group’s shared folders. Everyone keeps their local files." : "Your friends will stay on your list.",
    "Delete",
    () => edit({ type: "delete", id, confirm: true }),
  );
}

// Puts a friend into a group or takes them out. When the user shares folders with the group,
// the friend's access changes with it, so that is asked first.
function toggleMembership(compound) {
  const split = compound.lastIndexOf(":");
  const group = findGroup(compound.slice(0, split));
  const peer = compound.slice(split + 1);
  if (split < 0 || !group) return;
  const toggle = (confirm) => edit({ type: "toggle", id: group.id, peer, confirm });
  const owned = state.folders.filter((folder) => folder.group === group.id && folder.mine && folder.status !== "removed");
  if (owned.length === 0) return toggle(false);
  const member = group.members.includes(peer);
  const name = findContact(peer)?.name ?? "";
  const folders = owned.map((folder) => folder.name).join(", ");
  confirmDialog(
    member ? `Remove from ${group.name}?` : `Add to ${group.name}?`,
    member ? `${name} will stop syncing ${folders}.` : `${name} will get access to ${folders}.`,
    member ? "Remove" : "Add",
    () => toggle(true),
  );
}

defineActions({
  more: friendMenu,
  groupMore: groupMenu,
  emoji: () => copyInvite("emoji"),
  link: () => copyInvite("link"),
  copyMessage: () => deliverInvite("copyMessage"),
  email: () => deliverInvite("email"),
  collapse: (id) => edit({ type: "collapse", id }),
  createGroup: () => groupNameSheet("New group", "Create", "", (name) => edit({ type: "create", id: "", name })),
  renameGroup: (id) => {
    const group = findGroup(id);
    if (group) groupNameSheet("Rename group", "Save", group.name, (name) => edit({ type: "rename", id, name }));
  },
  deleteGroup,
  membership: toggleMembership,
  approve: (id) => act({ type: "approve", id }).then(() => navigate("friends")),
  deny: (id) => act({ type: "remove", id }).then(() => navigate("friends")),
  float: (id) => act({ type: "float", id }),
  paste: async () => {
    const text = await act({ type: "paste" });
    if (state.view !== "add" || typeof text !== "string" || text === "") return;
    state.typedInvite = text;
    render();
    app.querySelector("#invite")?.focus({ preventScroll: true });
  },
});

// ================================================================================================
// Views: sending, choosing a recipient, the offer, transfers and history
// ================================================================================================

// The shared drawings this section needs beyond the frame's (imports are hoisted).
import { folderOpenIcon, smileIcon } from "./compose-U77CfM4r.js";

icons.folderOpen = folderOpenIcon;
icons.smile = smileIcon;

// ---- Sending ------------------------------------------------------------------------------------

// Picks files or a folder for a friend or a group; the note goes along from the send view.
async function pick(id, folder) {
  const note = state.view === "send" && state.currentId === id ? state.typedNote : "";
  const transfer = await act({ type: "pick", id, folder, note });
  if (transfer != null) navigate("transfers");
}

defineView("send", () => {
  const friend = findFriend(state.currentId);
  if (!friend) return tabbedBody("friends");
  return (
    `${backBar("Send to")}<section class="send scroll">${avatar(friend, { presence: true })}<h1>${escapeHtml(friend.name)}</h1>` +
    `<p>${friend.online ? "Online" : "Files will wait here until you’re both online."}</p>` +
    `<textarea id="note" maxlength="500" aria-label="Note" placeholder="Add a note">${escapeHtml(state.typedNote)}</textarea>` +
    `<button type="button" class="primary wide" ${actionAttributes("pick", friend.id)}>${icon("files")} Choose files</button>` +
    `<button type="button" class="secondary wide" ${actionAttributes("folder", friend.id)}>${icon("folder")} Choose folder</button>` +
    `<div class="row"><button type="button" class="quiet" ${actionAttributes("chat", friend.id)}>${icon("message")} Message</button>` +
    `<button type="button" class="quiet" ${actionAttributes("share", friend.id)}>${icon("folderSync")} Share folder</button></div></section>`
  );
});

defineView(
  "choose",
  () => `${backBar("Send to")}<div class="scroll list">${friendsInOrder().map((friend) => friendRow(friend, true)).join("")}</div>`,
);

// ---- A transfer's row -----------------------------------------------------------------------------

// Month, day, hour and minute of a finished transfer, in the user's locale.
const finishedAt = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });

// The size in a status line, kept on one line with its unit.
const sizeText = (bytes) => escapeHtml(formatSize(bytes)).replace(" ", "&nbsp;");

const lastComponent = (path) => path.split(/[\\/]/).filter(Boolean).at(-1) ?? path;

// A saved path that may break after every separator; each piece is escaped on its own.
const breakablePath = (path) =>
  path
    .split(/(?<=[\\/])/)
    .map(escapeHtml)
    .join("<wbr>");

function jobTitle(job) {
  if (job.phase === "done" && job.incoming && job.path) return lastComponent(job.path);
  return job.names[0] + (job.items > 1 ? ` + ${job.items - 1} more` : "");
}

const PHASE_TEXT = {
  queued: (name) => `Waiting for ${name} to come online`,
  waiting: (name) => `Waiting for ${name}`,
  incoming: (name) => `From ${name}`,
  sending: (name) => `Sending to ${name}`,
  receiving: (name) => `Receiving from ${name}`,
  saving: () => "Saving",
  declined: (name) => `Declined · ${name}`,
  cancelled: (name) => `Cancelled · ${name}`,
  failed: (name, job) => `${job.error || "Transfer failed"} · ${name}`,
};

function jobStatus(job) {
  let text;
  if (job.paused) text = "Waiting to resume";
  else if (job.phase === "done") text = `${job.incoming ? "Received from" : "Sent to"} ${job.name}`;
  else text = PHASE_TEXT[job.phase]?.(job.name, job) ?? "";
  return `${escapeHtml(text)} · ${sizeText(job.size)}`;
}

function jobTile(job) {
  const drawing = job.phase === "queued" ? "clock" : job.phase === "failed" ? "alert" : job.incoming ? "download" : "upload";
  return `<span class="tile">${icon(drawing)}</span>`;
}

// A job's pictures: the snapshot leaves "images" out when there are none.
const jobImages = (job) => job.images ?? [];
// The pictures a row shows: none while the offer is still open.
const rowPictures = (job) => (job.phase === "incoming" ? [] : jobImages(job));
// One top-level item that is an image: its picture leads the row.
const leadPicture = (job) => job.items === 1 && rowPictures(job).length === 1;

function jobSide(job) {
  if (isUnfinished(job)) {
    const options = !job.incoming && (job.phase === "waiting" || job.phase === "queued");
    return (
      '<div class="side">' +
      (options ? toolButton("options", job.id, "Transfer options", "more") : "") +
      `${toolButton("cancel", job.id, "Cancel transfer", "close")}</div>`
    );
  }
  const when = job.finished == null ? "" : `<span>${escapeHtml(finishedAt.format(job.finished * 1000))}</span>`;
  const react = job.phase === "done" && job.shared ? toolButton("react", job.id, "React", "smile") : "";
  return `<div class="side">${when}${react}${toolButton("dismiss", job.id, "Remove from history", "close")}</div>`;
}

function jobReactions(job) {
  if (job.phase !== "done") return "";
  const [mine = "", theirs = ""] = state.social.reactions?.[job.id] ?? [];
  if (!mine && !theirs) return "";
  return (
    '<div class="reactions">' +
    (mine ? `<span title="You">${escapeHtml(mine)}</span>` : "") +
    (theirs ? `<span title="${escapeHtml(job.name)}">${escapeHtml(theirs)}</span>` : "") +
    "</div>"
  );
}

function jobSaved(job) {
  if (job.phase !== "done" || !job.incoming || !job.path) return "";
  return (
    `<div class="saved"><span class="path">${breakablePath(job.path)}</span>` +
    `<button type="button" class="quiet" ${actionAttributes("reveal", job.id)}>${icon("folderOpen")} Open folder</button></div>`
  );
}

function jobRow(job) {
  listRowStarts();
  const done = job.phase === "done";
  const pictures = rowPictures(job);
  const lead = leadPicture(job);
  const title = escapeHtml(jobTitle(job));
  const titleMarkup =
    lead && done
      ? `<button type="button" class="title" ${actionAttributes("image", job.id)} data-index="0" disabled>${title}</button>`
      : `<div class="title">${title}</div>`;
  const start = lead ? pictureButton(job, pictures[0], { lead: true }) : jobTile(job);
  const strip = !lead && pictures.length > 0 ? `<div class="pictures">${pictures.map((image) => pictureButton(job, image)).join("")}</div>` : "";
  const busy = job.phase === "sending" || job.phase === "receiving";
  return (
    `<article class="job ${escapeHtml(job.phase)}" data-key="${escapeHtml(job.id)}">${start}${titleMarkup}<div class="status">${jobStatus(job)}</div>` +
    `${jobSide(job)}${job.note ? `<div class="note">${escapeHtml(job.note)}</div>` : ""}${strip}${jobReactions(job)}` +
    `${busy ? meter(job) : ""}${jobSaved(job)}</article>`
  );
}

// ---- Batches ----------------------------------------------------------------------------------------

// The rows of one list (the unfinished or the finished jobs): jobs of a batch with at least two
// of them in this list fold into one block where the first of them would be.
function jobList(list) {
  const blockOf = new Map(); // job id -> the jobs of its block, in list order
  for (const batch of state.social.batches ?? []) {
    const ids = new Set(batch.ids);
    const members = list.filter((job) => ids.has(job.id));
    if (members.length < 2) continue;
    const block = { name: batch.name, members };
    for (const job of members) if (!blockOf.has(job.id)) blockOf.set(job.id, block);
  }
  let markup = "";
  for (const job of list) {
    const block = blockOf.get(job.id);
    if (!block) markup += jobRow(job);
    else if (block.members.find((member) => blockOf.get(member.id) === block) === job) markup += batchBlock(block);
  }
  return markup;
}

function batchBlock({ name, members }) {
  listRowStarts();
  const id = members[0].id;
  const open = state.expandedBatches.has(id);
  const delivered = members.filter((job) => job.phase === "done").length;
  return (
    `<section class="batch-block"><button type="button" class="batch wide" ${actionAttributes("batch", id)} aria-expanded="${open}">` +
    `${icon(open ? "chevronDown" : "chevronRight")} ${icon("people")} ${escapeHtml(name)} ` +
    `<span class="status">${delivered}/${members.length} delivered</span></button>` +
    `${open ? members.map(jobRow).join("") : ""}</section>`
  );
}

// ---- The transfers view -----------------------------------------------------------------------------

function locationsFooter() {
  const { downloads, previous } = state.snapshot;
  const earlier =
    previous && previous !== downloads
      ? `<button type="button" class="quiet" ${actionAttributes("previous")}>Earlier downloads</button>`
      : "";
  return (
    `<footer class="row locations"><button type="button" class="quiet" ${actionAttributes("downloads")}>` +
    `${icon("folderOpen")} Open downloads</button>${earlier}</footer>`
  );
}

function historyBar() {
  if (!state.clearAsked) {
    return `<div class="history-bar"><h2>History</h2><button type="button" class="quiet" ${actionAttributes("askClear")}>Clear history</button></div>`;
  }
  return (
    '<div class="history-bar"><p>Clear history? Files stay on disk.</p><div class="row">' +
    `<button type="button" class="quiet compact" ${actionAttributes("keep")}>Cancel</button>` +
    `<button type="button" class="danger compact" ${actionAttributes("clear")}>Clear</button></div></div>`
  );
}

defineView("transfers", () => {
  if (jobs().length === 0) {
    return (
      `<section class="empty">${mascotScene(true)}<h1>No transfers yet</h1><p>Drop files on a friend to send them.</p>` +
      `<div><button type="button" class="secondary" ${actionAttributes("friends")}>${icon("people")} Friends</button></div></section>` +
      locationsFooter()
    );
  }
  const open = jobs().filter(isUnfinished);
  const finished = jobs().filter((job) => !isUnfinished(job));
  const rows = inList(() => jobList(open) + (finished.length > 0 ? historyBar() + jobList(finished) : ""));
  return `<div class="scroll list">${rows}</div>${locationsFooter()}`;
});

// ---- The offer overlay --------------------------------------------------------------------------------

function offerWhat(job) {
  if (job.items === 1) return job.folders[0] ? "a folder" : "a file";
  return `${job.items} ${job.folders.some(Boolean) ? "items" : "files"}`;
}

const topLevelItems = (job) =>
  job.names.map((name, index) => `<li>${icon(job.folders[index] ? "folder" : "file")}<span>${escapeHtml(name)}</span></li>`).join("");

defineView("offer", (job) => {
  const hasFolder = job.folders.some(Boolean);
  const images = jobImages(job);
  const grid =
    images.length > 0
      ? `<div class="offer-grid count-${images.length}">${images.map((image) => pictureButton(job, image)).join("")}</div>`
      : "";
  const files = hasFolder ? `${job.count} ${job.count === 1 ? "file" : "files"} · ` : "";
  return (
    '<div class="offer-dim"><div class="offer" role="dialog" aria-modal="true" aria-labelledby="offer-title">' +
    (grid ? "" : `<span class="offer-badge">${icon("download")}</span>`) +
    `<h2 id="offer-title">${escapeHtml(job.name)} wants to send you ${offerWhat(job)}</h2>` +
    `${job.note ? `<div class="note">${escapeHtml(job.note)}</div>` : ""}${grid}` +
    `<ul class="offer-items">${topLevelItems(job)}</ul>` +
    `<p>${files}${escapeHtml(formatSize(job.size))}<br>Save to ${escapeHtml(state.snapshot.downloads)}</p>` +
    `<div class="actions"><button type="button" class="secondary" ${actionAttributes("decline", job.id)}>Decline</button>` +
    `<button type="button" class="primary" ${actionAttributes("accept", job.id)}>${icon("check")} Accept</button></div></div></div>`
  );
});

// A folder offer lists every entry of it, asked for once per offer. The filled list element is
// kept and put back by each render (the frame restores its scroll), growing by slices as it is
// scrolled towards its end.
const ENTRY_SLICE = 80;
const ENTRY_SLICE_AHEAD_PX = 200;
const ENTRY_INDENT_PX = 14;
const ENTRY_INDENT_LEVELS = 6;

let offerEntries = null; // {id, entries: null while asked, or the list; element, shown}

function entryRow({ path, bytes }) {
  const level = Math.min(ENTRY_INDENT_LEVELS, path.split("/").length - 1);
  const indent = level > 0 ? ` style="margin-inline-start: ${level * ENTRY_INDENT_PX}px"` : "";
  const size = bytes == null ? "" : `<span class="size">${escapeHtml(formatSize(bytes))}</span>`;
  return (
    `<li title="${escapeHtml(path)}"${indent}>${icon(bytes == null ? "folder" : "file")}` +
    `<span>${escapeHtml(lastComponent(path))}</span>${size}</li>`
  );
}

function showNextEntries(list) {
  const { entries, element } = list;
  if (list.shown >= entries.length) return;
  const next = entries.slice(list.shown, list.shown + ENTRY_SLICE);
  element.insertAdjacentHTML("beforeend", next.map(entryRow).join(""));
  list.shown += next.length;
}

function filledEntryList(id, entries) {
  const element = document.createElement("ul");
  element.className = "offer-items";
  const list = { id, entries, element, shown: 0 };
  element.addEventListener("scroll", () => {
    if (element.scrollHeight - element.scrollTop - element.clientHeight <= ENTRY_SLICE_AHEAD_PX) showNextEntries(list);
  });
  showNextEntries(list);
  return list;
}

function putBackEntries() {
  const shown = app.querySelector(".offer .offer-items");
  if (shown && offerEntries?.element) shown.replaceWith(offerEntries.element);
}

function askForEntries(id) {
  offerEntries = { id, entries: null, element: null, shown: 0 };
  const asked = offerEntries;
  invoke("offer_entries", { id }).then(
    (entries) => {
      if (offerEntries !== asked) return;
      offerEntries = filledEntryList(id, entries ?? []);
      if (presentedOffer()?.id === id) putBackEntries();
    },
    () => {
      if (offerEntries === asked && presentedOffer()?.id === id) showToast("Couldn't show folder contents.");
    },
  );
}

afterRebuild(({ offer }) => {
  if (!offer || !offer.folders.some(Boolean)) {
    offerEntries = null;
    return;
  }
  if (offerEntries?.id !== offer.id) askForEntries(offer.id);
  else putBackEntries();
});

// ---- Pictures ---------------------------------------------------------------------------------------------

// Previews by picture key ("action/id/index"): each is asked for once, when its button first
// comes near the visible area, and the answer (base64 JPEG text, or null) serves every button
// with that key. Entries whose key no longer shows are dropped after each render.
const PICTURE_MARGIN = "100px";
const previews = new Map(); // key -> {answer: undefined while asked, null, or base64 text}
let pictureWatchers = [];
let viewer = null; // {key, dialog}: the open picture viewer

function pictureButton(job, [index, name], { lead = false } = {}) {
  const action = job.phase === "done" ? "image" : "zoom";
  const key = `${action}/${job.id}/${index}`;
  const label = escapeHtml(`${action === "image" ? "Open" : "Preview"} ${name}`);
  return (
    `<button type="button" class="picture" ${actionAttributes(action, job.id)} data-index="${index}" ` +
    `data-key="${escapeHtml(key)}"${lead ? " data-lead" : ""} title="${label}" aria-label="${label}" disabled><img alt=""></button>`
  );
}

function buttonsOf(key) {
  return app.querySelectorAll(`button.picture[data-key="${CSS.escape(key)}"]`);
}

// A picture that cannot be had: its button goes, and a leading one gives its place back to the
// row's icon.
function markMissing(button) {
  if (button.classList.contains("missing")) return;
  button.classList.add("missing");
  const job = button.dataset.lead === undefined ? null : jobsById.get(button.dataset.id);
  if (job) button.insertAdjacentHTML("afterend", jobTile(job));
}

function showPreview(button, answer) {
  if (answer === null) return markMissing(button);
  const image = button.querySelector("img");
  image.addEventListener(
    "load",
    () => {
      button.disabled = false;
      const title = button.closest("article.job")?.querySelector("button.title");
      if (title) title.disabled = false;
    },
    { once: true },
  );
  image.addEventListener(
    "error",
    () => {
      const cached = previews.get(button.dataset.key);
      if (cached) cached.answer = null;
      markMissing(button);
    },
    { once: true },
  );
  image.src = `data:image/jpeg;base64,${answer}`;
}

function askForPreview(button) {
  const key = button.dataset.key;
  if (previews.has(key)) return;
  const cached = { answer: undefined };
  previews.set(key, cached);
  const action = { type: "preview", id: button.dataset.id, index: Number(button.dataset.index) };
  invoke("act", { action })
    .catch(() => null)
    .then((answer) => {
      cached.answer = typeof answer === "string" && answer !== "" ? answer : null;
      if (previews.get(key) !== cached) return;
      for (const shown of buttonsOf(key)) showPreview(shown, cached.answer);
    });
}

// One watcher per scrolling box, so that the margin counts from what that box shows.
function watcherFor(watchers, root) {
  let watcher = watchers.get(root);
  if (!watcher) {
    watcher = new IntersectionObserver(
      (seen) => {
        for (const { isIntersecting, target } of seen) {
          if (!isIntersecting) continue;
          watcher.unobserve(target);
          askForPreview(target);
        }
      },
      { root, rootMargin: PICTURE_MARGIN },
    );
    watchers.set(root, watcher);
  }
  return watcher;
}

function watchPictures() {
  for (const watcher of pictureWatchers) watcher.disconnect();
  const watchers = new Map();
  const shownKeys = new Set();
  for (const button of app.querySelectorAll("button.picture")) {
    const key = button.dataset.key;
    shownKeys.add(key);
    const answer = previews.get(key)?.answer;
    if (answer !== undefined) showPreview(button, answer);
    else watcherFor(watchers, button.closest(".scroll, .offer")).observe(button);
  }
  pictureWatchers = [...watchers.values()];
  for (const key of previews.keys()) if (!shownKeys.has(key)) previews.delete(key);
  if (viewer && !shownKeys.has(viewer.key)) viewer.dialog.close();
}
afterRender(watchPictures);

function imageName(id, index) {
  const job = jobsById.get(id);
  return (job ? jobImages(job) : []).find(([at]) => at === index)?.[1] ?? "";
}

// The picture viewer: a copy of the picture over the page; any click closes it.
function openViewer(button) {
  const picture = button.querySelector("img");
  if (!picture?.src) return;
  const name = imageName(button.dataset.id, Number(button.dataset.index));
  const dialog = document.createElement("dialog");
  dialog.className = "zoom";
  dialog.setAttribute("aria-label", name);
  dialog.innerHTML =
    `<img alt="${escapeHtml(name)}">` +
    `<button type="button" class="tool" title="Close preview" aria-label="Close preview">${icon("close")}</button>`;
  dialog.querySelector("img").src = picture.src;
  dialog.addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => {
    dialog.remove();
    if (viewer?.dialog === dialog) viewer = null;
  });
  document.body.append(dialog);
  viewer = { key: button.dataset.key, dialog };
  dialog.showModal();
}

// ---- Sheets -------------------------------------------------------------------------------------------------

const EXPIRY_CHOICES = [
  [1, "1 hour"],
  [12, "12 hours"],
  [24, "24 hours"],
  [72, "3 days"],
  [168, "7 days"],
  [0, "Never"],
];

function openOptions(id) {
  const job = jobsById.get(id);
  if (!job) return;
  const choices = EXPIRY_CHOICES.map(
    ([hours, text]) => `<option value="${hours}"${hours === job.hours ? " selected" : ""}>${text}</option>`,
  ).join("");
  const sheet = openSheet(
    "Transfer options",
    '<form><label for="edit-hours">Offer expires after</label>' +
      `<select id="edit-hours">${choices}</select>` +
      '<label for="edit-note">Note</label>' +
      `<textarea id="edit-note" maxlength="500">${escapeHtml(job.note)}</textarea>` +
      '<div class="actions"><button type="button" class="secondary" data-close>Cancel</button>' +
      '<button type="submit" class="primary">Save</button></div></form>',
  );
  const hoursField = sheet.querySelector("#edit-hours");
  const shownHours = Number(hoursField.value);
  sheet.querySelector("form").addEventListener("submit", (event) => {
    event.preventDefault();
    const hours = Number(hoursField.value);
    const note = sheet.querySelector("#edit-note").value.trim();
    sheet.close();
    run(async () => {
      if (hours !== shownHours) await act({ type: "expiry", id, hours });
      if (note !== job.note.trim()) await act({ type: "note", id, note });
    });
  });
}

const REACTIONS = ["👍", "❤️", "😂", "😮", "🎉"];

function openReact(id) {
  const sheet = openSheet(
    "React",
    `<div class="emoji-choices">${REACTIONS.map((emoji) => `<button type="button" data-emoji="${emoji}">${emoji}</button>`).join("")}</div>` +
      '<div class="actions"><button type="button" class="secondary" data-close>Cancel</button></div>',
  );
  for (const choice of sheet.querySelectorAll("[data-emoji]")) {
    choice.addEventListener("click", () => {
      sheet.close();
      run(() => edit({ type: "react", id, text: choice.dataset.emoji }));
    });
  }
}

// ---- Buttons ------------------------------------------------------------------------------------------------

function showFolder(id, previous) {
  return act({ type: "showFolder", id, previous });
}

defineActions({
  pick: (id) => pick(id, false),
  folder: (id) => pick(id, true),
  deliver: async (id) => {
    const transfer = await act({ type: "drop", id, paths: state.pendingPaths });
    if (transfer != null) navigate("transfers");
  },
  accept: (id) => act({ type: "answer", id, accept: true }).then(() => navigate("transfers")),
  decline: (id) => act({ type: "answer", id, accept: false }).then(() => navigate("transfers")),
  cancel: (id) => act({ type: "cancel", id }),
  dismiss: (id) => {
    state.clearAsked = false;
    return act({ type: "dismiss", id });
  },
  downloads: () => showFolder(null, false),
  previous: () => showFolder(null, true),
  reveal: (id) => showFolder(id, false),
  askClear: () => {
    state.clearAsked = true;
    render();
  },
  keep: () => {
    state.clearAsked = false;
    render();
  },
  clear: async () => {
    await act({ type: "clear" });
    state.clearAsked = false;
    render();
  },
  batch: (id) => {
    if (!state.expandedBatches.delete(id)) state.expandedBatches.add(id);
    render();
  },
  options: (id) => openOptions(id),
  react: (id) => openReact(id),
  zoom: (id, button) => openViewer(button),
  image: (id, button) => invoke("act", { action: { type: "openImage", id, index: Number(button.dataset.index) } }),
});

// ================================================================================================
// Views: settings, updates and shared folders
// ================================================================================================

// The drawings this section needs beyond the frame's (imports are hoisted).
import { speakerIcon, speakerMutedIcon } from "./compose-U77CfM4r.js";

icons.speaker = speakerIcon;
icons.speakerMuted = speakerMutedIcon;

// ---- Update checks ------------------------------------------------------------------------------

// The update check: silent at start and every six hours; "check" runs it with messages. One runs
// at a time; a second one asked for meanwhile does nothing.
const UPDATE_CHECK_EVERY_MS = 21_600_000;

const updateShowsIn = () => state.snapshot && (state.view === "settings" || state.update.version);

async function checkForUpdate({ silent }) {
  if (state.update.checking) return;
  state.update.checking = true;
  // The settings view's button reads "Checking…" meanwhile.
  if (state.snapshot && state.view === "settings") render();
  try {
    const offered = await invoke("check_update");
    state.update.version = offered ?? "";
    if (!silent && !offered) toast("You’re up to date.");
  } catch (error) {
    if (!silent) toast(String(error));
  } finally {
    state.update.checking = false;
    if (updateShowsIn()) render();
  }
}

function startUpdateChecks() {
  checkForUpdate({ silent: true });
  setInterval(() => checkForUpdate({ silent: true }), UPDATE_CHECK_EVERY_MS);
}

// ---- The settings view ----------------------------------------------------------------------------

function textButton(action, id, classes, content) {
  return `<button type="button" class="${classes}" ${actionAttributes(action, id)}>${content}</button>`;
}

function downloadFolderCard() {
  return (
    '<div class="card" style="margin-top: 14px"><label>Save received files in</label>' +
    `<div class="saved">${icon("folder")}<span class="path">${breakablePath(state.snapshot.downloads)}</span></div>` +
    `<div class="row" style="margin-top: 10px">${textButton("location", "", "secondary", "Change folder")}` +
    `${textButton("downloads", "", "quiet", "Open folder")}</div></div>`
  );
}

function soundButton() {
  const muted = Boolean(state.social.muted);
  return textButton("sound", "", "secondary sound", `${icon(muted ? "speakerMuted" : "speaker")} Message sound ${muted ? "off" : "on"}`);
}

function updateButton() {
  const { version, checking } = state.update;
  if (version) return textButton("install", "", "primary wide", `${icon("download")} Update to ${escapeHtml(version)}`);
  return textButton("check", "", "quiet", checking ? "Checking…" : "Check for updates");
}

defineView(
  "settings",
  () =>
    `${backBar("Settings")}<div class="scroll">` +
    `<form id="profile">${nameField()}<button type="submit" class="primary wide">Save ${icon("check")}</button></form>` +
    `${downloadFolderCard()}<div class="stack">${soundButton()}${updateButton()}</div>` +
    `${state.version ? `<p class="version">Version ${escapeHtml(state.version)}</p>` : ""}</div>`,
);

// ---- The shared folders view --------------------------------------------------------------------------

const SHARE_STATUS = {
  invited: (folder) => `${folder.owner} wants to share`,
  removed: () => "No longer shared",
  paused: () => "Paused",
  error: () => "Sync paused",
};

function folderStatus(folder) {
  const special = SHARE_STATUS[folder.status];
  if (special) return escapeHtml(special(folder));
  return `${folder.count} ${folder.count === 1 ? "file" : "files"} · ${sizeText(folder.size)}`;
}

function folderAccess(folder) {
  const editors = folder.editable ? "Everyone can edit" : `Only ${folder.mine ? "you" : folder.owner} can edit`;
  const members = folder.members ?? [];
  return members.length > 0 ? `${members.join(", ")} · ${editors}` : editors;
}

// The "sync" buttons carry the folder action and the folder id as "{action}:{id}".
const syncButton = (action, folder, classes, text) => textButton("sync", `${action}:${folder.id}`, classes, text);

function folderButtons(folder) {
  if (folder.status === "invited") {
    return syncButton("decline", folder, "secondary compact", "Decline") + syncButton("accept", folder, "primary compact", "Choose folder");
  }
  let buttons = "";
  if (folder.path) buttons += syncButton("open", folder, "secondary compact", "Open folder");
  if (folder.recovery) buttons += syncButton("recovery", folder, "secondary compact", "Previous versions");
  if (folder.status === "removed") return buttons;
  if (folder.status === "active") buttons += syncButton("pause", folder, "secondary compact", "Pause");
  else if (folder.status === "paused" || folder.status === "error") buttons += syncButton("resume", folder, "secondary compact", "Resume");
  return buttons + syncButton("stop", folder, "quiet remove-friend", "Stop sharing");
}

function folderCard(folder) {
  const buttons = folderButtons(folder);
  return (
    `<div class="folder"><div class="row">${icon("folderSync")}<span class="names">` +
    `<span class="name">${escapeHtml(folder.name)}</span><span class="status">${folderStatus(folder)}</span></span></div>` +
    `<p>${escapeHtml(folderAccess(folder))}</p>` +
    (folder.error ? `<div class="error" role="alert">${escapeHtml(folder.error)}</div>` : "") +
    (buttons ? `<div class="row">${buttons}</div>` : "") +
    "</div>"
  );
}

defineView(
  "shares",
  () =>
    `${backBar("Shared folders")}<div class="scroll list">` +
    (state.folders.length === 0 ? `${mascotScene(true)}<h1>No shared folders yet</h1>` : state.folders.map(folderCard).join("")) +
    `</div><footer>${textButton("share", "", "primary wide", `${icon("plus")} Share folder`)}</footer>`,
);

async function sendFolderAction(type, id) {
  await invoke("shared_action", { action: { type, id } });
  await reloadReporting();
}

function syncFolder(value) {
  const colon = value.indexOf(":");
  if (colon < 0) return;
  const type = value.slice(0, colon);
  const id = value.slice(colon + 1);
  const folder = state.folders.find((shown) => shown.id === id);
  if (!folder) return;
  const send = () => sendFolderAction(type, id);
  if (type === "stop") {
    confirmDialog(`Stop sharing ${folder.name}?`, "Everyone keeps their local files.", "Stop sharing", send);
  } else if (type === "accept") {
    const changes = folder.editable ? "Other members can change or delete shared files. " : "Only the owner can publish changes. ";
    confirmDialog(`Sync ${folder.name}?`, `${changes}Choose where to create a new folder.`, "Choose folder", send);
  } else {
    return send();
  }
}

// ---- The share dialog -----------------------------------------------------------------------------------

// Whom a folder can be shared with: the groups that have members, then the friends.
function shareCandidates() {
  const groups = state.social.groups
    .filter((group) => group.members.length > 0)
    .map((group) => ({
      id: group.id,
      label: `${group.name} (${group.members.length})`,
      members: group.members.map((member) => findContact(member)?.name).filter(Boolean),
    }));
  const friends = friendsInOrder().map((friend) => ({ id: friend.id, label: friend.name, members: null }));
  return [...groups, ...friends];
}

function shareExplanation(candidate, everyone) {
  const members = candidate?.members ? `${candidate.members.join(", ")}. ` : "";
  return `${members}${everyone ? "Everyone can change or delete files. " : ""}Changes sync automatically.`;
}

function openShareDialog(id) {
  let candidates = shareCandidates();
  if (candidates.length === 0) return toast("Add a friend first.");
  if (id) {
    candidates = candidates.filter((candidate) => candidate.id === id);
    if (candidates.length === 0) return toast("Add friends to this group first.");
  }
  const choices = candidates
    .map((candidate) => `<option value="${escapeHtml(candidate.id)}">${escapeHtml(candidate.label)}</option>`)
    .join("");
  const sheet = openSheet(
    "Share folder",
    `<form><label for="with">Share with</label><select id="with">${choices}</select>` +
      '<label for="access">Access</label><select id="access"><option value="owner">Only I can edit</option>' +
      '<option value="all">Everyone can edit</option></select><p id="sync-members"></p>' +
      '<div class="actions"><button type="button" class="secondary" data-close>Cancel</button>' +
      '<button type="submit" class="primary">Choose folder</button></div></form>',
  );
  const withField = sheet.querySelector("#with");
  const accessField = sheet.querySelector("#access");
  const explain = () => {
    const chosen = candidates.find((candidate) => candidate.id === withField.value);
    sheet.querySelector("#sync-members").textContent = shareExplanation(chosen, accessField.value === "all");
  };
  withField.addEventListener("change", explain);
  accessField.addEventListener("change", explain);
  explain();
  sheet.querySelector("form").addEventListener("submit", (event) => {
    event.preventDefault();
    const chosen = withField.value;
    const editable = accessField.value === "all";
    sheet.close();
    run(async () => {
      await invoke("share_folder", { id: chosen, editable });
      await reloadReporting();
      navigate("shares");
    });
  });
}

defineActions({
  check: () => checkForUpdate({ silent: false }),
  install: () => invoke("install_update", { version: state.update.version }),
  sound: () => edit({ type: "mute", muted: !state.social.muted }),
  location: () => act({ type: "changeFolder" }),
  sync: (value) => syncFolder(value),
  share: (id) => openShareDialog(id),
});

// ================================================================================================
// Clipboard target (the compose sheet)
// ================================================================================================

// The compose sheet asks the page whom a paste goes to; it is installed here, as soon as the
// module runs, with `showToast` as its error reporter. What the target getter needs of the frame:
// `state.snapshot`, `presentedOffer()`, `menuOpen()`, `state.pendingClick` with
// `cancelPendingClick()` (which gives the friend of a first click) and `navigate("send", id)`,
// `state.view` and `state.currentId`, `findFriend(id)`.

// Nobody while nothing is loaded, an offer is presented or a menu is open. A first click still
// waiting to become single or double decides at once: its friend's send view opens and the paste
// goes to them. Otherwise the send view's friend; groups take no paste.
function clipboardTarget() {
  if (!state.snapshot || presentedOffer() || menuOpen()) return null;
  const clicked = cancelPendingClick();
  if (clicked) navigate("send", clicked);
  const friend = state.view === "send" ? findFriend(state.currentId) : null;
  return friend ? { id: friend.id, name: friend.name } : null;
}

// The toast names whoever the send view is open for, a friend or a group.
function queuedFor() {
  const name = findContact(state.currentId)?.name ?? findGroup(state.currentId)?.name ?? "";
  showToast(`Queued for ${name}`);
}

installCompose(clipboardTarget, showToast, queuedFor);

// ================================================================================================
// Start
// ================================================================================================

export async function start(container) {
  app = container;
  toast = createToast(document.getElementById("toast"), MAIN_TOAST_MS);
  app.addEventListener("click", onClick);
  app.addEventListener("input", onInput);
  app.addEventListener("submit", onSubmit);
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("pointerdown", (event) => {
    const inside = openMenuElement?.contains(event.target) || menuAnchor?.contains(event.target);
    if (openMenuElement && !inside) closeMenu();
  });
  window.addEventListener("resize", fitInviteField);
  window.addEventListener("resize", drawIconsNearSight);
  // Scrolling does not bubble; the list's scrolling is seen on its way down.
  app.addEventListener("scroll", drawIconsNearSight, { capture: true, passive: true });

  state.version = await getVersion().catch(() => "");
  try {
    for (const [name, handler] of Object.entries(PAGE_EVENTS)) await listen(name, handler);
  } catch (error) {
    toast(String(error));
    return;
  }
  // A failed first load shows its text and the start goes on: the next "change" loads the page,
  // and drops and update checks must work by then.
  await run(reload);
  startUpdateChecks();
  try {
    await onDragDropEvent(onDragDrop);
  } catch (error) {
    toast(String(error));
  }
}
