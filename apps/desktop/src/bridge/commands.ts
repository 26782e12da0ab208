import { shell } from './shell.ts';

export type CommandName =
  | 'app_version'
  | 'glasses_state'
  | 'tracking'
  | 'permissions_status'
  | 'request_permission'
  | 'launch'
  | 'stop_space'
  | 'space_running'
  | 'monitors'
  | 'add_monitor'
  | 'remove_monitor'
  | 'set_monitor_resolution'
  | 'recenter'
  | 'list_display_controls'
  | 'set_display_control'
  | 'refresh_display_controls'
  | 'get_settings'
  | 'set_setting'
  | 'get_launch_at_login'
  | 'set_launch_at_login'
  | 'remote_state'
  | 'remote_phones'
  | 'remote_forget'
  | 'remote_end_pause'
  | 'replay_guide'
  | 'set_compact'
  | 'update_ready'
  | 'install_update'
  | 'pcvr_status'
  | 'pcvr_start'
  | 'pcvr_open_dashboard'
  | 'pcvr_get_steamvr'
  | 'pcvr_open_steamvr'
  | 'mocap_status'
  | 'mocap_calibrate'
  | 'mocap_moved'
  | 'mocap_camera'
  | 'quit';

/**
 * Runs a command and never throws: a failure is logged once and reads as
 * `fallback`. Outside the webview there is no shell to ask, so the fallback
 * is the answer.
 */
export async function call<T>(name: CommandName, args: Record<string, unknown>, fallback: T): Promise<T> {
  const bridge = shell();
  if (!bridge) return fallback;
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (err) {
    console.warn(`[vexa] command '${name}' failed:`, err);
    return fallback;
  }
}

/** `install_update` succeeded unless its reply is false (which a failure reads as). */
export function installSucceeded(reply: unknown): boolean {
  return reply !== false;
}
