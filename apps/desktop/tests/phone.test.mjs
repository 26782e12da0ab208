// The phone view's three states and the two companion cards.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAC_UA } from './support/page.js';
import { fullPc, heldUntil, PAUSED, pairing, twoMonitors } from './support/pc.js';
import { mainPageSuite } from './support/suite.js';
import { buttonTexts, calls, clickText, clockUntil, emit, exists, text } from './support/views.js';

const open = mainPageSuite();
const halves = (page) => page.evaluate(() => [...document.querySelectorAll('[data-code] [data-half]')].map((h) => h.textContent));

test('the phone view follows the pairing state: code, connected, waiting', async () => {
  const { page, seen, close } = await open({ monitors: { value: twoMonitors } });
  await page.clock.runFor(50);
  const state = () => page.getAttribute('[data-phone]', 'data-phone');
  const pill = () => text(page, '[data-phone] [role="status"]');
  const cases = [
    // [pairing, state, pill, code halves]
    [pairing({ code: '123 456', asking: null }), 'code', ' wants to connect', ['123 ', '456']],
    [pairing({ code: '123456', asking: 'Pixel 8' }), 'code', 'Pixel 8 wants to connect', ['123', '456']],
    [pairing({ code: '12345', asking: 'Pixel 8', connected: ['Old'] }), 'code', 'Pixel 8 wants to connect', ['123', '45']],
    [pairing({ connected: ['Pixel 8', 'Galaxy S24'] }), 'connected', 'Galaxy S24 connected', []],
    [pairing({ connected: ['<img src=x onerror="window.__owned=1">Mac'] }), 'connected', '<img src=x onerror="window.__owned=1">Mac connected', []],
    [pairing({}), 'waiting', null, []],
    [pairing({ on: false, error: 'x' }), 'waiting', null, []],
  ];
  for (const [p, expected, pillText, code] of cases) {
    await emit(page, 'vexa://remote', p);
    await page.clock.runFor(10);
    const label = JSON.stringify(p);
    assert.equal(await state(), expected, label);
    if (pillText !== null) assert.equal(await pill(), pillText, label);
    assert.deepEqual(await halves(page), code, label);
  }
  assert.equal(await page.evaluate(() => window.__owned ?? null), null, 'names are text, never markup');
  assert.deepEqual(seen.pageErrors, []);
  await close();
});

test('waiting: the status line tells visible from failed', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  assert.equal(await text(page, '[data-status="visible"]'), 'This PC is visible on your network');
  assert.match(await text(page, '[data-phone="waiting"] p'), /go to Computer\. This PC shows up on its own\./);
  assert.equal(await page.evaluate(() => document.querySelector('[data-phone="waiting"] p b').textContent), 'Computer');
  await emit(page, 'vexa://remote', pairing({ on: false, error: 'puerto ocupado' }));
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-status="visible"]'), false);
  assert.deepEqual(await buttonTexts(page, '[data-status="error"]'), ['Try again']);
  await close();
});

// The pause's retry ends the pause in the running host, which keeps a connected phone: the link
// is not turned off and on.
test('a paused pairing says so in place of any code on show, with its retry, also with a phone connected', async () => {
  const { page, close } = await open({ monitors: { value: twoMonitors } });
  await page.clock.runFor(50);
  const cases = [
    // [pairing, view]
    [pairing({ code: '123 456', asking: 'Pixel 8', error: PAUSED }), 'waiting'],
    [pairing({ connected: ['Galaxy S24'], error: PAUSED }), 'connected'],
    [pairing({ connected: ['Galaxy S24'], code: '123 456', asking: 'Pixel 8', error: PAUSED }), 'connected'],
  ];
  for (const [p, view] of cases) {
    const label = JSON.stringify(p);
    await emit(page, 'vexa://remote', p);
    await page.clock.runFor(10);
    assert.equal(await page.getAttribute('[data-phone]', 'data-phone'), view, label);
    assert.equal(
      await text(page, '[data-phone] [data-status="error"] span'),
      'Pairing is paused: too many wrong codes were tried. Try again to let a new phone pair.',
      label,
    );
    assert.deepEqual(await buttonTexts(page, '[data-status="error"]'), ['Try again'], label);
    assert.deepEqual(await halves(page), [], `${label}: no code beside the pause`);
    const sets = (await calls(page, 'set_setting')).length;
    const ends = (await calls(page, 'remote_end_pause')).length;
    await clickText(page, 'Try again', '[data-status="error"]');
    await page.clock.runFor(10);
    assert.deepEqual((await calls(page, 'remote_end_pause')).slice(ends), [{}], label);
    assert.deepEqual((await calls(page, 'set_setting')).slice(sets), [], `${label}: the link stays on`);
  }
  await close();
});

// The clock time as the page's language and time zone write it; spaces of any kind read as one.
const spaced = (t) => t?.replace(/\s/g, ' ') ?? null;

test('a network shut out is said with its local clock time wherever pairing shows, and goes when it refills', async () => {
  const { page, close } = await open({ monitors: { value: twoMonitors } }, { timezoneId: 'UTC' });
  await page.clock.runFor(50);
  const now = await page.evaluate(() => Date.now());
  // Refills at 00:19:41 UTC (the page's clock starts in 1970): read as 00:20, by which it has.
  const until = Math.ceil((now + 120_000) / 1000) * 1000;
  assert.equal(new Date(until).toISOString(), '1970-01-01T00:19:41.000Z');
  const held = heldUntil(until);
  const line = 'Too many pairing tries came from one network: new phones there can pair again at 12:20 AM.';
  const cases = [
    // [pairing, view]: a network shut out leaves others' codes on show
    [pairing({ error: held }), 'waiting'],
    [pairing({ error: held, code: '123 456', asking: 'Pixel 8' }), 'code'],
    [pairing({ error: held, connected: ['Pixel 8'] }), 'connected'],
  ];
  for (const [p, view] of cases) {
    const label = JSON.stringify(p);
    await emit(page, 'vexa://remote', p);
    await page.clock.runFor(10);
    assert.equal(await page.getAttribute('[data-phone]', 'data-phone'), view, label);
    assert.equal(spaced(await text(page, '[data-phone] [data-status="held"]')), line, label);
    assert.deepEqual(await buttonTexts(page, '[data-status="held"]'), [], `${label}: nothing to retry`);
    assert.equal(await exists(page, '[data-status="visible"]'), false, label);
  }
  assert.deepEqual(await halves(page), [], 'the last case has no code');
  await emit(page, 'vexa://remote', pairing({ error: held }));
  await page.clock.runFor(10);
  // It goes by itself when the budgets refill: no event, no focus.
  const left = until - (await page.evaluate(() => Date.now()));
  await page.clock.runFor(left - 1);
  assert.equal(await exists(page, '[data-status="held"]'), true, 'a moment before');
  await page.clock.runFor(1);
  assert.equal(await exists(page, '[data-status="held"]'), false, 'at the refill');
  assert.equal(await text(page, '[data-status="visible"]'), 'This PC is visible on your network');
  // A notice whose time has passed already is nothing.
  await emit(page, 'vexa://remote', pairing({ error: heldUntil(until - 1000) }));
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-status]:not([data-status="visible"])'), false);
  await close();
});

test('a network shut out is said in each language with the clock time of its time zone', async () => {
  const cases = [
    // [locale, time zone, the line]
    ['en-US', 'Asia/Tokyo', 'Too many pairing tries came from one network: new phones there can pair again at 09:20 AM.'],
    ['es-ES', 'UTC', 'Llegaron demasiados intentos de emparejamiento desde una red: sus teléfonos nuevos podrán emparejarse de nuevo a las 00:20.'],
    ['ja-JP', 'Asia/Tokyo', '1つのネットワークからのペアリングの試行が多すぎました。そのネットワークの新しいスマートフォンは09:20から再びペアリングできます。'],
    ['zh-CN', 'Asia/Shanghai', '来自同一网络的配对尝试过多：该网络中的新手机可在 08:20 再次配对。'],
    ['ko-KR', 'Asia/Seoul', '한 네트워크에서 페어링 시도가 너무 많았습니다. 그 네트워크의 새 휴대폰은 오전 09:20부터 다시 페어링할 수 있습니다.'],
  ];
  for (const [locale, timezoneId, line] of cases) {
    const { page, close } = await open({}, { locale, timezoneId });
    await page.clock.runFor(50);
    await emit(page, 'vexa://remote', pairing({ error: heldUntil(1_181_000) }));
    await page.clock.runFor(10);
    assert.equal(spaced(await text(page, '[data-status="held"]')), line, locale);
    await close();
  }
});

test('connected: monitor lines, adding, the driver notice and the stop button', async () => {
  const { page, close } = await open({ monitors: { value: twoMonitors } });
  await page.clock.runFor(50);
  await emit(page, 'vexa://remote', pairing({ connected: ['Pixel 8'] }));
  await page.clock.runFor(10);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('[data-monitor]')].map((m) => m.textContent)),
    ['Vexaro 11920 × 1080', 'Vexaro 21280 × 720'],
  );
  assert.match(await text(page, '[data-phone="connected"]'), /The PC’s sound plays in the glasses\./);
  assert.match(await text(page, '[data-phone="connected"]'), /You can close this window: Vexaro stays in the notification area\./);

  await clickText(page, 'Add monitor');
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'add_monitor')).length, 1);
  assert.equal((await calls(page, 'monitors')).length, 2, 'asked again after adding');

  const addButton = () => page.evaluate(() => {
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Add monitor');
    return b ? { disabled: b.disabled, spinner: !!b.querySelector('[data-spinner]') } : null;
  });
  const notice = () => page.evaluate(() => {
    const n = document.querySelector('[data-driver]');
    return n ? [n.dataset.driver, getComputedStyle(n).color] : null;
  });
  const cases = [
    // [monitors state change, add button, notice]
    [{ driver: 'ready' }, { disabled: false, spinner: false }, null],
    [{ driver: 'missing' }, { disabled: false, spinner: false }, ['missing', 'rgba(255, 255, 255, 0.55)']],
    [{ driver: 'installing' }, { disabled: true, spinner: true }, ['installing', 'rgba(255, 255, 255, 0.55)']],
    [{ driver: 'declined' }, { disabled: false, spinner: false }, ['declined', 'rgba(255, 255, 255, 0.55)']],
    [{ driver: 'failed' }, { disabled: false, spinner: false }, ['failed', 'rgb(255, 123, 114)']],
    [{ driver: 'failed', canAdd: false }, null, null],
  ];
  for (const [change, button, expected] of cases) {
    await emit(page, 'vexa://monitors', { ...twoMonitors, ...change });
    await page.clock.runFor(10);
    assert.deepEqual(await addButton(), button, JSON.stringify(change));
    assert.deepEqual(await notice(), expected, JSON.stringify(change));
  }

  await emit(page, 'vexa://settings', { ...fullPc.get_settings.value, menuBar: false });
  await page.clock.runFor(10);
  assert.doesNotMatch(await text(page, '[data-phone="connected"]'), /You can close this window/);
  await clickText(page, 'Stop sharing');
  await page.clock.runFor(10);
  assert.deepEqual((await calls(page, 'set_setting')).at(-1), { setting: { remote: false } });
  await close();
});

test('connected: the list scrolls with faded edges when it is too tall', async () => {
  const many = { ...twoMonitors, monitors: [1, 2, 3, 4, 5, 6, 7, 8].map((id) => ({ ...twoMonitors.monitors[0], id })) };
  const { page, close } = await open({ monitors: { value: many } });
  await page.setViewportSize({ width: 440, height: 600 });
  await page.clock.runFor(50);
  await emit(page, 'vexa://remote', pairing({ connected: ['Pixel 8'] }));
  await page.clock.runFor(10);
  const fade = () => page.getAttribute('[data-monitor-list]', 'data-fade');
  assert.equal(await fade(), 'bottom');
  await page.evaluate(() => { document.querySelector('[data-monitor-list]').scrollTop = 30; });
  await page.waitForFunction(() => document.querySelector('[data-monitor-list]').dataset.fade === 'top bottom');
  await page.evaluate(() => { const l = document.querySelector('[data-monitor-list]'); l.scrollTop = l.scrollHeight; });
  await page.waitForFunction(() => document.querySelector('[data-monitor-list]').dataset.fade === 'top');
  await close();
});

const cardText = (page, card) => text(page, `[data-card="${card}"] [data-text]`);
const cardButtons = (page, card) => buttonTexts(page, `[data-card="${card}"]`);
const spinning = (page, card) => exists(page, `[data-card="${card}"] [data-spinner]`);

test('PC VR card: each status gives its text, spinner and actions, and each action its command', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  assert.equal(await exists(page, '[data-card="pcvr"]'), false, 'unsupported shows nothing');
  const cases = [
    // [status, text, spinner, [[button, command, args]...]]
    [{ kind: 'idle', phone: 'android' }, 'Gets ALVR ready for Android and opens SteamVR.', false, [['Set up', 'pcvr_start', { phone: null }]]],
    [{ kind: 'idle', phone: 'ios' }, 'Gets ALVR ready for iPhone and opens SteamVR.', false, [['Set up', 'pcvr_start', { phone: null }]]],
    [{ kind: 'idle', phone: null }, 'Which phone do you use?', false, [['Android', 'pcvr_start', { phone: 'android' }], ['iPhone', 'pcvr_start', { phone: 'ios' }]]],
    [{ kind: 'noSteamVr' }, 'Install SteamVR in Steam first.', false, [['Get SteamVR', 'pcvr_get_steamvr', {}], ['Try again', 'pcvr_start', { phone: null }]]],
    [{ kind: 'downloading', phone: 'ios', done: 250, total: 1000 }, 'Downloading ALVR… 25%', true, []],
    [{ kind: 'downloading', phone: 'ios', done: 0, total: 0 }, 'Downloading ALVR… 0%', true, []],
    [{ kind: 'downloading', phone: 'ios', done: 7_000_000, total: 0 }, 'Downloading ALVR… 0%', true, []],
    [{ kind: 'starting', phone: 'ios' }, 'Opening SteamVR…', true, []],
    [{ kind: 'ready', phone: 'ios', version: '20.1', steamvr: 'off', playing: false }, 'ALVR for iPhone is ready. Open SteamVR to play.', false, [['Open SteamVR', 'pcvr_open_steamvr', {}]]],
    [{ kind: 'ready', phone: null, version: '20.1', steamvr: 'off', playing: false }, 'ALVR for Android is ready. Open SteamVR to play.', false, [['Open SteamVR', 'pcvr_open_steamvr', {}]]],
    [{ kind: 'ready', phone: 'android', version: '20.1', steamvr: 'opening', playing: false }, 'Opening SteamVR…', true, []],
    [{ kind: 'ready', phone: 'android', version: '20.1', steamvr: 'on', playing: false }, 'SteamVR is ready. Open PC VR in the glasses.', false, [['ALVR settings', 'pcvr_open_dashboard', {}]]],
    [{ kind: 'ready', phone: 'android', version: '20.1', steamvr: 'on', playing: true }, 'Your phone is playing through ALVR.', false, [['ALVR settings', 'pcvr_open_dashboard', {}]]],
    [{ kind: 'failed', phone: 'ios', reason: 'firewall' }, 'Couldn’t open the firewall for ALVR.', false, [['Try again', 'pcvr_start', { phone: 'ios' }]]],
    [{ kind: 'failed', phone: null, reason: 'checksum' }, 'The ALVR download came damaged.', false, [['Try again', 'pcvr_start', { phone: null }]]],
  ];
  for (const [status, expected, spinner, actions] of cases) {
    const label = JSON.stringify(status);
    await emit(page, 'vexa://pcvr', status);
    await page.clock.runFor(10);
    assert.equal(await cardText(page, 'pcvr'), expected, label);
    assert.equal(await spinning(page, 'pcvr'), spinner, label);
    assert.deepEqual(await cardButtons(page, 'pcvr'), actions.map((a) => a[0]), label);
    for (const [button, command, args] of actions) {
      const before = (await calls(page, command)).length;
      await clickText(page, button, '[data-card="pcvr"]');
      await page.clock.runFor(10);
      const sent = await calls(page, command);
      assert.deepEqual(sent.slice(before), [args], `${label} ${button}`);
    }
  }
  const colour = async (status) => {
    await emit(page, 'vexa://pcvr', status);
    await page.clock.runFor(10);
    return page.evaluate(() => getComputedStyle(document.querySelector('[data-card="pcvr"] [data-text]')).color);
  };
  assert.equal(await colour({ kind: 'failed', phone: null, reason: 'download' }), 'rgb(255, 123, 114)');
  assert.equal(await colour({ kind: 'ready', phone: null, version: '1', steamvr: 'on', playing: true }), 'rgb(78, 205, 196)');
  assert.equal(await colour({ kind: 'ready', phone: null, version: '1', steamvr: 'on', playing: false }), 'rgba(255, 255, 255, 0.55)');
  await emit(page, 'vexa://pcvr', { kind: 'unsupported' });
  await page.clock.runFor(10);
  assert.equal(await exists(page, '[data-card="pcvr"]'), false);
  await close();
});

test('PC VR card: never on a Mac; a failed or older answer does not overwrite a newer status', async () => {
  const idle = { kind: 'idle', phone: null };
  const mac = await open({ pcvr_status: { value: idle } }, { userAgent: MAC_UA });
  await mac.page.clock.runFor(50);
  assert.equal(await exists(mac.page, '[data-phone="waiting"]'), true);
  assert.equal(await exists(mac.page, '[data-card="pcvr"]'), false);
  await mac.close();

  // Nor does a failed query, or an answer made before that status, overwrite it.
  for (const older of [{ reject: 'x' }, { value: { kind: 'idle', phone: null } }]) {
    const { page, close } = await open({ pcvr_status: { ...older, delayMs: 500 } });
    await page.clock.runFor(50);
    await emit(page, 'vexa://pcvr', { kind: 'noSteamVr' });
    await page.clock.runFor(600);
    assert.equal(await cardText(page, 'pcvr'), 'Install SteamVR in Steam first.', JSON.stringify(older));
    await close();
  }
});

test('motion-capture card: hidden without a phone; text, title, note and actions by status', async () => {
  const { page, close } = await open();
  await page.clock.runFor(50);
  const idle = fullPc.mocap_status.value;
  const cam = { ...idle, phone: 'Pixel 8', camera: 'Logitech C920', cameras: ['Logitech C920'], fixedExposure: true };
  const cases = [
    // [status, shown, text, title, note, actions]
    [{ ...idle, camera: 'C920', cameras: ['C920', 'Cam B'] }, false],
    [{ ...idle, phone: 'Pixel 8' }, true, 'Connect a USB webcam.', 'Mocap', false, []],
    [{ ...cam, permission: 'ask', step: 'ready' }, true, 'Allow the camera so Vexaro can follow your controllers.', 'Mocap · Logitech C920', false, []],
    [{ ...cam, permission: 'denied', step: 'learn' }, true, 'The camera is blocked: allow Vexaro in System Settings › Privacy & Security › Camera.', 'Mocap · Logitech C920', false, []],
    [{ ...cam, step: 'lens', views: 3, fps: 30 }, true, 'Show your phone to the camera, turning it a little and holding it still in each spot. · 3 photos', 'Mocap · Logitech C920 · 30 fps', false, []],
    [{ ...cam, step: 'lens', views: 0 }, true, 'Show your phone to the camera, turning it a little and holding it still in each spot.', 'Mocap · Logitech C920', false, []],
    [{ ...cam, step: 'learn', fixedExposure: false }, true, 'Hold the Move in front of the camera and learn its light.', 'Mocap · Logitech C920', true, [['Learn its light', 'mocap_calibrate']]],
    [{ ...cam, step: 'light-failed' }, true, 'I couldn\'t find the light: hold the Move in front of the camera and try again.', 'Mocap · Logitech C920', false, [['Learn its light', 'mocap_calibrate']]],
    [{ ...cam, step: 'ready', fps: 60 }, true, 'Following your controllers. Put on your glasses and open your game.', 'Mocap · Logitech C920 · 60 fps', false, [['Learn the light again', 'mocap_calibrate'], ['I moved the camera', 'mocap_moved']]],
    [{ ...cam, step: null }, true, null, 'Mocap · Logitech C920', false, []],
  ];
  for (const [status, shown, body, title, note, actions] of cases) {
    const label = JSON.stringify(status);
    await emit(page, 'vexa://mocap', status);
    await page.clock.runFor(10);
    assert.equal(await exists(page, '[data-card="mocap"]'), shown, label);
    if (!shown) continue;
    assert.equal(await cardText(page, 'mocap'), body, label);
    assert.equal(await text(page, '[data-card="mocap"] div > div'), title, label);
    assert.equal(await exists(page, '[data-card="mocap"] [data-note]'), note, label);
    assert.deepEqual(await cardButtons(page, 'mocap'), actions.map((a) => a[0]), label);
    for (const [button, command] of actions) {
      const before = (await calls(page, command)).length;
      await clickText(page, button, '[data-card="mocap"]');
      await page.clock.runFor(10);
      assert.equal((await calls(page, command)).length, before + 1, `${label} ${button}`);
    }
  }
  const colour = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-card="mocap"] [data-text]')).color);
  await emit(page, 'vexa://mocap', { ...cam, step: 'light-failed' });
  await page.clock.runFor(10);
  assert.equal(await colour(), 'rgb(255, 123, 114)');
  await emit(page, 'vexa://mocap', { ...cam, step: 'ready', seeing: true });
  await page.clock.runFor(10);
  assert.equal(await colour(), 'rgb(78, 205, 196)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('[data-card="mocap"] > span')).color), 'rgb(78, 205, 196)');
  await close();
});

test('the cards show a status sent right after their first replies, however late the subscriptions', async () => {
  const mocap = { ...fullPc.mocap_status.value, phone: 'Pixel 8' };
  const { page, close } = await open(
    {
      pcvr_status: { value: { kind: 'unsupported' }, becomes: { event: 'vexa://pcvr', payload: { kind: 'noSteamVr' } } },
      mocap_status: { value: fullPc.mocap_status.value, becomes: { event: 'vexa://mocap', payload: mocap } },
    },
    { listenDelayMs: 500 },
  );
  const shown = () => ({
    pcvr: document.querySelector('[data-card="pcvr"] [data-text]')?.textContent ?? null,
    mocap: document.querySelector('[data-card="mocap"] [data-text]')?.textContent ?? null,
  });
  const expected = { pcvr: 'Install SteamVR in Steam first.', mocap: 'Connect a USB webcam.' };
  assert.deepEqual(await clockUntil(page, shown, expected), expected);
  await close();
});

test('motion-capture card: two cameras give a list that switches the camera', async () => {
  const status = { ...fullPc.mocap_status.value, phone: 'Pixel 8', camera: 'Cam A', cameras: ['Cam A', 'Cam B'], fixedExposure: true };
  const { page, close } = await open({ mocap_status: { value: status } });
  await page.clock.runFor(50);
  const select = '[data-card="mocap"] select';
  assert.equal(await page.inputValue(select), 'Cam A');
  await page.selectOption(select, 'Cam B');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'mocap_camera'), [{ name: 'Cam B' }]);
  await emit(page, 'vexa://mocap', { ...status, cameras: ['Cam A'] });
  await page.clock.runFor(10);
  assert.equal(await exists(page, select), false);
  await close();
});
