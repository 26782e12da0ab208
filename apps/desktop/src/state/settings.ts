import { useCallback, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvents } from '../bridge/events.ts';
import { defaultSettings } from '../bridge/fallbacks.ts';
import type { Settings } from '../bridge/types.ts';
import { useAlive } from './alive.ts';
import { useNewest } from './newest.ts';
import { isRecord } from './shape.ts';

const REFUSED = Symbol('refused');

export interface SettingsHolder {
  settings: Settings;
  set: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}

export function useSettings(): SettingsHolder {
  const alive = useAlive();
  const newest = useNewest();
  const [settings, setSettings] = useState<Settings>(defaultSettings);

  useEvents(
    {
      'vexa://settings': (record: Settings) => {
        newest.event();
        if (isRecord(record)) setSettings(record);
      },
    },
    () => {
      const fresh = newest.query();
      void call('get_settings', {}, defaultSettings()).then((reply) => {
        if (alive.current && fresh() && isRecord(reply)) setSettings(reply);
      });
    },
  );

  // The native side takes exactly one key per call; two changes are two
  // calls, sent in order.
  // A refused change sends no event, so the stored record is asked for
  // again: a switch must not stay where the native side did not follow.
  const set = useCallback(
    <K extends keyof Settings>(key: K, value: Settings[K]) => {
      setSettings((current) => ({ ...current, [key]: value }));
      void call<unknown>('set_setting', { setting: { [key]: value } }, REFUSED).then(async (reply) => {
        if (reply !== REFUSED) return;
        const fresh = newest.query();
        const stored = await call<Settings | typeof REFUSED>('get_settings', {}, REFUSED);
        if (alive.current && fresh() && isRecord(stored)) setSettings(stored as Settings);
      });
    },
    [alive, newest],
  );

  return { settings, set };
}
