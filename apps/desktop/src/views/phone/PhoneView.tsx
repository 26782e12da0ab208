import { useCallback, useEffect, useRef, useState } from 'react';
import type { Monitor, PairingState } from '../../bridge/types.ts';
import { t, tDynamic, tRich } from '../../i18n/text.tsx';
import { Button, StatusDot, StatusPill } from '../../look/controls.tsx';
import { Icon } from '../../look/icons.tsx';
import { C, TABULAR, tint } from '../../look/palette.ts';
import type { SettingsHolder } from '../../state/settings.ts';
import type { Workspace } from '../../state/workspace.ts';
import { fitInto, type PairingNotice } from '../derive.ts';
import { NoticeLine, retryNotice } from '../PairingNotice.tsx';
import { amberCard, FootBar, MONITOR_GRADIENT, PairingCode } from '../parts.tsx';
import { MocapCard, PcvrCard } from './cards.tsx';
import { PhonePicture } from './PhonePicture.tsx';

export interface PhoneProps {
  pairing: PairingState;
  notice: PairingNotice | null;
  ws: Workspace;
  settings: SettingsHolder;
}

export function PhoneView({ pairing, notice, ws, settings }: PhoneProps) {
  // A code on show while pairing is paused can no longer pair: the pause and its way out come first.
  // A network shut out leaves the codes of others on show.
  const blocked = notice !== null && notice.kind !== 'held';
  if (pairing.code && !blocked) return <CodeState pairing={pairing} code={pairing.code} notice={notice} />;
  if (pairing.connected.length > 0) return <ConnectedState pairing={pairing} notice={notice} ws={ws} settings={settings} />;
  return <WaitingState notice={notice} settings={settings} />;
}

const column = {
  flex: 1,
  minHeight: 0,
  display: 'flex',
  flexDirection: 'column',
  alignItems: 'center',
  textAlign: 'center',
} as const;

function CodeState({ pairing, code, notice }: { pairing: PairingState; code: string; notice: PairingNotice | null }) {
  return (
    <div data-phone="code" style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
      <div style={{ ...column, justifyContent: 'center', gap: 18, padding: '0 28px' }}>
        <StatusPill caps color={C.amber} label={t('phone.wants', { device: pairing.asking ?? '' })} />
        <h1 style={{ margin: 0, maxWidth: 300, fontSize: 24, lineHeight: 1.25, fontWeight: 700, color: C.text }}>
          {t('phone.codeTitle')}
        </h1>
        <div style={{ ...amberCard, borderRadius: 18, padding: '20px 26px 16px', display: 'flex', flexDirection: 'column', gap: 10 }}>
          <PairingCode code={code} size={46} />
          <div style={{ fontSize: 12.5, lineHeight: 1.45, color: C.dim, maxWidth: 260 }}>{t('phone.codeAfter')}</div>
        </div>
        {notice && <NoticeLine notice={notice} />}
      </div>
      <FootBar style={{ justifyContent: 'center', textAlign: 'center' }}>{t('phone.codeFoot')}</FootBar>
    </div>
  );
}

function MonitorLine({ monitor }: { monitor: Monitor }) {
  const thumb = fitInto(monitor.width, monitor.height, 64, 38);
  return (
    <div data-monitor={monitor.id} style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '7px 4px' }}>
      <div style={{ width: 64, height: 38, flex: 'none', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
        <div
          style={{
            width: thumb.width,
            height: thumb.height,
            boxSizing: 'border-box',
            background: MONITOR_GRADIENT,
            border: '1px solid rgba(255,255,255,0.22)',
            borderRadius: 5,
          }}
        />
      </div>
      <span style={{ flex: 1, fontSize: 14, fontWeight: 600, color: C.text, textAlign: 'left' }}>{t('monitor.name', { n: monitor.id })}</span>
      <span data-size="" style={{ fontSize: 12.5, color: C.faint, fontVariantNumeric: TABULAR }}>
        {monitor.width} × {monitor.height}
      </span>
    </div>
  );
}

const FADE = 29;

/** The monitors, with their top and bottom edges fading while more lies beyond. */
function MonitorList({ monitors }: { monitors: Monitor[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [edges, setEdges] = useState({ above: false, below: false });
  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const above = el.scrollTop > 0;
    const below = el.scrollTop + el.clientHeight < el.scrollHeight - 1;
    setEdges((e) => (e.above === above && e.below === below ? e : { above, below }));
  }, []);
  useEffect(() => {
    measure();
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [measure, monitors.length]);
  const mask = `linear-gradient(to bottom, ${edges.above ? 'transparent' : '#000'} 0, #000 ${FADE}px, #000 calc(100% - ${FADE}px), ${
    edges.below ? 'transparent' : '#000'
  } 100%)`;
  return (
    <div
      ref={box}
      className="scroll"
      data-monitor-list=""
      data-fade={`${edges.above ? 'top' : ''}${edges.above && edges.below ? ' ' : ''}${edges.below ? 'bottom' : ''}`}
      onScroll={measure}
      style={{ flex: '0 1 auto', minHeight: 46, width: '100%', maskImage: mask, WebkitMaskImage: mask }}
    >
      {monitors.map((m) => (
        <MonitorLine key={m.id} monitor={m} />
      ))}
    </div>
  );
}

function ConnectedState({ pairing, notice, ws, settings }: PhoneProps) {
  const current = pairing.connected[pairing.connected.length - 1] ?? '';
  const { menuBar, restore } = settings.settings;
  const installing = ws.driver === 'installing';
  const driverKey = ws.driver !== 'ready' && (['missing', 'installing', 'declined', 'failed'] as const).includes(ws.driver);
  return (
    <div data-phone="connected" style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
      <div style={{ ...column, alignItems: 'stretch', gap: 12, padding: '16px 20px 12px' }}>
        <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10, textAlign: 'center' }}>
          <StatusPill caps color={C.cyan} pulse label={t('phone.onPill', { device: current })} />
          <h1 style={{ margin: 0, fontSize: 22, lineHeight: 1.25, fontWeight: 700, color: C.text }}>{t('phone.onTitle')}</h1>
          {notice && <NoticeLine notice={notice} onRetry={() => retryNotice(notice, settings)} />}
        </div>
        {restore?.universalControl && (
          <div
            data-uc-notice=""
            style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '8px 10px', borderRadius: 12, background: tint('amber', 0.07), border: `1px solid ${tint('amber', 0.3)}`, textAlign: 'left' }}
          >
            <span style={{ color: C.amber }}>
              <Icon name="wifi" size={16} />
            </span>
            <span style={{ flex: 1, fontSize: 12, lineHeight: 1.4, color: C.dim }}>{t('phone.ucPaused')}</span>
            <Button variant="ghost" size="small" label={t('phone.ucKeep')} onClick={() => settings.set('pauseUniversalControl', false)} />
          </div>
        )}
        <MonitorList monitors={ws.monitors} />
        {ws.canAdd && (
          <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'flex-start', gap: 4 }}>
            <Button variant="ghost" size="small" icon="plus" busy={installing} disabled={installing} label={t('monitor.add')} onClick={ws.addMonitor} />
            {driverKey && (
              <div data-driver={ws.driver} style={{ fontSize: 12, lineHeight: 1.45, textAlign: 'left', color: ws.driver === 'failed' ? C.red : C.dim }}>
                {tDynamic(`driver.${ws.driver}`)}
              </div>
            )}
          </div>
        )}
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12.5, color: C.dim }}>
          <Icon name="vol" size={16} />
          {t('phone.sound')}
        </div>
        <PcvrCard />
        <MocapCard />
      </div>
      <FootBar>
        <span style={{ flex: 1, minWidth: 0 }}>{menuBar ? t('phone.closeHint') : null}</span>
        <Button icon="phone" label={t('phone.stop')} size="small" style={{ borderRadius: 999 }} onClick={() => settings.set('remote', false)} />
      </FootBar>
    </div>
  );
}

function WaitingState({ notice, settings }: { notice: PairingNotice | null; settings: SettingsHolder }) {
  return (
    <div data-phone="waiting" style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
      <div className="scroll" style={{ ...column, gap: 12, padding: '14px 22px', justifyContent: 'safe center' }}>
        <PhonePicture />
        <h1 style={{ margin: '4px 0 0', fontSize: 22, lineHeight: 1.25, fontWeight: 700, color: C.text }}>{t('phone.waitTitle')}</h1>
        <p style={{ margin: 0, maxWidth: 330, fontSize: 13.5, lineHeight: 1.5, color: C.dim }}>
          {tRich('phone.waitSub', { computer: <b style={{ color: C.text }}>{t('phone.computer')}</b> })}
        </p>
        {notice ? (
          <NoticeLine notice={notice} onRetry={() => retryNotice(notice, settings)} />
        ) : (
          <div data-status="visible" style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12.5, color: C.dim }}>
            <StatusDot size={6} />
            {t('phone.visible')}
          </div>
        )}
        <div style={{ alignSelf: 'stretch', display: 'flex', flexDirection: 'column', gap: 8, marginTop: 4 }}>
          <PcvrCard />
          <MocapCard />
        </div>
      </div>
      <FootBar style={{ justifyContent: 'center', textAlign: 'center' }}>{t('phone.waitFoot')}</FootBar>
    </div>
  );
}
