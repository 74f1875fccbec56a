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
