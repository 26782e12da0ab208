// The main window's frame: the phone link coming on by itself, focus
// catch-up, the compact request, update banner, settings sheet, permission
// steps.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAC_UA } from './support/page.js';
import { heldUntil, PAUSED, pairing } from './support/pc.js';
import { mainPageSuite } from './support/suite.js';
import { allCalls, calls, clickText, clockUntil, emit, exists, focus, reply, settlesTo, text } from './support/views.js';

const open = mainPageSuite();
const remoteSets = async (page) =>
  (await calls(page, 'set_setting')).filter((a) => 'remote' in a.setting).map((a) => a.setting.remote);

test('the phone link comes on by itself once the state is known, and again after each stop', async () => {
  const { page, close } = await open({ space_running: { value: false, delayMs: 3000 } });
  await page.clock.runFor(1000);
  assert.equal(await exists(page, '[data-topbar]'), true);
  assert.equal(await exists(page, '[data-phone]'), false, 'only the top bar before the state is known');
  assert.deepEqual(await remoteSets(page), []);

  await page.clock.runFor(2100);
  assert.equal(await exists(page, '[data-phone="waiting"]'), true);
  assert.deepEqual(await remoteSets(page), [true]);

  await emit(page, 'vexa://remote', pairing({ on: true }));
  await reply(page, 'remote_state', { value: pairing({ on: true }) });
  await focus(page);
  await page.clock.runFor(100);
  assert.deepEqual(await remoteSets(page), [true], 'nothing more while the link is on');

  // Stop sharing: the native side reports the link off, the page turns it on.
  await emit(page, 'vexa://remote', pairing({ on: true, connected: ['Pixel'] }));
  await page.clock.runFor(10);
  await clickText(page, 'Stop sharing');
  await page.clock.runFor(10);
  assert.deepEqual(await remoteSets(page), [true, false]);
  await emit(page, 'vexa://remote', pairing({ on: false }));
  await page.clock.runFor(10);
  assert.deepEqual(await remoteSets(page), [true, false, true]);
  assert.equal(await exists(page, '[data-phone="waiting"]'), true);
  assert.deepEqual(await calls(page, 'set_compact'), []);
  await close();
});

test('a pairing error is not turned on by itself; focus and retry turn the link off and on', async () => {
  const broken = pairing({ on: false, error: 'puerto ocupado' });
  const { page, close } = await open({ remote_state: { value: broken } });
  await page.clock.runFor(50);
  // The reply may come after the state is known: at most that first call.
  const before = (await remoteSets(page)).length;
  assert.ok(before <= 1);
  await emit(page, 'vexa://remote', broken);
  await page.clock.runFor(10);
  assert.match(await text(page, '[data-status="error"]'), /Couldn’t turn on\. Another copy of Vexaro may already be sharing this PC\./);

  const status = (await calls(page, 'permissions_status')).length;
  await focus(page);
  await page.clock.runFor(10);
  assert.deepEqual((await remoteSets(page)).slice(before), [false, true]);
  assert.equal((await calls(page, 'permissions_status')).length, status + 1);

  await clickText(page, 'Try again', '[data-status="error"]');
  await page.clock.runFor(10);
  assert.deepEqual((await remoteSets(page)).slice(before), [false, true, false, true]);
  assert.deepEqual(await calls(page, 'remote_end_pause'), [], 'no pause to end');
  await close();
});

// Only the person ends the pause (the window comes up by itself for a new code), and a network's
// notice ends when its time comes: a focus sends what any focus sends, nothing more.
test('a focus during the pause or a network notice sends nothing more than any focus and changes nothing', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  const focusSends = async () => {
    const before = (await allCalls(page)).length;
    await focus(page);
    await page.clock.runFor(10);
    return (await allCalls(page)).slice(before).sort();
  };
  const on = pairing({ on: true });
  await reply(page, 'remote_state', { value: on });
  await emit(page, 'vexa://remote', on);
  await page.clock.runFor(10);
  const anyFocus = await focusSends();
  assert.ok(anyFocus.includes('remote_state'), 'the focus catches up');

  const now = await page.evaluate(() => Date.now());
  const cases = [
    // [what, pairing state, its line]
    ['paused with a code', pairing({ code: '123 456', asking: 'Pixel 8', error: PAUSED }), '[data-status="error"]'],
    ['paused with a phone on', pairing({ connected: ['Pixel 8'], error: PAUSED }), '[data-status="error"]'],
    ['a network shut out', pairing({ error: heldUntil(now + 120_000) }), '[data-status="held"]'],
  ];
  for (const [what, state, line] of cases) {
    await reply(page, 'remote_state', { value: state });
    await emit(page, 'vexa://remote', state);
    await page.clock.runFor(10);
    const shown = await text(page, '[data-phone]');
    const sets = await remoteSets(page);
    assert.deepEqual(await focusSends(), anyFocus, what);
    assert.deepEqual(await remoteSets(page), sets, what);
    assert.equal(await text(page, '[data-phone]'), shown, what);
    assert.equal(await exists(page, `[data-phone] ${line}`), true, what);
  }
  await close();
});

test('the compact request is sent only when compact changes', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  assert.deepEqual(await calls(page, 'set_compact'), []);
  await emit(page, 'vexa://glasses', { connected: true, model: 'One Pro', screen: true });
  await page.clock.runFor(10);
  await emit(page, 'vexa://space', true);
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'set_compact'), [{ compact: false }]);
  await emit(page, 'vexa://glasses', { connected: false, model: '' });
  await emit(page, 'vexa://space', false);
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'set_compact'), [{ compact: false }, { compact: true }]);
  await close();
});

test('update banner: Later puts one version off, a newer one shows again; a failed install says so', async () => {
  const { page, close } = await open({ update_ready: { value: '0.2.0' }, install_update: { value: null, delayMs: 100 } });
  await page.clock.runFor(50);
  assert.match(await text(page, '[data-update]'), /Update ready.*Version 0\.2\.0/);
  await clickText(page, 'Later', '[data-update]');
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-update]'), false);
  await focus(page);
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-update]'), false, 'the same version stays put off');
  await emit(page, 'vexa://update', '0.3.0');
  await page.clock.runFor(10);
  assert.match(await text(page, '[data-update]'), /Version 0\.3\.0/);

  const restart = '[data-update] button[aria-busy]';
  await clickText(page, 'Restart to update', '[data-update]');
  await page.clock.runFor(10);
  assert.equal(await exists(page, restart), true);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('[data-update] button')][0].disabled), true, 'Later is off while installing');
  await page.clock.runFor(200);
  assert.equal(await exists(page, restart), true, 'success stays busy');
  assert.equal(await exists(page, '[data-update] [data-failed]'), false);

  await page.evaluate(() => location.reload());
  await page.clock.runFor(10);
  await page.waitForSelector('[data-update]');
  await reply(page, 'install_update', { reject: 'actualización: no se pudo instalar: disco lleno' });
  await clickText(page, 'Restart to update', '[data-update]');
  await page.clock.runFor(10);
  assert.equal(await exists(page, restart), false);
  assert.equal(await text(page, '[data-update] [data-failed]'), 'Couldn’t update. Try again later.');
  assert.equal((await calls(page, 'install_update')).length, 1);
  await close();
});

// Right after answering the first queries, the native side has an update ready and a phone asking
// for a code; it sends each change once. Its subscriptions take hold 500 ms after they are asked.
test('an update and a pairing code sent right after the first replies show, however late the subscriptions', async () => {
  const code = pairing({ on: true, asking: 'Pixel 8', code: '123 456' });
  const { page, close } = await open(
    {
      update_ready: { value: null, becomes: { event: 'vexa://update', payload: '0.2.0' } },
      remote_state: { value: pairing({ on: true }), becomes: { event: 'vexa://remote', payload: code } },
    },
    { listenDelayMs: 500 },
  );
  const shown = () => ({
    update: document.querySelector('[data-update]')?.textContent.match(/Version [\d.]+/)?.[0] ?? null,
    phone: document.querySelector('[data-phone]')?.getAttribute('data-phone') ?? null,
    asking: document.querySelector('[data-phone] [role="status"]')?.textContent ?? null,
  });
  const expected = { update: 'Version 0.2.0', phone: 'code', asking: 'Pixel 8 wants to connect' };
  assert.deepEqual(await clockUntil(page, shown, expected), expected);
  await close();
});

const sheetOpen = (page) => exists(page, '[role="dialog"]');

test('settings sheet: opens from the gear, closes on Escape, backdrop and Done, not inside', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  const gear = 'button[aria-label="Settings"]';
  for (const how of ['escape', 'backdrop', 'done', 'inside']) {
    await page.click(gear);
    await page.clock.runFor(10);
    assert.equal(await sheetOpen(page), true);
    if (how === 'escape') await page.keyboard.press('Escape');
    if (how === 'backdrop') await page.mouse.click(5, 590);
    if (how === 'done') await clickText(page, 'Done', '[role="dialog"]');
    if (how === 'inside') await page.click('[role="dialog"] [data-version]');
    await page.clock.runFor(10);
    assert.equal(await sheetOpen(page), how === 'inside', how);
  }
  assert.equal(await text(page, '[role="dialog"] [data-version]'), 'Version 0.1.0');
  assert.equal((await calls(page, 'get_launch_at_login')).length, 4);
  assert.equal((await calls(page, 'app_version')).length, 4);
  await close();
});

test('settings sheet: a refused start-at-login goes back; menu bar and forget reach the native side', async () => {
  const phone = { id: 'a1', name: 'A phone whose name is far too long to fit on one line of the sheet', lastSeen: 0 };
  const { page, seen, settle, close } = await open({ remote_phones: { value: [phone] }, set_launch_at_login: { reject: 'arranque al inicio: aún no portado a esta plataforma', delayMs: 100 } });
  await page.clock.runFor(50);
  await page.click('button[aria-label="Settings"]');
  await page.clock.runFor(10);
  const login = '[role="dialog"] button[aria-label="Start with your PC"]';
  await page.click(login);
  await page.clock.runFor(10);
  assert.equal(await page.getAttribute(login, 'aria-checked'), 'true', 'moves at once');
  await page.clock.runFor(200);
  assert.equal(await page.getAttribute(login, 'aria-checked'), 'false', 'back when refused');
  assert.deepEqual(await calls(page, 'set_launch_at_login'), [{ on: true }]);
  await settle();
  assert.equal(seen.warnings.filter((w) => w.includes("'set_launch_at_login'")).length, 1);

  await page.click('[role="dialog"] button[aria-label="Show in the notification area"]');
  await page.clock.runFor(10);
  assert.deepEqual((await calls(page, 'set_setting')).at(-1), { setting: { menuBar: false } });

  const separator = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-row="menuBar"] > div')).borderBottomStyle);
  assert.equal(await separator(), 'solid');
  assert.equal(await exists(page, '[data-phones] [data-phone-id="a1"]'), true);
  assert.equal(await page.evaluate(() => {
    const el = [...document.querySelectorAll('[data-phone-id="a1"] span')].find((s) => s.textContent.startsWith('A phone'));
    return getComputedStyle(el).textOverflow;
  }), 'ellipsis');
  await clickText(page, 'Forget', '[data-phones]');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'remote_forget'), [{ id: 'a1' }]);
  assert.equal(await settlesTo(page, '[data-phones]', false), false);
  assert.equal(await separator(), 'none');
  assert.equal(await exists(page, '[role="dialog"] button[aria-label="Pause Universal Control while streaming"]'), false, 'not on Windows');
  await close();
});

test('settings sheet on a Mac shows the Universal Control row, bound to its setting', async () => {
  const { page, close } = await open({}, { userAgent: MAC_UA });
  await page.clock.runFor(50);
  await page.click('button[aria-label="Settings"]');
  await page.clock.runFor(10);
  const row = '[role="dialog"] button[aria-label="Pause Universal Control while streaming"]';
  assert.equal(await page.getAttribute(row, 'aria-checked'), 'true');
  await page.click(row);
  await page.clock.runFor(10);
  assert.deepEqual((await calls(page, 'set_setting')).at(-1), { setting: { pauseUniversalControl: false } });
  assert.equal(await page.getAttribute(row, 'aria-checked'), 'false');
  await close();
});

test('the top bar moves the window on a press and maximizes on a double press, not from its buttons', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  await page.evaluate(() => {
    const bar = document.querySelector('[data-topbar]');
    bar.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 }));
    bar.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 2 }));
    bar.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2, detail: 1 }));
    document.querySelector('[data-topbar] button').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1 }));
  });
  await page.clock.runFor(10);
  assert.deepEqual(await page.evaluate(() => window.__fake.windowOps), [['startDragging'], ['toggleMaximize']]);
  await close();
});

test('permission steps: ask, wait, done, move on 1400 ms later, skip, then launch', async () => {
  const status = (screenRecording, accessibility, systemAudio) => ({ value: { screenRecording, accessibility, systemAudio } });
  const { page, close } = await open({ permissions_status: status(false, false, false) });
  await page.clock.runFor(50);
  assert.equal(await page.getAttribute('[data-perm]', 'data-perm'), 'screen');
  assert.equal(await exists(page, 'button[aria-label="Settings"]'), false, 'no gear while the steps are open');
  assert.equal(await exists(page, '[data-phone]'), false);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-bar]')].map((b) => b.dataset.bar)), ['current', 'later', 'later']);
  assert.match(await text(page, '[data-perm]'), /Step 1 of 3/);

  const polls = async () => (await calls(page, 'permissions_status')).length;
  const first = await polls();
  await page.clock.runFor(3000);
  assert.equal(await polls(), first + 3, 'asked every 1000 ms');

  await clickText(page, 'Allow screen recording');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'request_permission'), [{ kind: 'screen' }]);
  assert.equal(await page.getAttribute('[data-perm]', 'data-phase'), 'waiting');
  await clickText(page, 'Open it again');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'request_permission'), [{ kind: 'screen' }, { kind: 'screen' }]);

  await reply(page, 'permissions_status', status(true, false, true));
  await page.clock.runFor(1000);
  assert.equal(await page.getAttribute('[data-perm]', 'data-phase'), 'done');
  const done = await polls();
  await page.clock.runFor(1390);
  assert.equal(await polls(), done, 'no more asking once done');
  assert.equal(await page.getAttribute('[data-perm]', 'data-perm'), 'screen');
  await page.clock.runFor(20);
  // audio is granted by now, so the steps go to accessibility and end there
  assert.equal(await page.getAttribute('[data-perm]', 'data-perm'), 'accessibility');
  assert.equal(await page.getAttribute('[data-perm]', 'data-phase'), 'idle');
  assert.deepEqual(await calls(page, 'launch'), []);

  await clickText(page, 'Not now');
  await page.clock.runFor(10);
  assert.equal(await page.evaluate(() => localStorage.getItem('vexaro.accessibilitySkipped')), '1');
  assert.equal(await exists(page, '[data-perm]'), false);
  assert.equal(await exists(page, '[data-phone]'), true);
  assert.deepEqual(await calls(page, 'launch'), [{}]);
  await close();
});

test('a skipped step is not asked again at start; needs-permission brings it back and shows the window', async () => {
  const { page, close } = await open(
    { permissions_status: { value: { screenRecording: true, accessibility: false, systemAudio: true } } },
    { beforeLoad: (p) => p.addInitScript(() => localStorage.setItem('vexaro.accessibilitySkipped', '1')) },
  );
  await page.clock.runFor(50);
  assert.equal(await exists(page, '[data-perm]'), false);
  assert.equal(await exists(page, '[data-phone]'), true);
  await page.click('button[aria-label="Settings"]');
  await page.clock.runFor(10);

  await emit(page, 'vexa://needs-permission', 'accessibility');
  await page.clock.runFor(10);
  assert.equal(await page.evaluate(() => localStorage.getItem('vexaro.accessibilitySkipped')), null);
  assert.equal(await settlesTo(page, '[role="dialog"]', false), false);
  assert.equal(await page.getAttribute('[data-perm]', 'data-perm'), 'accessibility');
  assert.equal(await exists(page, '[data-bar]'), false, 'one step has no progress bars');
  assert.deepEqual(await page.evaluate(() => window.__fake.windowOps), [['windows'], ['show', 'main'], ['setFocus', 'main']]);

  await reply(page, 'permissions_status', { value: { screenRecording: true, accessibility: true, systemAudio: true } });
  await page.clock.runFor(1000);
  assert.equal(await page.getAttribute('[data-perm]', 'data-phase'), 'done');
  await page.clock.runFor(1410);
  assert.equal(await exists(page, '[data-perm]'), false);
  assert.deepEqual(await calls(page, 'launch'), [], 'no launch without the screen step');
  await close();
});

test('a refused setting goes back to the stored one; a failed phone list keeps the phones shown', async () => {
  const phone = { id: 'a1', name: 'Pixel 8', lastSeen: 0 };
  const { page, close } = await open({ remote_phones: { value: [phone] } });
  await page.clock.runFor(50);
  await page.click('button[aria-label="Settings"]');
  await page.clock.runFor(10);
  await reply(page, 'set_setting', { reject: 'clave desconocida', delayMs: 100 });
  const menuBar = '[role="dialog"] button[aria-label="Show in the notification area"]';
  await page.click(menuBar);
  await page.clock.runFor(10);
  assert.equal(await page.getAttribute(menuBar, 'aria-checked'), 'false', 'moves at once');
  const asked = (await calls(page, 'get_settings')).length;
  await page.clock.runFor(200);
  assert.equal((await calls(page, 'get_settings')).length, asked + 1);
  assert.equal(await page.getAttribute(menuBar, 'aria-checked'), 'true', 'back to what is stored');

  await reply(page, 'remote_phones', { reject: 'almacén ilegible' });
  await emit(page, 'vexa://remote', pairing({ on: true }));
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'remote_phones')).length, 2);
  assert.equal(await exists(page, '[data-phones] [data-phone-id="a1"]'), true);
  await close();
});

test('null replies and payloads count as failures: the page keeps going and turns the link on', async () => {
  const { page, seen, close } = await open({
    monitors: { value: null },
    glasses_state: { value: null },
    remote_state: { value: null },
    get_settings: { value: null },
    pcvr_status: { value: null },
    mocap_status: { value: null },
    remote_phones: { value: null },
  });
  await page.clock.runFor(50);
  assert.equal(await exists(page, '[data-phone="waiting"]'), true);
  assert.deepEqual(await remoteSets(page), [true]);
  for (const event of ['vexa://monitors', 'vexa://glasses', 'vexa://remote', 'vexa://settings', 'vexa://pcvr', 'vexa://mocap']) {
    await emit(page, event, null);
  }
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-phone="waiting"]'), true);
  await page.click('button[aria-label="Settings"]');
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[role="dialog"]'), true);
  assert.deepEqual(seen.pageErrors, []);
  await close();
});
