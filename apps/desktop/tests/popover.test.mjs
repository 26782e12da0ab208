// The popover card: status, main action, monitor count, brightness, ways out.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, openPage, PAGE_DIST, serve } from './support/page.js';
import { fullPc } from './support/pc.js';
import { calls, clickText, emit, exists, text } from './support/views.js';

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

const open = (replies = {}, options = {}) =>
  openPage(chrome.browser, `${server.origin}/index.html?view=popover`, { clock: true, replies: { ...fullPc, ...replies }, ...options });
const three = {
  monitors: [1, 2, 3].map((id) => ({ id, width: 1920, height: 1080, shape: 'standard', name: '1080p', sharpest: false })),
  room: 6,
  canAdd: true,
  canRemove: true,
  anchor: 'space',
  resolutions: [],
  driver: 'ready',
};
const minus = 'button[aria-label="Remove a monitor"]';
const plus = 'button[aria-label="Add a monitor"]';
const disabled = (page, sel) => page.evaluate((s) => document.querySelector(s).disabled, sel);

test('minus removes the last monitor and the count drops at once; the flags disable the buttons', async () => {
  const { page, close } = await open({ monitors: { value: three }, remove_monitor: { value: null, delayMs: 200 } });
  await page.clock.runFor(50);
  assert.equal(await text(page, '[data-count]'), '3');
  await page.click(minus);
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'remove_monitor'), [{ id: 3 }]);
  assert.equal(await text(page, '[data-count]'), '2');
  await page.clock.runFor(200);
  assert.equal((await calls(page, 'monitors')).length, 2, 'asked again after removing');

  await page.click(plus);
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'add_monitor'), [{}]);

  const cases = [
    // [canAdd, canRemove, plus disabled, minus disabled]
    [false, true, true, false],
    [true, false, false, true],
    [false, false, true, true],
  ];
  for (const [canAdd, canRemove, plusOff, minusOff] of cases) {
    await emit(page, 'vexa://monitors', { ...three, canAdd, canRemove });
    await page.clock.runFor(10);
    assert.deepEqual([await disabled(page, plus), await disabled(page, minus)], [plusOff, minusOff], `${canAdd} ${canRemove}`);
  }
  await page.click(minus, { force: true });
  await page.click(plus, { force: true });
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'remove_monitor')).length, 1);
  assert.equal((await calls(page, 'add_monitor')).length, 1);

  await emit(page, 'vexa://monitors', { ...three, monitors: [], canRemove: true });
  await page.clock.runFor(10);
  await page.click(minus);
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'remove_monitor')).length, 1, 'nothing to remove on an empty list');
  await close();
});

test('status and main button follow glasses, tracking and space', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  const cases = [
    // [glasses, tracking, space, title, status line, dot colour, button, icon, primary]
    [false, false, false, 'No glasses', 'Plug them in to open your space', null, 'Preview on this PC', 'eye', false],
    [false, false, true, 'No glasses', 'Preview open', 'rgb(255, 180, 84)', 'Close preview', 'x', false],
    [true, false, false, 'One Pro', 'Connected', 'rgba(255, 255, 255, 0.55)', 'Open space', 'power', true],
    [true, true, false, 'One Pro', 'Tracking', 'rgb(78, 205, 196)', 'Open space', 'power', true],
    [true, true, true, 'One Pro', 'Tracking · Space open', 'rgb(78, 205, 196)', 'Close space', 'power', false],
  ];
  for (const [connected, tracking, space, title, status, dot, button, icon, primary] of cases) {
    const label = JSON.stringify([connected, tracking, space]);
    await emit(page, 'vexa://glasses', { connected, model: connected ? 'One Pro' : '' });
    await emit(page, 'vexa://space', space);
    await page.clock.runFor(10);
    await emit(page, 'vexa://tracking', tracking);
    await page.clock.runFor(10);
    assert.equal(await text(page, '[data-title]'), title, label);
    assert.equal(await text(page, '[data-status]'), status, label);
    const shown = await page.evaluate(() => {
      const line = document.querySelector('[data-status]');
      const dot = line.querySelector(':scope > span:first-child > span:last-child');
      const main = [...document.querySelectorAll('button')].find((b) => b.style.height === '44px');
      return {
        dot: line.firstElementChild.tagName === 'SPAN' && line.firstElementChild.children.length ? getComputedStyle(dot).backgroundColor : null,
        pulse: !!line.querySelector('[data-pulse]'),
        button: main.textContent,
        icon: main.querySelector('[data-icon]').dataset.icon,
        primary: main.classList.contains('b-primary'),
      };
    });
    assert.deepEqual(shown, { dot, pulse: connected && tracking, button, icon, primary }, label);
  }
  await close();
});

test('preview sends launch and stays busy for 5000 ms; recentre only while the space is open', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  const centre = () => page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Center')).disabled);
  assert.equal(await centre(), true);
  await clickText(page, 'Preview on this PC');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'launch'), [{}]);
  assert.equal(await exists(page, 'button[aria-busy]'), true);
  await page.clock.runFor(4980);
  assert.equal(await exists(page, 'button[aria-busy]'), true);
  await page.clock.runFor(20);
  assert.equal(await exists(page, 'button[aria-busy]'), false);

  await emit(page, 'vexa://space', true);
  await page.clock.runFor(10);
  assert.equal(await centre(), false);
  await clickText(page, 'Center⌃⌥R');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'recenter'), [{}]);
  await close();
});

test('brightness shows as a share of its range and sets the control', async () => {
  const control = (over) => ({ id: 'brightness', kind: 'level', value: 5, min: 0, max: 9, inches: 0, ...over });
  const { page, close } = await open({ list_display_controls: { value: [control({})] } });
  await page.clock.runFor(50);
  assert.equal(await exists(page, '[data-percent]'), false, 'no row without glasses');
  await emit(page, 'vexa://glasses', { connected: true, model: 'One Pro' });
  await page.clock.runFor(10);
  assert.equal(await text(page, '[data-percent]'), '56%');
  await page.focus('[role="slider"]');
  await page.keyboard.press('ArrowLeft');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'set_display_control'), [{ id: 'brightness', value: 4 }]);
  assert.equal(await text(page, '[data-percent]'), '44%');

  const cases = [
    [control({ kind: 'range', min: 0, max: 1, value: 0.25 }), '25%', '0.01'],
    [control({ min: 3, max: 3, value: 3 }), '0%', '1'],
  ];
  for (const [c, percent, step] of cases) {
    await page.evaluate((v) => window.__fake.setReply('list_display_controls', { value: [v] }), c);
    await page.clock.runFor(2000);
    assert.equal(await text(page, '[data-percent]'), percent, JSON.stringify(c));
    if (step === '0.01') {
      await page.focus('[role="slider"]');
      await page.keyboard.press('ArrowRight');
      await page.clock.runFor(10);
      assert.deepEqual((await calls(page, 'set_display_control')).at(-1), { id: 'brightness', value: 0.26 });
    }
  }
  await close();
});

test('Open shows and focuses the main window, then hides the popover; Quit quits', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  await clickText(page, 'Open Vexaro');
  await page.clock.runFor(10);
  assert.deepEqual(await page.evaluate(() => window.__fake.windowOps), [
    ['windows'],
    ['show', 'main'],
    ['setFocus', 'main'],
    ['windows'],
    ['hide', 'popover'],
  ]);
  await clickText(page, 'Quit');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'quit'), [{}]);
  assert.deepEqual(await calls(page, 'set_setting'), [], 'the popover never turns the phone link on');
  assert.deepEqual(await calls(page, 'remote_state'), []);
  await close();
});

test('a failed monitors query after a change keeps the monitors shown', async () => {
  const { page, close } = await open({ monitors: { value: three } });
  await page.clock.runFor(50);
  await page.evaluate(() => window.__fake.setReply('monitors', { reject: 'x' }));
  await page.click(plus);
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'monitors')).length, 2);
  assert.equal(await text(page, '[data-count]'), '3');
  assert.equal(await disabled(page, plus), false);
  await close();
});
