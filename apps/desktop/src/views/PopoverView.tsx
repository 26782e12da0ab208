import type { ReactNode } from 'react';
import { call } from '../bridge/commands.ts';
import { hidePopover, showMain } from '../bridge/windows.ts';
import { t, tDynamic } from '../i18n/text.tsx';
import { Button, Slider, StatusDot } from '../look/controls.tsx';
import { Icon } from '../look/icons.tsx';
import { C, TABULAR, tint } from '../look/palette.ts';
import { useTracking } from '../state/tracking.ts';
import { useWorkspace } from '../state/workspace.ts';
import { controlStep, popoverButton, popoverStatus, rangePercent } from './derive.ts';
import { Keys } from './parts.tsx';

const TONES = { cyan: C.cyan, dim: C.dim, amber: C.amber } as const;

function Row({ children, last = false }: { children: ReactNode; last?: boolean }) {
  return (
    <div style={{ height: 46, display: 'flex', alignItems: 'center', gap: 10, padding: '0 12px', borderBottom: last ? 'none' : `1px solid ${C.hair2}` }}>
      {children}
    </div>
  );
}

function RoundButton({ icon, label, disabled, onClick }: { icon: 'plus' | 'minus'; label: string; disabled: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className="btn b-glass"
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={disabled ? undefined : onClick}
      style={{ width: 28, height: 28, padding: 0, borderRadius: '50%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}
    >
      <Icon name={icon} size={14} stroke={2.2} />
    </button>
  );
}

export function PopoverView() {
  const ws = useWorkspace();
  const { connected, tracking } = useTracking(ws.glasses.connected);
  const status = popoverStatus(connected, tracking, ws.space);
  const main = popoverButton(connected, ws.space);
  const tone = TONES[status.tone];
  const brightness = ws.brightness;
  const last = ws.monitors[ws.monitors.length - 1];

  const openApp = async (): Promise<void> => {
    await showMain();
    await hidePopover();
  };

  return (
    <div data-view="popover" style={{ height: '100%', boxSizing: 'border-box', padding: 10 }}>
      <div
        style={{
          borderRadius: 20,
          background: 'rgba(20,20,27,0.96)',
          border: `1px solid ${C.hair}`,
          boxShadow: 'inset 0 1px 0 rgba(255,255,255,.06), 0 20px 50px rgba(0,0,0,.55)',
          overflow: 'hidden',
          color: C.text,
        }}
      >
        <div style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '16px 16px 14px' }}>
          <span
            data-badge={connected ? 'on' : 'off'}
            style={{
              width: 42,
              height: 42,
              flex: 'none',
              borderRadius: 13,
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              color: connected ? C.cyan : C.dim,
              background: connected ? tint('cyan', 0.1) : 'rgba(255,255,255,.05)',
              border: `1px solid ${connected ? tint('cyan', 0.4) : C.hair}`,
            }}
          >
            <Icon name="glasses" size={22} />
          </span>
          <div style={{ minWidth: 0 }}>
            <div data-title="" style={{ fontSize: 15, fontWeight: 700, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
              {connected ? ws.glasses.model : t('pop.noGlasses')}
            </div>
            <div data-status={status.key} style={{ display: 'flex', alignItems: 'center', gap: 6, marginTop: 3, fontSize: 12.5, color: tone }}>
              {(connected || ws.space) && <StatusDot color={tone} size={6} pulse={connected && tracking} />}
              <span>{tDynamic(status.key)}</span>
              {connected && ws.space && (
                <span>
                  <span style={{ color: C.faint }}> · </span>
                  <span style={{ color: C.text }}>{t('status.spaceOpen')}</span>
                </span>
              )}
            </div>
          </div>
        </div>
        <div style={{ padding: '0 12px 12px' }}>
          <Button
            variant={main.variant}
            icon={main.icon}
            label={tDynamic(main.key)}
            busy={ws.pending}
            onClick={ws.toggleSpace}
            style={{ width: '100%', height: 44, borderRadius: 13 }}
          />
        </div>
        <div style={{ margin: '0 12px 12px', borderRadius: 14, background: 'rgba(255,255,255,.04)', border: `1px solid ${C.hair2}`, overflow: 'hidden' }}>
          <div style={{ borderBottom: `1px solid ${C.hair2}` }}>
            <Button
              variant="ghost"
              disabled={!ws.space}
              onClick={ws.recenter}
              style={{ width: '100%', height: 46, borderRadius: 0, justifyContent: 'flex-start', padding: '0 12px', gap: 10, color: C.text }}
            >
              <Icon name="recenter" size={16} color={C.cyan} />
              <span style={{ flex: 1, textAlign: 'left' }}>{t('action.center')}</span>
              <Keys keys="⌃⌥R" />
            </Button>
          </div>
          <Row last={!brightness}>
            <Icon name="monitor" size={16} color={C.dim} />
            <span style={{ flex: 1, fontSize: 13, fontWeight: 600 }}>{t('pop.monitors')}</span>
            <RoundButton icon="minus" label={t('pop.removeOne')} disabled={!ws.canRemove} onClick={() => last && ws.removeMonitor(last.id)} />
            <span data-count="" style={{ minWidth: 18, textAlign: 'center', fontSize: 14, fontWeight: 700, fontVariantNumeric: TABULAR }}>
              {ws.monitors.length}
            </span>
            <RoundButton icon="plus" label={t('pop.addOne')} disabled={!ws.canAdd} onClick={ws.addMonitor} />
          </Row>
          {brightness && (
            <Row last>
              <Icon name="sun" size={16} color={C.dim} />
              <Slider
                value={brightness.value}
                min={brightness.min}
                max={brightness.max}
                step={controlStep(brightness.kind, brightness.min, brightness.max)}
                label={t('control.brightness')}
                onChange={(v) => ws.setControl(brightness, v)}
              />
              <span data-percent="" style={{ minWidth: 38, textAlign: 'right', fontSize: 12.5, color: C.dim, fontVariantNumeric: TABULAR }}>
                {rangePercent(brightness.value, brightness.min, brightness.max)}%
              </span>
            </Row>
          )}
        </div>
        <div style={{ display: 'flex', alignItems: 'center', padding: '8px 8px', borderTop: `1px solid ${C.hair2}` }}>
          <Button variant="ghost" size="small" label={t('pop.openApp')} color={C.text} onClick={() => void openApp()} />
          <Button variant="ghost" size="small" icon="power" label={t('pop.quit')} onClick={() => void call('quit', {}, null)} style={{ marginLeft: 'auto' }} />
        </div>
      </div>
    </div>
  );
}
