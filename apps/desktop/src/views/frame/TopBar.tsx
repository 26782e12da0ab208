import type { MouseEvent } from 'react';
import { startDragging, toggleMaximize } from '../../bridge/windows.ts';
import { t } from '../../i18n/text.tsx';
import { Button } from '../../look/controls.tsx';
import { LogoMark, Wordmark } from '../../look/pictures.tsx';

/**
 * The window's drag region: a left press on the bar itself moves the window,
 * a double press maximizes or restores it. The logo lets presses through.
 */
export function TopBar({ onSettings }: { onSettings: (() => void) | null }) {
  const onMouseDown = (e: MouseEvent<HTMLDivElement>): void => {
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    if (e.detail === 2) void toggleMaximize();
    else void startDragging();
  };
  return (
    <div
      data-topbar=""
      onMouseDown={onMouseDown}
      style={{ position: 'relative', flex: 'none', height: 30, display: 'flex', alignItems: 'center', justifyContent: 'center' }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 6, pointerEvents: 'none' }}>
        <LogoMark size={15} />
        <Wordmark size={14} />
      </div>
      {onSettings && (
        <div style={{ position: 'absolute', right: 6, top: 3 }}>
          <Button
            variant="ghost"
            icon="gear"
            ariaLabel={t('settings.title')}
            title={t('settings.title')}
            onClick={onSettings}
            style={{ width: 28, height: 24, padding: 0, borderRadius: 7 }}
          />
        </div>
      )}
    </div>
  );
}
