// The page every window shows. Until the real views arrive it names the product and the
// window it is shown in, whose label the shell gives in the page's query ("?label=main").

const PRODUCT = "Ostrel";

function windowLabel() {
  const label = new URLSearchParams(window.location.search).get("label");
  return label === null ? "main" : label;
}

function show() {
  const app = document.getElementById("app");
  const title = document.createElement("h1");
  title.textContent = PRODUCT;
  const label = document.createElement("p");
  label.className = "label";
  label.textContent = windowLabel();
  app.replaceChildren(title, label);
  document.documentElement.dataset.ready = "true";
}

show();
