import { C, FONT_MARK, tint } from './palette.ts';

/** Two amber outlines turned by 7 degrees, the second behind at half opacity. */
export function LogoMark({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" aria-hidden="true" style={{ flex: 'none', display: 'block' }}>
      <g transform="rotate(7 12 12)" stroke={C.amber} strokeWidth="2">
        <rect x="6.5" y="7.5" width="13" height="10" rx="3" opacity="0.5" />
        <rect x="3" y="4.5" width="13" height="10" rx="3" />
      </g>
    </svg>
  );
}

export function Wordmark({ size = 14 }: { size?: number }) {
  return (
    <span
      aria-label="vexaro"
      style={{ fontFamily: FONT_MARK, fontWeight: 600, fontSize: size, letterSpacing: 0.3, lineHeight: 1 }}
    >
      <span style={{ color: C.amber }}>vexa</span>
      <span style={{ color: C.cyan }}>ro</span>
    </span>
  );
}

/** The glasses from the front, drawn on 230 units and scaled to `width`. */
export function GlassesPicture({
  width,
  glow = false,
  cable = false,
  badge = false,
}: {
  width: number;
  glow?: boolean;
  cable?: boolean;
  badge?: boolean;
}) {
  const height = cable ? 150 : 96;
  return (
    <svg
      width={width}
      height={(width * height) / 230}
      viewBox={`0 0 230 ${height}`}
      fill="none"
      aria-hidden="true"
      style={{ display: 'block', overflow: 'visible' }}
    >
      {glow && <ellipse cx="115" cy="52" rx="110" ry="44" fill={tint('cyan', 0.12)} style={{ filter: 'blur(14px)' }} />}
      <path d="M6 34 Q4 26 14 24 L216 24 Q226 26 224 34" stroke={C.hair} strokeWidth="4" strokeLinecap="round" />
      <rect x="18" y="28" width="84" height="50" rx="18" fill="rgba(255,255,255,.05)" stroke={C.text} strokeWidth="4" />
      <rect x="128" y="28" width="84" height="50" rx="18" fill="rgba(255,255,255,.05)" stroke={C.text} strokeWidth="4" />
      <path d="M102 44 Q115 36 128 44" stroke={C.text} strokeWidth="4" strokeLinecap="round" />
      <path d="M30 40 Q40 34 52 36" stroke="rgba(255,255,255,.25)" strokeWidth="3" strokeLinecap="round" />
      <path d="M140 40 Q150 34 162 36" stroke="rgba(255,255,255,.25)" strokeWidth="3" strokeLinecap="round" />
      {cable && (
        <>
          <path d="M214 40 Q228 70 196 96 Q170 116 176 136" stroke={C.hair} strokeWidth="3" strokeLinecap="round" />
          <path
            d="M214 40 Q228 70 196 96 Q170 116 176 136"
            stroke={C.cyan}
            strokeWidth="3"
            strokeLinecap="round"
            strokeDasharray="4 6"
            style={{ animation: 'dash 1s linear infinite' }}
          />
          <rect x="168" y="134" width="16" height="12" rx="3" fill={C.dim} />
        </>
      )}
      {badge && (
        <g style={{ animation: 'pop .45s ease-out both' }}>
          <circle cx="210" cy="20" r="14" fill={C.cyan} />
          <path d="M203 20l5 5 9-10" stroke="#0A0A0F" strokeWidth="3.2" strokeLinecap="round" strokeLinejoin="round" />
        </g>
      )}
    </svg>
  );
}
