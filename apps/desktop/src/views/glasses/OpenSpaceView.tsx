import { useEffect, useRef, useState } from 'react';
import { call } from '../../bridge/commands.ts';
import type { PairingState } from '../../bridge/types.ts';
import { t } from '../../i18n/text.tsx';
import { Button, Slider, StatusPill, Switch } from '../../look/controls.tsx';
import { Icon } from '../../look/icons.tsx';
import { C, tint } from '../../look/palette.ts';
import { GlassesPicture } from '../../look/pictures.tsx';
import { usePoseFollower } from '../../state/pose.ts';
import type { SettingsHolder } from '../../state/settings.ts';
import type { Workspace } from '../../state/workspace.ts';
import { controlStep, type PairingNotice, placeForPose, poseTransform } from '../derive.ts';
import { endPause, noticeText } from '../PairingNotice.tsx';
import { FootBar, Keys, PairingCode } from '../parts.tsx';
import { MonitorsSection } from './MonitorsSection.tsx';

export const RECENTER_MARK_MS = 900;
export const GUIDE_SENT_MS = 2500;

/** Shows a mark for a while after each press, restarting on a new press. */
function useMark(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const start = (): void => {
    setOn(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setOn(false);
    }, ms);
  };
  return [on, start];
}

export function OpenSpaceView({
  ws,
  tracking,
  settings,
  pairing,
  notice,
  onClose,
}: {
  ws: Workspace;
  tracking: boolean;
  settings: SettingsHolder;
  pairing: PairingState;
  notice: PairingNotice | null;
  onClose: () => void;
}) {
  const glasses = ws.glasses.connected;
  const [recentred, markRecentred] = useMark(RECENTER_MARK_MS);
  const [guideSent, markGuideSent] = useMark(GUIDE_SENT_MS);
  const follow = usePoseFollower<HTMLDivElement>((el, pose) => {
    el.style.transform = poseTransform(placeForPose(pose));
  });
  const brightness = ws.brightness;
  const current = pairing.connected[pairing.connected.length - 1] ?? '';
  let phoneLine: { text: string; color: string } = { text: t('run.phoneSub'), color: C.faint };
  if (notice) phoneLine = { text: noticeText(notice), color: notice.kind === 'held' ? C.amber : C.red };
  else if (pairing.on && pairing.connected.length > 0) phoneLine = { text: t('phone.onPill', { device: current }), color: C.cyan };

  return (
    <div data-body="space" style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column' }}>
      <div className="scroll" style={{ flex: 1, minHeight: 0 }}>
        <div style={{ maxWidth: 920, margin: '0 auto', padding: '18px 24px 24px', display: 'flex', flexDirection: 'column', gap: 26 }}>
          <header style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12, textAlign: 'center' }}>
            {glasses && (
              <div ref={follow} data-follow="" style={{ transition: 'transform .12s ease-out' }}>
                <GlassesPicture width={150} glow />
              </div>
            )}
            {glasses ? (
              <StatusPill caps color={tracking ? C.cyan : C.dim} pulse={tracking} label={`${t('run.inGlasses')} · ${ws.glasses.model}`} />
            ) : (
              <StatusPill caps color={C.amber} label={t('status.previewOpen')} />
            )}
            <h1 style={{ margin: 0, fontSize: 32, lineHeight: 1.15, fontWeight: 700, color: C.text }}>
              {glasses ? t('run.title') : t('run.previewTitle')}
            </h1>
            {(glasses || settings.settings.autoOpen) && (
              <p style={{ margin: 0, fontSize: 14, color: C.dim }}>{glasses ? t('run.sub') : t('run.previewSub')}</p>
            )}
            <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'center', gap: 10, flexWrap: 'wrap', marginTop: 4 }}>
              <Button
                icon={glasses ? 'power' : 'x'}
                label={glasses ? t('action.close') : t('action.closePreview')}
                busy={ws.pending}
                onClick={onClose}
              />
              {glasses && (
                <Button
                  icon={recentred ? 'check' : 'recenter'}
                  label={t('action.center')}
                  onClick={() => {
                    ws.recenter();
                    markRecentred();
                  }}
                >
                  <Keys keys="⌃⌥R" />
                </Button>
              )}
              {glasses && brightness && (
                <div style={{ display: 'flex', alignItems: 'center', gap: 8, width: 200, color: C.dim }}>
                  <Icon name="sun" size={16} />
                  <Slider
                    value={brightness.value}
                    min={brightness.min}
                    max={brightness.max}
                    step={controlStep(brightness.kind, brightness.min, brightness.max)}
                    label={t('control.brightness')}
                    onChange={(v) => ws.setControl(brightness, v)}
                  />
                </div>
              )}
            </div>
          </header>
          <MonitorsSection ws={ws} settings={settings} />
        </div>
      </div>
      {notice?.kind === 'paused' ? (
        // The pause takes the code's place: a code on show can no longer pair.
        <div
          data-pairing-paused=""
          style={{ flex: 'none', display: 'flex', alignItems: 'center', justifyContent: 'center', gap: 14, flexWrap: 'wrap', padding: '10px 20px', background: tint('red', 0.08), borderTop: `1px solid ${tint('red', 0.25)}` }}
        >
          <span style={{ fontSize: 13, color: C.red, maxWidth: 520 }}>{t('phone.paused')}</span>
          <Button size="small" label={t('phone.retry')} onClick={endPause} />
        </div>
      ) : pairing.on && pairing.code && (
        <div
          data-pairing-banner=""
          style={{ flex: 'none', display: 'flex', alignItems: 'center', justifyContent: 'center', gap: 18, flexWrap: 'wrap', padding: '10px 20px', background: tint('amber', 0.08), borderTop: `1px solid ${tint('amber', 0.25)}` }}
        >
          <span style={{ fontSize: 13, fontWeight: 600, color: C.amber }}>{t('phone.wants', { device: pairing.asking ?? '' })}</span>
          <PairingCode code={pairing.code} size={30} />
          <span style={{ fontSize: 12, color: C.dim, maxWidth: 220 }}>{t('phone.codeAfter')}</span>
        </div>
      )}
      <FootBar>
        {glasses && (
          <button
            type="button"
            className="btn focus"
            onClick={() => {
              void call('replay_guide', {}, null);
              markGuideSent();
            }}
            style={{ padding: 0, border: 'none', background: 'none', color: C.amber, fontSize: 13, fontWeight: 600 }}
          >
            {guideSent ? t('run.guideSent') : t('run.guide')}
          </button>
        )}
        <div style={{ marginLeft: 'auto', display: 'flex', alignItems: 'center', gap: 12, textAlign: 'right' }}>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
            <span style={{ fontSize: 13, fontWeight: 600, color: C.text }}>{t('phone.title')}</span>
            <span data-phone-line="" style={{ fontSize: 12, color: phoneLine.color }}>
              {phoneLine.text}
            </span>
          </div>
          <Switch on={pairing.on} label={t('phone.title')} onChange={(v) => settings.set('remote', v)} />
        </div>
      </FootBar>
    </div>
  );
}
