import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvents } from '../bridge/events.ts';
import { useAlive } from './alive.ts';
import { useNewest } from './newest.ts';

/** Whether the glasses track the head; asked again when they (dis)connect. */
export function useTracking(connected: boolean): { connected: boolean; tracking: boolean } {
  const alive = useAlive();
  const newest = useNewest();
  const subscribed = useRef(false);
  const [tracking, setTracking] = useState(false);
  const query = useCallback(() => {
    const fresh = newest.query();
    void call('tracking', {}, false).then((reply) => {
      if (alive.current && fresh()) setTracking(reply);
    });
  }, [alive, newest]);
  // The first query waits for the subscription; later ones follow the connected flag.
  useEffect(() => {
    if (subscribed.current) query();
  }, [connected, query]);
  useEvents(
    {
      'vexa://tracking': (on: boolean) => {
        newest.event();
        setTracking(on);
      },
    },
    () => {
      subscribed.current = true;
      query();
    },
  );
  return { connected, tracking };
}
