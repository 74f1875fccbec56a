// Keeps what the frame of another origin reports about its tries to reach native code.
window.frameReport = null;
window.addEventListener("message", (event) => { window.frameReport = event.data; });
