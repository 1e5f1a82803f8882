// The page side of the shell's command channel, injected before any page script runs, into top
// frames only. window.__PLEXO__ is frozen and cannot be replaced by the page.
//
//   await __PLEXO__.invoke("ui_logs_tail", { maxLines: 50 });   // a shell command
//   await __PLEXO__.operation("window:start_dragging");          // a framework operation
//   const id = __PLEXO__.listen("tray://action", (payload) => ...);
//   __PLEXO__.settings.parcelonApiBase;                       // what the shell tells its pages
(() => {
  "use strict";
  if (window.top !== window || window.__PLEXO__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.plexo;
  const listeners = new Map();
  let nextListener = 1;
  // The shell writes its settings over the empty object below when it injects this script.
  const settings = Object.freeze(/* the shell's settings */ {});

  // The shell answers with the text {"ok":<value>} or {"error":"<text>"}; a failure rejects the
  // call with the error text itself.
  async function send(message) {
    if (!channel) throw "the shell's command channel is not available";
    const text = await channel.postMessage(JSON.stringify(message));
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok === undefined ? null : answer.ok;
  }

  const plexo = {
    settings,
    invoke(command, args) {
      return send({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    },
    operation(name, args) {
      return send({ kind: "operation", operation: String(name), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    // Called by the shell for every event it emits to this window.
    __emit(event, payload) {
      for (const { event: name, handler } of Array.from(listeners.values())) {
        if (name !== event) continue;
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__PLEXO__", { value: Object.freeze(plexo), writable: false, configurable: false });
})();
