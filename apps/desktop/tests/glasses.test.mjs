// The arrival and open-space views, reached by sending the events that
// glasses and an open space would send.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fullPc, heldUntil, PAUSED, pairing, twoMonitors } from './support/pc.js';
import { mainPageSuite } from './support/suite.js';
import { buttonTexts, calls, clickText, emit, exists, reply, text } from './support/views.js';

const open = mainPageSuite();
const glasses = (connected, screen = true) => ({ connected, model: connected ? 'One Pro' : '', screen });
const body = (page) => page.evaluate(() => document.querySelector('[data-body]')?.dataset.body ?? (document.querySelector('[data-phone]') ? 'phone' : null));

test('arrival opens by itself until the user closes the space; replugging restores that', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  await emit(page, 'vexa://glasses', glasses(true));
  await page.clock.runFor(10);
  assert.equal(await body(page), 'arrival');
  assert.match(await text(page, '[data-body="arrival"]'), /Glasses connected.*One Pro.*Opening your screens in the glasses…/);
  assert.deepEqual(await buttonTexts(page, '[data-body="arrival"]'), []);

  await emit(page, 'vexa://space', true);
  await page.clock.runFor(10);
  assert.equal(await body(page), 'space');
  await clickText(page, 'Close space', '[data-body="space"] header');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'stop_space'), [{}]);
  assert.equal(await exists(page, '[data-body="space"] header button[aria-busy]'), true, 'busy while pending');
  await emit(page, 'vexa://space', false);
  await page.clock.runFor(10);
  assert.equal(await body(page), 'arrival');
  assert.equal(await exists(page, '[data-opening]'), false);
  await clickText(page, 'Open space', '[data-body="arrival"]');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'launch'), [{}]);

  await emit(page, 'vexa://glasses', glasses(false));
  await page.clock.runFor(10);
  assert.equal(await body(page), 'phone');
  await emit(page, 'vexa://glasses', glasses(true));
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-opening]'), true);

  await emit(page, 'vexa://settings', { ...fullPc.get_settings.value, autoOpen: false });
  await page.clock.runFor(10);
  assert.deepEqual(await buttonTexts(page, '[data-body="arrival"]'), ['Open space']);
  await close();
});

test('open space: header by glasses and preview, recentre mark, guide, pairing banner and phone switch', async () => {
  const brightness = { id: 'brightness', kind: 'level', value: 5, min: 0, max: 9, inches: 0 };
  const { page, close } = await open({ list_display_controls: { value: [brightness] }, space_running: { value: true } });
  await page.clock.runFor(50);
  assert.equal(await body(page), 'space');
  const header = () => text(page, '[data-body="space"] header');
  assert.match(await header(), /Preview open.*Your space is in a window.*Plug in the glasses and your screens move to them\..*Close preview/);
  await emit(page, 'vexa://settings', { ...fullPc.get_settings.value, autoOpen: false });
  await page.clock.runFor(10);
  assert.doesNotMatch(await header(), /Plug in the glasses/);
  assert.equal(await exists(page, '[data-follow]'), false);

  await emit(page, 'vexa://glasses', glasses(true));
  await page.clock.runFor(10);
  assert.match(await header(), /In the glasses · One Pro.*Your screens are in the glasses.*To finish, unplug the glasses\./);
  assert.deepEqual(await buttonTexts(page, '[data-body="space"] header'), ['Close space', 'Center⌃⌥R']);
  assert.equal(await page.getAttribute('[data-body="space"] [role="slider"]', 'aria-valuenow'), '5');
  await page.focus('[data-body="space"] [role="slider"]');
  await page.keyboard.press('ArrowRight');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'set_display_control'), [{ id: 'brightness', value: 6 }]);

  const centreIcon = () => page.evaluate(() => [...document.querySelectorAll('header button')].find((b) => b.textContent.startsWith('Center')).querySelector('[data-icon]').dataset.icon);
  await clickText(page, 'Center⌃⌥R');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'recenter'), [{}]);
  assert.equal(await centreIcon(), 'check');
  await page.clock.runFor(880);
  assert.equal(await centreIcon(), 'check');
  await page.clock.runFor(20);
  assert.equal(await centreIcon(), 'recenter');

  await clickText(page, 'Show the guide again');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'replay_guide'), [{}]);
  await page.clock.runFor(2480);
  assert.deepEqual(await buttonTexts(page, '[data-body="space"] > div:last-child'), ['Look at the glasses', '']);
  await page.clock.runFor(20);
  assert.deepEqual(await buttonTexts(page, '[data-body="space"] > div:last-child'), ['Show the guide again', '']);

  // The PC's pairing changes: its event, and from then on its answer to a query, as the native side
  // gives them, so that a query at any time (a focus's, say) gets what the event said.
  const remoteIs = async (state) => {
    await reply(page, 'remote_state', { value: state });
    await emit(page, 'vexa://remote', state);
  };
  const phoneLine = () => text(page, '[data-phone-line]');
  const sw = '[data-body="space"] button[role="switch"]';
  assert.equal(await phoneLine(), 'Vexaro on your phone finds this PC');
  assert.equal(await page.getAttribute(sw, 'aria-checked'), 'false');
  const remoteCalls = (await calls(page, 'set_setting')).filter((a) => 'remote' in a.setting);
  assert.deepEqual(remoteCalls, [], 'the link is not turned on by itself here');
  await page.click(sw);
  await page.clock.runFor(10);
  assert.deepEqual((await calls(page, 'set_setting')).at(-1), { setting: { remote: true } });
  assert.equal(await page.getAttribute(sw, 'aria-checked'), 'false', 'the switch follows the link, not the click');

  await remoteIs(pairing({ code: '123 456', asking: 'Pixel 8' }));
  await page.clock.runFor(10);
  assert.equal(await page.getAttribute(sw, 'aria-checked'), 'true');
  assert.match(await text(page, '[data-pairing-banner]'), /Pixel 8 wants to connect123 456Only the first time/);
  await remoteIs(pairing({ connected: ['Pixel 8'] }));
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-pairing-banner]'), false);
  assert.equal(await phoneLine(), 'Pixel 8 connected');
  await remoteIs(pairing({ on: false, error: 'x' }));
  await page.clock.runFor(10);
  assert.match(await phoneLine(), /^Couldn’t turn on\./);
  await close();
});

test('open space: the pause takes the code banner\'s place with its retry; a network shut out leaves others\' codes', async () => {
  const { page, close } = await open({ space_running: { value: true } }, { timezoneId: 'UTC' });
  await page.clock.runFor(50);
  assert.equal(await body(page), 'space');
  const phoneLine = () => text(page, '[data-phone-line]');
  const lineColour = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-phone-line]')).color);
  const paused = 'Pairing is paused: too many wrong codes were tried. Try again to let a new phone pair.';

  await emit(page, 'vexa://remote', pairing({ code: '123 456', asking: 'Pixel 8', error: PAUSED }));
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-pairing-banner]'), false, 'no code beside the pause');
  assert.equal(await exists(page, '[data-code]'), false);
  assert.equal(await text(page, '[data-pairing-paused]'), `${paused}Try again`);
  assert.equal(await phoneLine(), paused);
  const sets = (await calls(page, 'set_setting')).length;
  await clickText(page, 'Try again', '[data-pairing-paused]');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'remote_end_pause'), [{}], 'the pause ends in the running host');
  assert.deepEqual((await calls(page, 'set_setting')).slice(sets), [], 'the link stays on');

  const now = await page.evaluate(() => Date.now());
  await emit(page, 'vexa://remote', pairing({ code: '123 456', asking: 'Pixel 8', error: heldUntil(now + 120_000) }));
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-pairing-paused]'), false);
  assert.match(await text(page, '[data-pairing-banner]'), /Pixel 8 wants to connect123 456/);
  assert.match((await phoneLine()).replace(/\s/g, ' '), /^Too many pairing tries came from one network: new phones there can pair again at 12:20 AM\.$/);
  assert.equal(await lineColour(), 'rgb(255, 180, 84)');
  await page.clock.runFor(120_000);
  assert.equal(await phoneLine(), 'Vexaro on your phone finds this PC', 'gone once it refilled');
  await close();
});

test('the glasses picture follows the head and comes back to rest 800 ms after the last pose', async () => {
  const { page, close } = await open({ space_running: { value: true }, glasses_state: { value: glasses(true) } });
  await page.clock.runFor(50);
  const transform = () => page.evaluate(() => document.querySelector('[data-follow]').style.transform);
  const cases = [
    [[350, 0, 0], 'translate(-3px, 0px) rotate(0deg)'],
    [[100, 0, 0], 'translate(7px, 0px) rotate(0deg)'],
    [[-600, 0, 0], 'translate(7px, 0px) rotate(0deg)'],
    [[0, 20, 0], 'translate(0px, -5px) rotate(0deg)'],
    [[0, -4, 30], 'translate(0px, 1.4px) rotate(14deg)'],
    [[null, null, null], 'translate(0px, 0px) rotate(0deg)'],
  ];
  for (const [pose, expected] of cases) {
    await emit(page, 'vexa://pose', pose);
    await page.clock.runFor(10);
    assert.equal(await transform(), expected, JSON.stringify(pose));
  }
  await emit(page, 'vexa://pose', [10, 10, 10]);
  await page.clock.runFor(790);
  assert.equal(await transform(), 'translate(3px, -3.5px) rotate(10deg)');
  await page.clock.runFor(20);
  assert.equal(await transform(), 'translate(0px, 0px) rotate(0deg)');
  await close();
});

test('monitor cards: remove only when allowed, the picker offers the right sizes and sets one', async () => {
  const odd = { ...twoMonitors, canRemove: false, monitors: [{ id: 4, width: 1600, height: 900, shape: 'standard', name: '900p', sharpest: false }, twoMonitors.monitors[1]] };
  const { page, close } = await open({ space_running: { value: true }, glasses_state: { value: glasses(true) }, monitors: { value: odd }, set_monitor_resolution: { value: null, delayMs: 100 } });
  await page.clock.runFor(50);
  assert.equal(await exists(page, 'button[aria-label="Remove screen"]'), false);
  const options = (id) => page.evaluate((i) => {
    const sel = document.querySelector(`[data-card-monitor="${i}"] select`);
    return [...sel.children].map((c) => (c.tagName === 'OPTGROUP' ? [c.label, [...c.children].map((o) => `${o.value}=${o.textContent}`)] : `${c.value}=${c.textContent}`));
  }, id);
  assert.deepEqual(await options(4), [
    '1600x900=1600 × 900 · Custom',
    ['Standard', ['1280x720=1280 × 720 · Sharpest', '1920x1080=1920 × 1080 · 1080p']],
    ['Ultrawide', ['3440x1440=3440 × 1440 · UWQHD']],
  ]);
  assert.equal((await options(2))[0][0], 'Standard', 'an offered size has no custom option');
  assert.equal(await page.getAttribute('[data-card-monitor="4"] select', 'aria-label'), 'Vexaro 4');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('[data-res-label]')].map((l) => [l.textContent, getComputedStyle(l).color])),
    [['900p', 'rgba(255, 255, 255, 0.32)'], ['Sharpest', 'rgb(78, 205, 196)']],
  );

  await page.selectOption('[data-card-monitor="4"] select', '1920x1080');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'set_monitor_resolution'), [{ id: 4, width: 1920, height: 1080 }]);
  assert.match(await text(page, '[data-card-monitor="4"] .pick'), /^1920 × 1080/, 'shown at once');
  await page.clock.runFor(100);
  await page.evaluate(() => {
    const sel = document.querySelector('[data-card-monitor="2"] select');
    const bogus = new Option('bogus', '1920 by 1080');
    sel.add(bogus);
    sel.value = bogus.value;
    sel.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'set_monitor_resolution')).length, 1, 'a value that is not a size is ignored');

  await emit(page, 'vexa://monitors', { ...twoMonitors, canRemove: true });
  await page.clock.runFor(10);
  assert.equal(await page.evaluate(() => document.querySelectorAll('button[aria-label="Remove screen"]').length), 2);
  await page.click('[data-card-monitor="2"] button[aria-label="Remove screen"]');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'remove_monitor'), [{ id: 2 }]);
  await close();
});

test('monitors section: count, add tile and anchor switch follow the anchor and the flags', async () => {
  const { page, close } = await open({ space_running: { value: true }, glasses_state: { value: glasses(true, false) }, monitors: { value: twoMonitors } });
  await page.clock.runFor(50);
  assert.equal(await text(page, '[data-monitors] [data-count]'), '2 of 6');
  assert.equal(await exists(page, '[data-anchor]'), false, 'no anchor switch without a screen');
  assert.match(await text(page, '[data-add-tile]'), /Add monitorUp to 6 monitors/);
  await page.click('[data-add-tile]');
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'add_monitor')).length, 1);

  await emit(page, 'vexa://glasses', glasses(true, true));
  await emit(page, 'vexa://monitors', { ...twoMonitors, anchor: 'screen', canAdd: false });
  await emit(page, 'vexa://screen-full', 4000);
  await page.clock.runFor(10);
  assert.equal(await text(page, '[data-monitors] [data-count]'), '2 on the Screen');
  assert.equal(await text(page, '[data-add-tile]'), 'Add monitor');
  assert.equal(await page.evaluate(() => document.querySelector('[data-add-tile]').disabled), true);
  assert.equal(await exists(page, '[data-screen-full]'), true);
  assert.match(await text(page, '[data-monitors]'), /The glasses hold a wide screen/);

  const anchorSets = async () => (await calls(page, 'set_setting')).filter((a) => 'anchor' in a.setting).map((a) => a.setting.anchor);
  await page.click('[data-anchor] [role="radio"]:has-text("Screen")');
  await page.clock.runFor(10);
  assert.deepEqual(await anchorSets(), [], 'the current option sends nothing');
  await page.click('[data-anchor] [role="radio"]:has-text("Space")');
  await page.clock.runFor(10);
  assert.deepEqual(await anchorSets(), ['space']);

  await emit(page, 'vexa://switching', true);
  await page.clock.runFor(10);
  assert.match(await text(page, '[data-monitors]'), /Switching to Screen… the glasses go dark for a moment/);
  assert.deepEqual(
    await page.evaluate(() => { const a = getComputedStyle(document.querySelector('[data-anchor]')); return [a.opacity, a.pointerEvents]; }),
    ['0.55', 'none'],
  );
  await page.click('[data-anchor] [role="radio"]:has-text("Space")', { force: true });
  await page.clock.runFor(10);
  assert.deepEqual(await anchorSets(), ['space'], 'no input while switching');
  await page.clock.runFor(4000);
  assert.equal(await exists(page, '[data-screen-full]'), false);
  await close();
});
