// Pure rules the views draw from: no React, no bridge, so they can be
// checked on their own.
import type {
  Monitor,
  MocapStatus,
  PcvrStatus,
  PermissionKind,
  PermissionsStatus,
  Pose,
  Resolution,
} from '../bridge/types.ts';
import { PAIRING_HELD_PREFIX, PAIRING_PAUSED } from '../bridge/types.ts';

/**
 * What the pairing state's error tells the person: a start that failed (the link turned off and
 * on may mend it), the wrong-code pause (only the person's retry ends it), or one network's new
 * phones shut out until a time (nothing once that time has come).
 */
export type PairingNotice = { kind: 'failed' } | { kind: 'paused' } | { kind: 'held'; until: number };

export function pairingNotice(error: unknown, now: number): PairingNotice | null {
  if (!error) return null;
  if (error === PAIRING_PAUSED) return { kind: 'paused' };
  if (typeof error === 'string' && error.startsWith(PAIRING_HELD_PREFIX)) {
    const until = Date.parse(error.slice(PAIRING_HELD_PREFIX.length));
    return Number.isFinite(until) && until > now ? { kind: 'held', until } : null;
  }
  return { kind: 'failed' };
}

/** The words for a notice. */
export function noticeKey(notice: PairingNotice): 'phone.error' | 'phone.paused' | 'phone.held' {
  if (notice.kind === 'paused') return 'phone.paused';
  return notice.kind === 'held' ? 'phone.held' : 'phone.error';
}

/**
 * A time as the clock on the wall reads it in `lang`: hours and minutes, rounded up to the minute,
 * so that by the time read the moment has come.
 */
export function clockTime(at: number, lang: string): string {
  const minute = 60_000;
  return new Date(Math.ceil(at / minute) * minute).toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' });
}

/** The pairing code in two halves, the first one character longer when odd. */
export function splitCode(code: string): [string, string] {
  const chars = Array.from(code);
  const cut = Math.ceil(chars.length / 2);
  return [chars.slice(0, cut).join(''), chars.slice(cut).join('')];
}

/**
 * How much of a download is done, 0 to 100. A total of zero means the size
 * is not known yet, so nothing is claimed; more than the total reads as done.
 */
export function downloadPercent(done: number, total: number): number {
  if (!(total > 0) || !(done > 0)) return 0;
  return Math.min(100, Math.round((100 * done) / total));
}

/** A control's value along its range, in whole percent; a zero range counts as 1. */
export function rangePercent(value: number, min: number, max: number): number {
  const range = max - min || 1;
  return Math.round((100 * (value - min)) / range);
}

/** The step of a display-control slider: whole levels, or a hundredth of the range. */
export function controlStep(kind: string, min: number, max: number): number {
  return kind === 'level' ? 1 : (max - min) / 100;
}

const clamp = (v: number, limit: number): number => Math.max(-limit, Math.min(limit, v));
const finite = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export interface Placement {
  x: number;
  y: number;
  turn: number;
}

/**
 * Where the glasses picture goes for a head pose: right with the yaw, up
 * with the pitch, turned by the roll, each within a small reach. The yaw is
 * first brought into -180..180 with a floored remainder, so that a yaw
 * below -540 still moves the right way.
 */
export function placeForPose(pose: Pose | null): Placement {
  if (!pose) return { x: 0, y: 0, turn: 0 };
  const yaw = finite(pose[0]);
  const wrapped = ((((yaw + 540) % 360) + 360) % 360) - 180;
  const x = clamp(0.3 * wrapped, 7);
  const y = clamp(0.35 * finite(pose[1]), 5);
  const turn = clamp(finite(pose[2]), 14);
  return { x: x + 0, y: y + 0, turn: turn + 0 };
}

/** The CSS transform of a placement; up is a negative offset on screen. */
export function poseTransform(p: Placement): string {
  return `translate(${p.x}px, ${-p.y || 0}px) rotate(${p.turn}deg)`;
}

/** A width and height fitted inside a box, keeping their proportions. */
export function fitInto(width: number, height: number, boxW: number, boxH: number): { width: number; height: number } {
  if (!(width > 0) || !(height > 0)) return { width: boxW, height: boxH };
  const scale = Math.min(boxW / width, boxH / height);
  return { width: Math.round(width * scale * 10) / 10, height: Math.round(height * scale * 10) / 10 };
}

export interface SizeOption {
  value: string;
  width: number;
  height: number;
  /** null for the monitor's own size when it is not one of the offered ones */
  label: { sharpest: true } | { name: string } | null;
}

export interface PickerOptions {
  custom: SizeOption | null;
  standard: SizeOption[];
  ultrawide: SizeOption[];
}

export const sizeValue = (width: number, height: number): string => `${width}x${height}`;

/** The sizes a monitor may take: its own first when none of the offered fits. */
export function pickerOptions(monitor: Pick<Monitor, 'width' | 'height'>, resolutions: readonly Resolution[]): PickerOptions {
  const option = (r: Resolution): SizeOption => ({
    value: sizeValue(r.width, r.height),
    width: r.width,
    height: r.height,
    label: r.sharpest ? { sharpest: true } : { name: r.name },
  });
  const standard = resolutions.filter((r) => r.shape === 'standard').map(option);
  const ultrawide = resolutions.filter((r) => r.shape === 'ultrawide').map(option);
  const offered = [...standard, ...ultrawide].some((o) => o.width === monitor.width && o.height === monitor.height);
  const custom = offered
    ? null
    : { value: sizeValue(monitor.width, monitor.height), width: monitor.width, height: monitor.height, label: null };
  return { custom, standard, ultrawide };
}

/** Reads a picker value back; anything but two numbers joined by "x" is null. */
export function parseSize(value: string): [number, number] | null {
  const m = /^(\d+)x(\d+)$/.exec(value);
  return m ? [Number(m[1]), Number(m[2])] : null;
}

export const PERMISSION_ORDER: readonly PermissionKind[] = ['screen', 'accessibility', 'audio'];

export function isGranted(status: PermissionsStatus, kind: PermissionKind): boolean {
  if (kind === 'screen') return status.screenRecording;
  if (kind === 'accessibility') return status.accessibility;
  return status.systemAudio;
}

/** The permission steps still to take, always in the same order. */
export function outstandingKinds(
  status: PermissionsStatus,
  skipped: { accessibility: boolean; audio: boolean },
): PermissionKind[] {
  return PERMISSION_ORDER.filter((kind) => {
    if (isGranted(status, kind)) return false;
    if (kind === 'accessibility') return !skipped.accessibility;
    if (kind === 'audio') return !skipped.audio;
    return true;
  });
}

export type Tone = 'dim' | 'cyan' | 'red';

export type PcvrAction =
  | { label: string; literal?: boolean; command: 'pcvr_start'; phone: string | null }
  | { label: string; command: 'pcvr_get_steamvr' | 'pcvr_open_steamvr' | 'pcvr_open_dashboard'; link?: boolean };

export interface PcvrRow {
  key: string;
  values?: Record<string, string | number>;
  tone: Tone;
  busy: boolean;
  actions: PcvrAction[];
}

const platformName = (phone: string | null | undefined): string => (phone === 'ios' ? 'iPhone' : 'Android');

/** What the PC VR card says and offers for a status; null when it shows nothing. */
export function pcvrRow(status: PcvrStatus, onWindows: boolean): PcvrRow | null {
  if (!onWindows) return null;
  switch (status.kind) {
    case 'idle':
      return status.phone
        ? {
            key: `pcvr.sub.${status.phone}`,
            tone: 'dim',
            busy: false,
            actions: [{ label: 'pcvr.start', command: 'pcvr_start', phone: null }],
          }
        : {
            key: 'pcvr.ask',
            tone: 'dim',
            busy: false,
            actions: [
              { label: 'Android', literal: true, command: 'pcvr_start', phone: 'android' },
              { label: 'iPhone', literal: true, command: 'pcvr_start', phone: 'ios' },
            ],
          };
    case 'noSteamVr':
      return {
        key: 'pcvr.noSteamVr',
        tone: 'dim',
        busy: false,
        actions: [
          { label: 'pcvr.getSteamVr', command: 'pcvr_get_steamvr' },
          { label: 'pcvr.retry', command: 'pcvr_start', phone: null },
        ],
      };
    case 'downloading':
      return {
        key: 'pcvr.downloading',
        values: { pct: downloadPercent(status.done, status.total) },
        tone: 'dim',
        busy: true,
        actions: [],
      };
    case 'starting':
      return { key: 'pcvr.starting', tone: 'dim', busy: true, actions: [] };
    case 'ready':
      if (status.steamvr === 'off')
        return {
          key: 'pcvr.readyOff',
          values: { phone: platformName(status.phone) },
          tone: 'dim',
          busy: false,
          actions: [{ label: 'pcvr.openSteamVr', command: 'pcvr_open_steamvr' }],
        };
      if (status.steamvr === 'opening') return { key: 'pcvr.starting', tone: 'dim', busy: true, actions: [] };
      return {
        key: status.playing ? 'pcvr.playing' : 'pcvr.ready',
        tone: status.playing ? 'cyan' : 'dim',
        busy: false,
        actions: [{ label: 'pcvr.alvr', command: 'pcvr_open_dashboard', link: true }],
      };
    case 'failed':
      return {
        key: `pcvr.fail.${status.reason}`,
        tone: 'red',
        busy: false,
        actions: [{ label: 'pcvr.retry', command: 'pcvr_start', phone: status.phone ?? null }],
      };
    default:
      return null;
  }
}

export interface MocapLine {
  key: string | null;
  photos: number | null;
  tone: Tone;
  actions: Array<{ label: string; command: 'mocap_calibrate' | 'mocap_moved' }>;
}

/** The motion-capture card's text and actions; null while no phone takes part. */
export function mocapLine(s: MocapStatus): MocapLine | null {
  if (s.phone === null || s.phone === undefined) return null;
  const camera = s.camera !== null && s.camera !== undefined;
  let key: string | null = null;
  let tone: Tone = 'dim';
  let photos: number | null = null;
  if (s.permission === 'ask') key = 'mocap.permission';
  else if (s.permission === 'denied') {
    key = 'mocap.denied';
    tone = 'red';
  } else if (camera && s.step) {
    key = `mocap.step.${s.step}`;
    if (s.step === 'lens' && s.views >= 1) photos = s.views;
    if (s.step === 'light-failed') tone = 'red';
    if (s.step === 'ready') tone = 'cyan';
  } else if (!camera) key = 'mocap.noCamera';

  const actions: MocapLine['actions'] = [];
  if (camera && s.permission !== 'ask' && s.permission !== 'denied') {
    if (s.step === 'learn' || s.step === 'light-failed') actions.push({ label: 'mocap.learn', command: 'mocap_calibrate' });
    if (s.step === 'ready')
      actions.push({ label: 'mocap.relearn', command: 'mocap_calibrate' }, { label: 'mocap.moved', command: 'mocap_moved' });
  }
  return { key, photos, tone, actions };
}

export type Body = 'phone' | 'space' | 'arrival';

/** Which body the main window shows once the state is known. */
export function chooseBody(glassesConnected: boolean, space: boolean): Body {
  if (!glassesConnected && !space) return 'phone';
  if (space) return 'space';
  return 'arrival';
}

export type PopoverTone = 'cyan' | 'dim' | 'amber';

export function popoverStatus(connected: boolean, tracking: boolean, space: boolean): { tone: PopoverTone; key: string } {
  if (connected) return tracking ? { tone: 'cyan', key: 'status.tracking' } : { tone: 'dim', key: 'status.connected' };
  return space ? { tone: 'amber', key: 'status.previewOpen' } : { tone: 'dim', key: 'pop.plugIn' };
}

export function popoverButton(
  connected: boolean,
  space: boolean,
): { variant: 'primary' | 'glass'; icon: 'power' | 'x' | 'eye'; key: string } {
  if (connected) return space ? { variant: 'glass', icon: 'power', key: 'action.close' } : { variant: 'primary', icon: 'power', key: 'action.open' };
  return space ? { variant: 'glass', icon: 'x', key: 'action.closePreview' } : { variant: 'glass', icon: 'eye', key: 'action.preview' };
}
