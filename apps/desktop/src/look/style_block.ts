import { STILL } from './attention.ts';
import { C } from './palette.ts';

export const STYLE_ID = 'vexa-style';

const CSS = `
@keyframes pulse { 0% { transform: scale(.8); opacity: .5; } 70% { transform: scale(2.4); opacity: 0; } 100% { transform: scale(2.4); opacity: 0; } }
@keyframes flyin { from { transform: translateY(14px) scale(.96); opacity: 0; } to { transform: none; opacity: 1; } }
@keyframes spin { to { transform: rotate(360deg); } }
@keyframes dash { to { stroke-dashoffset: -20; } }
@keyframes draw { to { stroke-dashoffset: 0; } }
@keyframes pop { 0% { transform: scale(.6); opacity: 0; } 70% { transform: scale(1.08); opacity: 1; } 100% { transform: scale(1); } }
@keyframes fade { from { opacity: 0; } to { opacity: 1; } }
@keyframes sheet { from { transform: translateY(12px) scale(.98); opacity: 0; } to { transform: none; opacity: 1; } }
@keyframes float { 0%, 100% { transform: translateY(0); } 50% { transform: translateY(-4px); } }
@keyframes reticle { 0%, 100% { opacity: .35; } 50% { opacity: 1; } }
@keyframes sheen { from { background-position: -200% 0; } to { background-position: 200% 0; } }
@keyframes plug { 0%, 100% { transform: translateX(0); } 50% { transform: translateX(3px); } }
@keyframes spark { 0% { opacity: 0; transform: scale(.4); } 50% { opacity: 1; } 100% { opacity: 0; transform: scale(1.4); } }
@keyframes breathe { 0%, 100% { opacity: .6; } 50% { opacity: 1; } }

[${STILL}] [style*="infinite"] { animation-play-state: paused !important; }

.scroll { overflow-y: auto; }
.scroll::-webkit-scrollbar { width: 8px; }
.scroll::-webkit-scrollbar-track { background: transparent; }
.scroll::-webkit-scrollbar-thumb { background: ${C.hair}; border-radius: 8px; }

.btn {
  transition: color .15s, background-color .15s, border-color .15s, box-shadow .15s, opacity .15s, transform .1s;
  font-family: inherit;
  cursor: default;
}
.btn:not(:disabled):active { transform: scale(.97); }
.btn:disabled { opacity: .42; cursor: default; }
.btn:focus-visible, .focus:focus-visible { outline: 2px solid rgba(255,180,84,.75); outline-offset: 2px; }
.btn:focus:not(:focus-visible) { outline: none; }

.b-primary { background: ${C.amber}; color: #0A0A0F; border: 1px solid transparent; box-shadow: 0 6px 22px rgba(255,180,84,.28); }
.b-primary:not(:disabled):hover { filter: brightness(1.06); }
.b-glass { background: rgba(255,255,255,.07); color: ${C.text}; border: 1px solid ${C.hair}; }
.b-glass:not(:disabled):hover { background: rgba(255,255,255,.11); }
.b-ghost { background: transparent; color: ${C.dim}; border: 1px solid transparent; }
.b-ghost:not(:disabled):hover { background: rgba(255,255,255,.06); color: ${C.text}; }

.card { transition: transform .2s, border-color .2s; }
.card:hover { transform: translateY(-2px); border-color: rgba(255,255,255,.16) !important; }
.reveal { opacity: .4; transition: opacity .15s; }
.card:hover .reveal, .reveal:focus-visible { opacity: 1; }

.add { transition: border-color .15s, color .15s; }
.add:not(:disabled):hover { border-color: ${C.amber} !important; color: ${C.text}; }
.add:not(:disabled):hover .add-badge { background: ${C.amber}; color: #0A0A0F; border-color: ${C.amber}; }

.pick { position: relative; transition: background-color .15s, border-color .15s; }
.pick:hover, .pick:focus-within { background: rgba(255,255,255,.09) !important; border-color: rgba(255,255,255,.2) !important; }
.select { position: absolute; inset: 0; width: 100%; height: 100%; opacity: 0; margin: 0; border: 0; appearance: none; font: inherit; }

@media (prefers-reduced-motion: reduce) {
  *, *::before, *::after {
    animation-duration: .001ms !important;
    animation-iteration-count: 1 !important;
    transition-duration: .001ms !important;
  }
}
`;

/** Adds the page's style block once; a second call finds it and does nothing. */
export function injectStyleBlock(doc: Document): void {
  if (doc.getElementById(STYLE_ID)) return;
  const style = doc.createElement('style');
  style.id = STYLE_ID;
  style.textContent = CSS;
  doc.head.appendChild(style);
}
