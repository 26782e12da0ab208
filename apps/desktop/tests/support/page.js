import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import { installFakeShell } from './fake_shell.js';
import { BUILD_DIR } from './paths.js';

export const PAGE_DIST = join(BUILD_DIR, 'dist');
export const HARNESS_DIST = join(BUILD_DIR, 'harness');

export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0';
export const MAC_UA =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

/** The app's policy as the shell serves it, with the bundle's hash added. */
export function policyFor(scriptHashes) {
  return [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: asset: http://asset.localhost",
    "font-src 'self' data:",
    `script-src 'self' ${scriptHashes.map((h) => `'sha256-${h}'`).join(' ')}`,
  ].join('; ');
}

function scriptHashes(root) {
  const assets = join(root, 'assets');
  if (!existsSync(assets)) return [];
  return readdirSync(assets)
    .filter((f) => f.endsWith('.js'))
    .map((f) => createHash('sha256').update(readFileSync(join(assets, f))).digest('base64'));
}

/**
 * Serves a built page on loopback the way the shell does: the query is not
 * part of the path, and the entry document gets its nonce and the policy.
 * "/no-root.html" is the entry document without its root element.
 */
export async function serve(root) {
  const policy = policyFor(scriptHashes(root));
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const wantsNoRoot = path === '/no-root.html';
    const file = normalize(join(root, wantsNoRoot ? '/index.html' : path));
    if (!file.startsWith(root) || !existsSync(file) || extname(file) === '') {
      res.writeHead(404).end();
      return;
    }
    let body = readFileSync(file);
    const headers = { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' };
    if (extname(file) === '.html') {
      let text = body.toString('utf8').replace('__VEXA_STYLE_NONCE__', randomBytes(16).toString('base64'));
      if (wantsNoRoot) text = text.replace('<div id="root"></div>', '');
      body = Buffer.from(text);
      headers['Content-Security-Policy'] = policy;
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, policy, close: () => new Promise((ok) => server.close(ok)) };
}

// Playwright starts the browser on a fresh profile folder of its own and
// removes it on close.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

/**
 * A fresh page with the fake shell (unless shell is false), recording the
 * console's warnings, page errors and policy violations.
 */
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    locale: options.locale ?? 'en-US',
    timezoneId: options.timezoneId,
    userAgent: options.userAgent ?? WINDOWS_UA,
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  const page = await context.newPage();
  const seen = { warnings: [], errors: [], pageErrors: [] };
  page.on('console', (msg) => {
    if (msg.type() === 'warning') seen.warnings.push(msg.text());
    if (msg.type() === 'error') seen.errors.push(msg.text());
  });
  page.on('pageerror', (err) => seen.pageErrors.push(err.message));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.clock) {
    // Installed time flows on its own until paused; pausing a minute ahead
    // stays ahead of however long a busy machine took in between. Nothing
    // is loaded yet, so no timer is skipped.
    await page.clock.install({ time: 1_000_000 });
    await page.clock.pauseAt(1_060_000);
  }
  if (options.shell !== false) {
    await page.addInitScript(installFakeShell, {
      replies: options.replies ?? {},
      listenDelayMs: options.listenDelayMs ?? 0,
      listenFails: options.listenFails ?? false,
      windowLabels: options.windowLabels,
    });
  }
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(url);
  // Console messages reach the test after the page has moved on; once a
  // marker written now has arrived, every earlier message has too.
  let marks = 0;
  const settle = async () => {
    const mark = `[settle ${++marks}]`;
    await page.evaluate((m) => console.warn(m), mark);
    // Only bounds a marker that never comes; a loaded machine may hold it up for seconds.
    const deadline = Date.now() + 30_000;
    while (!seen.warnings.includes(mark)) {
      if (Date.now() > deadline) throw new Error('console marker never arrived');
      await new Promise((ok) => setTimeout(ok, 5));
    }
    seen.warnings.splice(seen.warnings.indexOf(mark), 1);
  };
  return { page, seen, settle, close: () => context.close() };
}
