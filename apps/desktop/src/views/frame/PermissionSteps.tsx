import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { call } from '../../bridge/commands.ts';
import { ACCESSIBILITY_SKIPPED, SYSTEM_AUDIO_SKIPPED, writeStored } from '../../bridge/storage.ts';
import type { PermissionKind, PermissionsStatus } from '../../bridge/types.ts';
import { t } from '../../i18n/text.tsx';
import type { TextKey } from '../../i18n/i18n.ts';
import { Button, StatusDot } from '../../look/controls.tsx';
import { Icon } from '../../look/icons.tsx';
import { C, tint } from '../../look/palette.ts';
import { useAlive } from '../../state/alive.ts';
import { isGranted } from '../derive.ts';

export const PERMISSION_POLL_MS = 1000;
export const PERMISSION_NEXT_MS = 1400;

type Phase = 'idle' | 'waiting' | 'done';

const TEXTS: Readonly<Record<PermissionKind, { title: TextKey; why: TextKey; button: TextKey; skip?: TextKey; skipNote?: TextKey }>> = {
  screen: { title: 'perm.screen.title', why: 'perm.screen.why', button: 'perm.screen.button' },
  accessibility: { title: 'perm.ax.title', why: 'perm.ax.why', button: 'perm.ax.button', skip: 'perm.ax.skip', skipNote: 'perm.ax.skipNote' },
  audio: { title: 'perm.audio.title', why: 'perm.audio.why', button: 'perm.audio.button', skip: 'perm.audio.skip', skipNote: 'perm.audio.skipNote' },
};

const SKIP_KEY: Partial<Record<PermissionKind, string>> = { accessibility: ACCESSIBILITY_SKIPPED, audio: SYSTEM_AUDIO_SKIPPED };

// A failed status query says nothing about the permission: it must not
// count as granted.
const UNKNOWN = Symbol('unknown');

export function PermissionSteps({
  kinds,
  initial,
  onFinish,
}: {
  kinds: readonly PermissionKind[];
  initial: PermissionsStatus;
  onFinish: (latest: PermissionsStatus) => void;
}) {
  const alive = useAlive();
  const [index, setIndex] = useState(0);
  const [phase, setPhase] = useState<Phase>('idle');
  const latest = useRef(initial);
  const finish = useRef(onFinish);
  finish.current = onFinish;
  const kind = kinds[index];

  const moveOn = useCallback(() => {
    for (let next = index + 1; next < kinds.length; next++) {
      if (!isGranted(latest.current, kinds[next])) {
        setIndex(next);
        setPhase('idle');
        return;
      }
    }
    finish.current(latest.current);
  }, [index, kinds]);

  useEffect(() => {
    if (phase === 'done') return;
    let active = true;
    const ask = async (): Promise<void> => {
      const reply = await call<PermissionsStatus | typeof UNKNOWN>('permissions_status', {}, UNKNOWN);
      if (!active || !alive.current || reply === UNKNOWN) return;
      latest.current = reply;
      if (isGranted(reply, kind)) setPhase('done');
    };
    void ask();
    const timer = setInterval(() => void ask(), PERMISSION_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [phase, kind, alive]);

  useEffect(() => {
    if (phase !== 'done') return;
    const timer = setTimeout(moveOn, PERMISSION_NEXT_MS);
    return () => clearTimeout(timer);
  }, [phase, moveOn]);

  const request = (): void => {
    void call('request_permission', { kind }, null);
    setPhase('waiting');
  };
  const skip = (): void => {
    const key = SKIP_KEY[kind];
    if (key) writeStored(key, '1');
    moveOn();
  };

  const texts = TEXTS[kind];
  return (
    <div data-perm={kind} data-phase={phase} style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 14, padding: '0 30px', textAlign: 'center' }}>
      <Badge kind={kind} phase={phase} />
      {kinds.length > 1 && (
        <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 6 }}>
          <div style={{ display: 'flex', gap: 5 }}>
            {kinds.map((k, i) => (
              <span
                key={k}
                data-bar={i < index ? 'done' : i === index ? 'current' : 'later'}
                style={{ width: 22, height: 3, borderRadius: 2, background: i < index ? C.cyan : i === index ? C.amber : 'rgba(255,255,255,.12)' }}
              />
            ))}
          </div>
          <span style={{ fontSize: 12, color: C.faint }}>{t('perm.step', { n: index + 1, total: kinds.length })}</span>
        </div>
      )}
      <h1 style={{ margin: 0, fontSize: 22, fontWeight: 700, color: C.text }}>{t(texts.title)}</h1>
      <p style={{ margin: 0, maxWidth: 340, fontSize: 13.5, lineHeight: 1.5, color: C.dim }}>{t(texts.why)}</p>
      {phase === 'idle' && <Button variant="primary" size="large" label={t(texts.button)} onClick={request} />}
      {phase === 'waiting' && (
        <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 6 }}>
          <span style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 14, fontWeight: 600, color: C.text }}>
            <StatusDot pulse size={7} />
            {t('perm.waiting')}
          </span>
          <span style={{ fontSize: 12.5, color: C.dim, maxWidth: 320 }}>{t('perm.waitingSub')}</span>
          <Button variant="ghost" size="small" label={t('perm.openAgain')} onClick={() => void call('request_permission', { kind }, null)} />
        </div>
      )}
      {phase === 'done' && (
        <span style={{ display: 'flex', alignItems: 'center', gap: 6, fontSize: 14, fontWeight: 600, color: C.cyan }}>
          <Icon name="check" size={16} stroke={2.4} />
          {t('perm.granted')}
        </span>
      )}
      {phase !== 'done' && kind === 'screen' && <p style={{ margin: 0, fontSize: 12, color: C.faint, maxWidth: 320 }}>{t('perm.screen.note')}</p>}
      {phase !== 'done' && texts.skip && texts.skipNote && (
        <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 2 }}>
          <Button variant="ghost" size="small" label={t(texts.skip)} onClick={skip} />
          <span style={{ fontSize: 12, color: C.faint, maxWidth: 320 }}>{t(texts.skipNote)}</span>
        </div>
      )}
    </div>
  );
}

function Badge({ kind, phase }: { kind: PermissionKind; phase: Phase }) {
  let inner: ReactNode;
  if (kind === 'screen') inner = <Icon name="monitor" size={34} />;
  else if (kind === 'audio') inner = <Icon name="vol" size={34} />;
  else
    inner = (
      <span style={{ display: 'flex', gap: 4, fontSize: 20, fontWeight: 700 }}>
        {['⌃', '⌥'].map((k) => (
          <span key={k} style={{ width: 30, height: 30, display: 'flex', alignItems: 'center', justifyContent: 'center', borderRadius: 8, border: `1px solid ${C.hair}`, background: 'rgba(255,255,255,.05)' }}>
            {k}
          </span>
        ))}
      </span>
    );
  return (
    <div style={{ position: 'relative', width: 92, height: 92, borderRadius: '50%', display: 'flex', alignItems: 'center', justifyContent: 'center', color: phase === 'done' ? C.cyan : C.text, background: phase === 'done' ? tint('cyan', 0.1) : 'rgba(255,255,255,.05)', border: `1px solid ${phase === 'done' ? tint('cyan', 0.45) : C.hair}` }}>
      {inner}
      {phase === 'waiting' && (
        <span aria-hidden="true" style={{ position: 'absolute', inset: -5, borderRadius: '50%', border: '2px solid transparent', borderTopColor: C.cyan, animation: 'spin 1s linear infinite' }} />
      )}
      {phase === 'done' && (
        <svg aria-hidden="true" width="30" height="30" viewBox="0 0 24 24" style={{ position: 'absolute', right: -4, bottom: -4 }}>
          <circle cx="12" cy="12" r="11" fill={C.cyan} />
          <path d="M7 12.5l3.2 3.2L17 9" fill="none" stroke="#0A0A0F" strokeWidth="2.4" strokeLinecap="round" strokeLinejoin="round" strokeDasharray="20" strokeDashoffset="20" style={{ animation: 'draw .4s ease-out forwards' }} />
        </svg>
      )}
    </div>
  );
}
