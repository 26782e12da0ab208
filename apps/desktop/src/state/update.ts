import { useCallback, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvents, useFocus } from '../bridge/events.ts';
import { useAlive } from './alive.ts';
import { useNewest } from './newest.ts';

/** The version of an update ready to install, or null. */
export function useUpdate(): string | null {
  const alive = useAlive();
  const newest = useNewest();
  const [version, setVersion] = useState<string | null>(null);
  const refresh = useCallback(() => {
    const fresh = newest.query();
    void call<string | null>('update_ready', {}, null).then((reply) => {
      if (alive.current && fresh()) setVersion(reply);
    });
  }, [alive, newest]);
  useEvents(
    {
      'vexa://update': (v: string) => {
        newest.event();
        setVersion(v);
      },
    },
    refresh,
  );
  useFocus(refresh);
  return version;
}
