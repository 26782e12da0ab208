import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { quietPc } from './support/fake_shell.js';
import { BUILD_DIR } from './support/paths.js';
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
  const { page, seen, settle, close } = await openPage(chrome.browser, server.origin + '/no-root.html', { replies: quietPc });
  // The style block and the stop come in one run of the script, so the error was thrown before
  // the marker that settle() writes, and has reached the test once the marker has.
  await page.waitForFunction(() => document.getElementById('vexa-style') !== null);
  await settle();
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

// The page asks the document whether it has the focus; the test decides the answer.
const attend = (page, focused, hidden, event) =>
  page.evaluate(
    ([f, h, e]) => {
      document.hasFocus = () => f;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      (e === 'visibilitychange' ? document : window).dispatchEvent(new Event(e));
    },
    [focused, hidden, event],
  );
const attention = [
  // [focused, hidden, event, moving]
  [true, false, 'focus', true],
  [false, false, 'blur', false],
  [true, false, 'focus', true],
  [true, true, 'visibilitychange', false],
  [true, false, 'visibilitychange', true],
];

test('endless animations pause while the window is hidden or unfocused, and go on after', async () => {
  // A connected phone's status pill pulses.
  const connected = { value: { on: true, asking: null, code: null, connected: ['Pixel 8'], error: null } };
  const { page, close } = await openPage(chrome.browser, server.origin + '/index.html', {
    replies: { ...quietPc, remote_state: connected },
  });
  await page.waitForSelector('[data-phone="connected"]');
  const states = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[style*="infinite"]')].map((el) => getComputedStyle(el).animationPlayState),
    );
  for (const [focused, hidden, event, moving] of attention) {
    await attend(page, focused, hidden, event);
    const seen = await states();
    assert.ok(seen.length >= 1, 'the connected view has its pulsing pill');
    assert.deepEqual(new Set(seen), new Set([moving ? 'running' : 'paused']), JSON.stringify([focused, hidden, event]));
  }
  await close();
});

test("the phone picture's ring pulses with CSS ease-out timing, and rests while unattended or asked to", async () => {
  const ring = (page) => page.$eval('[data-ring]', (el) => [el.style.transform, el.style.opacity]);
  {
    const { page, close } = await openPage(chrome.browser, server.origin + '/index.html', { replies: quietPc, clock: true });
    await page.clock.runFor(50);
    for (const [focused, hidden, event, moving] of attention) {
      await attend(page, focused, hidden, event);
      const before = await ring(page);
      await page.clock.runFor(400);
      const after = await ring(page);
      const label = JSON.stringify([focused, hidden, event, before, after]);
      assert.equal(before[0] !== after[0] && before[1] !== after[1], moving, label);
      // The ring grows by a third while it fades out from 0.55.
      const grown = (Number(/scale\((.*)\)/.exec(after[0])[1]) - 1) / 0.32;
      assert.ok(Math.abs(Number(after[1]) - 0.55 * (1 - grown)) < 1e-4, label);
    }

    // The easing is CSS's own ease-out, as the browser computes it.
    const { bezierAt, EASE_OUT } = await import(join(BUILD_DIR, 'logic/look/pulse.js'));
    const points = [0.05, 0.25, 0.5, 0.75, 0.95];
    const css = await page.evaluate((xs) => {
      const style = document.createElement('style');
      style.textContent = '@keyframes probe { from { opacity: 0; } to { opacity: 1; } }';
      document.head.append(style);
      return xs.map((x) => {
        const el = document.createElement('div');
        el.style.animation = `probe 1000ms ease-out -${x * 1000}ms paused`;
        document.body.append(el);
        const value = Number(getComputedStyle(el).opacity);
        el.remove();
        return value;
      });
    }, points);
    points.forEach((x, i) => assert.ok(Math.abs(bezierAt(EASE_OUT, x) - css[i]) < 1e-3, `${x}: ${css[i]}`));
    await close();
  }
  {
    const { page, close } = await openPage(chrome.browser, server.origin + '/index.html', {
      replies: quietPc,
      clock: true,
      reducedMotion: 'reduce',
    });
    await page.clock.runFor(1000);
    assert.deepEqual(await ring(page), ['', ''], 'with reduced motion the ring stands still, whole');
    await close();
  }
});
