// Small pieces that several views draw the same way.
import type { CSSProperties, ReactNode } from 'react';
import { C, TABULAR, tint } from '../look/palette.ts';
import { splitCode } from './derive.ts';

export const MONITOR_GRADIENT =
  'linear-gradient(140deg, rgba(255,180,84,0.30), rgba(167,139,250,0.16) 50%, rgba(78,205,196,0.22))';

/** The pairing code in two halves, a gap of two fifths of the size between. */
export function PairingCode({ code, size }: { code: string; size: number }) {
  const [first, second] = splitCode(code);
  const half: CSSProperties = { whiteSpace: 'pre' };
  return (
    <div
      data-code=""
      style={{
        display: 'flex',
        justifyContent: 'center',
        gap: size * 0.4,
        fontSize: size,
        fontWeight: 700,
        letterSpacing: size * 0.2,
        fontVariantNumeric: TABULAR,
        whiteSpace: 'nowrap',
        lineHeight: 1.1,
        color: C.text,
      }}
    >
      <span data-half="1" style={half}>
        {first}
      </span>
      <span data-half="2" style={half}>
        {second}
      </span>
    </div>
  );
}

/** A strip above a hairline at the bottom of a view. */
export function FootBar({ children, style }: { children: ReactNode; style?: CSSProperties }) {
  return (
    <div
      style={{
        flex: 'none',
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        padding: '12px 20px',
        borderTop: `1px solid ${C.hair2}`,
        fontSize: 12.5,
        lineHeight: 1.45,
        color: C.faint,
        ...style,
      }}
    >
      {children}
    </div>
  );
}

/** Key caps such as ⌃⌥R. */
export function Keys({ keys }: { keys: string }) {
  return (
    <span style={{ display: 'inline-flex', gap: 3 }}>
      {Array.from(keys).map((k, i) => (
        <kbd
          key={i}
          style={{
            minWidth: 18,
            height: 20,
            padding: '0 4px',
            boxSizing: 'border-box',
            display: 'inline-flex',
            alignItems: 'center',
            justifyContent: 'center',
            borderRadius: 5,
            border: `1px solid ${C.hair}`,
            background: 'rgba(255,255,255,.05)',
            fontFamily: 'inherit',
            fontSize: 11,
            color: C.dim,
          }}
        >
          {k}
        </kbd>
      ))}
    </span>
  );
}

export const amberCard: CSSProperties = {
  background: tint('amber', 0.08),
  border: `1px solid ${tint('amber', 0.4)}`,
};
