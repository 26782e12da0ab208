import { useState, type ReactNode } from 'react';
import { call } from '../../bridge/commands.ts';
import { useEvents } from '../../bridge/events.ts';
import { mocapIdle, pcvrUnsupported } from '../../bridge/fallbacks.ts';
import type { MocapStatus, PcvrStatus } from '../../bridge/types.ts';
import { onWindows, tDynamic, t } from '../../i18n/text.tsx';
import { Button, Spinner } from '../../look/controls.tsx';
import { Icon } from '../../look/icons.tsx';
import { C } from '../../look/palette.ts';
import { useAlive } from '../../state/alive.ts';
import { useNewest } from '../../state/newest.ts';
import { isRecord } from '../../state/shape.ts';
import { mocapLine, pcvrRow, type Tone } from '../derive.ts';

const TONE: Readonly<Record<Tone, string>> = { dim: C.dim, cyan: C.cyan, red: C.red };

// A failed query, or one older than the last event, leaves the card as it was; the next event or
// the next time the card is shown puts it right.
const FAILED = Symbol('failed');

function useCardStatus<T>(command: 'pcvr_status' | 'mocap_status', event: 'vexa://pcvr' | 'vexa://mocap', initial: () => T): T {
  const alive = useAlive();
  const newest = useNewest();
  const [status, setStatus] = useState<T>(initial);
  useEvents(
    {
      [event]: (status: T) => {
        newest.event();
        if (isRecord(status)) setStatus(status);
      },
    },
    () => {
      const fresh = newest.query();
      void call<T | typeof FAILED>(command, {}, FAILED).then((reply) => {
        if (alive.current && fresh() && isRecord(reply)) setStatus(reply as T);
      });
    },
  );
  return status;
}

function CardBox({ name, iconColor, children }: { name: string; iconColor: string; children: ReactNode }) {
  return (
    <div
      role="status"
      data-card={name}
      style={{
        display: 'flex',
        gap: 12,
        alignItems: 'flex-start',
        padding: '12px 14px',
        borderRadius: 14,
        background: 'rgba(255,255,255,.04)',
        border: '1px solid rgba(255,255,255,.08)',
        textAlign: 'left',
      }}
    >
      <span style={{ color: iconColor, marginTop: 1 }}>
        <Icon name="eye" size={18} />
      </span>
      <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 4 }}>{children}</div>
    </div>
  );
}

const small = { fontSize: 12.5, height: 28 } as const;

export function PcvrCard() {
  const status = useCardStatus<PcvrStatus>('pcvr_status', 'vexa://pcvr', pcvrUnsupported);
  const row = pcvrRow(status, onWindows());
  if (!row) return null;
  const buttons = row.actions.filter((a) => !('link' in a && a.link));
  const links = row.actions.filter((a) => 'link' in a && a.link);
  const send = (a: (typeof row.actions)[number]): void => {
    void call(a.command, a.command === 'pcvr_start' ? { phone: a.phone } : {}, null);
  };
  return (
    <CardBox name="pcvr" iconColor={C.cyan}>
      <div style={{ fontSize: 13.5, fontWeight: 700, color: C.text }}>{t('pcvr.title')}</div>
      <div data-text="" style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12.5, lineHeight: 1.45, color: TONE[row.tone] }}>
        <span>{tDynamic(row.key, row.values)}</span>
        {row.busy && <Spinner size={12} color={C.dim} />}
      </div>
      {links.map((a) => (
        <button
          key={a.label}
          type="button"
          className="btn focus"
          onClick={() => send(a)}
          style={{ alignSelf: 'flex-start', padding: 0, border: 'none', background: 'none', color: C.dim, fontSize: 12, textDecoration: 'underline' }}
        >
          {tDynamic(a.label)}
        </button>
      ))}
      {buttons.length > 0 && (
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6, marginLeft: -8 }}>
          {buttons.map((a) => (
            <Button
              key={a.label}
              variant="ghost"
              size="small"
              style={small}
              label={'literal' in a && a.literal ? a.label : tDynamic(a.label)}
              onClick={() => send(a)}
            />
          ))}
        </div>
      )}
    </CardBox>
  );
}

export function MocapCard() {
  const status = useCardStatus<MocapStatus>('mocap_status', 'vexa://mocap', mocapIdle);
  const line = mocapLine(status);
  if (!line) return null;
  const camera = status.camera ?? null;
  return (
    <CardBox name="mocap" iconColor={status.seeing ? C.cyan : C.faint}>
      <div style={{ fontSize: 13.5, fontWeight: 700, color: C.text }}>
        {t('mocap.title')}
        {camera !== null && (
          <span data-title-extra="" style={{ fontWeight: 450, color: C.faint }}>
            {' · '}
            {camera}
            {status.fps ? ` · ${status.fps} fps` : ''}
          </span>
        )}
      </div>
      {line.key !== null && (
        <div data-text="" style={{ fontSize: 12.5, lineHeight: 1.45, color: TONE[line.tone] }}>
          {tDynamic(line.key)}
          {line.photos !== null ? ` · ${t('mocap.photos', { n: line.photos })}` : ''}
        </div>
      )}
      {camera !== null && !status.fixedExposure && (
        <div data-note="" style={{ fontSize: 11.5, lineHeight: 1.4, color: C.faint }}>
          {t('mocap.autoExposure')}
        </div>
      )}
      {status.cameras.length > 1 && (
        <select
          aria-label={t('mocap.title')}
          value={camera ?? ''}
          onChange={(e) => void call('mocap_camera', { name: e.target.value }, null)}
          style={{
            alignSelf: 'flex-start',
            maxWidth: '100%',
            marginTop: 2,
            padding: '3px 6px',
            borderRadius: 7,
            border: `1px solid ${C.hair}`,
            background: 'rgba(255,255,255,.06)',
            color: C.text,
            fontFamily: 'inherit',
            fontSize: 12,
          }}
        >
          {camera === null && <option value="" />}
          {status.cameras.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      )}
      {line.actions.length > 0 && (
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6, marginLeft: -8 }}>
          {line.actions.map((a) => (
            <Button key={a.label} variant="ghost" size="small" style={small} label={tDynamic(a.label)} onClick={() => void call(a.command, {}, null)} />
          ))}
        </div>
      )}
    </CardBox>
  );
}
