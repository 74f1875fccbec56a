// The floating window's page; its views are still to come.
export function start() {}

// The floating window's own line icons (for `lineIcon`): files dropped on it go out, an offer
// comes in.
export const arrowUpFromLineIcon = '<path d="M12 21V8"/><path d="m6 14 6-6 6 6"/><path d="M5 3h14"/>';
export const arrowDownToLineIcon = '<path d="M12 3v13"/><path d="m6 10 6 6 6-6"/><path d="M5 21h14"/>';
export const arrowUpIcon = '<path d="M12 20V4"/><path d="m6 10 6-6 6 6"/>';
export const arrowDownIcon = '<path d="M12 4v16"/><path d="m6 14 6 6 6-6"/>';
