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
import { MAIN_TOAST_MS, createToast, escapeHtml, installCompose, openSheet } from "./compose-U77CfM4r.js";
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

export function render({ reset = false } = {}) {
  if (!app || !state.snapshot) return;
  const focus = rememberFocus();
  const listScroll = reset ? 0 : scrollOf(".scroll");
  const offerScroll = scrollOf(".offer-items");
  const offer = presentedOffer();

  const banner = state.snapshot.offline ? '<p class="error offline" role="alert">Unable to connect. Retrying…</p>' : "";
  app.innerHTML =
    `<div class="panel"${offer ? " inert" : ""}>${headerBar()}${banner}${chooseBody()}</div>` +
    (offer ? viewBody("offer", offer) : "");

  setScroll(".scroll", listScroll);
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

export const icons = {
  arrowLeft: '<path d="m12 19-7-7 7-7"/><path d="M19 12H5"/>',
  arrowRight: '<path d="M5 12h14"/><path d="m12 5 7 7-7 7"/>',
  transfers: '<path d="M7 4v16"/><path d="m3 8 4-4 4 4"/><path d="M17 20V4"/><path d="m13 16 4 4 4-4"/>',
  people:
    '<path d="M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2"/><circle cx="9" cy="7" r="4"/>' +
    '<path d="M22 21v-2a4 4 0 0 0-3-3.87"/><path d="M16 3.13a4 4 0 0 1 0 7.75"/>',
  folderSync:
    '<path d="M9 20H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h3.9a2 2 0 0 1 1.69.9l.81 1.2a2 2 0 0 0 1.67.9H20a2 2 0 0 1 2 2v1"/>' +
    '<path d="M12 14a4 4 0 0 1 7-2.6l1 1"/><path d="M20 9.5v3h-3"/><path d="M21 17a4 4 0 0 1-7 2.6l-1-1"/><path d="M13 21.5v-3h3"/>',
  pin: '<path d="M12 17v5"/><path d="M9 10.76a2 2 0 0 1-1.11 1.79l-1.78.9A2 2 0 0 0 5 15.24V17h14v-1.76a2 2 0 0 0-1.11-1.79l-1.78-.9A2 2 0 0 1 15 10.76V7a1 1 0 0 1 1-1 2 2 0 0 0 0-4H8a2 2 0 0 0 0 4 1 1 0 0 1 1 1z"/>',
  sliders:
    '<path d="M4 21v-7"/><path d="M4 10V3"/><path d="M12 21v-9"/><path d="M12 8V3"/><path d="M20 21v-5"/>' +
    '<path d="M20 12V3"/><path d="M1 14h6"/><path d="M9 8h6"/><path d="M17 16h6"/>',
  minus: '<path d="M5 12h14"/>',
  send: '<path d="m22 2-7 20-4-9-9-4Z"/><path d="M22 2 11 13"/>',
  more: '<circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/><circle cx="5" cy="12" r="1"/>',
  upload: '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><path d="m17 8-5-5-5 5"/><path d="M12 3v12"/>',
  download: '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><path d="m7 10 5 5 5-5"/><path d="M12 15V3"/>',
  chevronRight: '<path d="m9 18 6-6-6-6"/>',
  chevronDown: '<path d="m6 9 6 6 6-6"/>',
  plus: '<path d="M5 12h14"/><path d="M12 5v14"/>',
  userPlus:
    '<path d="M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2"/><circle cx="9" cy="7" r="4"/><path d="M19 8v6"/><path d="M22 11h-6"/>',
  files:
    '<path d="M15 2H9a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h9a2 2 0 0 0 2-2V7Z"/><path d="M15 2v5h5"/>' +
    '<path d="M4 7v13a2 2 0 0 0 2 2h10"/>',
  file: '<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8Z"/><path d="M14 2v6h6"/>',
  folder:
    '<path d="M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"/>',
  message: '<path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z"/>',
  float: '<rect x="2" y="4" width="20" height="16" rx="2"/><rect x="12" y="12" width="7" height="5" rx="1"/>',
  paste:
    '<rect x="8" y="2" width="8" height="4" rx="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>' +
    '<path d="M12 11v6"/><path d="m9 14 3 3 3-3"/>',
  pencil: '<path d="M17 3a2.85 2.83 0 1 1 4 4L7.5 20.5 2 22l1.5-5.5Z"/>',
  trash: '<path d="M3 6h18"/><path d="M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6"/><path d="M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2"/>',
  check: checkIcon,
  clock: clockIcon,
  close: closeIcon,
  alert: alertIcon,
};

export const icon = (name, options) => lineIcon(icons[name], options);

// A button of the router: `data-a` names the action, `data-id` its id (escaped here).
export function actionAttributes(action, id = "") {
  return `data-a="${escapeHtml(action)}" data-id="${escapeHtml(id)}"`;
}

// An icon button whose label is its title and its accessible name.
export function toolButton(action, id, label, iconName, extraClass = "") {
  const text = escapeHtml(label);
  return (
    `<button type="button" class="tool${extraClass ? ` ${extraClass}` : ""}" ${actionAttributes(action, id)} ` +
    `title="${text}" aria-label="${text}">${icon(iconName)}</button>`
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
  for (const row of app.querySelectorAll("[data-target]")) row.classList.toggle("over", target !== "" && row.dataset.target === target);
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

function mascotScene(small = false) {
  return `<div class="scene${small ? " small" : ""}" aria-hidden="true"><img src="/vosk.svg" alt="" draggable="false"></div>`;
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

function friendRow(friend, choosing = false) {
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
    `${tail}<span class="drop-hint">${icon("upload")} Drop to send</span></div>`
  );
}

defineView("friends", () => {
  const friends = friendsInOrder();
  if (contacts().length === 0 && state.social.groups.length <= 1) {
    return (
      `<section class="empty">${mascotScene(true)}<h1>Add your first friend</h1><p>Send them an invite or use theirs.</p>` +
      `<button type="button" class="secondary wide" ${actionAttributes("add")}>${icon("paste")} Enter invite</button></section>`
    );
  }
  return (
    `<div class="scroll list">${friends.map((friend) => friendRow(friend)).join("")}</div>` +
    `<footer><button type="button" class="primary wide" ${actionAttributes("add")}>${icon("plus")} Add friend</button></footer>`
  );
});

defineView(
  "add",
  () =>
    `${backBar("Add a friend")}<div class="scroll">` +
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

defineActions({
  more: (id, button) => {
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
  },
  groupMore: (id, button) => {
    if (!findGroup(id)) return;
    showMenu(
      button,
      sendingEntries(id) +
        menuEntry("renameGroup", id, "pencil", "Rename group") +
        (id === "g-friends" ? "" : menuEntry("deleteGroup", id, "trash", "Delete group", "remove-friend")),
    );
  },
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

function jobRow(job) {
  const title = job.names[0] + (job.items > 1 ? ` + ${job.items - 1} more` : "");
  const busy = job.phase === "sending" || job.phase === "receiving";
  const tail = isUnfinished(job)
    ? toolButton("cancel", job.id, "Cancel transfer", "close")
    : toolButton("dismiss", job.id, "Remove from history", "close");
  return (
    `<article class="job ${escapeHtml(job.phase)}"><div class="title">${escapeHtml(title)}</div>` +
    `<div class="status">${escapeHtml(job.name)} · ${escapeHtml(formatSize(job.size))}</div>${tail}` +
    `${busy ? meter(job) : ""}</article>`
  );
}

defineView("transfers", () => {
  if (jobs().length === 0) {
    return (
      `<section class="empty">${mascotScene(true)}<h1>No transfers yet</h1><p>Drop files on a friend to send them.</p>` +
      `<button type="button" class="secondary" ${actionAttributes("friends")}>${icon("people")} Friends</button></section>`
    );
  }
  const open = jobs().filter(isUnfinished);
  const done = jobs().filter((job) => !isUnfinished(job));
  return `<div class="scroll list">${open.map(jobRow).join("")}${done.map(jobRow).join("")}</div>`;
});

defineView("offer", (job) => {
  const what = job.items === 1 ? (job.folders[0] ? "a folder" : "a file") : `${job.items} ${job.folders.some(Boolean) ? "items" : "files"}`;
  const items = job.names
    .map((name, index) => `<li>${icon(job.folders[index] ? "folder" : "file")}<span>${escapeHtml(name)}</span></li>`)
    .join("");
  return (
    '<div class="offer-dim"><div class="offer" role="dialog" aria-modal="true" aria-labelledby="offer-title">' +
    `<h2 id="offer-title">${escapeHtml(job.name)} wants to send you ${escapeHtml(what)}</h2>` +
    `<ul class="offer-items">${items}</ul>` +
    `<p>${escapeHtml(formatSize(job.size))}<br>Save to ${escapeHtml(state.snapshot.downloads)}</p>` +
    `<div class="actions"><button type="button" class="secondary" ${actionAttributes("decline", job.id)}>Decline</button>` +
    `<button type="button" class="primary" ${actionAttributes("accept", job.id)}>${icon("check")} Accept</button></div></div></div>`
  );
});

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
});

// ================================================================================================
// Views: settings, updates and shared folders
// ================================================================================================

// The update check: silent at start and every six hours; "check" runs it with messages.
const UPDATE_CHECK_EVERY_MS = 21_600_000;

async function checkForUpdate({ silent }) {
  if (state.update.checking) return;
  state.update.checking = true;
  try {
    const offered = await invoke("check_update");
    state.update.version = offered ?? "";
    if (!silent && !offered) toast("You’re up to date.");
  } catch (error) {
    if (!silent) toast(String(error));
  } finally {
    state.update.checking = false;
    if (state.snapshot && (state.view === "settings" || state.update.version)) render();
  }
}

function startUpdateChecks() {
  checkForUpdate({ silent: true });
  setInterval(() => checkForUpdate({ silent: true }), UPDATE_CHECK_EVERY_MS);
}

defineView("settings", () => {
  const update = state.update.version
    ? `<button type="button" class="primary wide" ${actionAttributes("install")}>${icon("download")} Update to ${escapeHtml(state.update.version)}</button>`
    : `<button type="button" class="quiet" ${actionAttributes("check")}>${state.update.checking ? "Checking…" : "Check for updates"}</button>`;
  return (
    `${backBar("Settings")}<div class="scroll">` +
    `<form id="profile">${nameField()}<button type="submit" class="primary wide">Save ${icon("check")}</button></form>` +
    `${update}${state.version ? `<p class="version">Version ${escapeHtml(state.version)}</p>` : ""}</div>`
  );
});

defineView(
  "shares",
  () =>
    `${backBar("Shared folders")}<div class="scroll list">` +
    (state.folders.length === 0
      ? `${mascotScene(true)}<h1>No shared folders yet</h1>`
      : state.folders.map((folder) => `<div class="folder">${icon("folderSync")}<span>${escapeHtml(folder.name)}</span></div>`).join("")) +
    `</div><footer><button type="button" class="primary wide" ${actionAttributes("share")}>${icon("plus")} Share folder</button></footer>`,
);

defineActions({
  check: () => checkForUpdate({ silent: false }),
  install: () => invoke("install_update", { version: state.update.version }),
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
