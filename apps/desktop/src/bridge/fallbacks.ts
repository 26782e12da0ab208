import type {
  GlassesState,
  MocapStatus,
  MonitorsState,
  PairingState,
  PcvrStatus,
  PermissionsStatus,
  Settings,
} from './types.ts';

// What a view shows until the native side answers, and what a failed
// query reads as. Factories, so that no view can change a shared copy.

export const noGlasses = (): GlassesState => ({ connected: false, model: '' });

export const emptyMonitors = (): MonitorsState => ({
  monitors: [],
  room: 0,
  canAdd: false,
  canRemove: false,
  anchor: 'space',
  resolutions: [],
  driver: 'ready',
});

export const allPermissions = (): PermissionsStatus => ({
  screenRecording: true,
  accessibility: true,
  systemAudio: true,
});

export const defaultSettings = (): Settings => ({
  menuBar: true,
  autoOpen: true,
  follow: false,
  anchor: null,
  remote: false,
  pauseUniversalControl: true,
  restore: { universalControl: false, screenSize: null },
});

export const pairingOff = (): PairingState => ({
  on: false,
  asking: null,
  code: null,
  connected: [],
  error: null,
});

export const pcvrUnsupported = (): PcvrStatus => ({ kind: 'unsupported' });

export const mocapIdle = (): MocapStatus => ({
  phone: null,
  permission: 'granted',
  camera: null,
  cameras: [],
  fixedExposure: false,
  step: null,
  views: 0,
  fps: 0,
  seeing: false,
});
