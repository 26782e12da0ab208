import { useEffect, useRef } from 'react';

/** A flag that is true while the component is mounted, for late replies. */
export function useAlive(): { readonly current: boolean } {
  const alive = useRef(false);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
