// Stands in for the desktop shell's bridge. Injected before the page's own
// script; tests steer it through window.__fake.
//
// A reply rule is one of: {value}, {reject}, {value, delayMs}, {reject,
// delayMs}, {pending: true} (never answers). Unknown commands reject the way
// the native dispatcher does. A rule may add `becomes: {event, payload}`: the
// value changes just after this reply is out, on a later turn, the way a
// native change right after the query does; later replies give the payload.
export function installFakeShell(config) {
  const replies = Object.assign({}, config && config.replies);
  const calls = [];
  const windowOps = [];
  const listeners = new Map();
  let subscribed = 0;
  let unsubscribed = 0;

  const later = (ms, fn) => (ms > 0 ? setTimeout(fn, ms) : queueMicrotask(fn));

  const fake = {
    calls,
    windowOps,
    listenDelayMs: (config && config.listenDelayMs) || 0,
    // Every subscription is refused, after the delay.
    listenFails: Boolean(config && config.listenFails),
    windowLabels: (config && config.windowLabels) || ['main', 'popover'],
    setReply(cmd, rule) {
      replies[cmd] = rule;
    },
    named(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
    live(event) {
      return (listeners.get(event) || []).length;
    },
    counts() {
      return { subscribed, unsubscribed };
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) || [])]) handler({ event, payload });
    },
  };

  const shell = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)), t: Date.now() });
      const rule = replies[cmd];
      return new Promise((resolve, reject) => {
        if (!rule) return reject(`Command ${cmd} not found`);
        if (rule.pending) return;
        later(rule.delayMs || 0, () => {
          if ('reject' in rule) reject(rule.reject);
          else resolve(rule.value);
          if (rule.becomes) {
            const { event, payload } = rule.becomes;
            replies[cmd] = { value: payload };
            setTimeout(() => fake.emit(event, payload), 0);
          }
        });
      });
    },
    listen(event, handler) {
      return new Promise((resolve, reject) => {
        later(fake.listenDelayMs, () => {
          if (fake.listenFails) return reject('event:listen not allowed');
          subscribed += 1;
          const list = listeners.get(event) || [];
          list.push(handler);
          listeners.set(event, list);
          let done = false;
          resolve(() => {
            if (done) return;
            done = true;
            unsubscribed += 1;
            const now = listeners.get(event) || [];
            now.splice(now.indexOf(handler), 1);
          });
        });
      });
    },
    async windows() {
      windowOps.push(['windows']);
      return fake.windowLabels.slice();
    },
    async show(label) {
      windowOps.push(['show', label]);
    },
    async hide(label) {
      windowOps.push(['hide', label]);
    },
    async setFocus(label) {
      windowOps.push(['setFocus', label]);
    },
    async startDragging() {
      windowOps.push(['startDragging']);
    },
    async toggleMaximize() {
      windowOps.push(['toggleMaximize']);
    },
  };

  window.__fake = fake;
  window.__VEXA_SHELL__ = shell;
}

// What a fresh PC without glasses answers.
export const quietPc = {
  app_version: { value: '0.1.0' },
  glasses_state: { value: { connected: false, model: '', screen: false } },
  space_running: { value: false },
  tracking: { value: false },
  monitors: {
    value: {
      monitors: [],
      room: 6,
      canAdd: true,
      canRemove: false,
      anchor: 'space',
      resolutions: [],
      driver: 'missing',
    },
  },
  list_display_controls: { value: [] },
  refresh_display_controls: { value: null },
  remote_state: { value: { on: false, asking: null, code: null, connected: [], error: null } },
  remote_phones: { value: [] },
  get_settings: {
    value: {
      menuBar: true,
      autoOpen: true,
      follow: false,
      anchor: null,
      remote: false,
      pauseUniversalControl: true,
      restore: { universalControl: false, screenSize: null },
    },
  },
  set_setting: { value: null },
  update_ready: { value: null },
  launch: { value: null },
  stop_space: { value: null },
  add_monitor: { value: null },
  remove_monitor: { value: null },
  set_display_control: { value: null },
  set_monitor_resolution: { value: null },
  recenter: { value: null },
};
