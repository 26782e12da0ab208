import { useEffect, useRef } from 'react';
import { t } from '../../i18n/text.tsx';
import { Icon } from '../../look/icons.tsx';
import { C, tint } from '../../look/palette.ts';
import { drivePulse, EASE_OUT, type Pulse } from '../../look/pulse.ts';

/** The ring grows by a third while it fades out. */
const HALO: Pulse = {
  periodMs: 2200,
  framesPerSecond: 15,
  easing: EASE_OUT,
  draw: (el, progress) => {
    el.style.transform = `scale(${1 + 0.32 * progress})`;
    el.style.opacity = String(0.55 * (1 - progress));
  },
};

/** A phone outline with a cyan ring pulsing around it, showing this PC's row. */
export function PhonePicture() {
  const ring = useRef<HTMLSpanElement>(null);
  useEffect(() => (ring.current ? drivePulse(ring.current, HALO) : undefined), []);
  return (
    <div style={{ position: 'relative', width: 78, height: 128, flex: 'none', margin: '6px 0' }}>
      <span
        ref={ring}
        data-ring=""
        aria-hidden="true"
        style={{
          position: 'absolute',
          inset: -4,
          borderRadius: 22,
          border: `2px solid ${tint('cyan', 0.5)}`,
        }}
      />
      <div
        style={{
          position: 'absolute',
          inset: 0,
          boxSizing: 'border-box',
          borderRadius: 18,
          border: `2px solid ${C.hair}`,
          background: 'rgba(255,255,255,.04)',
          padding: '16px 8px',
          display: 'flex',
          flexDirection: 'column',
          gap: 6,
        }}
      >
        <div style={{ fontSize: 8.5, fontWeight: 700, color: C.dim, textAlign: 'left', letterSpacing: 0.3 }}>{t('phone.computer')}</div>
        <div
          style={{
            height: 16,
            borderRadius: 5,
            display: 'flex',
            alignItems: 'center',
            padding: '0 4px',
            background: tint('cyan', 0.12),
            border: `1px solid ${tint('cyan', 0.45)}`,
            color: C.cyan,
          }}
        >
          <Icon name="monitor" size={10} stroke={2.2} />
        </div>
        <div style={{ height: 12, borderRadius: 4, background: 'rgba(255,255,255,.06)' }} />
        <div style={{ height: 12, borderRadius: 4, background: 'rgba(255,255,255,.06)' }} />
      </div>
    </div>
  );
}
