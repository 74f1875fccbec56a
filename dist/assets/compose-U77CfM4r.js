// The sheets (modal dialogs), the escaping of outside text into markup and the page toast,
// shared by the main and conversation pages. Nothing here touches the document until called.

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
