import { useEffect, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvent } from '../bridge/events.ts';
import { useAlive } from './alive.ts';

/** Whether the glasses track the head; asked again when they (dis)connect. */
export function useTracking(connected: boolean): { connected: boolean; tracking: boolean } {
  const alive = useAlive();
  const [tracking, setTracking] = useState(false);
  useEffect(() => {
    void call('tracking', {}, false).then((reply) => {
      if (alive.current) setTracking(reply);
    });
  }, [connected, alive]);
  useEvent<boolean>('vexa://tracking', setTracking);
  return { connected, tracking };
}
