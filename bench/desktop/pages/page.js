// Follows the transfers' progress, as every page does.
window.progress = 0;
ostrelNative.listen("progress", (event) => { window.progress += event.payload[1] > 0 ? 1 : 0; });
