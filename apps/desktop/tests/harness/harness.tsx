// Test-only page: mounts one state holder or control at a time and exposes
// what it shows on window.__h, so the tests can drive it with a fake shell.
import { useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { call, installSucceeded } from '../../src/bridge/commands.ts';
import { on, useEvent } from '../../src/bridge/events.ts';
import * as fallbacks from '../../src/bridge/fallbacks.ts';
import { readStored, writeStored } from '../../src/bridge/storage.ts';
import { hidePopover, showMain } from '../../src/bridge/windows.ts';
import { setupLanguage, t, tRich } from '../../src/i18n/text.tsx';
import { Button, Segmented, Slider, Spinner, StatusDot, Switch } from '../../src/look/controls.tsx';
import { injectStyleBlock } from '../../src/look/style_block.ts';
import { usePoseFollower } from '../../src/state/pose.ts';
import { useRemote } from '../../src/state/remote.ts';
import { useSettings } from '../../src/state/settings.ts';
import { useTracking } from '../../src/state/tracking.ts';
import { useUpdate } from '../../src/state/update.ts';
import { useWorkspace } from '../../src/state/workspace.ts';

type Harness = Record<string, unknown>;
const h: Harness = {};
(window as unknown as { __h: Harness }).__h = h;

function Workspace() {
  const ws = useWorkspace();
  h.ws = ws;
  return null;
}

function Holders() {
  const remote = useRemote();
  const settings = useSettings();
  const update = useUpdate();
  h.remote = remote;
  h.settings = settings;
  h.update = update;
  return null;
}

function Tracking() {
  const [connected, setConnected] = useState(false);
  h.setConnected = setConnected;
  h.tracking = useTracking(connected);
  return null;
}

function Pose() {
  const ref = usePoseFollower<HTMLDivElement>((el, pose) => {
    el.dataset.pose = pose ? pose.join(',') : 'rest';
  });
  return <div id="pose" ref={ref} data-pose="none" />;
}

function Listener({ name }: { name: 'vexa://glasses' }) {
  useEvent(name, (payload) => {
    (h.received as unknown[]).push(payload);
  });
  return null;
}

function Controls() {
  const [value, setValue] = useState(5);
  const [fine, setFine] = useState(0);
  const [on, setOn] = useState(false);
  const [seg, setSeg] = useState<'a' | 'b'>('a');
  const [clicks, setClicks] = useState(0);
  h.reports = h.reports ?? [];
  const reports = h.reports as unknown[];
  h.setValue = setValue;
  return (
    <div style={{ width: 300, padding: 20 }}>
      <div id="slider" style={{ display: 'flex', width: 216 }}>
        <Slider value={value} min={0} max={9} step={1} label="s" onChange={(v) => { reports.push(['s', v]); setValue(v); }} />
      </div>
      <div id="fine" style={{ display: 'flex', width: 216 }}>
        <Slider value={fine} min={0} max={3} step={0.03} label="f" onChange={(v) => { reports.push(['f', v]); setFine(v); }} />
      </div>
      <div id="flat" style={{ display: 'flex', width: 216 }}>
        <Slider value={4} min={4} max={4} step={1} label="z" onChange={(v) => reports.push(['z', v])} />
      </div>
      <span id="value">{value}</span>
      <Button label="plain" icon="plus" onClick={() => setClicks((c) => c + 1)} />
      <Button label="off" icon="plus" disabled onClick={() => setClicks((c) => c + 1)} />
      <Button label="busy" icon="plus" busy onClick={() => setClicks((c) => c + 1)} />
      <span id="clicks">{clicks}</span>
      <Switch on={on} label="sw" onChange={(next) => { reports.push(['sw', next]); setOn(next); }} />
      <Segmented options={[{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }]} value={seg} onChange={(v) => { reports.push(['seg', v]); setSeg(v); }} />
      <span id="spinner"><Spinner /></span>
      <span id="dot"><StatusDot pulse /></span>
    </div>
  );
}

function Texts() {
  return <p id="rich">{tRich('phone.waitSub', { computer: <b>{t('phone.computer')}</b> })}</p>;
}

const PARTS: Record<string, () => React.ReactElement | null> = {
  workspace: Workspace,
  holders: Holders,
  tracking: Tracking,
  pose: Pose,
  controls: Controls,
  texts: Texts,
};

let root: Root | null = null;
h.mount = (part: string) => {
  root = createRoot(document.getElementById('root')!);
  if (part === 'listener') {
    h.received = [];
    root.render(<Listener name="vexa://glasses" />);
  } else {
    const Part = PARTS[part];
    root.render(<Part />);
  }
};
h.unmount = () => {
  root?.unmount();
  root = null;
};
h.call = call;
h.injectStyleBlock = () => injectStyleBlock(document);
h.installSucceeded = installSucceeded;
h.on = on;
h.fallbacks = fallbacks;
h.showMain = showMain;
h.hidePopover = hidePopover;
h.readStored = readStored;
h.writeStored = writeStored;

setupLanguage(document, location, navigator);
injectStyleBlock(document);
const part = new URLSearchParams(location.search).get('part');
if (part) (h.mount as (p: string) => void)(part);
