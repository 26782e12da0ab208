import { useEffect, useRef, type RefObject } from 'react';
import { useEvent } from '../bridge/events.ts';
import type { Pose } from '../bridge/types.ts';

export const POSE_REST_MS = 800;

/**
 * Moves the element that the returned ref points at with each head pose;
 * after a quiet spell without poses it is put at rest (pose null).
 */
export function usePoseFollower<E extends Element>(place: (element: E, pose: Pose | null) => void): RefObject<E | null> {
  const element = useRef<E | null>(null);
  const latest = useRef(place);
  latest.current = place;
  const rest = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEvent<Pose>('vexa://pose', (pose) => {
    const el = element.current;
    if (!el) return;
    latest.current(el, pose);
    if (rest.current) clearTimeout(rest.current);
    rest.current = setTimeout(() => {
      rest.current = null;
      if (element.current) latest.current(element.current, null);
    }, POSE_REST_MS);
  });

  useEffect(
    () => () => {
      if (rest.current) clearTimeout(rest.current);
    },
    [],
  );
  return element;
}
