import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { BUILD_DIR } from './support/paths.js';

const { snap, fraction } = await import(join(BUILD_DIR, 'logic/look/snap.js'));

test('slider values snap to the nearer step, to four decimals, inside the range', () => {
  const cases = [
    // [value, min, max, step, expected]
    [6, 0, 9, 1, 6],
    [10, 0, 9, 1, 9],
    [-1, 0, 9, 1, 0],
    [5.49, 0, 9, 1, 5],
    [5.51, 0, 9, 1, 6],
    [0.1 + 0.2, 0, 3, 0.03, 0.3],
    [1.23456, 0, 3, 0.03, 1.23],
    [2.0001, 0, 3, 0.03, 2.01],
    [7, 2, 12, 5, 7],
    [9.4, 2, 12, 5, 7],
    [9.6, 2, 12, 5, 12],
    [4, 4, 4, 0, 4],
    [Number.NaN, 0, 9, 1, 0],
  ];
  for (const [value, min, max, step, expected] of cases) {
    assert.equal(snap(value, min, max, step), expected, `${value} in ${min}..${max} by ${step}`);
  }
  for (let i = 0; i <= 100; i++) {
    const v = snap((i * 3) / 100 + 0.004, 0, 3, 0.03);
    assert.equal(v, Math.round(v * 10000) / 10000);
  }
});

test('a zero-width range never divides by zero', () => {
  assert.equal(fraction(4, 4, 4), 0);
  assert.equal(fraction(5, 0, 9), 5 / 9);
  assert.equal(fraction(12, 0, 9), 1);
});
