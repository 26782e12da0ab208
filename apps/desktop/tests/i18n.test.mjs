// The dictionaries, the language choice and the Windows wording, on the
// compiled logic modules directly (no browser).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { APP_DIR, BUILD_DIR } from './support/paths.js';

const i18n = await import(join(BUILD_DIR, 'logic/i18n/i18n.js'));
const { DICTIONARIES, LANGUAGES, chooseLanguage, fill, lookup, rewordForWindows, splitAt } = i18n;
const english = JSON.parse(readFileSync(join(APP_DIR, 'tests/fixtures/english-texts.json'), 'utf8'));

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('five dictionaries with the same 159 keys in the same order and the same placeholders', () => {
  assert.deepEqual([...LANGUAGES], ['en', 'es', 'ja', 'zh', 'ko']);
  const keys = Object.keys(DICTIONARIES.en);
  assert.equal(keys.length, 159);
  for (const lang of LANGUAGES) {
    assert.deepEqual(Object.keys(DICTIONARIES[lang]), keys, lang);
    for (const key of keys) {
      const text = DICTIONARIES[lang][key];
      assert.ok(typeof text === 'string' && text.trim().length > 0, `${lang} ${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(DICTIONARIES.en[key]), `${lang} ${key}`);
      assert.doesNotMatch(text, /\{(?!\w+\})|(?<!\{\w*)\}/, `${lang} ${key} has a stray brace`);
    }
  }
  const withPlaceholders = Object.fromEntries(
    keys.filter((k) => placeholders(DICTIONARIES.en[k]).length).map((k) => [k, placeholders(DICTIONARIES.en[k])]),
  );
  assert.deepEqual(withPlaceholders, {
    'perm.step': ['n', 'total'],
    'monitors.count': ['max', 'n'],
    'monitors.onScreen': ['n'],
    'monitor.name': ['n'],
    'monitor.limit': ['max'],
    'anchor.switching': ['mode'],
    'settings.version': ['v'],
    'phone.waitSub': ['computer'],
    'phone.wants': ['device'],
    'phone.held': ['time'],
    'phone.onPill': ['device'],
    'pcvr.downloading': ['pct'],
    'pcvr.readyOff': ['phone'],
    'mocap.photos': ['n'],
  });
});

test('the English texts are the product texts, character for character', () => {
  assert.equal(Object.keys(english).length, 132);
  for (const [key, text] of Object.entries(english)) assert.equal(DICTIONARIES.en[key], text, key);
  const own = Object.keys(DICTIONARIES.en).filter((k) => !(k in english));
  // Beside the permission and welcome steps, only the paused pairing's line and that of a network
  // shut out are the page's own.
  assert.deepEqual(
    own.filter((k) => !['perm', 'welcome'].includes(k.split('.')[0])),
    ['phone.paused', 'phone.held'],
  );
});

test('the key groups and the keys built from native values are all there', () => {
  const keys = Object.keys(DICTIONARIES.en);
  const groups = {};
  for (const k of keys) groups[k.split('.')[0]] = (groups[k.split('.')[0]] ?? 0) + 1;
  assert.deepEqual(groups, {
    perm: 19, status: 5, action: 6, control: 1, monitors: 6, monitor: 5, anchor: 5, driver: 4, res: 4,
    settings: 14, update: 4, pop: 7, phone: 23, welcome: 6, arrive: 2, run: 8, pcvr: 21, mocap: 19,
  });
  const dynamic = [
    ...['android', 'ios'].map((p) => `pcvr.sub.${p}`),
    ...['download', 'checksum', 'extract', 'declined', 'firewall', 'steamvr'].map((r) => `pcvr.fail.${r}`),
    ...['missing', 'installing', 'declined', 'failed'].map((s) => `driver.${s}`),
    ...['camera', 'lens', 'pair', 'no-phone', 'power', 'learn', 'light', 'light-failed', 'place', 'ready'].map(
      (s) => `mocap.step.${s}`,
    ),
  ];
  for (const k of dynamic) assert.ok(keys.includes(k), k);
});

test('language choice: the query first, then the browser list, then its language, else English', () => {
  const cases = [
    ['?lang=ko-KR', ['de-DE', 'en-US'], 'de-DE', 'ko'],
    ['?lang=fr', ['de-DE'], 'de-DE', 'en'],
    ['?lang=fr', ['de-DE', 'ja-JP'], 'de-DE', 'ja'],
    ['', ['zh-TW'], 'zh-TW', 'zh'],
    ['', ['es-419'], 'es-419', 'es'],
    ['', [], 'KO', 'ko'],
    ['', undefined, undefined, 'en'],
    ['?lang=', ['', 'pt-BR'], 'es', 'es'],
    ['?view=popover&lang=JA', ['en-US'], 'en-US', 'ja'],
    ['', ['en-GB', 'es-ES'], 'es-ES', 'en'],
  ];
  for (const [search, languages, language, expected] of cases) {
    assert.equal(chooseLanguage(search, languages, language), expected, `${search} ${languages} ${language}`);
  }
});

test('Windows wording and placeholders', () => {
  const cases = [
    // [lang, windows, key or raw text, values, expected]
    ['en', true, 'settings.menuBar', undefined, 'Show in the notification area'],
    ['en', true, 'phone.closeHint', undefined, 'You can close this window: Vexaro stays in the notification area.'],
    ['en', true, 'phone.visible', undefined, 'This PC is visible on your network'],
    ['en', true, 'phone.sound', undefined, 'The PC’s sound plays in the glasses.'],
    ['en', false, 'phone.visible', undefined, 'This Mac is visible on your network'],
    ['en', true, 'monitors.count', { n: 2, max: 6 }, '2 of 6'],
    ['en', true, 'settings.version', undefined, 'Version {v}'],
    ['en', true, 'settings.version', { other: 1 }, 'Version {v}'],
    ['en', true, 'phone.wants', { device: 'Mac mini' }, 'Mac mini wants to connect'],
    ['en', true, 'phone.wants', { device: 'x {device} {max}' }, 'x {device} {max} wants to connect'],
    ['en', true, 'monitors.count', { n: '{max}', max: 6 }, '{max} of 6'],
    ['en', true, 'no.such.key', undefined, 'no.such.key'],
    ['ko', true, 'phone.visible', undefined, '이 PC가 네트워크에 표시되고 있습니다'],
    ['ko', true, 'phone.error', undefined, '켜지 못했습니다. 다른 Vexaro가 이미 이 PC를 공유하고 있을 수 있습니다.'],
    ['ko', true, 'settings.login', undefined, 'PC와 함께 시작'],
    ['ko', true, 'settings.menuBar', undefined, '알림 영역에 표시'],
    ['ko', false, 'settings.menuBar', undefined, '메뉴 막대에 표시'],
    ['es', true, 'settings.menuBar', undefined, 'Mostrar en el área de notificación'],
    ['es', false, 'settings.menuBar', undefined, 'Mostrar en la barra de menús'],
    ['ja', true, 'settings.menuBar', undefined, '通知領域に表示'],
    ['zh', true, 'settings.menuBar', undefined, '在通知区域中显示'],
    ['zh', true, 'action.preview', undefined, '在这台 PC 上预览'],
    ['ja', true, 'action.preview', undefined, 'このPCでプレビュー'],
  ];
  for (const [lang, windows, key, values, expected] of cases) {
    assert.equal(lookup(lang, windows, key, values), expected, `${lang} ${windows} ${key}`);
  }
  const raw = [
    ['ko', 'Mac으로 보내기, Mac이, Mac을, Mac은, Mac과, Mac의, Mac에서', 'PC로 보내기, PC가, PC를, PC는, PC와, PC의, PC에서'],
    ['es', 'en la barra de menús y en la barra de menú', 'en el área de notificación y en el área de notificación'],
    ['en', 'macOS, iMac, Macs, Mac’s, Mac_1, (Mac)', 'macOS, iMac, Macs, PC’s, Mac_1, (PC)'],
    ['en', 'the menu bar, menu barrier, a menu bars', 'the notification area, menu barrier, a menu bars'],
  ];
  for (const [lang, text, expected] of raw) assert.equal(rewordForWindows(text, lang), expected, text);
});

test('on Windows no text of any language still names the Mac, its menu bar or a wrong particle', () => {
  const menuBar = { en: /menu bar/, es: /barra de men/, ja: /メニューバー/, zh: /菜单栏/, ko: /메뉴 막대/ };
  for (const lang of LANGUAGES) {
    for (const [key, text] of Object.entries(DICTIONARIES[lang])) {
      const shown = lookup(lang, true, key);
      assert.doesNotMatch(shown, /(?<![A-Za-z0-9_])Mac(?![A-Za-z0-9_])/, `${lang} ${key}`);
      assert.doesNotMatch(shown, menuBar[lang], `${lang} ${key}`);
      if (lang === 'ko') {
        assert.doesNotMatch(shown, /(PC|Vexaro)(으로|이|을|은|과)(?![가-힣])/, `${key}: consonant particle after a vowel`);
        assert.doesNotMatch(text, /알림 영역|Mac(이[에었]|이라)/, `${key}: a form the rewording breaks`);
        assert.doesNotMatch(text, /메뉴 막대[를을가이는은와과로]/, `${key}: a particle that changes with the rewording`);
      }
      if (lang === 'es') assert.doesNotMatch(text, /\ba la barra de men/, `${key}: "a el" after the rewording`);
    }
  }
});

test('the rich split keeps the text around the named placeholder only', () => {
  assert.deepEqual(splitAt('go to {computer}. {n} left', new Set(['computer'])), [
    { text: 'go to ' },
    { name: 'computer' },
    { text: '. {n} left' },
  ]);
  assert.deepEqual(splitAt('{a}{a}', new Set(['a'])), [{ name: 'a' }, { name: 'a' }]);
  assert.equal(fill('{n} of {max}'), '{n} of {max}');
});
