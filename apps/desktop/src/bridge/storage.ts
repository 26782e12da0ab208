export const ACCESSIBILITY_SKIPPED = 'vexaro.accessibilitySkipped';
export const SYSTEM_AUDIO_SKIPPED = 'vexaro.systemAudioSkipped';

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** null removes the key; a storage that refuses is ignored. */
export function writeStored(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // private mode or a full store: the page works without it
  }
}
