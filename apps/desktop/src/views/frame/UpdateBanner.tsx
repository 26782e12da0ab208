import { useState } from 'react';
import { call, installSucceeded } from '../../bridge/commands.ts';
import { t } from '../../i18n/text.tsx';
import { Button } from '../../look/controls.tsx';
import { Icon } from '../../look/icons.tsx';
import { C, tint } from '../../look/palette.ts';
import { useAlive } from '../../state/alive.ts';

export function UpdateBanner({ version, onLater }: { version: string; onLater: () => void }) {
  const alive = useAlive();
  const [installing, setInstalling] = useState(false);
  const [failed, setFailed] = useState(false);

  // On success the native side carries on with the installation, so the
  // banner stays busy.
  const restart = (): void => {
    setFailed(false);
    setInstalling(true);
    void call<unknown>('install_update', {}, false).then((reply) => {
      if (!alive.current || installSucceeded(reply)) return;
      setInstalling(false);
      setFailed(true);
    });
  };

  return (
    <div
      data-update=""
      style={{
        flex: 'none',
        display: 'flex',
        flexWrap: 'wrap',
        alignItems: 'center',
        justifyContent: 'center',
        gap: '4px 10px',
        padding: '7px 14px',
        background: tint('amber', 0.08),
        borderTop: `1px solid ${tint('amber', 0.22)}`,
        borderBottom: `1px solid ${tint('amber', 0.22)}`,
        fontSize: 12.5,
        animation: 'fade .3s ease-out',
      }}
    >
      <span style={{ color: C.amber }}>
        <Icon name="refresh" size={15} />
      </span>
      <b style={{ color: C.text }}>{t('update.ready')}</b>
      {failed ? (
        <span data-failed="" style={{ color: C.red }}>
          {t('update.failed')}
        </span>
      ) : (
        <span style={{ color: C.faint }}>{t('settings.version', { v: version })}</span>
      )}
      <span style={{ display: 'inline-flex', gap: 4 }}>
        <Button variant="ghost" size="small" label={t('update.later')} disabled={installing} onClick={onLater} style={{ height: 26 }} />
        <Button size="small" label={t('update.restart')} busy={installing} color={C.amber} onClick={restart} style={{ height: 26 }} />
      </span>
    </div>
  );
}
