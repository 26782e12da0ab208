// Helpers shared by the whole-view tests.
import { isDeepStrictEqual } from 'node:util';

export const calls = (page, cmd) => page.evaluate((c) => window.__fake.named(c).map((x) => x.args), cmd);
export const allCalls = (page) => page.evaluate(() => window.__fake.calls.map((x) => x.cmd));
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
export const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
export const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
// For a change that the page draws after the test's action: waits until `selector` is present
// or absent as expected, and answers what it last saw. The real-time bound only ends a wait for
// a change that never comes; a loaded machine may take seconds.
export async function settlesTo(page, selector, expected, ms = 30_000) {
  const until = Date.now() + ms;
  for (;;) {
    const seen = await exists(page, selector);
    if (seen === expected || Date.now() > until) return seen;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
// For a state that comes after a chain of replies, events and renders: moves the fake clock on
// in small steps until `read` (run in the page) gives `expected`, and answers what it last gave.
// The real-time bound only ends a wait for a state that never comes.
export async function clockUntil(page, read, expected, { step = 50, ms = 30_000 } = {}) {
  const until = Date.now() + ms;
  for (;;) {
    await page.clock.runFor(step);
    const seen = await page.evaluate(read);
    if (isDeepStrictEqual(seen, expected) || Date.now() > until) return seen;
  }
}
export const reply = (page, cmd, rule) => page.evaluate(([c, r]) => window.__fake.setReply(c, r), [cmd, rule]);
/** Clicks the button whose visible text is exactly `label` inside `scope`. */
export const clickText = (page, label, scope = 'body') =>
  page.evaluate(
    ([l, s]) => {
      const b = [...document.querySelectorAll(`${s} button`)].find((x) => x.textContent.trim() === l);
      if (!b) throw new Error(`no button "${l}" in ${s}`);
      b.click();
    },
    [label, scope],
  );
export const buttonTexts = (page, scope) =>
  page.evaluate((s) => [...document.querySelectorAll(`${s} button`)].map((b) => b.textContent.trim()), scope);
