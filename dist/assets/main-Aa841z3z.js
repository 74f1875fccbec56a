// The main window's page. Until its views arrive it shows the product's name, which is also how
// the desktop tests see that the page has loaded.
export function start(app) {
  const title = document.createElement("h1");
  title.className = "placeholder";
  title.textContent = "Ostrel";
  app.replaceChildren(title);
}
