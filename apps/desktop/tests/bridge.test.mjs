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

const open = (query = '', options = {}) => openPage(chrome.browser, `${server.origin}/index.html${query}`, options);

test('a failing command reads as its fallback, with one warning naming it', async () => {
  const { page, seen, settle, close } = await open();
  const cases = [
    ['app_version', 'appVersion', ''],
    ['glasses_state', 'glasses', { connected: false, model: '' }],
    ['tracking', 'false', false],
    ['permissions_status', 'permissions', { screenRecording: true, accessibility: true, systemAudio: true }],
    [
      'monitors',
      'monitors',
      { monitors: [], room: 0, canAdd: false, canRemove: false, anchor: 'space', resolutions: [], driver: 'ready' },
    ],
    [
      'get_settings',
      'settings',
      {
        menuBar: true,
        autoOpen: true,
        follow: false,
        anchor: null,
        remote: false,
        pauseUniversalControl: true,
        restore: { universalControl: false, screenSize: null },
      },
    ],
    ['remote_state', 'pairing', { on: false, asking: null, code: null, connected: [], error: null }],
    ['update_ready', 'null', null],
    ['install_update', 'false', false],
    ['pcvr_status', 'pcvr', { kind: 'unsupported' }],
    [
      'mocap_status',
      'mocap',
      {
        phone: null,
        permission: 'granted',
        camera: null,
        cameras: [],
        fixedExposure: false,
        step: null,
        views: 0,
        fps: 0,
        seeing: false,
      },
    ],
  ];
  for (const [cmd, which, expected] of cases) {
    await page.evaluate((c) => window.__fake.setReply(c, { reject: `refused ${c}` }), cmd);
    const before = seen.warnings.length;
    const got = await page.evaluate(
      ([c, w]) => {
        const f = window.__h.fallbacks;
        const fallback = {
          appVersion: '',
          false: false,
          null: null,
          glasses: f.noGlasses(),
          permissions: f.allPermissions(),
          monitors: f.emptyMonitors(),
          settings: f.defaultSettings(),
          pairing: f.pairingOff(),
          pcvr: f.pcvrUnsupported(),
          mocap: f.mocapIdle(),
        }[w];
        return window.__h.call(c, {}, fallback);
      },
      [cmd, which],
    );
    assert.deepEqual(got, expected, cmd);
    await settle();
    const added = seen.warnings.slice(before);
    assert.equal(added.length, 1, `${cmd}: ${JSON.stringify(added)}`);
    assert.ok(added[0].startsWith(`[vexa] command '${cmd}' failed:`), added[0]);
    assert.ok(added[0].includes(`refused ${cmd}`), added[0]);
  }
  await close();
});

test('a reply passes through with the exact arguments; install_update fails only on false', async () => {
  const { page, seen, settle, close } = await open('', {
    replies: {
      set_monitor_resolution: { value: null },
      install_update: { value: null, delayMs: 30 },
      remote_forget: { value: [{ id: 'a', name: 'Pixel', lastSeen: 1 }] },
    },
  });
  const out = await page.evaluate(async () => {
    const h = window.__h;
    const resolution = await h.call('set_monitor_resolution', { id: 3, width: 1920, height: 1080 }, 'fallback');
    const forgotten = await h.call('remote_forget', { id: 'b' }, []);
    const late = h.installSucceeded(await h.call('install_update', {}, false));
    window.__fake.setReply('install_update', { value: false });
    const refused = h.installSucceeded(await h.call('install_update', {}, false));
    window.__fake.setReply('install_update', { reject: 'no update' });
    const failed = h.installSucceeded(await h.call('install_update', {}, false));
    return { resolution, forgotten, late, refused, failed, calls: window.__fake.calls.map((c) => [c.cmd, c.args]) };
  });
  assert.equal(out.resolution, null);
  assert.deepEqual(out.forgotten, [{ id: 'a', name: 'Pixel', lastSeen: 1 }]);
  assert.deepEqual([out.late, out.refused, out.failed], [true, false, false]);
  assert.deepEqual(out.calls.slice(0, 2), [
    ['set_monitor_resolution', { id: 3, width: 1920, height: 1080 }],
    ['remote_forget', { id: 'b' }],
  ]);
  await settle();
  assert.equal(seen.warnings.length, 1);
  await close();
});

test('the event helper hands over the payload only, until unsubscribed', async () => {
  const { page, close } = await open();
  const got = await page.evaluate(async () => {
    const seen = [];
    const stop = await window.__h.on('vexa://update', (p) => seen.push(p));
    window.__fake.emit('vexa://update', '0.2.0');
    stop();
    window.__fake.emit('vexa://update', '0.3.0');
    return { seen, live: window.__fake.live('vexa://update') };
  });
  assert.deepEqual(got, { seen: ['0.2.0'], live: 0 });
  await close();
});

test('a view gone before its subscription completes leaves no subscription behind', async () => {
  const { page, close } = await open('', { clock: true, listenDelayMs: 500 });
  await page.evaluate(() => window.__h.mount('listener'));
  await page.clock.runFor(100);
  await page.evaluate(() => window.__h.unmount());
  await page.clock.runFor(600);
  assert.deepEqual(await page.evaluate(() => window.__fake.counts()), { subscribed: 1, unsubscribed: 1 });
  assert.equal(await page.evaluate(() => window.__fake.live('vexa://glasses')), 0);

  // Mounted normally: events arrive, and unmounting unsubscribes.
  await page.evaluate(() => window.__h.mount('listener'));
  await page.clock.runFor(600);
  await page.evaluate(() => window.__fake.emit('vexa://glasses', { connected: true, model: 'One' }));
  assert.deepEqual(await page.evaluate(() => window.__h.received), [{ connected: true, model: 'One' }]);
  await page.evaluate(() => window.__h.unmount());
  assert.equal(await page.evaluate(() => window.__fake.live('vexa://glasses')), 0);
  await close();
});

test('show-main lists, shows, then focuses; hide-popover hides; a missing window is left alone', async () => {
  const { page, close } = await open();
  await page.evaluate(async () => {
    await window.__h.showMain();
    await window.__h.hidePopover();
  });
  assert.deepEqual(await page.evaluate(() => window.__fake.windowOps), [
    ['windows'],
    ['show', 'main'],
    ['setFocus', 'main'],
    ['windows'],
    ['hide', 'popover'],
  ]);
  await close();

  const lonely = await open('', { windowLabels: ['popover'] });
  await lonely.page.evaluate(() => window.__h.showMain());
  assert.deepEqual(await lonely.page.evaluate(() => window.__fake.windowOps), [['windows']]);
  await lonely.close();
});

test('local storage: null removes, a refusing storage reads as null and writes nothing', async () => {
  const { page, close } = await open();
  const got = await page.evaluate(() => {
    const h = window.__h;
    h.writeStored('vexaro.accessibilitySkipped', '1');
    const stored = h.readStored('vexaro.accessibilitySkipped');
    h.writeStored('vexaro.accessibilitySkipped', null);
    return [stored, h.readStored('vexaro.accessibilitySkipped'), localStorage.length];
  });
  assert.deepEqual(got, ['1', null, 0]);
  await close();

  const broken = await open('', {
    beforeLoad: (p) =>
      p.addInitScript(() => {
        Object.defineProperty(window, 'localStorage', {
          get() {
            throw new DOMException('denied', 'SecurityError');
          },
        });
      }),
  });
  const result = await broken.page.evaluate(() => {
    window.__h.writeStored('vexaro.systemAudioSkipped', '1');
    return window.__h.readStored('vexaro.systemAudioSkipped');
  });
  assert.equal(result, null);
  await broken.close();
});
