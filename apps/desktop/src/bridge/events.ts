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

/**
 * Keeps a subscription for as long as the component is mounted and always
 * calls the newest handler. A subscription that completes after unmount is
 * dropped at once.
 */
export function useEvent<T>(name: EventName, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    void on<T>(name, (payload) => {
      if (!gone) latest.current(payload);
    }).then((stop) => {
      if (gone) stop();
      else unlisten = stop;
    });
    return () => {
      gone = true;
      if (unlisten) unlisten();
    };
  }, [name]);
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
