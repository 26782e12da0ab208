import { STILL } from './attention.ts';

/**
 * An endless pulse driven by a timer at a modest frame rate instead of a CSS animation. Without a
 * GPU, WebKit repaints a CSS animation at the display's rate and every repaint has a large fixed
 * cost; a slow pulse moves about a pixel a frame at most at this rate, so it looks the same for a
 * fraction of the work. Like the CSS animations (attention.ts) it stands still while nobody looks
 * at the window, and it stays at rest for users who ask for reduced motion.
 */
export interface Pulse {
  readonly periodMs: number;
  readonly framesPerSecond: number;
  /** Draws the pulse at `progress` (0 to 1 through one period, eased). */
  readonly draw: (el: HTMLElement, progress: number) => void;
  /** The timing of one period, as CSS's cubic-bezier() control points. */
  readonly easing: readonly [number, number, number, number];
}

/** CSS's ease-out. */
export const EASE_OUT = [0, 0, 0.58, 1] as const;

/** The eased progress at `x` (0 to 1) of the cubic Bézier timing curve (x1, y1, x2, y2). */
export function bezierAt([x1, y1, x2, y2]: readonly [number, number, number, number], x: number): number {
  const coordinate = (a: number, b: number, t: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  // x(t) rises monotonically for control points within [0, 1]; bisection finds t to well below a pixel.
  let low = 0;
  let high = 1;
  for (let i = 0; i < 24; i++) {
    const mid = (low + high) / 2;
    if (coordinate(x1, x2, mid) < x) low = mid;
    else high = mid;
  }
  return coordinate(y1, y2, (low + high) / 2);
}

/** Starts `pulse` on `el`; the returned function stops it for good. */
export function drivePulse(
  el: HTMLElement,
  pulse: Pulse,
  doc: Document = document,
  win: Window & typeof globalThis = window,
): () => void {
  const root = doc.documentElement;
  const reduced = win.matchMedia('(prefers-reduced-motion: reduce)');
  let timer: number | undefined;
  let stopped = false;
  const resting = () => root.hasAttribute(STILL) || reduced.matches;

  const frame = () => {
    timer = undefined;
    if (resting()) return;
    const now = win.performance.now();
    pulse.draw(el, bezierAt(pulse.easing, (now % pulse.periodMs) / pulse.periodMs));
    // The next frame falls on the frame grid, so a late timer does not drift the rate down; a grid
    // point less than a millisecond away (rounding) is this frame's own.
    const step = 1000 / pulse.framesPerSecond;
    const wait = step - (now % step);
    timer = win.setTimeout(frame, wait < 1 ? wait + step : wait);
  };
  const update = () => {
    if (stopped) return;
    if (reduced.matches) {
      el.style.removeProperty('transform');
      el.style.removeProperty('opacity');
    }
    if (!resting() && timer === undefined) frame();
  };

  const watch = new win.MutationObserver(update);
  watch.observe(root, { attributes: true, attributeFilter: [STILL] });
  reduced.addEventListener('change', update);
  update();
  return () => {
    stopped = true;
    watch.disconnect();
    reduced.removeEventListener('change', update);
    if (timer !== undefined) win.clearTimeout(timer);
    timer = undefined;
  };
}
