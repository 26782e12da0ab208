// One page server and one browser for a whole test file.
import { after, before } from 'node:test';
import { launch, openPage, PAGE_DIST, serve } from './page.js';
import { fullPc } from './pc.js';

// Returns `open(replies, options)`, which loads the main page against the fake PC, with the
// given replies over the full PC's and a fake clock.
export function mainPageSuite() {
  let server;
  let chrome;
  before(async () => {
    server = await serve(PAGE_DIST);
    chrome = await launch();
  });
  after(async () => {
    await chrome?.close();
    await server?.close();
  });
  return (replies = {}, options = {}) =>
    openPage(chrome.browser, `${server.origin}/index.html`, { clock: true, replies: { ...fullPc, ...replies }, ...options });
}
