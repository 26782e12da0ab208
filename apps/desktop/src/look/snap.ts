/**
 * A slider value snapped to its step, rounded to four decimals and kept in
 * range. A zero or negative step leaves the value unsnapped.
 */
export function snap(value: number, min: number, max: number, step: number): number {
  if (!Number.isFinite(value)) return min;
  const stepped = step > 0 ? min + Math.round((value - min) / step) * step : value;
  const rounded = Math.round(stepped * 10000) / 10000;
  return Math.min(max, Math.max(min, rounded));
}

/** Where a value sits along the range, 0..1; a zero-width range counts as 1. */
export function fraction(value: number, min: number, max: number): number {
  const range = max - min || 1;
  return Math.min(1, Math.max(0, (value - min) / range));
}
