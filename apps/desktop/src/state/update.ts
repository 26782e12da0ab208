import { useCallback, useEffect, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvent, useFocus } from '../bridge/events.ts';
import { useAlive } from './alive.ts';

/** The version of an update ready to install, or null. */
export function useUpdate(): string | null {
  const alive = useAlive();
  const [version, setVersion] = useState<string | null>(null);
  const refresh = useCallback(() => {
    void call<string | null>('update_ready', {}, null).then((reply) => {
      if (alive.current) setVersion(reply);
    });
  }, [alive]);
  useEffect(refresh, [refresh]);
  useFocus(refresh);
  useEvent<string>('vexa://update', setVersion);
  return version;
}
