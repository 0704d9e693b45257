// The words of the texts that name a program, key or command of the desktop
// the app runs on: the terminal, the command key, the computer, the package
// manager. The backend serves its own table as host.js, which runs before
// this bundle, so the page says what the backend's texts say.
export const words = globalThis.qmWords ?? {};

// The computer at the start of a sentence.
export const machineStart = (words.machine ?? '').replace(/^./, (c) => c.toUpperCase());
