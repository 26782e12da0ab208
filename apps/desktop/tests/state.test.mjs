// The state holders against the fake shell, on a fake clock.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { quietPc } from './support/fake_shell.js';
import { HARNESS_DIST, launch, openPage, serve } from './support/page.js';
import { clockUntil } from './support/views.js';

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

const open = (part, replies = {}, options = {}) =>
  openPage(chrome.browser, `${server.origin}/index.html?part=${part}`, {
    clock: true,
    replies: { ...quietPc, ...replies },
    ...options,
  });

const ws = (page) =>
  page.evaluate(() => {
    const w = window.__h.ws;
    return {
      known: w.known,
      pending: w.pending,
      screenFull: w.screenFull,
      space: w.space,
      glasses: w.glasses,
      ids: w.monitors.map((m) => m.id),
      sizes: w.monitors.map((m) => `${m.width}x${m.height}`),
      brightness: w.brightness && w.brightness.value,
      controls: w.controls.length,
    };
  });
const calls = (page, cmd) => page.evaluate((c) => window.__fake.named(c).map((x) => x.args), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

const threeMonitors = {
  monitors: [1, 2, 3].map((id) => ({ id, width: 1920, height: 1080, shape: 'standard', name: '1080p', sharpest: false })),
  room: 6,
  canAdd: true,
  canRemove: true,
  anchor: 'space',
  resolutions: [],
  driver: 'ready',
};

test('known waits for both answers of the refresh, and never goes back', async () => {
  const { page, close } = await open('workspace', { space_running: { value: false, delayMs: 3000 } });
  await page.clock.runFor(1000);
  assert.equal((await ws(page)).known, false);
  await page.clock.runFor(2001);
  assert.equal((await ws(page)).known, true);
  await page.evaluate(() => window.__fake.setReply('space_running', { pending: true }));
  await focus(page);
  await page.clock.runFor(5000);
  assert.equal((await ws(page)).known, true);
  await close();
});

test('focus asks for glasses, space and monitors again', async () => {
  const { page, close } = await open('workspace');
  await page.clock.runFor(100);
  await focus(page);
  await page.clock.runFor(100);
  for (const cmd of ['glasses_state', 'space_running', 'monitors']) assert.equal((await calls(page, cmd)).length, 2, cmd);
  await close();
});

test('screen-full: a second notice restarts the timer with its own length', async () => {
  const { page, close } = await open('workspace');
  await page.clock.runFor(10);
  await emit(page, 'vexa://screen-full', 5000);
  await page.clock.runFor(1000);
  await emit(page, 'vexa://screen-full', 3000);
  await page.clock.runFor(2999);
  assert.equal((await ws(page)).screenFull, true);
  await page.clock.runFor(2);
  assert.equal((await ws(page)).screenFull, false);
  await page.clock.runFor(3000);
  assert.equal((await ws(page)).screenFull, false);
  await close();
});

test('a space toggle stays pending for exactly 5000 ms unless the space event ends it', async () => {
  const { page, close } = await open('workspace');
  await page.clock.runFor(10);
  await page.evaluate(() => window.__h.ws.toggleSpace());
  await page.clock.runFor(4999);
  assert.equal((await ws(page)).pending, true);
  await page.clock.runFor(2);
  assert.equal((await ws(page)).pending, false);
  assert.equal((await calls(page, 'launch')).length, 1);

  await page.evaluate(() => window.__h.ws.toggleSpace());
  await page.clock.runFor(100);
  await emit(page, 'vexa://space', true);
  await page.clock.runFor(1);
  const now = await ws(page);
  assert.deepEqual([now.pending, now.space], [false, true]);
  await page.evaluate(() => window.__h.ws.toggleSpace());
  await page.clock.runFor(1);
  assert.equal((await calls(page, 'stop_space')).length, 1);
  await close();
});

test('display controls: polled every 2000 ms while connected, a reply within 1500 ms of a change is ignored', async () => {
  const brightness = { id: 'brightness', kind: 'level', value: 5, min: 0, max: 9, inches: 0 };
  const { page, close } = await open('workspace', { list_display_controls: { value: [brightness] } });
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'list_display_controls')).length, 0);

  await emit(page, 'vexa://glasses', { connected: true, model: 'One', screen: true });
  await page.clock.runFor(1);
  assert.equal((await calls(page, 'refresh_display_controls')).length, 1);
  assert.equal((await calls(page, 'list_display_controls')).length, 1);
  assert.equal((await ws(page)).brightness, 5);

  await page.clock.runFor(999);
  await page.evaluate(() => window.__h.ws.setControl(window.__h.ws.brightness, 8));
  await page.clock.runFor(1);
  assert.equal((await ws(page)).brightness, 8);
  assert.deepEqual(await calls(page, 'set_display_control'), [{ id: 'brightness', value: 8 }]);
  await page.clock.runFor(1000); // the poll 1000 ms after the change
  assert.equal((await calls(page, 'list_display_controls')).length, 2);
  assert.equal((await ws(page)).brightness, 8);

  await page.clock.runFor(2000); // the next one, 3000 ms after
  assert.equal((await ws(page)).brightness, 5);
  await page.evaluate(() => window.__h.ws.setControl(window.__h.ws.brightness, 2));
  await page.clock.runFor(2000); // exactly 2000 ms after this change
  assert.equal((await ws(page)).brightness, 5);

  const polls = (await calls(page, 'list_display_controls')).length;
  await emit(page, 'vexa://glasses', { connected: false, model: '' });
  await page.clock.runFor(10000);
  assert.equal((await calls(page, 'list_display_controls')).length, polls);
  assert.equal((await ws(page)).controls, 0);
  assert.equal((await calls(page, 'refresh_display_controls')).length, 1);
  await close();
});

test('polling ends with the view', async () => {
  const { page, close } = await open('workspace');
  await page.clock.runFor(10);
  await emit(page, 'vexa://glasses', { connected: true, model: 'One' });
  await page.clock.runFor(4001);
  const polls = (await calls(page, 'list_display_controls')).length;
  assert.equal(polls, 3);
  await page.evaluate(() => window.__h.unmount());
  await page.clock.runFor(10000);
  assert.equal((await calls(page, 'list_display_controls')).length, polls);
  await close();
});

test('monitor changes: optimistic, sent, then queried; refused when the flags say so', async () => {
  const { page, close } = await open('workspace', {
    monitors: { value: { ...threeMonitors, canAdd: false, canRemove: false } },
  });
  await page.clock.runFor(10);
  await page.evaluate(() => {
    window.__h.ws.removeMonitor(3);
    window.__h.ws.addMonitor();
  });
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'remove_monitor'), []);
  assert.deepEqual(await calls(page, 'add_monitor'), []);
  assert.deepEqual((await ws(page)).ids, [1, 2, 3]);

  await emit(page, 'vexa://monitors', threeMonitors);
  await page.clock.runFor(1);
  // The follow-up query answers late, so the optimistic state shows first.
  await page.evaluate((m) => window.__fake.setReply('monitors', { value: m, delayMs: 500 }), threeMonitors);
  const queriesBefore = (await calls(page, 'monitors')).length;
  await page.evaluate(() => window.__h.ws.removeMonitor(3));
  await page.clock.runFor(1);
  assert.deepEqual((await ws(page)).ids, [1, 2]);
  assert.deepEqual(await calls(page, 'remove_monitor'), [{ id: 3 }]);
  assert.equal((await calls(page, 'monitors')).length, queriesBefore + 1);

  await page.evaluate(() => window.__h.ws.setResolution(2, 1280, 720));
  await page.clock.runFor(1);
  assert.deepEqual((await ws(page)).sizes, ['1920x1080', '1280x720']);
  assert.deepEqual(await calls(page, 'set_monitor_resolution'), [{ id: 2, width: 1280, height: 720 }]);

  await page.evaluate(() => window.__h.ws.addMonitor());
  await page.clock.runFor(1);
  assert.deepEqual(await calls(page, 'add_monitor'), [{}]);
  assert.equal((await calls(page, 'monitors')).length, queriesBefore + 3);
  await close();
});

test('the remote event replaces the pairing and asks for the phones exactly once more', async () => {
  const { page, close } = await open('holders');
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'remote_phones')).length, 1);
  const pairing = { on: true, asking: 'Pixel', code: '123 456', connected: [], error: null };
  await emit(page, 'vexa://remote', pairing);
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'remote_phones')).length, 2);
  assert.deepEqual(await page.evaluate(() => window.__h.remote.pairing), pairing);
  await close();
});

test('forget shows the list it gets back, and keeps the old list when it fails', async () => {
  const phones = [
    { id: 'a', name: 'Pixel', lastSeen: 1 },
    { id: 'b', name: 'iPhone', lastSeen: 2 },
  ];
  const { page, seen, settle, close } = await open('holders', {
    remote_phones: { value: phones },
    remote_forget: { value: [phones[1]] },
  });
  await page.clock.runFor(10);
  await page.evaluate(() => window.__h.remote.forget('a'));
  await page.clock.runFor(10);
  assert.deepEqual(await page.evaluate(() => window.__h.remote.phones), [phones[1]]);
  assert.deepEqual(await calls(page, 'remote_forget'), [{ id: 'a' }]);

  await page.evaluate(() => window.__fake.setReply('remote_forget', { reject: 'store unwritable' }));
  await page.evaluate(() => window.__h.remote.forget('b'));
  await page.clock.runFor(10);
  assert.deepEqual(await page.evaluate(() => window.__h.remote.phones), [phones[1]]);
  await settle();
  assert.equal(seen.warnings.filter((w) => w.includes("'remote_forget'")).length, 1);
  await close();
});

test('settings: one key per call, in order, shown at once; the event replaces the record', async () => {
  const { page, close } = await open('holders', { set_setting: { value: null, delayMs: 200 } });
  await page.clock.runFor(10);
  await page.evaluate(() => {
    window.__h.settings.set('remote', false);
    window.__h.settings.set('remote', true);
    window.__h.settings.set('menuBar', false);
  });
  await page.clock.runFor(1);
  const shown = await page.evaluate(() => window.__h.settings.settings);
  assert.deepEqual([shown.remote, shown.menuBar, shown.autoOpen], [true, false, true]);
  assert.deepEqual(await calls(page, 'set_setting'), [
    { setting: { remote: false } },
    { setting: { remote: true } },
    { setting: { menuBar: false } },
  ]);
  const record = { ...quietPc.get_settings.value, follow: true, menuBar: true };
  await emit(page, 'vexa://settings', record);
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => window.__h.settings.settings), record);
  await close();
});

test('focus refreshes pairing, phones and update, but not the settings', async () => {
  const { page, close } = await open('holders', { update_ready: { value: '0.2.0' } });
  await page.clock.runFor(10);
  assert.equal(await page.evaluate(() => window.__h.update), '0.2.0');
  await emit(page, 'vexa://update', '0.3.0');
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__h.update), '0.3.0');
  await focus(page);
  await page.clock.runFor(10);
  const counts = {};
  for (const cmd of ['remote_state', 'remote_phones', 'update_ready', 'get_settings']) {
    counts[cmd] = (await calls(page, cmd)).length;
  }
  assert.deepEqual(counts, { remote_state: 2, remote_phones: 2, update_ready: 2, get_settings: 1 });
  assert.equal(await page.evaluate(() => window.__h.update), '0.2.0');
  await close();
});

test('tracking is asked on mount and whenever the connected flag changes', async () => {
  const { page, close } = await open('tracking', { tracking: { value: true } });
  await page.clock.runFor(10);
  assert.deepEqual(await page.evaluate(() => window.__h.tracking), { connected: false, tracking: true });
  await page.evaluate(() => window.__h.setConnected(true));
  await page.clock.runFor(10);
  await page.evaluate(() => window.__h.setConnected(true));
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'tracking')).length, 2);
  await emit(page, 'vexa://tracking', false);
  await page.clock.runFor(1);
  assert.deepEqual(await page.evaluate(() => window.__h.tracking), { connected: true, tracking: false });
  await close();
});

test('the pose follower places the element and puts it at rest 800 ms after the last pose', async () => {
  const { page, close } = await open('pose');
  await page.clock.runFor(10);
  const pose = () => page.getAttribute('#pose', 'data-pose');
  await emit(page, 'vexa://pose', [10, 2, 3]);
  assert.equal(await pose(), '10,2,3');
  await page.clock.runFor(500);
  await emit(page, 'vexa://pose', [11, 2, 3]);
  await page.clock.runFor(799);
  assert.equal(await pose(), '11,2,3');
  await page.clock.runFor(2);
  assert.equal(await pose(), 'rest');
  await close();
});

// Each value a holder takes from both a query and an event. A column picks what the holder shows.
const pairingWithCode = { on: true, asking: 'Pixel', code: '123 456', connected: [], error: null };
const followOn = { ...quietPc.get_settings.value, follow: true };
const oneGlasses = { connected: true, model: 'One', screen: true };
const newerThanReply = [
  // [part, query, event, event's payload, what the holder shows]
  ['holders', 'update_ready', 'vexa://update', '0.2.0', () => window.__h.update],
  ['holders', 'remote_state', 'vexa://remote', pairingWithCode, () => window.__h.remote.pairing],
  ['holders', 'get_settings', 'vexa://settings', followOn, () => window.__h.settings.settings],
  ['tracking', 'tracking', 'vexa://tracking', true, () => window.__h.tracking.tracking],
  ['workspace', 'glasses_state', 'vexa://glasses', oneGlasses, () => window.__h.ws.glasses],
  ['workspace', 'space_running', 'vexa://space', true, () => window.__h.ws.space],
  ['workspace', 'monitors', 'vexa://monitors', threeMonitors, () => {
    const { monitors, room, canAdd, canRemove, anchor, resolutions, driver } = window.__h.ws;
    return { monitors, room, canAdd, canRemove, anchor, resolutions, driver };
  }],
];

test('a change sent right after the first reply shows, however late the subscription takes hold', async (t) => {
  for (const [part, cmd, event, payload, shown] of newerThanReply) {
    await t.test(`${cmd}, then ${event}`, async () => {
      const { page, close } = await open(
        part,
        { [cmd]: { value: quietPc[cmd].value, becomes: { event, payload } } },
        { listenDelayMs: 500 },
      );
      assert.deepEqual(await clockUntil(page, shown, payload), payload);
      assert.equal((await calls(page, cmd)).length, 1);
      await close();
    });
  }
});

test('a reply that comes after a newer event does not undo it; a query sent after the event does', async (t) => {
  const onFocus = ['update_ready', 'remote_state', 'glasses_state', 'space_running', 'monitors'];
  for (const [part, cmd, event, payload, shown] of newerThanReply) {
    await t.test(`${event} before the reply to ${cmd}`, async () => {
      const old = quietPc[cmd].value;
      const { page, close } = await open(part, { [cmd]: { value: old, delayMs: 100 } });
      await page.clock.runFor(50);
      await emit(page, event, payload);
      await page.clock.runFor(200);
      assert.deepEqual(await page.evaluate(shown), payload);
      if (onFocus.includes(cmd)) {
        await focus(page);
        await page.clock.runFor(200);
        assert.deepEqual(await page.evaluate(shown), old, 'asked again on focus');
      }
      await close();
    });
  }
});

test('refused subscriptions still let the first queries go, and their answers show', async () => {
  const { page, seen, settle, close } = await open(
    'holders',
    { update_ready: { value: '0.2.0' }, remote_state: { value: pairingWithCode } },
    { listenFails: true },
  );
  const expected = ['0.2.0', pairingWithCode];
  assert.deepEqual(await clockUntil(page, () => [window.__h.update, window.__h.remote.pairing], expected), expected);
  await settle();
  assert.equal(seen.warnings.filter((w) => w.startsWith("[vexa] event 'vexa://update' not subscribed:")).length, 1);
  await close();

  const workspace = await open('workspace', { monitors: { value: threeMonitors } }, { listenFails: true });
  const known = [true, [1, 2, 3]];
  assert.deepEqual(await clockUntil(workspace.page, () => [window.__h.ws.known, window.__h.ws.monitors.map((m) => m.id)], known), known);
  await workspace.close();
});
