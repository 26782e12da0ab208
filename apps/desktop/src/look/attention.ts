/** Marks the document's root while nobody looks at the window. */
export const STILL = 'data-still';

/**
 * Endless animations (the pulsing rings, spinners) pause while nobody looks at the window: it is
 * hidden or has no focus. Painting them costs a core's worth of time without a GPU.
 */
export function pauseWhenUnattended(doc: Document = document, win: Window = window): () => void {
  const root = doc.documentElement;
  const update = () => {
    if (doc.hidden || !doc.hasFocus()) root.setAttribute(STILL, '');
    else root.removeAttribute(STILL);
  };
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  doc.addEventListener('visibilitychange', update);
  update();
  return () => {
    win.removeEventListener('focus', update);
    win.removeEventListener('blur', update);
    doc.removeEventListener('visibilitychange', update);
  };
}
