import { en } from './dict/en.ts';
import type { Dictionary, TextKey } from './dict/en.ts';
import { es } from './dict/es.ts';
import { ja } from './dict/ja.ts';
import { ko } from './dict/ko.ts';
import { zh } from './dict/zh.ts';

export type { Dictionary, TextKey };

export const LANGUAGES = ['en', 'es', 'ja', 'zh', 'ko'] as const;
export type Lang = (typeof LANGUAGES)[number];

export const DICTIONARIES: Readonly<Record<Lang, Dictionary>> = { en, es, ja, zh, ko };

export type Values = Readonly<Record<string, string | number | null | undefined>>;

function isLang(code: string): code is Lang {
  return (LANGUAGES as readonly string[]).includes(code);
}

/** The query's `lang` wins, then the browser's preferences, then English. */
export function chooseLanguage(
  search: string,
  languages: readonly string[] | undefined,
  language: string | undefined,
): Lang {
  let fromQuery: string | null = null;
  try {
    fromQuery = new URLSearchParams(search).get('lang');
  } catch {
    fromQuery = null;
  }
  const candidates = [fromQuery, ...(languages ?? []), language];
  for (const candidate of candidates) {
    if (!candidate) continue;
    const code = candidate.toLowerCase().split('-')[0];
    if (isLang(code)) return code;
  }
  return 'en';
}

export function isWindowsAgent(userAgent: string): boolean {
  return /windows/i.test(userAgent);
}

// "Mac" reads as consonant-final in Korean, "PC" as vowel-final; the
// longer particle comes first so that 으로 is never read as 으 + 로.
const KOREAN_PARTICLES: Readonly<Record<string, string>> = {
  으로: '로',
  이: '가',
  을: '를',
  은: '는',
  과: '와',
};
const KOREAN_MAC = /(?<![A-Za-z0-9_])Mac(으로|이|을|은|과)/g;

// "la barra de menús" must be tried before "la barra de menú", or the
// plural's "s" would be left behind the replacement.
const MENU_BAR: Readonly<Record<Lang, [RegExp, string]>> = {
  en: [/(?<![A-Za-z0-9_])menu bar(?![A-Za-z0-9_])/g, 'notification area'],
  es: [/la barra de menús|la barra de menú/g, 'el área de notificación'],
  ja: [/メニューバー/g, '通知領域'],
  zh: [/菜单栏/g, '通知区域'],
  ko: [/메뉴 막대/g, '알림 영역'],
};

// Word characters are ASCII only: "Mac’s" and "Mac의" are rewritten,
// "macOS" and "iMac" are not.
const MAC_WORD = /(?<![A-Za-z0-9_])Mac(?![A-Za-z0-9_])/g;

/** The dictionaries are written for a Mac; this gives the Windows wording. */
export function rewordForWindows(text: string, lang: Lang): string {
  let out = text;
  if (lang === 'ko') out = out.replace(KOREAN_MAC, (_m, particle: string) => 'PC' + KOREAN_PARTICLES[particle]);
  const [menuBar, notificationArea] = MENU_BAR[lang];
  out = out.replace(menuBar, notificationArea);
  return out.replace(MAC_WORD, 'PC');
}

const PLACEHOLDER = /\{(\w+)\}/g;

function given(values: Values | undefined, name: string): boolean {
  return values !== undefined && Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined;
}

/**
 * One pass over the text: a value that itself holds "{max}" is not expanded
 * again, and a placeholder with no value stays as written.
 */
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => (given(values, name) ? String(values[name]) : whole));
}

export type Piece = { text: string } | { name: string };

/** The text cut at the placeholders named in `names`; the rest stays text. */
export function splitAt(text: string, names: ReadonlySet<string>): Piece[] {
  const pieces: Piece[] = [];
  let last = 0;
  for (const match of text.matchAll(PLACEHOLDER)) {
    const name = match[1];
    if (!names.has(name)) continue;
    const at = match.index ?? 0;
    if (at > last) pieces.push({ text: text.slice(last, at) });
    pieces.push({ name });
    last = at + match[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last) });
  return pieces;
}

/** The stored text of a key: the language's, else English, else the key itself. */
export function storedText(lang: Lang, key: string): string {
  const own = (DICTIONARIES[lang] as Readonly<Record<string, string>>)[key];
  if (own !== undefined) return own;
  const english = (en as Readonly<Record<string, string>>)[key];
  return english !== undefined ? english : key;
}

export function lookup(lang: Lang, windows: boolean, key: string, values?: Values): string {
  const stored = storedText(lang, key);
  return fill(windows ? rewordForWindows(stored, lang) : stored, values);
}
