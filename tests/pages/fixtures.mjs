// Builders of what the native commands answer, with every key in the order the native side
// writes it. `overrides` may only change keys the record has, so a misspelt key fails loudly.

function record(kind, defaults, overrides = {}) {
  for (const key of Object.keys(overrides)) {
    if (!(key in defaults)) throw new Error(`${kind} has no key "${key}"`);
  }
  const out = {};
  for (const key of Object.keys(defaults)) out[key] = key in overrides ? overrides[key] : defaults[key];
  return out;
}

export const FRIEND_ID = "a".repeat(64);

export const contact = (o) => record("contact", { id: FRIEND_ID, name: "Ada", status: "friend", online: true }, o);

export const snapshot = (o) =>
  record(
    "snapshot",
    { name: "Me", downloads: "/home/me/Downloads", previous: null, contacts: [], jobs: [], offline: false },
    o,
  );

// A transfer as the pages see it; "shared" and "speed" are left out when unknown (null here).
export function jobView(o) {
  const job = record(
    "jobView",
    {
      id: "AAAAAAAAAAAAAAAAAAAAAA",
      shared: null,
      note: "",
      hours: 12,
      paused: false,
      peer: FRIEND_ID,
      name: "Ada",
      incoming: false,
      items: 1,
      names: ["photo.jpg"],
      folders: [false],
      count: 1,
      size: 1000,
      progress: 0,
      speed: null,
      phase: "queued",
      error: null,
      finished: null,
      path: null,
      images: [],
    },
    o,
  );
  for (const optional of ["shared", "speed"]) if (job[optional] === null) delete job[optional];
  // As the snapshot has it: no "images" when there are none.
  if (job.images.length === 0) delete job.images;
  return job;
}

export const message = (o) =>
  record("message", { id: "m1", at: 1772366400, text: "Hello", mine: false, pending: false }, o);

export const conversationView = (o) =>
  record("conversationView", { name: "Ada", id: FRIEND_ID, online: true, messages: [], recent: [], muted: false }, o);

export const group = (o) =>
  record("group", { id: "g-friends", name: "Friends", members: [], collapsed: false }, o);

export const socialView = (o) =>
  record("socialView", { groups: [group()], muted: false, unread: {}, reactions: {}, batches: [] }, o);

export const folderView = (o) =>
  record(
    "folderView",
    {
      id: "f1",
      name: "Photos",
      owner: "Me",
      mine: true,
      group: null,
      members: ["Ada"],
      editable: true,
      path: "/home/me/Photos",
      status: "active",
      error: null,
      count: 3,
      size: 3000,
      recovery: false,
    },
    o,
  );

export const widgetTask = (o) =>
  record(
    "widgetTask",
    { id: "AAAAAAAAAAAAAAAAAAAAAA", phase: "sending", incoming: false, folder: false, items: 1, progress: 0, speed: null, size: 1000 },
    o,
  );

export const widgetStatus = (o) => record("widgetStatus", { id: FRIEND_ID, name: "Ada", online: true, task: null }, o);

export const entry = (o) => record("entry", { path: "folder/file.txt", bytes: 10 }, o);

// A real JPEG of 16 by 12 pixels in base64, as the native side answers a preview.
export const JPEG =
  "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAoHBwgHBgoICAgLCgoLDhgQDg0NDh0VFhEYIx8lJCIfIiEmKzcvJik0KSEiMEExNDk7Pj4+JS5ESUM8" +
  "SDc9Pjv/2wBDAQoLCw4NDhwQEBw7KCIoOzs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozv/wAARCAAMABAD" +
  "ASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKB" +
  "kaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZ" +
  "mqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQF" +
  "BgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5" +
  "OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX" +
  "2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwCjRRRXz59kf//Z";
