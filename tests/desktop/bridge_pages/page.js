// Records every event the page is sent, and whether its window may listen.
window.received = [];
const names = ["change", "progress", "notice"];
Promise.all(names.map((name) => ostrelNative.listen(name, (event) => received.push([name, event.payload]))))
  .then(() => { document.documentElement.dataset.listening = "yes"; },
        (e) => { document.documentElement.dataset.listening = String(e); });
