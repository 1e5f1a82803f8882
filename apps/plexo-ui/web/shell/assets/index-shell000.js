// The minimal page the shell embeds when no front-end build is given: it shows which root the
// address asks for and keeps a log of what the shell pushed, so the shell can be run and tested
// on its own. The real front-end replaces it.
const root = document.getElementById("root");
const widget = location.pathname.replace(/\/+$/, "") === "/widget/typing-speed";
if (widget) document.body.classList.add("widget");
root.dataset.root = widget ? "widget" : "main";
const heading = document.createElement("h1");
heading.textContent = widget ? "Typing speed" : "Scrivanta Plexo";
root.append(heading);
const heard = document.createElement("ul");
heard.id = "events";
root.append(heard);
window.__plexoHeard = [];
const plexo = window.__PLEXO__;
if (plexo) {
  for (const name of ["tray://action", "hotkeys://action", "hotkeys://status", "deep-link://open"]) {
    plexo.listen(name, (payload) => {
      window.__plexoHeard.push({ event: name, payload });
      const item = document.createElement("li");
      item.textContent = `${name} ${JSON.stringify(payload)}`;
      heard.append(item);
    });
  }
}
