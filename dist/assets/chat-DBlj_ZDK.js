// The conversation window's page; its views are still to come.
export function start() {}
