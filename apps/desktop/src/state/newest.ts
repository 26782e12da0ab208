import { useMemo, useRef } from 'react';

/**
 * Keeps a query's reply from undoing a newer event of the same value. The native side can read
 * the value for a reply, then change it and send the change's event ahead of that reply. So a
 * reply to a query sent before the latest event is dropped: the event is at least as new, and
 * each later change sends an event of its own.
 */
export interface Newest {
  /** Notes an event of the value. */
  event(): void;
  /** Notes a query going out; the returned check tells whether its reply is still the newest word. */
  query(): () => boolean;
}

export function useNewest(): Newest {
  const events = useRef(0);
  return useMemo(
    () => ({
      event: () => {
        events.current += 1;
      },
      query: () => {
        const at = events.current;
        return () => events.current === at;
      },
    }),
    [],
  );
}
