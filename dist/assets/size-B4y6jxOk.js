// Small pieces every page module shares: line icons, byte sizes and the initials avatar.
// Nothing here touches the document, so these run anywhere.

const ICON_DEFAULTS = { width: 24, height: 24, strokeWidth: 2 };

// An inline SVG line drawing on a 24 x 24 grid, stroked in the current text colour. `icon` is
// the drawing's inner markup (see `strokes`); the options change its size and stroke width. The
// markup goes into an HTML document, whose parser puts it in the SVG namespace by itself.
export function lineIcon(icon, options = {}) {
  const { width, height, strokeWidth } = { ...ICON_DEFAULTS, ...options };
  return (
    `<svg width="${width}" height="${height}" viewBox="0 0 24 24" ` +
    `fill="none" stroke="currentColor" stroke-width="${strokeWidth}" stroke-linecap="round" ` +
    `stroke-linejoin="round" aria-hidden="true">${icon}</svg>`
  );
}

// A drawing's strokes, each path data that starts with an absolute move, drawn as one path
// element: lists draw several icons on each of hundreds of rows, and every SVG element costs a
// render its parse and layout.
export const strokes = (...paths) => `<path d="${paths.join("")}"/>`;

// A circle and a rectangle with rounded corners as strokes.
export const circle = (cx, cy, r) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0z`;
export const roundedRect = (x, y, width, height, r) =>
  `M${x + r} ${y}h${width - 2 * r}a${r} ${r} 0 0 1 ${r} ${r}v${height - 2 * r}a${r} ${r} 0 0 1 ${-r} ${r}` +
  `h${2 * r - width}a${r} ${r} 0 0 1 ${-r} ${-r}v${2 * r - height}a${r} ${r} 0 0 1 ${r} ${-r}z`;

export const checkIcon = strokes("M20 6 9 17l-5-5");
export const clockIcon = strokes(circle(12, 12, 10), "M12 6v6l4 2");
export const closeIcon = strokes("M18 6 6 18", "M6 6l12 12");

const UNITS = ["B", "KB", "MB", "GB", "TB"];
// Made once: a list of a hundred transfers formats several sizes per row on every render.
const SIZE_NUMBER = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });

// Bytes in steps of 1000, in the user's locale with at most one fraction digit: "1.5 MB".
// Sizes past the largest unit stay in it ("2,048 TB").
export function formatSize(bytes) {
  const exponent = Math.min(UNITS.length - 1, Math.floor(Math.log(Math.max(bytes, 1)) / Math.log(1000)));
  const value = bytes / 1000 ** exponent;
  return `${SIZE_NUMBER.format(value)} ${UNITS[exponent]}`;
}

export function formatSpeed(bytesPerSecond) {
  return `${formatSize(bytesPerSecond)}/s`;
}

// The first character of each of the first two words, upper-cased: "ada lovelace" -> "AL".
// Characters are whole code points, so a letter outside the basic plane stays whole.
export function initials(name) {
  const words = name.trim().split(/\s+/).filter(Boolean).slice(0, 2);
  return words.map((word) => String.fromCodePoint(word.codePointAt(0))).join("").toUpperCase();
}

// One of six avatar colours, fixed for an id: the sum of its UTF-16 code units, modulo 6.
export function avatarClass(id) {
  let sum = 0;
  for (let i = 0; i < id.length; i++) sum += id.charCodeAt(i);
  return `av${sum % 6}`;
}
