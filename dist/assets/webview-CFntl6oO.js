// What the native side tells a page about its own webview: files dragged over it and dropped.
import { listen } from "./index-uCMM-mMs.js";

// A circle with an exclamation mark, as one path like the other line icons.
export const alertIcon = '<path d="M2 12a10 10 0 1 0 20 0a10 10 0 1 0-20 0zM12 8v4M12 16h.01"/>';

// Calls `handler({payload: {type, paths, position: {x, y}}})` for every drag over this window:
// type "enter", "over", "drop" or "leave", absolute paths (empty while hovering and on leaving),
// the position in the webview's physical pixels.
export function onDragDropEvent(handler) {
  return listen("ostrel:drag-drop", (event) => {
    const { type, paths = [], position = { x: 0, y: 0 } } = event.payload ?? {};
    handler({ payload: { type, paths, position: { x: position.x, y: position.y } } });
  });
}
