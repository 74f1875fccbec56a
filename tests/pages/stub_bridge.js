// The native bridge as the page tests stand it in: installed before any page script runs, like
// the real one, from a config {label, commands, version}. Each command answers {value}, rejects
// with {error}, or with {hold: true} waits until the test settles it. Window operations obey the
// same table of labels as the native side. The test drives and reads it through window.__stub.
(config) => {
  const calls = [];
  const windowCalls = [];
  const held = [];
  const listeners = new Map();
  const violations = [];

  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  const label = config.label;
  const matches = (patterns) =>
    patterns.some((pattern) => (pattern.endsWith("*") ? label.startsWith(pattern.slice(0, -1)) : label === pattern));
  const allowed = {
    version: ["main"],
    hide: ["main"],
    minimize: ["chat-*"],
    close: ["chat-*", "widget-*"],
    setAlwaysOnTop: ["main"],
    startDragging: ["chat-*", "widget-*", "main"],
    listen: ["chat-*", "widget-*", "main"],
  };
  const refusal = (operation) => `The window "${label}" may not ${operation}.`;

  // "act" may answer by the action's type: {byAction: {type: answer, …}, otherwise: answer}.
  function answerFor(command, args) {
    const answer = config.commands[command];
    if (!answer?.byAction) return answer;
    return answer.byAction[args?.action?.type] ?? answer.otherwise ?? { value: null };
  }

  function invoke(command, args) {
    calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
    const answer = answerFor(command, args);
    if (answer === undefined) return Promise.reject(`Unknown command ${command}.`);
    if (answer.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
    if ("error" in answer) return Promise.reject(answer.error);
    return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
  }

  function listen(name, handler) {
    if (!matches(allowed.listen)) return Promise.reject(refusal("listen"));
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return Promise.resolve();
  }

  function windowOperation(operation) {
    return (...args) => {
      windowCalls.push(args.length ? `${operation} ${args.join(" ")}` : operation);
      if (!matches(allowed[operation])) return Promise.reject(refusal(operation));
      return Promise.resolve(operation === "version" ? config.version : null);
    };
  }

  window.ostrelNative = Object.freeze({
    label,
    invoke,
    listen,
    window: Object.freeze({
      version: windowOperation("version"),
      hide: windowOperation("hide"),
      minimize: windowOperation("minimize"),
      close: windowOperation("close"),
      setAlwaysOnTop: windowOperation("setAlwaysOnTop"),
      startDragging: windowOperation("startDragging"),
    }),
  });

  function emit(name, payload) {
    for (const handler of listeners.get(name) ?? []) handler({ payload });
  }

  window.__stub = {
    calls,
    windowCalls,
    violations,
    emit,
    dragDrop: (type, paths, position) => emit("ostrel:drag-drop", { type, paths, position }),
    // Answers the held call at `index` (in the order they were made).
    settle(index, answer) {
      const call = held[index];
      if ("error" in answer) call.reject(answer.error);
      else call.resolve(JSON.parse(JSON.stringify(answer.value)));
    },
    heldCount: () => held.length,
    listening: (name) => listeners.has(name),
    // Changes what `command` answers from now on.
    answer(command, answer) {
      config.commands[command] = answer;
    },
  };
}
