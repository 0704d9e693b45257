// Imported before the modules under test, as the page runs host.js before its bundle.
import { HOST_WORDS } from '../host_words.mjs';

globalThis.qmWords = HOST_WORDS;
