import type { ReactElement } from 'react';

export type IconName =
  | 'glasses'
  | 'monitor'
  | 'window'
  | 'phone'
  | 'gear'
  | 'refresh'
  | 'sun'
  | 'recenter'
  | 'check'
  | 'chevD'
  | 'plus'
  | 'minus'
  | 'info'
  | 'power'
  | 'eye'
  | 'vol'
  | 'wifi'
  | 'x';

// Line drawings on a 24 x 24 grid; stroke and colour come from the <svg>.
const SHAPES: Readonly<Record<IconName, ReactElement>> = {
  glasses: (
    <>
      <rect x="2.5" y="8" width="8" height="7" rx="2.5" />
      <rect x="13.5" y="8" width="8" height="7" rx="2.5" />
      <path d="M10.5 11h3M2.5 10L1 8.5M21.5 10L23 8.5" />
    </>
  ),
  monitor: (
    <>
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M9 20h6M12 16v4" />
    </>
  ),
  window: (
    <>
      <rect x="3" y="4.5" width="18" height="15" rx="2" />
      <path d="M3 9h18M6.5 6.8h.01M9 6.8h.01" />
    </>
  ),
  phone: (
    <>
      <rect x="7" y="2.5" width="10" height="19" rx="2.5" />
      <path d="M11 18.5h2" />
    </>
  ),
  gear: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
    </>
  ),
  refresh: (
    <>
      <path d="M20 12a8 8 0 1 1-2.34-5.66" />
      <path d="M20 4v5h-5" />
    </>
  ),
  sun: (
    <>
      <circle cx="12" cy="12" r="4" />
      <path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
    </>
  ),
  recenter: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M4 8V5a1 1 0 0 1 1-1h3M16 4h3a1 1 0 0 1 1 1v3M20 16v3a1 1 0 0 1-1 1h-3M8 20H5a1 1 0 0 1-1-1v-3" />
    </>
  ),
  check: <path d="M4.5 12.5l5 5L19.5 7" />,
  chevD: <path d="M6 9l6 6 6-6" />,
  plus: <path d="M12 5v14M5 12h14" />,
  minus: <path d="M5 12h14" />,
  info: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5M12 8h.01" />
    </>
  ),
  power: <path d="M12 3v8M7.1 6.1a8 8 0 1 0 9.8 0" />,
  eye: (
    <>
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  vol: (
    <>
      <path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z" />
      <path d="M15.5 9a4 4 0 0 1 0 6M18.3 6.3a8 8 0 0 1 0 11.4" />
    </>
  ),
  wifi: (
    <>
      <path d="M2.5 9a14 14 0 0 1 19 0M5.5 12.5a9.5 9.5 0 0 1 13 0M8.7 16a5 5 0 0 1 6.6 0" />
      <path d="M12 19.5h.01" />
    </>
  ),
  x: <path d="M6 6l12 12M18 6L6 18" />,
};

export const ICON_NAMES = Object.keys(SHAPES) as IconName[];

export function Icon({
  name,
  size = 18,
  stroke = 1.8,
  color,
}: {
  name: IconName;
  size?: number;
  stroke?: number;
  color?: string;
}) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      data-icon={name}
      style={{ flex: 'none', display: 'block', color }}
    >
      {SHAPES[name]}
    </svg>
  );
}
