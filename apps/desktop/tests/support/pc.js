// Replies and payloads for the whole-window tests: a PC without glasses
// that answers every command the views send.
import { quietPc } from './fake_shell.js';

export const fullPc = {
  ...quietPc,
  permissions_status: { value: { screenRecording: true, accessibility: true, systemAudio: true } },
  request_permission: { value: null },
  get_launch_at_login: { value: false },
  set_launch_at_login: { reject: 'arranque al inicio: aún no portado a esta plataforma' },
  set_compact: { value: null },
  remote_forget: { value: [] },
  remote_end_pause: { value: null },
  install_update: { value: null },
  replay_guide: { value: null },
  quit: { value: null },
  pcvr_status: { value: { kind: 'unsupported' } },
  pcvr_start: { value: null },
  pcvr_get_steamvr: { value: null },
  pcvr_open_steamvr: { value: null },
  pcvr_open_dashboard: { value: null },
  mocap_status: {
    value: { phone: null, permission: 'granted', camera: null, cameras: [], fixedExposure: false, step: null, views: 0, fps: 0, seeing: false },
  },
  mocap_calibrate: { value: null },
  mocap_moved: { value: null },
  mocap_camera: { value: null },
};

const monitor = (id, width, height, name = '1080p', sharpest = false) => ({ id, width, height, shape: 'standard', name, sharpest });

export const twoMonitors = {
  monitors: [monitor(1, 1920, 1080), monitor(2, 1280, 720, '720p', true)],
  room: 6,
  canAdd: true,
  canRemove: true,
  anchor: 'space',
  resolutions: [
    { width: 1280, height: 720, shape: 'standard', name: '720p', sharpest: true },
    { width: 1920, height: 1080, shape: 'standard', name: '1080p', sharpest: false },
    { width: 3440, height: 1440, shape: 'ultrawide', name: 'UWQHD', sharpest: false },
    { width: 1080, height: 1920, shape: 'vertical', name: '1080p', sharpest: false },
  ],
  driver: 'ready',
};

export const pairing = (over) => ({ on: true, asking: null, code: null, connected: [], error: null, ...over });

// The pairing state's errors that are not a failed start: the wrong-code pause, and one network's
// new phones refused until a time (ms), written as the native side writes it.
export const PAUSED = 'emparejamiento en pausa: demasiados códigos equivocados';
export const heldUntil = (ms) => `teléfonos nuevos de una red rechazados hasta ${new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z')}`;
