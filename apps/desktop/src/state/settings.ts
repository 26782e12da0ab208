import { useCallback, useEffect, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvent } from '../bridge/events.ts';
import { defaultSettings } from '../bridge/fallbacks.ts';
import type { Settings } from '../bridge/types.ts';
import { useAlive } from './alive.ts';

export interface SettingsHolder {
  settings: Settings;
  set: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}

export function useSettings(): SettingsHolder {
  const alive = useAlive();
  const [settings, setSettings] = useState<Settings>(defaultSettings);

  useEffect(() => {
    void call('get_settings', {}, defaultSettings()).then((reply) => {
      if (alive.current) setSettings(reply);
    });
  }, [alive]);
  useEvent<Settings>('vexa://settings', setSettings);

  // The native side takes exactly one key per call; two changes are two
  // calls, sent in order.
  const set = useCallback(<K extends keyof Settings>(key: K, value: Settings[K]) => {
    setSettings((current) => ({ ...current, [key]: value }));
    void call('set_setting', { setting: { [key]: value } }, null);
  }, []);

  return { settings, set };
}
