import type { Anchor, Monitor, Resolution } from '../../bridge/types.ts';
import { t } from '../../i18n/text.tsx';
import { Segmented, Spinner } from '../../look/controls.tsx';
import { Icon } from '../../look/icons.tsx';
import { C, TABULAR } from '../../look/palette.ts';
import type { SettingsHolder } from '../../state/settings.ts';
import type { Workspace } from '../../state/workspace.ts';
import { fitInto, parseSize, pickerOptions, type SizeOption } from '../derive.ts';
import { MONITOR_GRADIENT } from '../parts.tsx';

const anchorLabel = (a: Anchor): string => (a === 'screen' ? t('anchor.screen') : t('anchor.space'));

export function MonitorsSection({ ws, settings }: { ws: Workspace; settings: SettingsHolder }) {
  const count = ws.monitors.length;
  const anchor = ws.anchor;
  return (
    <section data-monitors="" style={{ display: 'flex', flexDirection: 'column', gap: 14 }}>
      <div style={{ display: 'flex', alignItems: 'baseline', gap: 10 }}>
        <h2 style={{ margin: 0, fontSize: 16, fontWeight: 700, color: C.text }}>{t('monitors.title')}</h2>
        <span data-count="" style={{ fontSize: 13, color: C.faint, fontVariantNumeric: TABULAR }}>
          {anchor === 'screen' ? t('monitors.onScreen', { n: count }) : t('monitors.count', { n: count, max: ws.room })}
        </span>
        <span style={{ marginLeft: 'auto', fontSize: 12, color: C.faint }}>{t('monitors.live')}</span>
      </div>
      {ws.glasses.screen && (
        <div style={{ display: 'flex', alignItems: 'center', gap: 14, flexWrap: 'wrap' }}>
          <div
            data-anchor=""
            aria-disabled={ws.switching || undefined}
            style={{ width: 220, opacity: ws.switching ? 0.55 : 1, pointerEvents: ws.switching ? 'none' : undefined }}
          >
            <Segmented<Anchor>
              options={[
                { value: 'screen', label: t('anchor.screen') },
                { value: 'space', label: t('anchor.space') },
              ]}
              value={anchor}
              onChange={(v) => {
                if (!ws.switching && v !== anchor) settings.set('anchor', v);
              }}
            />
          </div>
          <span style={{ flex: 1, minWidth: 180, display: 'flex', alignItems: 'center', gap: 8, fontSize: 12.5, lineHeight: 1.4, color: ws.switching ? C.amber : C.dim }}>
            {ws.switching && <Spinner size={13} color={C.amber} />}
            {ws.switching ? t('anchor.switching', { mode: anchorLabel(anchor) }) : anchor === 'screen' ? t('anchor.screenSub') : t('anchor.spaceSub')}
          </span>
        </div>
      )}
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(178px, 1fr))', gap: 12 }}>
        {ws.monitors.map((m, i) => (
          <div key={m.id} style={{ animation: `flyin .4s ease-out ${i * 60}ms both` }}>
            <MonitorCard monitor={m} resolutions={ws.resolutions} canRemove={ws.canRemove} onRemove={ws.removeMonitor} onSize={ws.setResolution} />
          </div>
        ))}
        <div style={{ animation: `flyin .4s ease-out ${count * 60}ms both` }}>
          <AddTile canAdd={ws.canAdd} anchor={anchor} room={ws.room} onAdd={ws.addMonitor} />
        </div>
      </div>
      {ws.screenFull && (
        <div data-screen-full="" style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12.5, color: C.amber }}>
          <Icon name="info" size={15} />
          {t('monitors.screenFull')}
        </div>
      )}
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12, color: C.faint }}>
        <Icon name="info" size={14} />
        {t('monitors.resHint')}
      </div>
    </section>
  );
}

const optionText = (o: SizeOption): string =>
  `${o.width} × ${o.height} · ${o.label === null ? t('monitor.custom') : 'sharpest' in o.label ? t('res.sharpest') : o.label.name}`;

export function MonitorCard({
  monitor,
  resolutions,
  canRemove,
  onRemove,
  onSize,
}: {
  monitor: Monitor;
  resolutions: readonly Resolution[];
  canRemove: boolean;
  onRemove: (id: number) => void;
  onSize: (id: number, width: number, height: number) => void;
}) {
  const shape = fitInto(monitor.width, monitor.height, 124, 70);
  const options = pickerOptions(monitor, resolutions);
  const name = t('monitor.name', { n: monitor.id });
  return (
    <div
      className="card"
      data-card-monitor={monitor.id}
      style={{ position: 'relative', borderRadius: 16, padding: 10, background: 'rgba(255,255,255,.04)', border: `1px solid ${C.hair2}` }}
    >
      <div style={{ height: 104, display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
        <div
          data-shape=""
          style={{
            position: 'relative',
            width: shape.width,
            height: shape.height,
            boxSizing: 'border-box',
            borderRadius: 6,
            overflow: 'hidden',
            background: MONITOR_GRADIENT,
            border: '1px solid rgba(255,255,255,0.22)',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            transition: 'width .35s ease, height .35s ease',
          }}
        >
          <span style={{ position: 'absolute', left: 0, right: 0, top: 0, height: 7, background: 'rgba(0,0,0,.35)' }} />
          <span style={{ fontSize: 24, fontWeight: 700, color: C.text }}>{monitor.id}</span>
        </div>
      </div>
      {canRemove && (
        <button
          type="button"
          className="btn reveal"
          aria-label={t('monitor.remove')}
          title={t('monitor.remove')}
          onClick={() => onRemove(monitor.id)}
          style={{ position: 'absolute', top: 8, right: 8, width: 24, height: 24, padding: 0, borderRadius: '50%', display: 'flex', alignItems: 'center', justifyContent: 'center', border: `1px solid ${C.hair}`, background: 'rgba(10,10,15,.7)', color: C.text }}
        >
          <Icon name="x" size={13} stroke={2.2} />
        </button>
      )}
      <div style={{ display: 'flex', alignItems: 'baseline', gap: 8, margin: '6px 2px 8px' }}>
        <span style={{ fontSize: 14, fontWeight: 600, color: C.text }}>{name}</span>
        <span data-res-label="" style={{ fontSize: 12, color: monitor.sharpest ? C.cyan : C.faint }}>
          {monitor.sharpest ? t('res.sharpest') : monitor.name}
        </span>
      </div>
      <div
        className="pick"
        style={{ height: 32, display: 'flex', alignItems: 'center', justifyContent: 'space-between', padding: '0 10px', borderRadius: 9, background: 'rgba(255,255,255,.05)', border: `1px solid ${C.hair2}`, fontSize: 13, color: C.text }}
      >
        <span style={{ fontVariantNumeric: TABULAR }}>
          {monitor.width} × {monitor.height}
        </span>
        <Icon name="chevD" size={14} color={C.dim} />
        <select
          className="select"
          aria-label={name}
          value={`${monitor.width}x${monitor.height}`}
          onChange={(e) => {
            const size = parseSize(e.target.value);
            if (size) onSize(monitor.id, size[0], size[1]);
          }}
        >
          {options.custom && <option value={options.custom.value}>{optionText(options.custom)}</option>}
          <optgroup label={t('res.standard')}>
            {options.standard.map((o) => (
              <option key={o.value} value={o.value}>
                {optionText(o)}
              </option>
            ))}
          </optgroup>
          <optgroup label={t('res.ultrawide')}>
            {options.ultrawide.map((o) => (
              <option key={o.value} value={o.value}>
                {optionText(o)}
              </option>
            ))}
          </optgroup>
        </select>
      </div>
    </div>
  );
}

function AddTile({ canAdd, anchor, room, onAdd }: { canAdd: boolean; anchor: Anchor; room: number; onAdd: () => void }) {
  return (
    <button
      type="button"
      className="btn add"
      data-add-tile=""
      disabled={!canAdd}
      onClick={canAdd ? onAdd : undefined}
      style={{
        width: '100%',
        height: '100%',
        minHeight: 196,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 10,
        borderRadius: 16,
        border: `1.5px dashed ${C.hair}`,
        background: 'transparent',
        color: C.dim,
        fontSize: 13.5,
        fontWeight: 600,
      }}
    >
      <span className="add-badge" style={{ width: 38, height: 38, borderRadius: '50%', display: 'flex', alignItems: 'center', justifyContent: 'center', border: `1px solid ${C.hair}` }}>
        <Icon name="plus" size={18} stroke={2.2} />
      </span>
      {t('monitor.add')}
      {anchor !== 'screen' && <span style={{ fontSize: 12, fontWeight: 450, color: C.faint }}>{t('monitor.limit', { max: room })}</span>}
    </button>
  );
}
