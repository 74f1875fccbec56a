// Runs in a frame of the page: tries the channel directly, with a key it can only guess.
const report = { origin: location.origin, native: typeof window.ostrelNative };
(async () => {
  try {
    report.answer = await window.webkit.messageHandlers.ostrel.postMessage(
        { key: "0".repeat(32), kind: "call", name: "echo", args: {} });
  } catch (e) {
    report.answer = e instanceof Error ? e.message : String(e);
  }
  parent.postMessage(report, "*");
})();
