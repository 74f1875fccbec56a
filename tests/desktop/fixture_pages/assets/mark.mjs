export function mark() {
  document.documentElement.dataset.module = "ran";
}
