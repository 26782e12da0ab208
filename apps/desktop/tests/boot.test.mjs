import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { quietPc } from './support/fake_shell.js';
import { launch, MAC_UA, openPage, PAGE_DIST, serve, WINDOWS_UA } from './support/page.js';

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

async function backgrounds(page) {
  return page.evaluate(() =>
    ['html', 'body', '#root'].map((sel) => getComputedStyle(document.querySelector(sel)).backgroundColor),
  );
}

test('the view follows the query; only view=popover picks the popover, on a transparent page', async () => {
  const cases = [
    ['/index.html', 'main'],
    ['/index.html?view=popover', 'popover'],
    ['/index.html?view=other', 'main'],
    ['/index.html?view=POPOVER', 'main'],
    ['/index.html?lang=es&view=popover', 'popover'],
  ];
  const { page, seen, close } = await openPage(chrome.browser, server.origin + '/index.html', { replies: quietPc });
  for (const [path, view] of cases) {
    await page.goto(server.origin + path);
    await page.waitForSelector('[data-view]');
    assert.equal(await page.getAttribute('[data-view]', 'data-view'), view, path);
    const bg = await backgrounds(page);
    const expected = view === 'popover' ? 'rgba(0, 0, 0, 0)' : 'rgb(10, 10, 15)';
    assert.deepEqual(bg, [expected, expected, expected], path);
  }
  assert.deepEqual(seen.pageErrors, []);
  await close();
});

test('under the served policy nothing is blocked: bundle, style block, runtime styles and fonts all apply', async () => {
  for (const path of ['/index.html', '/index.html?view=popover']) {
    const { page, seen, settle, close } = await openPage(chrome.browser, server.origin + path, { replies: quietPc });
    await page.waitForSelector('[data-view]');
    await page.evaluate(() => document.fonts.ready);
    await settle();
    const look = await page.evaluate(() => ({
      styleBlocks: document.querySelectorAll('#vexa-style').length,
      bodyFont: getComputedStyle(document.body).fontFamily,
      bodySelect: getComputedStyle(document.body).userSelect,
      spinKeyframes: [...document.styleSheets].some((s) => {
        try {
          return [...s.cssRules].some((r) => r.name === 'spin');
        } catch {
          return false;
        }
      }),
      inlineStyle: document.querySelector('[data-view="main"]')
        ? getComputedStyle(document.querySelector('[data-view="main"]')).backgroundImage
        : getComputedStyle(document.querySelector('[data-view="popover"]')).paddingTop,
      quicksand: document.fonts.check('600 14px "Quicksand Variable"'),
      faces: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
    }));
    assert.equal(look.styleBlocks, 1);
    assert.match(look.bodyFont, /^"?Inter Variable"?,/);
    assert.equal(look.bodySelect, 'none');
    assert.ok(look.spinKeyframes, 'the runtime style block is in effect');
    assert.match(look.inlineStyle, /radial-gradient|^10px$/, 'style attributes are in effect');
    if (path === '/index.html') assert.ok(look.faces.some((f) => f.includes('Quicksand')), 'the wordmark font loaded');
    assert.deepEqual(await page.evaluate(() => window.__violations), [], path);
    assert.deepEqual(
      seen.errors.filter((e) => /Content Security Policy|Refused/.test(e)),
      [],
      path,
    );
    await close();
  }
});

test('an inline script is refused by the same policy, so the check above can fail', async () => {
  const { page, close } = await openPage(chrome.browser, server.origin + '/index.html', { replies: quietPc });
  await page.waitForSelector('[data-view]');
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__ran = true';
    document.body.appendChild(s);
  });
  assert.equal(await page.evaluate(() => window.__ran ?? false), false);
  assert.ok((await page.evaluate(() => window.__violations)).some((v) => v.startsWith('script-src')));
  await close();
});

test('the page stops with "root element missing" when there is no root', async () => {
  const { page, seen, close } = await openPage(chrome.browser, server.origin + '/no-root.html', { replies: quietPc });
  await page.waitForFunction(() => document.getElementById('vexa-style') !== null);
  for (let i = 0; i < 200 && seen.pageErrors.length === 0; i++) await new Promise((ok) => setTimeout(ok, 10));
  assert.ok(seen.pageErrors.some((m) => m.includes('root element missing')), JSON.stringify(seen.pageErrors));
  await close();
});

test('the document language is the chosen one', async () => {
  const cases = [
    ['/index.html?lang=ko-KR', 'fr-FR', 'ko'],
    ['/index.html?lang=fr', 'de-DE', 'en'],
    ['/index.html', 'zh-TW', 'zh'],
    ['/index.html', 'es-419', 'es'],
    ['/index.html', 'ja', 'ja'],
    ['/index.html?view=popover', 'pt-BR', 'en'],
  ];
  for (const [path, locale, lang] of cases) {
    const { page, close } = await openPage(chrome.browser, server.origin + path, { locale, replies: quietPc });
    await page.waitForSelector('[data-view]');
    assert.equal(await page.getAttribute('html', 'lang'), lang, `${path} ${locale}`);
    await close();
  }
});

test('outside the webview the page still starts, quietly', async () => {
  for (const userAgent of [WINDOWS_UA, MAC_UA]) {
    const { page, seen, settle, close } = await openPage(chrome.browser, server.origin + '/index.html', {
      shell: false,
      userAgent,
    });
    await page.waitForSelector('[data-view="main"]');
    await settle();
    assert.deepEqual(seen.warnings, []);
    assert.deepEqual(seen.pageErrors, []);
    await close();
  }
});

test('endless animations pause while the window is hidden or unfocused, and go on after', async () => {
  const { page, close } = await openPage(chrome.browser, server.origin + '/index.html', { replies: quietPc });
  await page.waitForSelector('[data-phone="waiting"]');
  const states = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[style*="infinite"]')].map((el) => getComputedStyle(el).animationPlayState),
    );
  // The page asks the document whether it has the focus; the test decides the answer.
  const attend = (focused, hidden, event) =>
    page.evaluate(
      ([f, h, e]) => {
        document.hasFocus = () => f;
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        (e === 'visibilitychange' ? document : window).dispatchEvent(new Event(e));
      },
      [focused, hidden, event],
    );
  const cases = [
    // [focused, hidden, event, expected play state]
    [true, false, 'focus', 'running'],
    [false, false, 'blur', 'paused'],
    [true, false, 'focus', 'running'],
    [true, true, 'visibilitychange', 'paused'],
    [true, false, 'visibilitychange', 'running'],
  ];
  for (const [focused, hidden, event, expected] of cases) {
    await attend(focused, hidden, event);
    const seen = await states();
    assert.ok(seen.length >= 1, 'the waiting view has its pulsing ring');
    assert.deepEqual(new Set(seen), new Set([expected]), JSON.stringify([focused, hidden, event]));
  }
  await close();
});
