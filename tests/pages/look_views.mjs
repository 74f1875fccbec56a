// Markup of every view of the three pages, with the ids, classes and data attributes the page
// modules give them, for checking the style sheets on their own: the computed styles in both
// schemes and the screenshots. Built from the pages' own icons, so the pictures show the real
// drawings.
import {
  arrowLeftIcon,
  arrowRightIcon,
  chevronDownIcon,
  chevronRightIcon,
  copyIcon,
  downloadIcon,
  fileIcon,
  filesIcon,
  folderIcon,
  folderOpenIcon,
  folderSyncIcon,
  mailIcon,
  messageIcon,
  minusIcon,
  moreIcon,
  pasteIcon,
  peopleIcon,
  pictureInPictureIcon,
  pinIcon,
  plusIcon,
  sendIcon,
  slidersIcon,
  smileIcon,
  speakerIcon,
  transfersIcon,
  trashIcon,
  uploadIcon,
  userPlusIcon,
} from "../../dist/assets/compose-U77CfM4r.js";
import { checkIcon, clockIcon, closeIcon, lineIcon } from "../../dist/assets/size-B4y6jxOk.js";
import { alertIcon } from "../../dist/assets/webview-CFntl6oO.js";
import { arrowUpFromLineIcon } from "../../dist/assets/widget-D5tGobhl.js";

// Where the main page's own mascot scene goes (tests/pages/look.mjs puts it in).
export const SCENE = "<!--scene-->";
export const SMALL_SCENE = "<!--small scene-->";

const icon = (drawing) => lineIcon(drawing);
const tool = (action, label, drawing, extra = "") =>
  `<button class="tool${extra}" data-a="${action}" data-id="" title="${label}" aria-label="${label}">${icon(drawing)}</button>`;

const header = (marks = "") => `
  <header class="bar" data-drag-region>
    <img class="logo" src="/ostrel-logo.svg" alt="Ostrel" draggable="false" data-drag-region>
    <span class="spacer" data-drag-region></span>
    ${tool("shares", "Shared folders", folderSyncIcon, marks.includes("shares") ? " dot" : "")}
    ${tool("pin", "Keep on top", pinIcon, marks.includes("pin") ? " on" : "")}
    ${tool("settings", "Settings", slidersIcon, marks.includes("settings") ? " dot" : "")}
    ${tool("hide", "Hide in tray", minusIcon)}
  </header>`;

const panel = (body, { offline = false, marks = "" } = {}) => `
  <div class="panel">${header(marks)}
    ${offline ? '<p class="error offline" role="alert">Unable to connect. Retrying…</p>' : ""}
    ${body}
  </div>`;

const tabs = (selected, friends = 2, transfers = 1) => `
  <nav class="tabs">
    <button class="tab${selected === "friends" ? " selected" : ""}" data-a="friends" data-id="">${icon(peopleIcon)}<span>Friends</span>${friends ? `<span class="badge">${friends}</span>` : ""}</button>
    <button class="tab${selected === "transfers" ? " selected" : ""}" data-a="transfers" data-id="">${icon(transfersIcon)}<span>Transfers</span>${transfers ? `<span class="badge">${transfers}</span>` : ""}</button>
  </nav>`;

const backbar = (title) => `<div class="back">${tool("friends", "Back to friends", arrowLeftIcon)}<h2>${title}</h2></div>`;

export const avatar = (initials, colour, online) =>
  `<span class="avatar ${colour}" aria-hidden="true">${initials}${online === undefined ? "" : `<span class="presence${online ? " online" : ""}"></span>`}</span>`;

const buddy = (name, colour, online, { unread = 0, over = false } = {}) => `
  <div class="row buddy${over ? " over" : ""}" data-target="${name}">
    <button class="who" data-a="send" data-id="${name}">${avatar(name.slice(0, 2).toUpperCase(), colour, online)}<span class="name">${name}</span><span class="status">${online ? "Online" : "Offline"}</span>${unread ? `<span class="unread">${unread}</span>` : ""}</button>
    ${tool("pick", `Send files to ${name}`, sendIcon).replace('class="tool"', 'class="tool send"')}
    ${tool("more", `More for ${name}`, moreIcon)}
    <span class="drop-hint">${icon(uploadIcon)} Drop to send</span>
  </div>`;

const copyButtons = (shown = "") => `
  <div class="copy-grid">
    <button class="primary" data-a="emoji" data-id="">${icon(smileIcon)} Copy emoji code</button>
    <button class="secondary" data-a="link" data-id="">${icon(checkIcon)} Copied</button>
  </div>${shown}`;

const job = (phase, title, status, { incoming = false, note = "", meter = "", side = "", pictures = 0, saved = "" } = {}) => {
  const drawing = phase === "queued" ? clockIcon : phase === "failed" ? alertIcon : incoming ? downloadIcon : uploadIcon;
  const strip = pictures
    ? `<div class="pictures">${'<button class="picture" data-a="zoom" data-id="x" title="Preview photo.jpg"><img alt=""></button>'.repeat(pictures)}</div>`
    : "";
  return `
  <article class="job ${phase}">
    <span class="tile">${icon(drawing)}</span>
    <div class="title">${title}</div><div class="status">${status}</div>
    <div class="side">${side}</div>
    ${note ? `<div class="note">${note}</div>` : ""}${strip}${meter}${saved}
  </article>`;
};

const meter = (percent, speed = "") =>
  `<div class="meter" id="meter-x"><progress aria-label="Transfer progress" max="100" value="${percent}"></progress><span>${percent}%</span>${speed ? `<span>${speed}</span>` : ""}</div>`;

const welcome = panel(`
  <section class="welcome">
    ${SCENE}
    <h1>Welcome to Ostrel</h1>
    <p>Drop files on a friend to send them.</p>
    <form id="profile">
      <label for="name">Your name</label>
      <input id="name" maxlength="32" placeholder="Display name" required autocomplete="off">
      <button class="primary wide" type="submit">Get started ${icon(arrowRightIcon)}</button>
    </form>
  </section>`);

const friends = panel(
  `${tabs("friends")}
  <div class="scroll list">
    <div class="request">${avatar("GR", "av4")}<span class="names"><span class="name">Grace</span><span class="status">Wants to be friends</span></span>
      <button class="quiet" data-a="deny" data-id="g">Decline</button><button class="primary compact" data-a="approve" data-id="g">Accept</button></div>
    <div class="group-title row" data-target="g-friends">
      <button class="collapse" data-a="collapse" data-id="g-friends">${icon(chevronDownIcon)} Family <span class="count">3</span></button>
      ${tool("createGroup", "New group", plusIcon)}${tool("groupMore", "More for Family", moreIcon)}
    </div>
    ${buddy("Ada", "av0", true, { unread: 3 })}
    ${buddy("Linus", "av1", false, { over: true })}
    ${buddy("Margaret", "av3", true)}
    <h3 class="section-title">Ungrouped</h3>
    ${buddy("Tim", "av2", false)}
    ${buddy("Barbara", "av5", true)}
  </div>
  <footer><button class="primary wide" data-a="add" data-id="">${icon(plusIcon)} Add friend</button></footer>`,
  { marks: "settings" },
);

const friendsEmpty = panel(`
  <section class="empty">
    ${SMALL_SCENE}
    <h1>Add your first friend</h1>
    <p>Send them an invite or use theirs.</p>
    ${copyButtons()}
    <button class="secondary wide" data-a="add" data-id="">${icon(pasteIcon)} Enter invite</button>
    <button class="quiet" data-a="createGroup" data-id="">${icon(plusIcon)} New group</button>
  </section>`);

const emojiCode = `<div class="emoji-code" aria-label="Your emoji code" dir="ltr"><span>🦊🌵🍋</span> <span>🎈🐙🌙</span> <span>🚲🍄🎲</span> <span>🐝🌻🧩</span></div>`;

const add = panel(`
  ${backbar("Add a friend")}
  <div class="scroll">
    <div class="card invite">
      <span class="invite-badge">${icon(userPlusIcon)}</span>
      <p>Share a one-time invite, valid for 7 days.</p>
      ${copyButtons(emojiCode)}
      <div class="pair" style="margin-top: 8px">
        <button class="quiet" data-a="copyMessage" data-id="">${icon(copyIcon)} Copy invitation</button>
        <button class="quiet" data-a="email" data-id="">${icon(mailIcon)} Email invite</button>
      </div>
    </div>
    <form id="join">
      <label for="invite">Have an invite?</label>
      <div class="field">
        <input id="invite" required placeholder="Paste an emoji code or link" maxlength="512" autocomplete="off" spellcheck="false" dir="ltr">
        ${tool("paste", "Paste invite", pasteIcon)}
      </div>
      <button class="secondary wide" type="submit">${icon(userPlusIcon)} Send friend request</button>
    </form>
  </div>`);

const remove = panel(`
  ${backbar("Remove friend")}
  <section class="remove">
    ${avatar("LI", "av1")}
    <h1>Linus</h1>
    <p>You’ll need a new invite to reconnect.</p>
    <button class="danger wide" data-a="deny" data-id="l">Remove friend</button>
    <button class="secondary wide" data-a="friends" data-id="">Cancel</button>
  </section>`);

const send = panel(`
  ${backbar("Send to")}
  <section class="send scroll">
    ${avatar("AD", "av0", true)}
    <h1>Ada</h1>
    <p>Files will wait here until you’re both online.</p>
    <input id="note" maxlength="500" aria-label="Note" placeholder="Add a note">
    <button class="primary wide" data-a="pick" data-id="a">${icon(filesIcon)} Choose files</button>
    <button class="secondary wide" data-a="folder" data-id="a">${icon(folderIcon)} Choose folder</button>
    <div class="row">
      <button class="quiet" data-a="chat" data-id="a">${icon(messageIcon)} Message</button>
      <button class="quiet" data-a="share" data-id="a">${icon(folderSyncIcon)} Share folder</button>
    </div>
  </section>`);

const chooseRow = (name, colour, online) => `
  <div class="row buddy" data-target="${name}">
    <button class="who" data-a="deliver" data-id="${name}">${avatar(name.slice(0, 2).toUpperCase(), colour, online)}<span class="name">${name}</span><span class="status">${online ? "Online" : "Offline"}</span></button>${icon(chevronRightIcon)}
  </div>`;

const choose = panel(`${backbar("Send to")}<div class="scroll list">${chooseRow("Ada", "av0", true)}${chooseRow("Linus", "av1", false)}</div>`);

const historySide = (react) =>
  `<span>Mar 1, 11:02</span>${react ? tool("react", "React", smileIcon) : ""}${tool("dismiss", "Remove from history", closeIcon)}`;
const unfinishedSide = tool("options", "Transfer options", moreIcon) + tool("cancel", "Cancel transfer", closeIcon);

const transfers = panel(`
  ${tabs("transfers", 0, 3)}
  <div class="scroll list">
    ${job("sending", "holiday.zip", "Sending to Ada · 48.2&nbsp;MB", { meter: meter(40), side: tool("cancel", "Cancel transfer", closeIcon) })}
    ${job("receiving", "photo.jpg + 2 more", "Receiving from Linus · 3.1&nbsp;MB", { incoming: true, pictures: 3, meter: meter(72, "2.1 MB/s"), side: tool("cancel", "Cancel transfer", closeIcon) })}
    ${job("queued", "report.pdf", "Waiting for Tim to come online · 210&nbsp;KB", { note: "The figures for Monday", side: unfinishedSide })}
    <button class="batch" data-a="batch" data-id="b">${icon(chevronRightIcon)} ${icon(peopleIcon)} Family <span class="status">1/3 delivered</span></button>
    <div class="history-bar"><h2>History</h2><button class="quiet" data-a="askClear" data-id="">Clear history</button></div>
    ${job("done", "Scans", "Received from Ada · 12&nbsp;MB", { incoming: true, side: historySide(true), saved: `<div class="saved"><span class="path">/home/me/Downloads/<wbr>Scans</span><button class="quiet" data-a="reveal" data-id="d">${icon(folderOpenIcon)} Open folder</button></div>` })}
    ${job("failed", "notes.txt", "Transfer failed · Ada · 4&nbsp;KB", { side: historySide(false) })}
    ${job("declined", "song.mp3", "Declined · Linus · 5.3&nbsp;MB", { side: historySide(false) })}
  </div>
  <footer class="row locations"><button class="quiet" data-a="downloads" data-id="">${icon(folderOpenIcon)} Open downloads</button><button class="quiet" data-a="previous" data-id="">Earlier downloads</button></footer>`);

const transfersEmpty = panel(`
  ${tabs("transfers", 0, 0)}
  <section class="empty">
    ${SMALL_SCENE}
    <h1>No transfers yet</h1>
    <p>Drop files on a friend to send them.</p>
    <div><button class="secondary" data-a="friends" data-id="">${icon(peopleIcon)} Friends</button></div>
  </section>
  <footer class="row locations"><button class="quiet" data-a="downloads" data-id="">${icon(folderOpenIcon)} Open downloads</button></footer>`);

const offer = `${friends.replace('<div class="panel">', '<div class="panel" inert>')}
  <div class="offer-dim">
    <div class="offer" role="dialog" aria-labelledby="offer-title">
      <span class="offer-badge">${icon(downloadIcon)}</span>
      <h2 id="offer-title">Ada wants to send you 3 items</h2>
      <div class="note">Everything from the trip</div>
      <ul class="offer-items">
        <li>${icon(folderIcon)}<span>Trip</span></li>
        <li style="padding-left: 20px">${icon(fileIcon)}<span>map.png</span><span class="size">1.2 MB</span></li>
        <li>${icon(fileIcon)}<span>itinerary.pdf</span><span class="size">88 KB</span></li>
      </ul>
      <p>14 files · 36.5 MB<br>Save to /home/me/Downloads</p>
      <div class="actions"><button class="secondary" data-a="decline" data-id="o">Decline</button><button class="primary" data-a="accept" data-id="o">${icon(checkIcon)} Accept</button></div>
    </div>
  </div>`;

const settings = panel(`
  ${backbar("Settings")}
  <div class="scroll">
    <form id="profile">
      <label for="name">Your name</label>
      <input id="name" maxlength="32" value="Me">
      <button class="primary wide" type="submit">Save ${icon(checkIcon)}</button>
    </form>
    <div class="card" style="margin-top: 14px">
      <label>Save received files in</label>
      <div class="saved">${icon(folderIcon)}<span class="path">/home/me/<wbr>Downloads</span></div>
      <div class="row" style="margin-top: 10px"><button class="secondary" data-a="location" data-id="">Change folder</button><button class="quiet" data-a="downloads" data-id="">Open folder</button></div>
    </div>
    <div class="stack">
      <button class="secondary sound" data-a="sound" data-id="">${icon(speakerIcon)} Message sound on</button>
      <button class="primary wide" data-a="install" data-id="">${icon(downloadIcon)} Update to 1.1.0</button>
    </div>
    <p class="version">Version 1.0.0</p>
  </div>`);

const folderCard = (name, status, text, buttons, error = "") => `
  <div class="folder">
    <div class="row">${icon(folderSyncIcon)}<span class="names"><span class="name">${name}</span><span class="status">${status}</span></span></div>
    <p>${text}</p>${error ? `<div class="error">${error}</div>` : ""}
    <div class="row">${buttons}</div>
  </div>`;

const shares = panel(`
  ${backbar("Shared folders")}
  <div class="scroll">
    ${folderCard("Recipes", "Grace wants to share", "Grace, Me · Only Grace can edit", '<button class="secondary compact" data-a="sync" data-id="decline:1">Decline</button><button class="primary compact" data-a="sync" data-id="accept:1">Choose folder</button>')}
    ${folderCard("Photos", "128 files · 1.4 GB", "Ada, Linus · Everyone can edit", '<button class="secondary compact" data-a="sync" data-id="open:2">Open folder</button><button class="secondary compact" data-a="sync" data-id="pause:2">Pause</button><button class="quiet remove-friend" data-a="sync" data-id="stop:2">Stop sharing</button>')}
    ${folderCard("Taxes", "Sync paused", "Tim · Only you can edit", '<button class="secondary compact" data-a="sync" data-id="resume:3">Resume</button>', "The folder is no longer there.")}
  </div>
  <footer><button class="primary wide" data-a="share" data-id="">${icon(plusIcon)} Share folder</button></footer>`);

const sharesEmpty = panel(`
  ${backbar("Shared folders")}
  <div class="scroll list">${SMALL_SCENE}<h1>No shared folders yet</h1></div>
  <footer><button class="primary wide" data-a="share" data-id="">${icon(plusIcon)} Share folder</button></footer>`);

const menuEntry = (action, drawing, text, extra = "") =>
  `<li><button class="${extra}" data-a="${action}" data-id="a">${icon(drawing)} ${text}</button></li>`;
const menu = `${friends}
  <ul class="friend-menu" role="menu" style="right: 16px; top: 230px">
    ${menuEntry("chat", messageIcon, "Message")}${menuEntry("float", pictureInPictureIcon, "Floating window")}
    ${menuEntry("pick", filesIcon, "Choose files")}${menuEntry("folder", folderIcon, "Choose folder")}${menuEntry("share", folderSyncIcon, "Share folder")}
    <li><hr></li><li><p class="caption">Groups</p></li>
    <li><button data-a="membership" data-id="g:a"><span class="check checked">${lineIcon(checkIcon)}</span> Family</button></li>
    <li><button data-a="membership" data-id="w:a"><span class="check"></span> Work</button></li>
    <li><hr></li>${menuEntry("remove", trashIcon, "Remove friend", "remove-friend")}
  </ul>`;

// Opened by the screenshot and style tests as a real modal sheet.
export const SHEET = {
  title: "Transfer options",
  body: `<form><label>Offer expires after</label><select><option>12 hours</option></select>
    <label>Note</label><input id="edit-note" maxlength="500" value="The figures for Monday">
    <div class="actions"><button class="secondary" type="button" data-close>Cancel</button><button class="primary">Save</button></div></form>`,
};

export const MAIN_VIEWS = {
  welcome,
  friends,
  "friends-empty": friendsEmpty,
  menu,
  add,
  remove,
  send,
  choose,
  transfers,
  "transfers-empty": transfersEmpty,
  offer,
  settings,
  shares,
  "shares-empty": sharesEmpty,
  offline: panel(`${tabs("friends", 0, 0)}<div class="scroll">${buddy("Ada", "av0", false)}</div>`, { offline: true }),
};

const bubble = (text, time, { mine = false, grouped = false, pending = false } = {}) =>
  `<div class="bubble-line${mine ? " mine" : ""}${grouped ? " grouped" : ""}"><div class="bubble" dir="auto">${text}</div>` +
  `<span class="time">${time}${mine ? icon(pending ? clockIcon : checkIcon) : ""}</span></div>`;

const chatHeader = `
  <header class="bar" data-drag-region>
    <img class="logo" src="/ostrel-logo.svg" alt="Ostrel" draggable="false" data-drag-region>
    <span class="spacer" data-drag-region></span>
    <button class="tool" id="mute" title="Mute message sound" aria-label="Mute message sound">${icon(speakerIcon)}</button>
    <button class="tool" id="mini" title="Minimize" aria-label="Minimize">${icon(minusIcon)}</button>
    <button class="tool" id="close" title="Close" aria-label="Close">${icon(closeIcon)}</button>
  </header>`;

const recentTile = (label, drawing, incoming) =>
  `<button class="recent-tile" title="${label} · 2 MB">${icon(drawing)}<span class="corner">${icon(incoming ? downloadIcon : uploadIcon)}</span><span class="label">${label}</span></button>`;

const chatFrame = (log) => `
  <div class="chat">${chatHeader}
    <div class="chat-peer" data-drag-region>${avatar("AD", "av2", true)}<span class="names"><span class="name">Ada</span><span class="status">Online</span></span></div>
    <section class="recent"><h2>Recent transfers</h2><div class="rail">
      ${recentTile("holiday.zip", fileIcon, false)}${recentTile("Scans", folderIcon, true)}${recentTile("photo.jpg + 2", fileIcon, true)}
    </div></section>
    <div class="log" role="log" aria-label="Conversation">${log}</div>
    <form class="composer"><textarea rows="1" maxlength="4096" aria-label="Message" placeholder="Message"></textarea>
      <button class="primary" title="Send message" aria-label="Send message">${icon(sendIcon)}</button></form>
  </div>`;

export const CHAT_VIEWS = {
  conversation: chatFrame(`
    <div class="day">Today</div>
    ${bubble("Did the photos arrive?", "11:02")}
    ${bubble("All of them, thanks! The one at the lake is lovely.", "11:03", { mine: true })}
    ${bubble("Sending the rest tonight 🎉", "11:03", { mine: true, grouped: true, pending: true })}
    ${bubble("ok", "11:10")}`),
  "conversation-empty": chatFrame('<div class="empty"><img src="/vosk.svg" alt=""></div>'),
};

const widget = (state, status, drawing, progress = 0) => `
  <div class="friend-widget${state ? ` ${state}` : ""}">
    <button class="contact" title="Ada · ${status}">${avatar("AD", "av0", true)}
      <span class="text"><span class="name">Ada</span><span class="status" role="status">${status}</span></span>
      ${drawing ? lineIcon(drawing, { width: 16, height: 16 }).replace("<svg", '<svg class="activity"') : ""}
    </button>
    <button class="close-widget" aria-label="Close floating window" title="Close floating window">${icon(closeIcon)}</button>
    <div class="track" style="width: ${progress}%"></div>
  </div>`;

export const WIDGET_VIEWS = {
  idle: widget("", "", null),
  active: widget("active", "2.1 MB/s · 40%", uploadIcon, 40),
  "incoming-file": widget("incoming-file", "Incoming file", downloadIcon),
  drop: widget("drop", "Drop to send", arrowUpFromLineIcon),
  failed: widget("failed", "Transfer failed", alertIcon),
  complete: widget("complete", "Sent", checkIcon),
};
