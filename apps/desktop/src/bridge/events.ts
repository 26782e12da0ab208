import { useEffect, useRef } from 'react';
import { shell } from './shell.ts';

export type EventName =
  | 'vexa://glasses'
  | 'vexa://space'
  | 'vexa://monitors'
  | 'vexa://switching'
  | 'vexa://screen-full'
  | 'vexa://tracking'
  | 'vexa://pose'
  | 'vexa://remote'
  | 'vexa://update'
  | 'vexa://settings'
  | 'vexa://pcvr'
  | 'vexa://mocap'
  | 'vexa://needs-permission';

const nothing = (): void => {};

/** Subscribes to an app event; the handler gets the payload only. */
export async function on<T>(name: EventName, handler: (payload: T) => void): Promise<() => void> {
  const bridge = shell();
  if (!bridge) return nothing;
  try {
    const unlisten = await bridge.listen(name, (event) => handler(event.payload as T));
    return typeof unlisten === 'function' ? unlisten : nothing;
  } catch (err) {
    // The view carries on; its focus refreshes still bring it up to date.
    console.warn(`[vexa] event '${name}' not subscribed:`, err);
    return nothing;
  }
}

export type EventHandlers = { readonly [K in EventName]?: (payload: never) => void };

/**
 * Keeps the subscriptions to the events of `handlers` for as long as the component is mounted,
 * always calling the newest handler. Once every one of them is in place, or has failed, `ready`
 * runs: a view's first query goes then, since an event sent between the query's reply and the
 * subscription would be lost, and the native side sends each change once. A subscription that
 * completes after unmount is dropped at once.
 */
export function useEvents(handlers: EventHandlers, ready?: () => void): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  const whenReady = useRef(ready);
  whenReady.current = ready;
  const names = Object.keys(handlers).sort().join(' ');
  useEffect(() => {
    let gone = false;
    const stops: Array<() => void> = [];
    const subscribe = (name: EventName): Promise<void> =>
      on<unknown>(name, (payload) => {
        const handler = latest.current[name] as ((payload: unknown) => void) | undefined;
        if (!gone && handler) handler(payload);
      }).then((stop) => {
        if (gone) stop();
        else stops.push(stop);
      });
    const list = names === '' ? [] : (names.split(' ') as EventName[]);
    void Promise.all(list.map(subscribe)).then(() => {
      if (!gone) whenReady.current?.();
    });
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, [names]);
}

export function useEvent<T>(name: EventName, handler: (payload: T) => void): void {
  useEvents({ [name]: handler });
}

/** Calls `callback` each time the page's window gains focus. */
export function useFocus(callback: () => void): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    const onFocus = (): void => latest.current();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);
}
