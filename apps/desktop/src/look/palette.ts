export const C = {
  text: 'rgba(255,255,255,0.94)',
  dim: 'rgba(255,255,255,0.55)',
  faint: 'rgba(255,255,255,0.32)',
  hair: 'rgba(255,255,255,0.14)',
  hair2: 'rgba(255,255,255,0.07)',
  elevated: 'rgba(20,20,27,0.90)',
  amber: '#FFB454',
  cyan: '#4ECDC4',
  red: '#FF7B72',
  background: '#0A0A0F',
} as const;

const RGB: Readonly<Record<'amber' | 'cyan' | 'red', string>> = {
  amber: '255,180,84',
  cyan: '78,205,196',
  red: '255,123,114',
};

export type Accent = keyof typeof RGB;

/** An accent at the given opacity, for tinted surfaces and their borders. */
export function tint(accent: Accent, alpha: number): string {
  return `rgba(${RGB[accent]},${alpha})`;
}

/** The accent named by a colour value, if it is one of the three. */
export function accentOf(color: string): Accent | null {
  if (color === C.amber) return 'amber';
  if (color === C.cyan) return 'cyan';
  if (color === C.red) return 'red';
  return null;
}

export const FONT_TEXT = '"Inter Variable", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';
export const FONT_MARK = '"Quicksand Variable", "Inter Variable", sans-serif';
export const TABULAR = 'tabular-nums';
