// The shapes the page reads from the native side; the native code owns them.

export interface GlassesState {
  connected: boolean;
  model: string;
  screen?: boolean;
}

export type MonitorShape = 'standard' | 'ultrawide' | 'vertical';
export type DriverState = 'ready' | 'missing' | 'installing' | 'declined' | 'failed';
export type Anchor = 'screen' | 'space';

export interface Monitor {
  id: number;
  width: number;
  height: number;
  shape: MonitorShape;
  name: string;
  sharpest: boolean;
}

export interface Resolution {
  width: number;
  height: number;
  shape: MonitorShape;
  name: string;
  sharpest: boolean;
}

export interface MonitorsState {
  monitors: Monitor[];
  room: number;
  canAdd: boolean;
  canRemove: boolean;
  anchor: Anchor;
  resolutions: Resolution[];
  driver: DriverState;
}

export interface DisplayControl {
  id: string;
  kind: string;
  value: number;
  min: number;
  max: number;
  inches?: number;
}

export interface PermissionsStatus {
  screenRecording: boolean;
  accessibility: boolean;
  systemAudio: boolean;
}

export type PermissionKind = 'screen' | 'accessibility' | 'audio';

export interface Settings {
  menuBar: boolean;
  autoOpen: boolean;
  follow: boolean;
  anchor: Anchor | null;
  remote: boolean;
  pauseUniversalControl: boolean;
  restore: { universalControl: boolean; screenSize: unknown };
}

export interface PairingState {
  on: boolean;
  asking: string | null;
  code: string | null;
  connected: string[];
  error: string | null;
}

/** The pairing state's `error` while the PC pairs no new phone until the pause is ended or the link turned off and on. */
export const PAIRING_PAUSED = 'emparejamiento en pausa: demasiados códigos equivocados';

/**
 * The start of the pairing state's `error` while one network's new phones are shown no code; the
 * time its budgets refill follows, in UTC ("2024-06-10T12:05:00Z").
 */
export const PAIRING_HELD_PREFIX = 'teléfonos nuevos de una red rechazados hasta ';

export interface PairedPhone {
  id: string;
  name: string;
  lastSeen: unknown;
}

export type PhoneKind = 'android' | 'ios';
export type PcvrFailReason = 'download' | 'checksum' | 'extract' | 'declined' | 'firewall' | 'steamvr';

export type PcvrStatus =
  | { kind: 'unsupported' }
  | { kind: 'idle'; phone: PhoneKind | null }
  | { kind: 'noSteamVr' }
  | { kind: 'downloading'; phone: PhoneKind | null; done: number; total: number }
  | { kind: 'starting'; phone: PhoneKind | null }
  | { kind: 'ready'; phone: PhoneKind | null; version: string; steamvr: 'on' | 'off' | 'opening'; playing: boolean }
  | { kind: 'failed'; phone: PhoneKind | null; reason: PcvrFailReason };

export type MocapStep =
  | 'camera'
  | 'lens'
  | 'pair'
  | 'no-phone'
  | 'power'
  | 'learn'
  | 'light'
  | 'light-failed'
  | 'place'
  | 'ready';

export interface MocapStatus {
  phone: string | null;
  permission: 'granted' | 'ask' | 'denied';
  camera: string | null;
  cameras: string[];
  fixedExposure: boolean;
  step: MocapStep | null;
  views: number;
  fps: number;
  seeing: boolean;
}

export type Pose = readonly [yaw: number, pitch: number, roll: number];
