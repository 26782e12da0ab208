import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { HARNESS_DIST, launch, openPage, serve } from './support/page.js';

let server;
let chrome;
before(async () => {
  server = await serve(HARNESS_DIST);
  chrome = await launch();
});
after(async () => {
  await chrome?.close();
  await server?.close();
});

const open = (options = {}) => openPage(chrome.browser, `${server.origin}/index.html?part=controls`, options);
const reports = (page) => page.evaluate(() => window.__h.reports.splice(0));

test('slider keys step by one and stop at the ends; equal values are not reported', async () => {
  const { page, close } = await open();
  const slider = page.locator('#slider [role=slider]');
  assert.deepEqual(
    await slider.evaluate((el) => ['aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map((a) => el.getAttribute(a))),
    ['0', '9', '5'],
  );
  await slider.focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await reports(page), [['s', 6], ['s', 7]]);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await reports(page), [['s', 6], ['s', 5]]);
  await page.evaluate(() => window.__h.setValue(9));
  // The key must reach the slider the page drew with the new value, not the one before it.
  await page.waitForFunction(() => document.querySelector('#slider [role=slider]').getAttribute('aria-valuenow') === '9');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await reports(page), []);
  assert.equal(await slider.getAttribute('aria-valuenow'), '9');
  await close();
});

test('slider pointer: press and drag land on the nearer step; a zero-width range reports nothing', async () => {
  const { page, close } = await open();
  const box = await page.locator('#slider [role=slider]').boundingBox();
  // 16 px knob: values 0..9 spread over (width - 16) starting 8 px in.
  const xFor = (v) => box.x + 8 + (v / 9) * (box.width - 16);
  const y = box.y + box.height / 2;
  await page.mouse.move(xFor(2.4), y);
  await page.mouse.down();
  await page.mouse.move(xFor(3.6), y);
  await page.mouse.move(xFor(7.45), y);
  await page.mouse.up();
  await page.mouse.move(xFor(1), y);
  assert.deepEqual(await reports(page), [['s', 2], ['s', 4], ['s', 7]]);

  const fine = await page.locator('#fine [role=slider]').boundingBox();
  await page.mouse.click(fine.x + 8 + 0.4173 * (fine.width - 16), fine.y + fine.height / 2);
  const [[, v]] = await reports(page);
  assert.equal(v, Math.round(v * 10000) / 10000);
  assert.ok(Math.abs(v / 0.03 - Math.round(v / 0.03)) < 1e-6, String(v));

  const flat = page.locator('#flat [role=slider]');
  const fb = await flat.boundingBox();
  await page.mouse.click(fb.x + fb.width - 2, fb.y + fb.height / 2);
  await flat.focus();
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await reports(page), []);
  const knobLeft = await flat.evaluate((el) => el.lastElementChild.style.left);
  assert.doesNotMatch(knobLeft, /NaN/);
  await close();
});

test('buttons: disabled ignores clicks at 42 %; busy shows a spinner for the icon and still clicks', async () => {
  const { page, close } = await open();
  const button = (name) => page.getByRole('button', { name });
  await button('plain').click();
  await button('off').click({ force: true });
  await button('busy').click();
  assert.equal(await page.textContent('#clicks'), '2');
  // The button's look once any transition of it has run its course.
  await button('off').evaluate((el) =>
    Promise.all(el.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished)),
  );
  assert.equal(await button('off').evaluate((el) => getComputedStyle(el).opacity), '0.42');
  assert.deepEqual(
    await button('busy').evaluate((el) => [
      el.getAttribute('aria-busy'),
      el.querySelectorAll('[data-spinner]').length,
      el.querySelectorAll('svg').length,
    ]),
    ['true', 1, 0],
  );
  assert.deepEqual(
    await button('plain').evaluate((el) => [el.getAttribute('aria-busy'), el.querySelectorAll('svg[data-icon=plus]').length]),
    [null, 1],
  );
  await close();
});

test('switch and segmented control report the choice and leave the decision to the view', async () => {
  const { page, close } = await open();
  const sw = page.getByRole('switch');
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await sw.click();
  await sw.click();
  await page.getByRole('radio', { name: 'A' }).click();
  await page.getByRole('radio', { name: 'B' }).click();
  assert.deepEqual(await reports(page), [['sw', true], ['sw', false], ['seg', 'a'], ['seg', 'b']]);
  await close();
});

test('with reduced motion the spinner and the pulse stop moving', async () => {
  for (const [reducedMotion, moving] of [
    ['reduce', false],
    ['no-preference', true],
  ]) {
    const { page, close } = await open({ reducedMotion });
    const timing = await page.evaluate(() =>
      ['#spinner [data-spinner]', '#dot [data-pulse]'].map((sel) => {
        const s = getComputedStyle(document.querySelector(sel));
        return [parseFloat(s.animationDuration), s.animationIterationCount];
      }),
    );
    for (const [duration, count] of timing) {
      if (moving) assert.ok(duration >= 0.7 && count === 'infinite', String([duration, count]));
      else assert.ok(duration < 0.01 && count === '1', String([duration, count]));
    }
    await close();
  }
});
