// The floating window's page; its views are still to come.
export function start() {}
