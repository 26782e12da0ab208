import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvents, useFocus } from '../bridge/events.ts';
import { emptyMonitors, noGlasses } from '../bridge/fallbacks.ts';
import type { DisplayControl, GlassesState, MonitorsState } from '../bridge/types.ts';
import { useAlive } from './alive.ts';
import { useNewest } from './newest.ts';
import { isRecord } from './shape.ts';

const FAILED = Symbol('failed');

export const PENDING_MS = 5000;
export const CONTROL_POLL_MS = 2000;
export const CONTROL_QUIET_MS = 1500;

export interface Workspace extends MonitorsState {
  glasses: GlassesState;
  space: boolean;
  known: boolean;
  controls: DisplayControl[];
  brightness: DisplayControl | null;
  switching: boolean;
  screenFull: boolean;
  pending: boolean;
  toggleSpace: () => void;
  addMonitor: () => void;
  removeMonitor: (id: number) => void;
  setResolution: (id: number, width: number, height: number) => void;
  setControl: (control: DisplayControl, value: number) => void;
  recenter: () => void;
}

export function useWorkspace(): Workspace {
  const alive = useAlive();
  const newGlasses = useNewest();
  const newSpace = useNewest();
  const newMonitors = useNewest();
  const [glasses, setGlasses] = useState<GlassesState>(noGlasses);
  const [space, setSpace] = useState(false);
  const [known, setKnown] = useState(false);
  const [monitorsState, setMonitorsState] = useState<MonitorsState>(emptyMonitors);
  const [controls, setControls] = useState<DisplayControl[]>([]);
  const [switching, setSwitching] = useState(false);
  const [screenFull, setScreenFull] = useState(false);
  const [pending, setPending] = useState(false);
  const lastControlChange = useRef(0);
  const pendingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const screenFullTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Late replies are dropped once the view is gone, and so are replies older than an event. A
  // failed query keeps the monitors shown (the empty state until one has answered).
  const queryMonitors = useCallback(async () => {
    const fresh = newMonitors.query();
    const reply = await call<MonitorsState | typeof FAILED>('monitors', {}, FAILED);
    if (alive.current && fresh() && isRecord(reply)) setMonitorsState(reply as MonitorsState);
  }, [alive, newMonitors]);

  const refresh = useCallback(() => {
    const freshGlasses = newGlasses.query();
    const g = call('glasses_state', {}, noGlasses()).then((reply) => {
      if (alive.current && freshGlasses()) setGlasses(isRecord(reply) ? reply : noGlasses());
    });
    const freshSpace = newSpace.query();
    const s = call('space_running', {}, false).then((reply) => {
      if (alive.current && freshSpace()) setSpace(reply);
    });
    void Promise.all([g, s]).then(() => {
      if (alive.current) setKnown(true);
    });
    void queryMonitors();
  }, [alive, newGlasses, newSpace, queryMonitors]);

  useEvents(
    {
      'vexa://glasses': (g: GlassesState) => {
        newGlasses.event();
        if (isRecord(g)) setGlasses(g);
      },
      'vexa://monitors': (state: MonitorsState) => {
        newMonitors.event();
        if (isRecord(state)) setMonitorsState(state);
      },
      'vexa://space': (open: boolean) => {
        newSpace.event();
        setSpace(open);
        setPending(false);
      },
      'vexa://switching': setSwitching,
      'vexa://screen-full': (ms: number) => {
        setScreenFull(true);
        if (screenFullTimer.current) clearTimeout(screenFullTimer.current);
        screenFullTimer.current = setTimeout(() => {
          screenFullTimer.current = null;
          setScreenFull(false);
        }, ms);
      },
    },
    refresh,
  );
  useFocus(refresh);

  useEffect(
    () => () => {
      if (pendingTimer.current) clearTimeout(pendingTimer.current);
      if (screenFullTimer.current) clearTimeout(screenFullTimer.current);
    },
    [],
  );

  // Display controls exist only while the glasses are connected; a poll
  // reply must not pull back a control the user has just moved.
  const connected = glasses.connected;
  useEffect(() => {
    if (!connected) {
      setControls([]);
      return;
    }
    let active = true;
    const poll = async (): Promise<void> => {
      const reply = await call<DisplayControl[]>('list_display_controls', {}, []);
      if (active && alive.current && Date.now() - lastControlChange.current > CONTROL_QUIET_MS) setControls(reply);
    };
    void call('refresh_display_controls', {}, null);
    void poll();
    const timer = setInterval(() => void poll(), CONTROL_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [connected, alive]);

  const toggleSpace = useCallback(() => {
    setPending(true);
    if (pendingTimer.current) clearTimeout(pendingTimer.current);
    pendingTimer.current = setTimeout(() => {
      pendingTimer.current = null;
      setPending(false);
    }, PENDING_MS);
    void call(space ? 'stop_space' : 'launch', {}, null);
  }, [space]);

  const addMonitor = useCallback(() => {
    if (!monitorsState.canAdd) return;
    void call('add_monitor', {}, null).then(queryMonitors);
  }, [monitorsState.canAdd, queryMonitors]);

  const removeMonitor = useCallback(
    (id: number) => {
      if (!monitorsState.canRemove) return;
      setMonitorsState((state) => ({ ...state, monitors: state.monitors.filter((m) => m.id !== id) }));
      void call('remove_monitor', { id }, null).then(queryMonitors);
    },
    [monitorsState.canRemove, queryMonitors],
  );

  const setResolution = useCallback(
    (id: number, width: number, height: number) => {
      setMonitorsState((state) => ({
        ...state,
        monitors: state.monitors.map((m) => (m.id === id ? { ...m, width, height } : m)),
      }));
      void call('set_monitor_resolution', { id, width, height }, null).then(queryMonitors);
    },
    [queryMonitors],
  );

  const setControl = useCallback((control: DisplayControl, value: number) => {
    lastControlChange.current = Date.now();
    setControls((list) => list.map((c) => (c.id === control.id ? { ...c, value } : c)));
    void call('set_display_control', { id: control.id, value }, null);
  }, []);

  const recenter = useCallback(() => {
    void call('recenter', {}, null);
  }, []);

  return {
    ...monitorsState,
    glasses,
    space,
    known,
    controls,
    brightness: controls.find((c) => c.id === 'brightness') ?? null,
    switching,
    screenFull,
    pending,
    toggleSpace,
    addMonitor,
    removeMonitor,
    setResolution,
    setControl,
    recenter,
  };
}
