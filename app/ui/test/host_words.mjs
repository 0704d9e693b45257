// The words the backend serves the page as host.js on Linux, for the suites
// that run the page without the backend. The end-to-end suite holds the
// backend's own host.js to this.
export const HOST_WORDS = Object.freeze({
  terminal: 'the terminal',
  pin_window: 'in a terminal window of its own',
  mod: 'Ctrl+',
  machine: 'this computer',
  install: 'sudo apt install',
});

// host.js as the backend writes it.
export const hostScript = `globalThis.qmWords = Object.freeze(${JSON.stringify(HOST_WORDS)});\n`;
