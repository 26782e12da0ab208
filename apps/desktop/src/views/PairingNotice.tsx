// The pairing state's notice, wherever pairing shows: a failed start or the wrong-code pause with
// the retry, or one network's new phones shut out until a time, which goes by itself then.
import { useEffect, useState } from 'react';
import { call } from '../bridge/commands.ts';
import type { PairingState } from '../bridge/types.ts';
import { currentLanguage, t } from '../i18n/text.tsx';
import { Button } from '../look/controls.tsx';
import { C } from '../look/palette.ts';
import type { SettingsHolder } from '../state/settings.ts';
import { clockTime, noticeKey, pairingNotice, type PairingNotice } from './derive.ts';

/** Turns the phone link off and on again, as two calls in this order: the way out of a failed start. */
export function retryLink(settings: SettingsHolder): void {
  settings.set('remote', false);
  settings.set('remote', true);
}

/** Ends the wrong-code pause in the running host: a connected phone keeps its session. */
export function endPause(): void {
  void call('remote_end_pause', {}, null);
}

/** The retry of a notice: the pause ends in place; a failed start turns the link off and on. */
export function retryNotice(notice: PairingNotice, settings: SettingsHolder): void {
  if (notice.kind === 'paused') endPause();
  else retryLink(settings);
}

/** The notice the pairing state carries now; drawn again when a network's budgets refill. */
export function usePairingNotice(pairing: PairingState): PairingNotice | null {
  const [refills, setRefills] = useState(0);
  const notice = pairingNotice(pairing.error, Date.now());
  const until = notice?.kind === 'held' ? notice.until : null;
  useEffect(() => {
    if (until === null) return;
    // A timer that fires a little early arms the next one.
    const timer = setTimeout(() => setRefills((n) => n + 1), Math.max(0, until - Date.now()));
    return () => clearTimeout(timer);
  }, [until, refills]);
  return notice;
}

/** The words of a notice; a network's refill as the wall clock reads it. */
export function noticeText(notice: PairingNotice): string {
  if (notice.kind === 'held') return t('phone.held', { time: clockTime(notice.until, currentLanguage()) });
  return t(noticeKey(notice));
}

/** A status line: red with the retry for a failed start or the pause, amber for a network shut out. */
export function NoticeLine({ notice, onRetry }: { notice: PairingNotice; onRetry?: () => void }) {
  const held = notice.kind === 'held';
  return (
    <div data-status={held ? 'held' : 'error'} style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 6 }}>
      <span style={{ fontSize: 12.5, lineHeight: 1.45, color: held ? C.amber : C.red, maxWidth: 330 }}>{noticeText(notice)}</span>
      {!held && onRetry && <Button size="small" label={t('phone.retry')} onClick={onRetry} />}
    </div>
  );
}
