import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { setupLanguage } from './i18n/text.tsx';
import { pauseWhenUnattended } from './look/attention.ts';
import { injectStyleBlock } from './look/style_block.ts';
import { MainView } from './views/MainView.tsx';
import { PopoverView } from './views/PopoverView.tsx';

export type ViewName = 'main' | 'popover';

export function chooseView(search: string): ViewName {
  return new URLSearchParams(search).get('view') === 'popover' ? 'popover' : 'main';
}

/** Starts the page: language, view, style block, then the view itself. */
export function boot(doc: Document = document, win: Window = window): void {
  setupLanguage(doc, win.location, win.navigator);

  const view = chooseView(win.location.search);
  if (view === 'popover') {
    // Only the popover's rounded card may show on its transparent window.
    for (const el of [doc.documentElement, doc.body, doc.getElementById('root')]) {
      if (el) el.style.background = 'transparent';
    }
  }

  injectStyleBlock(doc);
  pauseWhenUnattended(doc, win);

  const root = doc.getElementById('root');
  if (!root) throw new Error('root element missing');

  createRoot(root).render(<StrictMode>{view === 'popover' ? <PopoverView /> : <MainView />}</StrictMode>);
}
