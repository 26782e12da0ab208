import { useRef, type CSSProperties, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { Icon, type IconName } from './icons.tsx';
import { C, accentOf, tint } from './palette.ts';
import { fraction, snap } from './snap.ts';

export type ButtonVariant = 'glass' | 'primary' | 'ghost';
export type ButtonSize = 'large' | 'medium' | 'small';

export const BUTTON_SIZES: Readonly<
  Record<ButtonSize, { height: number; padding: number; radius: number; font: number; gap: number; icon: number }>
> = {
  large: { height: 48, padding: 24, radius: 14, font: 15, gap: 9, icon: 18 },
  medium: { height: 36, padding: 14, radius: 11, font: 13, gap: 7, icon: 16 },
  small: { height: 30, padding: 11, radius: 9, font: 12.5, gap: 6, icon: 14 },
};

export function Spinner({ size = 16, color = C.text }: { size?: number; color?: string }) {
  return (
    <span
      data-spinner=""
      aria-hidden="true"
      style={{
        display: 'inline-block',
        flex: 'none',
        boxSizing: 'border-box',
        width: size,
        height: size,
        borderRadius: '50%',
        border: `2px solid ${color}`,
        borderTopColor: 'transparent',
        opacity: 0.8,
        animation: 'spin .7s linear infinite',
      }}
    />
  );
}

export function Button({
  label,
  icon,
  variant = 'glass',
  size = 'medium',
  busy = false,
  disabled = false,
  onClick,
  color,
  title,
  ariaLabel,
  style,
  children,
}: {
  label?: ReactNode;
  icon?: IconName;
  variant?: ButtonVariant;
  size?: ButtonSize;
  busy?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  color?: string;
  title?: string;
  ariaLabel?: string;
  style?: CSSProperties;
  children?: ReactNode;
}) {
  const s = BUTTON_SIZES[size];
  return (
    <button
      type="button"
      className={`btn b-${variant}`}
      disabled={disabled}
      aria-busy={busy || undefined}
      aria-label={ariaLabel}
      title={title}
      onClick={disabled ? undefined : onClick}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        gap: s.gap,
        height: s.height,
        padding: `0 ${s.padding}px`,
        borderRadius: s.radius,
        fontSize: s.font,
        fontWeight: variant === 'primary' ? 700 : 600,
        whiteSpace: 'nowrap',
        ...(color ? { color } : {}),
        ...style,
      }}
    >
      {busy ? <Spinner size={s.icon - 2} color="currentColor" /> : icon ? <Icon name={icon} size={s.icon} stroke={2.1} /> : null}
      {label}
      {children}
    </button>
  );
}

export function StatusDot({ color = C.cyan, size = 8, pulse = false }: { color?: string; size?: number; pulse?: boolean }) {
  return (
    <span style={{ position: 'relative', display: 'inline-block', flex: 'none', width: size, height: size }}>
      {pulse && (
        <span
          data-pulse=""
          style={{
            position: 'absolute',
            inset: 0,
            borderRadius: '50%',
            background: color,
            opacity: 0.35,
            animation: 'pulse 1.8s ease-out infinite',
          }}
        />
      )}
      <span
        style={{
          position: 'absolute',
          inset: 0,
          borderRadius: '50%',
          background: color,
          boxShadow: `0 0 ${size}px ${color}`,
        }}
      />
    </span>
  );
}

export function StatusPill({
  label,
  color = C.cyan,
  caps = false,
  pulse = false,
}: {
  label: ReactNode;
  color?: string;
  caps?: boolean;
  pulse?: boolean;
}) {
  const accent = accentOf(color);
  return (
    <span
      role="status"
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 8,
        padding: caps ? '5px 11px' : '6px 13px',
        borderRadius: 999,
        fontSize: caps ? 12.5 : 14,
        fontWeight: 600,
        letterSpacing: caps ? 0.6 : undefined,
        textTransform: caps ? 'uppercase' : undefined,
        color,
        background: accent ? tint(accent, 0.1) : 'rgba(255,255,255,.06)',
        border: `1px solid ${accent ? tint(accent, 0.35) : C.hair}`,
        maxWidth: '100%',
      }}
    >
      <StatusDot color={color} size={caps ? 6 : 7} pulse={pulse} />
      <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{label}</span>
    </span>
  );
}

export function Switch({
  on,
  onChange,
  label,
  color = C.cyan,
  disabled = false,
}: {
  on: boolean;
  onChange: (next: boolean) => void;
  label: string;
  color?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      className="btn"
      onClick={() => onChange(!on)}
      style={{
        position: 'relative',
        flex: 'none',
        width: 42,
        height: 25,
        padding: 0,
        borderRadius: 999,
        border: 'none',
        background: on ? color : 'rgba(255,255,255,.15)',
      }}
    >
      <span
        style={{
          position: 'absolute',
          top: 2.5,
          left: on ? 19.5 : 2.5,
          width: 20,
          height: 20,
          borderRadius: '50%',
          background: '#fff',
          boxShadow: '0 1px 3px rgba(0,0,0,.35)',
          transition: 'left .18s',
        }}
      />
    </button>
  );
}

const KNOB = 16;

export function Slider({
  value,
  min,
  max,
  step,
  label,
  onChange,
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  label: string;
  onChange: (value: number) => void;
}) {
  const track = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);

  const report = (raw: number): void => {
    const next = snap(raw, min, max, step);
    if (next !== value) onChange(next);
  };
  const fromPointer = (clientX: number): void => {
    const el = track.current;
    if (!el) return;
    const box = el.getBoundingClientRect();
    const usable = Math.max(1, box.width - KNOB);
    const at = Math.min(1, Math.max(0, (clientX - box.left - KNOB / 2) / usable));
    report(min + at * (max - min));
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>): void => {
    if (e.button !== 0) return;
    dragging.current = true;
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // a synthetic pointer cannot be captured; the press still counts
    }
    fromPointer(e.clientX);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>): void => {
    if (dragging.current) fromPointer(e.clientX);
  };
  const onPointerUp = (): void => {
    dragging.current = false;
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>): void => {
    if (e.key === 'ArrowRight' || e.key === 'ArrowUp') report(value + step);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') report(value - step);
    else return;
    e.preventDefault();
  };

  const at = fraction(value, min, max);
  return (
    <div
      ref={track}
      role="slider"
      tabIndex={0}
      aria-label={label}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      className="focus"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onKeyDown={onKeyDown}
      style={{ position: 'relative', flex: 1, minWidth: 60, height: 22, touchAction: 'none', borderRadius: 6 }}
    >
      <div
        style={{
          position: 'absolute',
          left: 0,
          right: 0,
          top: 9,
          height: 4,
          borderRadius: 2,
          background: 'rgba(255,255,255,.10)',
        }}
      >
        <div
          style={{
            width: `calc(${KNOB / 2}px + ${at} * (100% - ${KNOB}px))`,
            height: '100%',
            borderRadius: 2,
            background: C.amber,
            boxShadow: `0 0 10px ${tint('amber', 0.45)}`,
          }}
        />
      </div>
      <div
        style={{
          position: 'absolute',
          top: 3,
          left: `calc(${at} * (100% - ${KNOB}px))`,
          width: KNOB,
          height: KNOB,
          borderRadius: '50%',
          background: '#fff',
          boxShadow: '0 1px 4px rgba(0,0,0,.4)',
        }}
      />
    </div>
  );
}

export function Segmented<V extends string>({
  options,
  value,
  onChange,
}: {
  options: ReadonlyArray<{ value: V; label: string }>;
  value: V;
  onChange: (value: V) => void;
}) {
  const index = Math.max(0, options.findIndex((o) => o.value === value));
  const share = 100 / Math.max(1, options.length);
  return (
    <div
      role="radiogroup"
      style={{
        position: 'relative',
        display: 'flex',
        padding: 3,
        borderRadius: 11,
        background: 'rgba(255,255,255,.05)',
        border: `1px solid ${C.hair2}`,
      }}
    >
      <div
        aria-hidden="true"
        style={{
          position: 'absolute',
          top: 3,
          bottom: 3,
          left: `calc(3px + ${index * share}% - ${(index * 6) / options.length}px)`,
          width: `calc(${share}% - ${6 / options.length}px)`,
          borderRadius: 8,
          background: 'rgba(255,255,255,.11)',
          border: `1px solid ${C.hair}`,
          boxSizing: 'border-box',
          transition: 'left .22s ease',
        }}
      />
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className="btn"
          onClick={() => onChange(o.value)}
          style={{
            position: 'relative',
            flex: 1,
            height: 30,
            border: 'none',
            background: 'transparent',
            color: o.value === value ? C.text : C.dim,
            fontSize: 13,
            fontWeight: 600,
          }}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function SettingsRow({
  label,
  sub,
  control,
  separator = true,
}: {
  label: ReactNode;
  sub?: ReactNode;
  control: ReactNode;
  separator?: boolean;
}) {
  return (
    <div
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 14,
        padding: '12px 0',
        borderBottom: separator ? `1px solid ${C.hair2}` : 'none',
      }}
    >
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 14, fontWeight: 550, color: C.text }}>{label}</div>
        {sub && <div style={{ marginTop: 3, fontSize: 12.5, lineHeight: 1.4, color: C.dim }}>{sub}</div>}
      </div>
      {control}
    </div>
  );
}
