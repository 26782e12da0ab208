import { useCallback, useState } from 'react';
import { call } from '../bridge/commands.ts';
import { useEvents, useFocus } from '../bridge/events.ts';
import { pairingOff } from '../bridge/fallbacks.ts';
import type { PairedPhone, PairingState } from '../bridge/types.ts';
import { useAlive } from './alive.ts';
import { useNewest } from './newest.ts';
import { isRecord } from './shape.ts';

const FORGET_FAILED = Symbol('failed');

export interface Remote {
  pairing: PairingState;
  phones: PairedPhone[];
  forget: (id: string) => void;
}

export function useRemote(): Remote {
  const alive = useAlive();
  const newest = useNewest();
  const [pairing, setPairing] = useState<PairingState>(pairingOff);
  const [phones, setPhones] = useState<PairedPhone[]>([]);

  const queryPhones = useCallback(async () => {
    // A failed query keeps the list shown rather than emptying it.
    const reply = await call<PairedPhone[] | typeof FORGET_FAILED>('remote_phones', {}, FORGET_FAILED);
    if (alive.current && Array.isArray(reply)) setPhones(reply);
  }, [alive]);

  const refresh = useCallback(() => {
    const fresh = newest.query();
    void call('remote_state', {}, pairingOff()).then((reply) => {
      if (alive.current && fresh() && isRecord(reply)) setPairing(reply);
    });
    void queryPhones();
  }, [alive, newest, queryPhones]);

  useEvents(
    {
      'vexa://remote': (state: PairingState) => {
        newest.event();
        if (isRecord(state)) setPairing(state);
        void queryPhones();
      },
    },
    refresh,
  );
  useFocus(refresh);

  // A failed forget keeps the list as it was rather than showing no phones.
  const forget = useCallback(
    (id: string) => {
      void call<PairedPhone[] | typeof FORGET_FAILED>('remote_forget', { id }, FORGET_FAILED).then((reply) => {
        if (alive.current && Array.isArray(reply)) setPhones(reply);
      });
    },
    [alive],
  );

  return { pairing, phones, forget };
}
