import { useEffect, useState } from 'react';
import { call } from '../../bridge/commands.ts';
import { onWindows, t } from '../../i18n/text.tsx';
import { Button, SettingsRow, Switch } from '../../look/controls.tsx';
import { Icon } from '../../look/icons.tsx';
import { C } from '../../look/palette.ts';
import { LogoMark, Wordmark } from '../../look/pictures.tsx';
import { useAlive } from '../../state/alive.ts';
import type { Remote } from '../../state/remote.ts';
import type { SettingsHolder } from '../../state/settings.ts';

const REFUSED = Symbol('refused');

export function SettingsSheet({ settings, remote, onClose }: { settings: SettingsHolder; remote: Remote; onClose: () => void }) {
  const alive = useAlive();
  const [login, setLogin] = useState(false);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    void call('get_launch_at_login', {}, false).then((on) => {
      if (alive.current) setLogin(on);
    });
    void call('app_version', {}, '').then((v) => {
      if (alive.current) setVersion(v);
    });
  }, [alive]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  // The switch moves at once; when the native side refuses, it goes back,
  // so it never shows a start-at-login that is not in effect.
  const changeLogin = (on: boolean): void => {
    setLogin(on);
    void call<unknown>('set_launch_at_login', { on }, REFUSED).then((reply) => {
      if (alive.current && reply === REFUSED) setLogin(!on);
    });
  };

  const { settings: s, set } = settings;
  const phones = remote.phones;
  return (
    <div
      data-sheet-backdrop=""
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 10,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        background: 'rgba(5,5,10,0.55)',
        backdropFilter: 'blur(6px)',
        WebkitBackdropFilter: 'blur(6px)',
        animation: 'fade .2s ease-out',
      }}
    >
      <div
        role="dialog"
        aria-label={t('settings.title')}
        style={{
          width: 460,
          maxWidth: 'calc(100vw - 48px)',
          maxHeight: 'calc(100vh - 48px)',
          boxSizing: 'border-box',
          display: 'flex',
          flexDirection: 'column',
          borderRadius: 22,
          background: 'rgba(22,22,30,0.96)',
          border: `1px solid ${C.hair}`,
          backdropFilter: 'blur(30px) saturate(140%)',
          WebkitBackdropFilter: 'blur(30px) saturate(140%)',
          boxShadow: '0 30px 80px rgba(0,0,0,.55)',
          animation: 'sheet .28s cubic-bezier(.2,.8,.2,1)',
          overflow: 'hidden',
        }}
      >
        <div style={{ display: 'flex', alignItems: 'center', padding: '16px 14px 6px 22px' }}>
          <span style={{ flex: 1, fontSize: 18, fontWeight: 700, color: C.text }}>{t('settings.title')}</span>
          <Button variant="ghost" size="small" color={C.amber} label={t('settings.done')} onClick={onClose} />
        </div>
        <div className="scroll" style={{ padding: '0 22px 8px', minHeight: 0 }}>
          {!onWindows() && (
            <SettingsRow
              label={t('settings.pauseUc')}
              sub={t('settings.pauseUcSub')}
              control={
                <Switch on={s.pauseUniversalControl} label={t('settings.pauseUc')} onChange={(v) => set('pauseUniversalControl', v)} />
              }
            />
          )}
          <SettingsRow label={t('settings.login')} control={<Switch on={login} label={t('settings.login')} onChange={changeLogin} />} />
          <div data-row="menuBar">
            <SettingsRow
              label={t('settings.menuBar')}
              separator={phones.length > 0}
              control={<Switch on={s.menuBar} label={t('settings.menuBar')} onChange={(v) => set('menuBar', v)} />}
            />
          </div>
          {phones.length > 0 && (
            <div data-phones="" style={{ padding: '12px 0 4px' }}>
              <div style={{ fontSize: 12, fontWeight: 600, letterSpacing: 0.4, textTransform: 'uppercase', color: C.faint, marginBottom: 6 }}>
                {t('phone.paired')}
              </div>
              {phones.map((p) => (
                <div key={p.id} data-phone-id={p.id} style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '4px 0' }}>
                  <span style={{ color: C.dim }}>
                    <Icon name="phone" size={16} />
                  </span>
                  <span style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', fontSize: 14, color: C.text }}>
                    {p.name}
                  </span>
                  <Button variant="ghost" size="small" label={t('phone.forget')} onClick={() => remote.forget(p.id)} />
                </div>
              ))}
            </div>
          )}
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 7, padding: '12px 22px', borderTop: `1px solid ${C.hair2}` }}>
          <LogoMark size={16} />
          <Wordmark size={14} />
          <span data-version="" style={{ marginLeft: 'auto', fontSize: 12, color: C.faint }}>
            {version ? t('settings.version', { v: version }) : ''}
          </span>
        </div>
      </div>
    </div>
  );
}
