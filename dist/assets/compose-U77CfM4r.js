// The sheets (modal dialogs), the escaping of outside text into markup and the page toast,
// shared by the main and conversation pages. Nothing here touches the document until called.

import { invoke } from "./index-uCMM-mMs.js";
import { formatSize } from "./size-B4y6jxOk.js";

const ESCAPES = [
  [/&/g, "&amp;"],
  [/</g, "&lt;"],
  [/>/g, "&gt;"],
  [/"/g, "&quot;"],
  [/'/g, "&#39;"],
];

// Text made safe to place in markup, as element content or inside a quoted attribute. The
// ampersand goes first, so the entities written after it stay as they are.
export function escapeHtml(text) {
  let out = String(text);
  for (const [pattern, entity] of ESCAPES) out = out.replace(pattern, entity);
  return out;
}

// Shows a modal sheet: `title` as its heading (escaped here) over `body`, markup the caller has
// built from escaped text. Every element in it with a data-close attribute closes it, and a closed
// sheet leaves the document.
export function openSheet(title, body) {
  const sheet = document.createElement("dialog");
  sheet.className = "sheet";
  sheet.setAttribute("aria-label", title);
  sheet.innerHTML = `<h2>${escapeHtml(title)}</h2>${body}`;
  for (const closer of sheet.querySelectorAll("[data-close]")) {
    closer.addEventListener("click", () => sheet.close());
  }
  sheet.addEventListener("close", () => sheet.remove());
  document.body.append(sheet);
  sheet.showModal();
  return sheet;
}

// How long a toast stays up after the last one, on the main and the conversation page.
export const MAIN_TOAST_MS = 3500;
export const CHAT_TOAST_MS = 3600;

// The page toast on `element`: `show(text)` puts the text up and hides it `duration` ms after
// the last call, so a newer toast replaces the older and gets the full time again.
export function createToast(element, duration) {
  let timer = null;
  return function show(text) {
    element.textContent = text;
    element.classList.add("show");
    clearTimeout(timer);
    timer = setTimeout(() => element.classList.remove("show"), duration);
  };
}

// ---- The clipboard compose sheet --------------------------------------------------------------
// Ctrl+V (or a paste) while the host page has a friend targeted shows what is on the clipboard in
// a sheet, and only "Send it" sends it. The native side keeps the clipboard content as a draft
// for this window until the page decides, so what is sent is exactly what was previewed.

// How long the sheet waits for the user before it discards the draft.
export const COMPOSE_SHEET_MS = 120_000;

function dialogOpen(doc) {
  return doc.querySelector("dialog[open]") !== null;
}

function isPasteKey(event) {
  return (event.ctrlKey || event.metaKey) && (event.key === "v" || event.key === "V") && !event.repeat;
}

function previewMarkup(preview) {
  const picture = preview.png
    ? `<img src="data:image/png;base64,${escapeHtml(preview.png)}" alt="" draggable="false">`
    : "";
  const content =
    preview.text !== null && preview.text !== undefined
      ? `<p dir="auto">${escapeHtml(preview.text)}</p>`
      : (preview.files ?? [])
          .map(([name, bytes]) => `<p>${escapeHtml(name)} · ${escapeHtml(formatSize(bytes))}</p>`)
          .join("");
  return `<div class="paste-preview">${picture}${content}</div>`;
}

const SHEET_BUTTONS =
  '<div class="actions"><button type="button" class="secondary" data-close autofocus>Cancel</button>' +
  '<button type="button" class="primary" data-send>Send it</button></div>';

// Adds the listeners to the document. `getTarget()` gives {id, name} or nothing, `report(text)`
// shows a failure in the page's toast, `afterSend(target)` runs once a send was accepted.
export function installCompose(getTarget, report, afterSend, doc = document) {
  let busy = false;
  const discard = (peer, token) => invoke("clipboard_decide", { peer, token, send: false }).catch(() => {});

  function showSheet(target, preview) {
    const view = doc.defaultView;
    const sheet = openSheet(`Send to ${target.name}`, previewMarkup(preview) + SHEET_BUTTONS);
    let sent = false;
    const close = () => sheet.close();
    const timer = setTimeout(close, COMPOSE_SHEET_MS);
    view.addEventListener("blur", close);
    sheet.addEventListener("close", () => {
      clearTimeout(timer);
      view.removeEventListener("blur", close);
      if (!sent) discard(target.id, preview.token);
    });
    const send = sheet.querySelector("[data-send]");
    send.addEventListener("click", async () => {
      if (sent || !sheet.open || getTarget()?.id !== target.id) return;
      sent = true;
      send.disabled = true;
      sheet.close();
      try {
        await invoke("clipboard_decide", { peer: target.id, token: preview.token, send: true });
        afterSend(target);
      } catch (error) {
        report(String(error));
      }
    });
  }

  async function compose(event) {
    const target = getTarget();
    if (!target || dialogOpen(doc)) return;
    event.preventDefault();
    if (busy) return;
    busy = true;
    try {
      let preview;
      try {
        preview = await invoke("clipboard_preview", { peer: target.id });
      } catch (error) {
        report(String(error));
        return;
      }
      if (!doc.hasFocus() || getTarget()?.id !== target.id || dialogOpen(doc)) {
        discard(target.id, preview.token);
        return;
      }
      showSheet(target, preview);
    } finally {
      busy = false;
    }
  }

  doc.addEventListener("keydown", (event) => {
    if (isPasteKey(event)) compose(event);
  });
  doc.addEventListener("paste", (event) => compose(event));
}

// The line icons the main and conversation pages share, each the inner markup of a 24 x 24
// drawing for `lineIcon`, named by what it stands for.
export const arrowLeftIcon = '<path d="M19 12H5"/><path d="m11 18-6-6 6-6"/>';
export const arrowRightIcon = '<path d="M5 12h14"/><path d="m13 6 6 6-6 6"/>';
export const transfersIcon = '<path d="M7 4v16"/><path d="m3 16 4 4 4-4"/><path d="M17 20V4"/><path d="m13 8 4-4 4 4"/>';
export const chevronDownIcon = '<path d="m6 9 6 6 6-6"/>';
export const chevronRightIcon = '<path d="m9 6 6 6-6 6"/>';
export const moreIcon = '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>';
export const plusIcon = '<path d="M12 5v14"/><path d="M5 12h14"/>';
export const minusIcon = '<path d="M5 12h14"/>';
export const pinIcon = '<path d="M8 3h8"/><path d="M9.5 3v6.5L6 14h12l-3.5-4.5V3"/><path d="M12 14v7"/>';
export const slidersIcon =
  '<path d="M4 6h8"/><path d="M18 6h2"/><circle cx="15" cy="6" r="2.5"/><path d="M4 12h2"/><path d="M12 12h8"/>' +
  '<circle cx="9" cy="12" r="2.5"/><path d="M4 18h10.5"/><path d="M19.5 18h.5"/><circle cx="17" cy="18" r="2.5"/>';
export const folderIcon = '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>';
export const folderOpenIcon =
  '<path d="M3 17V7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1.5"/>' +
  '<path d="M3 17l2.6-5.8a2 2 0 0 1 1.8-1.2H21l-2.7 7.8a1.8 1.8 0 0 1-1.7 1.2H4.8A1.8 1.8 0 0 1 3 17z"/>';
export const folderSyncIcon =
  folderIcon +
  '<path d="M8.8 13a3.2 3.2 0 0 1 5.7-2"/><path d="M14.8 9.3v2h-2"/><path d="M15.2 13a3.2 3.2 0 0 1-5.7 2"/><path d="M9.2 16.7v-2h2"/>';
export const fileIcon = '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>';
export const filesIcon =
  '<path d="M15 2h-5a2 2 0 0 0-2 2v11a2 2 0 0 0 2 2h8a2 2 0 0 0 2-2V7z"/><path d="M15 2v5h5"/><path d="M4 8v12a2 2 0 0 0 2 2h9"/>';
export const downloadIcon = '<path d="M12 3v12"/><path d="m7 10 5 5 5-5"/><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/>';
export const uploadIcon = '<path d="M12 15V3"/><path d="m7 8 5-5 5 5"/><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/>';
export const sendIcon = '<path d="M21 3 10.5 13.5"/><path d="M21 3 14.5 21l-4-7.5L3 9.5z"/>';
export const smileIcon = '<circle cx="12" cy="12" r="9"/><path d="M8.5 14.5a4.5 4.5 0 0 0 7 0"/><path d="M9 9.5h.01"/><path d="M15 9.5h.01"/>';
export const linkIcon = '<path d="M10 14a4.2 4.2 0 0 0 6 0l3-3a4.2 4.2 0 0 0-6-6l-1 1"/><path d="M14 10a4.2 4.2 0 0 0-6 0l-3 3a4.2 4.2 0 0 0 6 6l1-1"/>';
export const mailIcon = '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="m3.5 7 8.5 6 8.5-6"/>';
export const copyIcon = '<rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h8a2 2 0 0 1 2 2"/>';
export const pasteIcon =
  '<rect x="8" y="2" width="8" height="4" rx="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>' +
  '<path d="M12 10v7"/><path d="m9 14 3 3 3-3"/>';
export const messageIcon = '<path d="M4 20l1.4-4.2A8 8 0 1 1 8.6 19z"/>';
export const pictureInPictureIcon = '<rect x="3" y="5" width="18" height="14" rx="2"/><rect x="12" y="12" width="6" height="4" rx="1"/>';
export const pencilIcon = '<path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L8 18l-4 1 1-4z"/><path d="m14.5 5.5 3 3"/>';
export const trashIcon =
  '<path d="M4 7h16"/><path d="M10 11v6"/><path d="M14 11v6"/><path d="m6 7 1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12"/><path d="M9 7V4h6v3"/>';
export const userPlusIcon = '<circle cx="9" cy="8" r="4"/><path d="M2 21a7 7 0 0 1 14 0"/><path d="M19 8v6"/><path d="M16 11h6"/>';
export const userMinusIcon = '<circle cx="9" cy="8" r="4"/><path d="M2 21a7 7 0 0 1 14 0"/><path d="M16 11h6"/>';
export const peopleIcon =
  '<circle cx="9" cy="8" r="4"/><path d="M2 21a7 7 0 0 1 14 0"/><path d="M16 4.3a4 4 0 0 1 0 7.4"/><path d="M18.5 14.6A7 7 0 0 1 22 21"/>';
export const speakerIcon = '<path d="M11 5 6 9H3v6h3l5 4z"/><path d="M15.5 8.5a5 5 0 0 1 0 7"/><path d="M18.5 5.5a9 9 0 0 1 0 13"/>';
export const speakerMutedIcon = '<path d="M11 5 6 9H3v6h3l5 4z"/><path d="m16 9 6 6"/><path d="m22 9-6 6"/>';
