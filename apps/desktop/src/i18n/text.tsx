import { Fragment, type ReactNode } from 'react';
import { chooseLanguage, isWindowsAgent, lookup, rewordForWindows, splitAt, storedText } from './i18n.ts';
import type { Lang, TextKey, Values } from './i18n.ts';

// Chosen once at start and kept until the page is reloaded.
let chosen: Lang = 'en';
let windows = false;

export function setupLanguage(doc: Document, loc: Location, nav: Navigator): Lang {
  chosen = chooseLanguage(loc.search, nav.languages, nav.language);
  windows = isWindowsAgent(nav.userAgent ?? '');
  doc.documentElement.lang = chosen;
  return chosen;
}

export function currentLanguage(): Lang {
  return chosen;
}

export function onWindows(): boolean {
  return windows;
}

export function t(key: TextKey, values?: Values): string {
  return lookup(chosen, windows, key, values);
}

/** For keys built from a native value (a driver state, a step, a reason). */
export function tDynamic(key: string, values?: Values): string {
  return lookup(chosen, windows, key, values);
}

/** The text with elements in place of the named placeholders; never markup. */
export function tRich(key: TextKey, parts: Readonly<Record<string, ReactNode>>): ReactNode {
  const stored = storedText(chosen, key);
  const text = windows ? rewordForWindows(stored, chosen) : stored;
  const pieces = splitAt(text, new Set(Object.keys(parts)));
  return pieces.map((piece, i) => <Fragment key={i}>{'text' in piece ? piece.text : parts[piece.name]}</Fragment>);
}
