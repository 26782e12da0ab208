import { t } from '../../i18n/text.tsx';
import { Button, Spinner, StatusPill } from '../../look/controls.tsx';
import { C } from '../../look/palette.ts';
import { GlassesPicture } from '../../look/pictures.tsx';
import type { Workspace } from '../../state/workspace.ts';

/** Glasses plugged in, no space open yet. */
export function ArrivalView({ ws, opening }: { ws: Workspace; opening: boolean }) {
  return (
    <div data-body="arrival" style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 18, padding: '0 24px', textAlign: 'center' }}>
      <GlassesPicture width={340} glow badge />
      <h1 style={{ margin: 0, fontSize: 36, lineHeight: 1.15, fontWeight: 700, color: C.text }}>{t('arrive.title')}</h1>
      {ws.glasses.model !== '' && <StatusPill caps color={C.cyan} label={ws.glasses.model} />}
      {opening ? (
        <div data-opening="" style={{ display: 'flex', alignItems: 'center', gap: 10, fontSize: 14, color: C.dim }}>
          <Spinner size={16} color={C.cyan} />
          {t('arrive.opening')}
        </div>
      ) : (
        <Button variant="primary" size="large" icon="power" label={t('action.open')} busy={ws.pending} onClick={ws.toggleSpace} />
      )}
    </div>
  );
}
