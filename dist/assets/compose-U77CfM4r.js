// The sheets (modal dialogs), the escaping of outside text into markup and the page toast,
// shared by the main and conversation pages. Nothing here touches the document until called.

import { invoke } from "./index-uCMM-mMs.js";
import { circle, formatSize, roundedRect, strokes } from "./size-B4y6jxOk.js";

const ESCAPES = [
  [/&/g, "&amp;"],
  [/</g, "&lt;"],
  [/>/g, "&gt;"],
  [/"/g, "&quot;"],
  [/'/g, "&#39;"],
];

const SPECIAL = /[&<>"']/;

// Text made safe to place in markup, as element content or inside a quoted attribute. The
// ampersand goes first, so the entities written after it stay as they are. Most texts (ids,
// names) hold none of the five characters and come back at once: a long list escapes thousands.
export function escapeHtml(text) {
  let out = String(text);
  if (!SPECIAL.test(out)) return out;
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
export const arrowLeftIcon = strokes("M19 12H5", "M11 18l-6-6 6-6");
export const arrowRightIcon = strokes("M5 12h14", "M13 6l6 6-6 6");
export const transfersIcon = strokes("M7 4v16", "M3 16l4 4 4-4", "M17 20V4", "M13 8l4-4 4 4");
export const chevronDownIcon = strokes("M6 9l6 6 6-6");
export const chevronRightIcon = strokes("M9 6l6 6-6 6");
export const moreIcon = strokes(circle(5, 12, 1), circle(12, 12, 1), circle(19, 12, 1));
export const plusIcon = strokes("M12 5v14", "M5 12h14");
export const minusIcon = strokes("M5 12h14");
export const pinIcon = strokes("M8 3h8", "M9.5 3v6.5L6 14h12l-3.5-4.5V3", "M12 14v7");
export const slidersIcon = strokes(
  "M4 6h8",
  "M18 6h2",
  circle(15, 6, 2.5),
  "M4 12h2",
  "M12 12h8",
  circle(9, 12, 2.5),
  "M4 18h10.5",
  "M19.5 18h.5",
  circle(17, 18, 2.5),
);
const FOLDER = "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z";
export const folderIcon = strokes(FOLDER);
export const folderOpenIcon = strokes(
  "M3 17V7a2 2 0 0 1 2-2h4l2 2h6a2 2 0 0 1 2 2v1.5",
  "M3 17l2.6-5.8a2 2 0 0 1 1.8-1.2H21l-2.7 7.8a1.8 1.8 0 0 1-1.7 1.2H4.8A1.8 1.8 0 0 1 3 17z",
);
export const folderSyncIcon = strokes(
  FOLDER,
  "M8.8 13a3.2 3.2 0 0 1 5.7-2",
  "M14.8 9.3v2h-2",
  "M15.2 13a3.2 3.2 0 0 1-5.7 2",
  "M9.2 16.7v-2h2",
);
export const fileIcon = strokes("M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z", "M14 3v5h5");
export const filesIcon = strokes(
  "M15 2h-5a2 2 0 0 0-2 2v11a2 2 0 0 0 2 2h8a2 2 0 0 0 2-2V7z",
  "M15 2v5h5",
  "M4 8v12a2 2 0 0 0 2 2h9",
);
export const downloadIcon = strokes("M12 3v12", "M7 10l5 5 5-5", "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4");
export const uploadIcon = strokes("M12 15V3", "M7 8l5-5 5 5", "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4");
export const sendIcon = strokes("M21 3 10.5 13.5", "M21 3 14.5 21l-4-7.5L3 9.5z");
export const smileIcon = strokes(circle(12, 12, 9), "M8.5 14.5a4.5 4.5 0 0 0 7 0", "M9 9.5h.01", "M15 9.5h.01");
export const linkIcon = strokes(
  "M10 14a4.2 4.2 0 0 0 6 0l3-3a4.2 4.2 0 0 0-6-6l-1 1",
  "M14 10a4.2 4.2 0 0 0-6 0l-3 3a4.2 4.2 0 0 0 6 6l1-1",
);
export const mailIcon = strokes(roundedRect(3, 5, 18, 14, 2), "M3.5 7l8.5 6 8.5-6");
export const copyIcon = strokes(roundedRect(9, 9, 12, 12, 2), "M5 15a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h8a2 2 0 0 1 2 2");
export const pasteIcon = strokes(
  roundedRect(8, 2, 8, 4, 1),
  "M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2",
  "M12 10v7",
  "M9 14l3 3 3-3",
);
export const messageIcon = strokes("M4 20l1.4-4.2A8 8 0 1 1 8.6 19z");
export const pictureInPictureIcon = strokes(roundedRect(3, 5, 18, 14, 2), roundedRect(12, 12, 6, 4, 1));
export const pencilIcon = strokes("M16.5 3.5a2.1 2.1 0 0 1 3 3L8 18l-4 1 1-4z", "M14.5 5.5l3 3");
export const trashIcon = strokes(
  "M4 7h16",
  "M10 11v6",
  "M14 11v6",
  "M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12",
  "M9 7V4h6v3",
);
export const userPlusIcon = strokes(circle(9, 8, 4), "M2 21a7 7 0 0 1 14 0", "M19 8v6", "M16 11h6");
export const userMinusIcon = strokes(circle(9, 8, 4), "M2 21a7 7 0 0 1 14 0", "M16 11h6");
export const peopleIcon = strokes(
  circle(9, 8, 4),
  "M2 21a7 7 0 0 1 14 0",
  "M16 4.3a4 4 0 0 1 0 7.4",
  "M18.5 14.6A7 7 0 0 1 22 21",
);
export const speakerIcon = strokes("M11 5 6 9H3v6h3l5 4z", "M15.5 8.5a5 5 0 0 1 0 7", "M18.5 5.5a9 9 0 0 1 0 13");
export const speakerMutedIcon = strokes("M11 5 6 9H3v6h3l5 4z", "M16 9l6 6", "M22 9l-6 6");
