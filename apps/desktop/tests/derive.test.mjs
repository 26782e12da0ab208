// The views' pure rules, as tables.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { BUILD_DIR } from './support/paths.js';

const d = await import(join(BUILD_DIR, 'logic/views/derive.js'));

test('the pairing code splits after half its characters, rounded up', () => {
  const cases = [
    ['123456', '123', '456'],
    ['123 456', '123 ', '456'],
    ['12345', '123', '45'],
    ['7', '7', ''],
    ['', '', ''],
  ];
  for (const [code, first, second] of cases) assert.deepEqual(d.splitCode(code), [first, second], code);
});

test('download percentages never divide by zero and never pass 100', () => {
  const cases = [
    // [done, total, expected]
    [0, 0, 0],
    [5_000_000, 0, 0],
    [0, 1000, 0],
    [333, 1000, 33],
    [335, 1000, 34],
    [1000, 1000, 100],
    [1500, 1000, 100],
  ];
  for (const [done, total, pct] of cases) assert.equal(d.downloadPercent(done, total), pct, `${done}/${total}`);
});

test('a control reads as a percentage of its range; a zero range counts as 1', () => {
  assert.equal(d.rangePercent(5, 0, 9), 56);
  assert.equal(d.rangePercent(0, 0, 9), 0);
  assert.equal(d.rangePercent(4, 4, 4), 0);
  assert.equal(d.rangePercent(0.5, 0, 1), 50);
  assert.equal(d.controlStep('level', 0, 9), 1);
  assert.equal(d.controlStep('range', 0, 50), 0.5);
});

test('the glasses picture follows the head within its reach', () => {
  const cases = [
    // [yaw, pitch, roll, x, y (up), turn]
    [0, 0, 0, 0, 0, 0],
    [10, 0, 0, 3, 0, 0],
    [350, 0, 0, -3, 0, 0],
    [100, 0, 0, 7, 0, 0],
    [-100, 0, 0, -7, 0, 0],
    [-600, 0, 0, 7, 0, 0], // -600 is 120: right, not left
    [720 + 10, 0, 0, 3, 0, 0],
    [180, 0, 0, -7, 0, 0],
    [0, 20, 0, 0, 5, 0],
    [0, -10, 0, 0, -3.5, 0],
    [0, 0, -30, 0, 0, -14],
    [0, 0, 9, 0, 0, 9],
    [null, Number.NaN, null, 0, 0, 0],
  ];
  for (const [yaw, pitch, roll, x, y, turn] of cases) {
    const p = d.placeForPose([yaw, pitch, roll]);
    assert.ok(Math.abs(p.x - x) < 1e-9 && Math.abs(p.y - y) < 1e-9 && Math.abs(p.turn - turn) < 1e-9, `${yaw},${pitch},${roll}: ${JSON.stringify(p)}`);
  }
  assert.deepEqual(d.placeForPose(null), { x: 0, y: 0, turn: 0 });
  assert.equal(d.poseTransform({ x: 3, y: 5, turn: -14 }), 'translate(3px, -5px) rotate(-14deg)');
  assert.equal(d.poseTransform({ x: 0, y: 0, turn: 0 }), 'translate(0px, 0px) rotate(0deg)');
});

const res = (width, height, shape, name, sharpest = false) => ({ width, height, shape, name, sharpest });
const offered = [
  res(1280, 720, 'standard', '720p', true),
  res(1920, 1080, 'standard', '1080p'),
  res(3440, 1440, 'ultrawide', 'UWQHD'),
  res(1080, 1920, 'vertical', '1080p vertical'),
  res(2560, 1080, 'ultrawide', 'UW-FHD'),
];

test('the size picker offers standard then ultrawide sizes, and the own size first when it is none of them', () => {
  const cases = [
    // [width, height, custom value or null]
    [1600, 900, '1600x900'],
    [1920, 1080, null],
    [3440, 1440, null],
    [1080, 1920, '1080x1920'], // vertical sizes are not offered
  ];
  for (const [width, height, custom] of cases) {
    const o = d.pickerOptions({ width, height }, offered);
    assert.equal(o.custom && o.custom.value, custom, `${width}x${height}`);
    if (custom) assert.equal(o.custom.label, null);
    assert.deepEqual(o.standard.map((x) => x.value), ['1280x720', '1920x1080']);
    assert.deepEqual(o.ultrawide.map((x) => x.value), ['3440x1440', '2560x1080']);
    assert.deepEqual(o.standard.map((x) => x.label), [{ sharpest: true }, { name: '1080p' }]);
  }
  assert.deepEqual(d.pickerOptions({ width: 800, height: 600 }, []), {
    custom: { value: '800x600', width: 800, height: 600, label: null },
    standard: [],
    ultrawide: [],
  });
});

test('a picker value reads back only as two numbers joined by "x"', () => {
  const cases = [
    ['1920x1080', [1920, 1080]],
    ['1280x720', [1280, 720]],
    ['1920X1080', null],
    ['1920x', null],
    ['x1080', null],
    ['-1x5', null],
    ['1.5x2', null],
    ['1920x1080x1', null],
    ['', null],
  ];
  for (const [value, expected] of cases) assert.deepEqual(d.parseSize(value), expected, value);
});

test('outstanding permissions keep their order and respect the skips', () => {
  const s = (screenRecording, accessibility, systemAudio) => ({ screenRecording, accessibility, systemAudio });
  const none = { accessibility: false, audio: false };
  const cases = [
    [s(true, true, true), none, []],
    [s(false, false, false), none, ['screen', 'accessibility', 'audio']],
    [s(false, false, false), { accessibility: true, audio: true }, ['screen']],
    [s(true, false, false), { accessibility: false, audio: true }, ['accessibility']],
    [s(true, true, false), none, ['audio']],
  ];
  for (const [status, skipped, kinds] of cases) assert.deepEqual(d.outstandingKinds(status, skipped), kinds, JSON.stringify([status, skipped]));
});

test('a monitor shape fits its box and keeps its proportions', () => {
  assert.deepEqual(d.fitInto(1920, 1080, 124, 70), { width: 124, height: 69.8 });
  assert.deepEqual(d.fitInto(1080, 1920, 124, 70), { width: 39.4, height: 70 });
  assert.deepEqual(d.fitInto(0, 0, 64, 38), { width: 64, height: 38 });
});

test('the pairing error tells a failed start, the pause and a network shut out until a time apart', () => {
  const held = 'teléfonos nuevos de una red rechazados hasta 1970-01-01T00:19:41Z';
  const until = Date.UTC(1970, 0, 1, 0, 19, 41);
  const cases = [
    // [error, now, notice]
    [null, 0, null],
    ['', 0, null],
    ['puerto ocupado', 0, { kind: 'failed' }],
    [42, 0, { kind: 'failed' }],
    ['emparejamiento en pausa: demasiados códigos equivocados', 0, { kind: 'paused' }],
    [held, until - 1, { kind: 'held', until }],
    [held, until, null],
    ['teléfonos nuevos de una red rechazados hasta mañana', 0, null],
  ];
  for (const [error, now, notice] of cases) assert.deepEqual(d.pairingNotice(error, now), notice, `${error} ${now}`);
});

test('a clock time is rounded up to the minute, so that the moment has come by the time read', () => {
  const zone = process.env.TZ;
  process.env.TZ = 'UTC';
  try {
    const cases = [
      // [UTC minutes and seconds after midnight, shown]
      [[19, 41], '00:20'],
      [[20, 0], '00:20'],
      [[20, 1], '00:21'],
      [[59, 30], '01:00'],
    ];
    for (const [[m, s], shown] of cases) assert.equal(d.clockTime(Date.UTC(1970, 0, 1, 0, m, s), 'es'), shown, `${m}:${s}`);
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});
