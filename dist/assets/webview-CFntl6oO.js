// What the native side tells a page about its own webview: files dragged over it and dropped.
import { listen } from "./index-uCMM-mMs.js";

export const alertIcon = '<circle cx="12" cy="12" r="10"/><path d="M12 8v4"/><path d="M12 16h.01"/>';

// Calls `handler({payload: {type, paths, position: {x, y}}})` for every drag over this window:
// type "enter", "over", "drop" or "leave", absolute paths (empty while hovering and on leaving),
// the position in the webview's physical pixels.
export function onDragDropEvent(handler) {
  return listen("ostrel:drag-drop", (event) => {
    const { type, paths = [], position = { x: 0, y: 0 } } = event.payload ?? {};
    handler({ payload: { type, paths, position: { x: position.x, y: position.y } } });
  });
}
