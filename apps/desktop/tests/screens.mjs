// Takes the page's screenshots at the real window sizes for a person to
// look at (not a test): `node tests/screens.mjs [outDir]` after `npm test`
// has built .test-build/dist.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launch, openPage, PAGE_DIST, serve } from './support/page.js';
import { fullPc, pairing, twoMonitors } from './support/pc.js';

const out = resolve(process.argv[2] ?? join(import.meta.dirname, '../../../docs/screenshots'));
mkdirSync(out, { recursive: true });

const server = await serve(PAGE_DIST);
const chrome = await launch();
const shots = [];

async function shot(name, path, size, replies, steps) {
  const { page, close } = await openPage(chrome.browser, server.origin + path, { replies: { ...fullPc, ...replies } });
  await page.setViewportSize(size);
  await page.waitForSelector('[data-view]');
  await page.evaluate(() => document.fonts.ready);
  if (steps) await steps(page);
  await page.waitForTimeout(900); // let the entry animations finish
  const file = join(out, `page-${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled' });
  shots.push(file);
  await close();
}

const main = { width: 440, height: 600 };
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const pcvrIdle = { pcvr_status: { value: { kind: 'idle', phone: null } } };

await shot('waiting', '/index.html', main, pcvrIdle, (p) => p.waitForSelector('[data-phone="waiting"]'));
await shot('code', '/index.html', main, {}, async (p) => {
  await p.waitForSelector('[data-phone]');
  await emit(p, 'vexa://remote', pairing({ asking: 'Pixel 8', code: '482 913' }));
  await p.waitForSelector('[data-phone="code"]');
});
await shot('connected', '/index.html', main, { monitors: { value: twoMonitors }, ...pcvrIdle }, async (p) => {
  await p.waitForSelector('[data-phone]');
  await emit(p, 'vexa://remote', pairing({ connected: ['Pixel 8'] }));
  await p.waitForSelector('[data-phone="connected"]');
});
await shot('settings', '/index.html', main, { remote_phones: { value: [{ id: 'a1', name: 'Pixel 8', lastSeen: 0 }] } }, async (p) => {
  await p.click('button[aria-label="Settings"]');
  await p.waitForSelector('[role="dialog"] [data-version]:not(:empty)');
});
await shot('popover', '/index.html?view=popover', { width: 360, height: 580 }, { monitors: { value: twoMonitors } }, (p) =>
  p.waitForSelector('[data-count]'),
);

await chrome.close();
await server.close();
console.log(shots.join('\n'));
