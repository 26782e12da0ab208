import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvent, useFocus } from '../bridge/events.ts';
import { allPermissions } from '../bridge/fallbacks.ts';
import { ACCESSIBILITY_SKIPPED, readStored, SYSTEM_AUDIO_SKIPPED, writeStored } from '../bridge/storage.ts';
import type { PermissionKind, PermissionsStatus } from '../bridge/types.ts';
import { showMain } from '../bridge/windows.ts';
import { C } from '../look/palette.ts';
import { useRemote } from '../state/remote.ts';
import { useSettings } from '../state/settings.ts';
import { useTracking } from '../state/tracking.ts';
import { useUpdate } from '../state/update.ts';
import { useWorkspace } from '../state/workspace.ts';
import { chooseBody, outstandingKinds } from './derive.ts';
import { PermissionSteps } from './frame/PermissionSteps.tsx';
import { SettingsSheet } from './frame/SettingsSheet.tsx';
import { TopBar } from './frame/TopBar.tsx';
import { UpdateBanner } from './frame/UpdateBanner.tsx';
import { ArrivalView } from './glasses/ArrivalView.tsx';
import { OpenSpaceView } from './glasses/OpenSpaceView.tsx';
import { retryLink, usePairingNotice } from './PairingNotice.tsx';
import { PhoneView } from './phone/PhoneView.tsx';

const skippedNow = () => ({
  accessibility: readStored(ACCESSIBILITY_SKIPPED) === '1',
  audio: readStored(SYSTEM_AUDIO_SKIPPED) === '1',
});

export function MainView() {
  const ws = useWorkspace();
  const tracking = useTracking(ws.glasses.connected);
  const settings = useSettings();
  const remote = useRemote();
  const update = useUpdate();

  const [permStatus, setPermStatus] = useState<PermissionsStatus | null>(null);
  const [steps, setSteps] = useState<{ kinds: PermissionKind[]; round: number } | null>(null);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [laterVersion, setLaterVersion] = useState<string | null>(null);
  const [closedByUser, setClosedByUser] = useState(false);
  const lastCompact = useRef(true);

  const { known, space } = ws;
  const connected = ws.glasses.connected;
  const phoneMode = known && !connected && !space;
  const compact = !known || phoneMode;
  const { pairing } = remote;
  const notice = usePairingNotice(pairing);

  // The phone link comes on by itself whenever the PC waits for a phone, so
  // stopping the sharing ends the phone's session and the PC waits anew.
  const linkOff = !pairing.on && !pairing.error;
  const { set } = settings;
  useEffect(() => {
    if (phoneMode && linkOff) set('remote', true);
  }, [phoneMode, linkOff, set]);

  useEffect(() => {
    let active = true;
    void call('permissions_status', {}, allPermissions()).then((status) => {
      if (!active) return;
      setPermStatus(status);
      const kinds = outstandingKinds(status, skippedNow());
      if (kinds.length > 0) setSteps({ kinds, round: 0 });
    });
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    if (compact === lastCompact.current) return;
    lastCompact.current = compact;
    void call('set_compact', { compact }, null);
  }, [compact]);

  // A focus retries a start that failed. It never ends the wrong-code pause: the window comes up by
  // itself for a new code, and only the person's own act may let more codes be checked.
  useFocus(() => {
    if (notice?.kind === 'failed') retryLink(settings);
    void call('permissions_status', {}, allPermissions()).then(setPermStatus);
  });

  useEvent<PermissionKind>('vexa://needs-permission', (kind) => {
    if (kind === 'accessibility') writeStored(ACCESSIBILITY_SKIPPED, null);
    setSheetOpen(false);
    setSteps((s) => ({ kinds: [kind], round: (s?.round ?? 0) + 1 }));
    void showMain();
  });

  useEffect(() => {
    if (!connected) setClosedByUser(false);
  }, [connected]);

  const finishSteps = useCallback(
    (latest: PermissionsStatus) => {
      setPermStatus(latest);
      if (steps?.kinds.includes('screen') && latest.screenRecording && !space) void call('launch', {}, null);
      setSteps(null);
    },
    [steps, space],
  );

  const closeSheet = useCallback(() => setSheetOpen(false), []);
  const closeSpace = useCallback(() => {
    setClosedByUser(true);
    ws.toggleSpace();
  }, [ws]);

  const banner = update !== null && update !== laterVersion ? update : null;
  const ready = permStatus !== null && known;

  let body = null;
  if (ready && steps && permStatus) {
    body = <PermissionSteps key={steps.round} kinds={steps.kinds} initial={permStatus} onFinish={finishSteps} />;
  } else if (ready) {
    const which = chooseBody(connected, space);
    if (which === 'phone') body = <PhoneView pairing={pairing} notice={notice} ws={ws} settings={settings} />;
    else if (which === 'space')
      body = (
        <OpenSpaceView ws={ws} tracking={tracking.tracking} settings={settings} pairing={pairing} notice={notice} onClose={closeSpace} />
      );
    else body = <ArrivalView ws={ws} opening={settings.settings.autoOpen && !closedByUser} />;
  }

  return (
    <div
      data-view="main"
      style={{
        position: 'relative',
        height: '100%',
        overflow: 'hidden',
        display: 'flex',
        flexDirection: 'column',
        color: C.text,
        background: 'radial-gradient(130% 80% at 50% -10%, #17171f 0%, #0c0c12 48%, #09090d 100%)',
      }}
    >
      <TopBar onSettings={permStatus !== null && !steps ? () => setSheetOpen(true) : null} />
      {banner !== null && <UpdateBanner key={banner} version={banner} onLater={() => setLaterVersion(banner)} />}
      {body}
      {sheetOpen && <SettingsSheet settings={settings} remote={remote} onClose={closeSheet} />}
    </div>
  );
}
