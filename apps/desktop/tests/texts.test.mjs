import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { HARNESS_DIST, launch, MAC_UA, openPage, serve, WINDOWS_UA } from './support/page.js';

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

test('the rich text puts a real element in the placeholder, worded for the platform', async () => {
  const cases = [
    ['en-US', WINDOWS_UA, 'With the glasses plugged into the phone, go to Computer. This PC shows up on its own.', 'Computer'],
    ['en-US', MAC_UA, 'With the glasses plugged into the phone, go to Computer. This Mac shows up on its own.', 'Computer'],
    ['ko-KR', WINDOWS_UA, '글래스를 휴대폰에 연결한 채로 컴퓨터 항목으로 가세요. 이 PC는 저절로 나타납니다.', '컴퓨터'],
  ];
  for (const [locale, userAgent, text, bold] of cases) {
    const { page, close } = await openPage(chrome.browser, `${server.origin}/index.html?part=texts`, { locale, userAgent });
    const got = await page.$eval('#rich', (p) => ({
      text: p.textContent,
      bold: [...p.querySelectorAll('b')].map((b) => b.textContent),
      children: p.children.length,
    }));
    assert.deepEqual(got, { text, bold: [bold], children: 1 }, `${locale} ${userAgent.slice(13, 20)}`);
    const blocks = await page.evaluate(() => {
      window.__h.injectStyleBlock();
      return document.querySelectorAll('style#vexa-style').length;
    });
    assert.equal(blocks, 1, 'the style block is added once');
    await close();
  }
});
