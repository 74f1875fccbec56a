// Shows the snapshot's name, and fetches the snapshot again on every "change", as the main page
// does. What it saw is kept for the test to read.
const native = window.ostrelNative;
window.snapshots = [];
window.changes = [];
window.failures = [];

async function show() {
  try {
    const snapshot = await native.invoke("snapshot", {});
    window.snapshots.push(JSON.stringify(snapshot));
    document.getElementById("name").textContent = snapshot.name;
  } catch (e) {
    window.failures.push(String(e));
  }
}

native.listen("change", (event) => {
  window.changes.push(event.payload);
  show();
});
show();
