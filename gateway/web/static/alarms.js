// Alarms: the bar on every view while any alarm is active (with the
// count), the Alarms view (acknowledge with a note, clear), and an
// optional sound on a new alarm, off unless switched on (kept in this
// browser).  Alarms come from the event stream (SSE type "alarm") as they
// are raised and change, and the count is read again every 15 s.

import { get, post, query } from './api.js';
import { el, $, say, when } from './dom.js';
import { confirmAction } from './confirm.js';
import { why } from './people.js';

const EVERY_MS = 15000;
const PAGE = 100;
const SOUND_KEY = 'virede.alarm-sound';

const REASONS = {
  'held-open': 'Door held open',
  forced: 'Door forced',
  'controller-alarm': 'Controller alarm',
  offline: 'Controller offline',
  drift: 'Card list drifted',
};

export function reasonWords(reason) {
  return REASONS[reason] || (reason ? reason.replace(/-/g, ' ') : 'Alarm');
}

const STATE_WORDS = { active: 'Active', acknowledged: 'Acknowledged', cleared: 'Cleared' };

// Where and why, in words: "Door held open: door 1 of front".
export function alarmWords(a) {
  const where = a.door != null ? `door ${a.door} of ${a.controller}` : String(a.controller || '');
  return `${reasonWords(a.reason)}: ${where}`;
}

// Two short tones (no file: WebAudio).  The context is made on the
// click that switches the sound on, as browsers ask.
class Sound {
  constructor() { this.context = null; this.played = 0; }
  prepare() {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!this.context && Ctx) { try { this.context = new Ctx(); } catch { this.context = null; } }
    if (this.context && this.context.state === 'suspended') this.context.resume().catch(() => {});
  }
  play() {
    this.played++;
    $('alarm-sound').dataset.played = String(this.played);
    const c = this.context;
    if (!c) return;
    for (const [at, freq] of [[0, 880], [0.25, 660]]) {
      const osc = c.createOscillator();
      const gain = c.createGain();
      osc.frequency.value = freq;
      gain.gain.value = 0.15;
      osc.connect(gain).connect(c.destination);
      osc.start(c.currentTime + at);
      osc.stop(c.currentTime + at + 0.18);
    }
  }
}

export class Alarms {
  constructor() {
    this.readOnly = false;
    this.timer = null;
    this.runs = 0;
    this.missing = false;      // the gateway has no alarms (404)
    this.served = null;        // a promise: whether the gateway lists the alarms route
    this.known = new Set();    // ids of alarms seen, for "new"
    this.loaded = false;
    this.active = 0;
    this.latest = null;        // the newest active alarm known
    this.rows = [];
    this.next = null;
    this.sound = new Sound();
    const sound = $('alarm-sound');
    sound.checked = localStorage.getItem(SOUND_KEY) === 'on';
    sound.addEventListener('change', () => {
      localStorage.setItem(SOUND_KEY, sound.checked ? 'on' : 'off');
      if (sound.checked) this.sound.prepare();
    });
    $('alarms-filter').addEventListener('submit', (e) => { e.preventDefault(); this.load(true); });
    $('a-state').addEventListener('change', () => this.load(true));
    $('a-controller').addEventListener('change', () => this.load(true));
    $('alarms-more').addEventListener('click', () => this.load(false));
  }

  setControllers(list) {
    const select = $('a-controller');
    const keep = select.value;
    const names = list.map((c) => c.name);
    if (Array.from(select.options).slice(1).map((o) => o.value).join('\n') === names.join('\n')) return;
    select.replaceChildren(el('option', { value: '' }, 'Any'), ...names.map((n) => el('option', { value: n }, n)));
    if (names.includes(keep)) select.value = keep;
  }

  start(readOnly) {
    this.stop();
    this.readOnly = readOnly;
    this.missing = false;
    this.loaded = false;
    this.known.clear();
    this.rows = [];
    $('alarms-list').replaceChildren();
    say($('alarms-status'), '');
    const run = this.runs;
    this.served = null;
    this.available().then((yes) => { if (!yes) this.missing = true; else if (run === this.runs) this.count(); });
    this.timer = setInterval(() => { if (run === this.runs && !document.hidden && !this.missing) this.count(); }, EVERY_MS);
  }

  stop() {
    this.runs++;
    clearInterval(this.timer);
    this.timer = null;
    this.active = 0;
    this.bar();
  }

  show() { this.available().then(() => this.load(true)); }

  // An older gateway has no alarms: its OpenAPI document tells, so that
  // the page does not ask a route that is not there (each 404 is an error
  // in the browser's console).  When the document cannot be read, the
  // route is asked.
  available() {
    if (!this.served) {
      this.served = get('/openapi.json')
        .then((doc) => !(doc && doc.paths && typeof doc.paths === 'object') || Object.prototype.hasOwnProperty.call(doc.paths, '/api/v1/alarms'))
        .catch(() => true);
    }
    return this.served;
  }

  // The site's count of active alarms (and the newest of them).
  async count() {
    const run = this.runs;
    let data;
    try {
      data = await get('/alarms' + query({ state: 'active', limit: PAGE }));
    } catch (e) {
      if (e && e.status === 404) this.missing = true;
      return;
    }
    if (run !== this.runs) return;
    const list = data && Array.isArray(data.alarms) ? data.alarms : [];
    this.active = Number.isFinite(data && data.active) ? data.active : list.length;
    this.latest = list[0] || null;
    const fresh = list.filter((a) => !this.known.has(a.id));
    for (const a of list) this.known.add(a.id);
    if (this.loaded && fresh.length) this.ring();
    this.loaded = true;
    this.bar();
  }

  // An alarm from the event stream: raised or changed.
  onAlarm(a) {
    if (!a || a.id == null || this.missing) return;
    const fresh = !this.known.has(a.id);
    this.known.add(a.id);
    if (fresh && a.state === 'active') {
      this.active++;
      this.latest = a;
      this.ring();
    }
    this.bar();
    this.merge(a);
    // The count of the whole site, read again (a change may end an alarm).
    if (!fresh || a.state !== 'active') this.count();
  }

  ring() { if ($('alarm-sound').checked) this.sound.play(); }

  bar() {
    const n = this.active;
    $('alarm-bar').hidden = !(n > 0);
    document.body.classList.toggle('has-alarms', n > 0);
    if (!(n > 0)) return;
    $('alarm-count').textContent = `${n} active alarm${n === 1 ? '' : 's'}.`;
    $('alarm-latest').textContent = this.latest ? `Newest: ${alarmWords(this.latest)}, ${when(this.latest.raised_at)}.` : '';
  }

  // --- the view ---

  async load(first) {
    const state = $('a-state').value;
    const controller = $('a-controller').value;
    if (this.missing) { this.sayMissing(); return; }
    say($('alarms-status'), 'Reading…');
    let data;
    try {
      data = await get('/alarms' + query({ state, controller, limit: PAGE, after: first ? '' : this.next }));
    } catch (e) {
      if (e && e.status === 404) {
        this.missing = true;
        this.sayMissing();
      } else {
        say($('alarms-status'), `The alarms could not be read. ${why(e)}`, 'bad');
      }
      return;
    }
    const list = data && Array.isArray(data.alarms) ? data.alarms : [];
    this.next = data ? data.next : null;
    this.rows = first ? list : this.rows.concat(list.filter((a) => !this.rows.some((r) => r.id === a.id)));
    for (const a of list) this.known.add(a.id);
    if (Number.isFinite(data && data.active)) { this.active = data.active; this.bar(); }
    $('alarms-list').replaceChildren(...this.rows.map((a) => this.item(a)));
    $('alarms-more').hidden = this.next == null || list.length < PAGE;
    const n = this.rows.length;
    const which = { active: 'active ', acknowledged: 'acknowledged ', cleared: 'cleared ' }[state] || '';
    say($('alarms-status'), n ? `${n} ${which}alarm${n === 1 ? '' : 's'} shown, newest first.` : `No ${which}alarms.`);
  }

  sayMissing() {
    $('alarms-list').replaceChildren();
    say($('alarms-status'), 'This gateway keeps no alarms (it has no alarms route: an older version).', 'warn');
  }

  // An alarm raised or changed while the view shows: in place, or on top
  // when it matches the filter.
  merge(a) {
    if ($('view-alarms').hidden) return;
    const state = $('a-state').value;
    const controller = $('a-controller').value;
    const matches = (!state || a.state === state) && (!controller || a.controller === controller);
    const list = $('alarms-list');
    const old = list.querySelector(`li[data-id="${CSS.escape(String(a.id))}"]`);
    const had = old && old.contains(document.activeElement);
    const i = this.rows.findIndex((r) => r.id === a.id);
    if (i >= 0) this.rows[i] = a;
    if (old && matches) {
      const li = this.item(a);
      old.replaceWith(li);
      if (had) (li.querySelector('button') || $('alarms-list')).focus();
    } else if (old) {
      old.remove();
      this.rows = this.rows.filter((r) => r.id !== a.id);
    } else if (matches) {
      this.rows.unshift(a);
      list.prepend(this.item(a));
    }
  }

  item(a) {
    const facts = [
      ['Raised', when(a.raised_at)],
      ['Detail', a.detail || ''],
      ['Condition', a.condition === 'ended' ? `ended${a.condition_ended_at ? ` ${when(a.condition_ended_at)}` : ''}` : 'still present'],
    ];
    if (a.acknowledged_at) facts.push(['Acknowledged', `${when(a.acknowledged_at)}${a.acknowledged_by ? ` by ${a.acknowledged_by}` : ''}`]);
    if (a.note) facts.push(['Note', a.note]);
    if (a.cleared_at) facts.push(['Cleared', `${when(a.cleared_at)}${a.cleared_by === 'condition' ? ' (the condition ended)' : a.cleared_by ? ` by ${a.cleared_by}` : ''}`]);
    if (Array.isArray(a.events) && a.events.length) facts.push(['Events', a.events.join(', ')]);
    const kind = a.state === 'active' ? 'bad' : a.state === 'acknowledged' ? 'warn' : 'good';
    const what = alarmWords(a);
    const buttons = [];
    if (a.state === 'active') {
      buttons.push(el('button', { type: 'button', dataset: { action: 'acknowledge' }, 'aria-label': `Acknowledge: ${what}`,
        onclick: () => this.acknowledge(a) }, 'Acknowledge…'));
    }
    if (a.state !== 'cleared') {
      buttons.push(el('button', { type: 'button', class: 'quiet', dataset: { action: 'clear' }, 'aria-label': `Clear: ${what}`,
        onclick: () => this.clear(a) }, 'Clear…'));
    }
    return el('li', { class: `alarm ${a.state || ''}`, dataset: { id: String(a.id), state: String(a.state || ''), reason: String(a.reason || '') } },
      el('header', {},
        el('h3', {}, what),
        el('span', { class: `badge ${kind}` }, STATE_WORDS[a.state] || String(a.state || ''))),
      el('dl', { class: 'facts' }, ...facts.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)])),
      buttons.length ? el('div', { class: 'buttons writes' }, ...buttons) : null,
      el('p', { class: 'outcome alarm-outcome', role: 'status' }));
  }

  // Asks for the note in a dialog; gives the note, or null on Cancel.
  askNote(a) {
    const dialog = $('alarm-note-dialog');
    const back = document.activeElement;
    $('alarm-note-what').textContent = `${alarmWords(a)}, raised ${when(a.raised_at)}.${a.detail ? ` ${a.detail}` : ''}`;
    $('alarm-note').value = '';
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => {
        if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
        resolve(dialog.returnValue === 'ok' ? $('alarm-note').value.trim() : null);
      }, { once: true });
      dialog.showModal();
      $('alarm-note').focus();
    });
  }

  outcome(a, text, kind) {
    const li = $('alarms-list').querySelector(`li[data-id="${CSS.escape(String(a.id))}"]`);
    if (li) say(li.querySelector('.alarm-outcome'), text, kind);
    say($('alarms-status'), text, kind);
  }

  async acknowledge(a) {
    const note = await this.askNote(a);
    if (note === null) return;
    try {
      const done = await post(`/alarms/${encodeURIComponent(a.id)}/acknowledge`, { note });
      this.changed(done || a);
      this.outcome(a, `Acknowledged: ${alarmWords(a)}.`, 'good');
    } catch (e) {
      this.outcome(a, `Not acknowledged. ${why(e)}`, 'bad');
    }
  }

  async clear(a) {
    const open = a.condition !== 'ended';
    if (!(await confirmAction(`Clear the alarm "${alarmWords(a)}"?${open ? ' Its condition is still present.' : ''}`, 'Clear'))) return;
    try {
      const done = await post(`/alarms/${encodeURIComponent(a.id)}/clear`);
      this.changed(done || a);
      this.outcome(a, `Cleared: ${alarmWords(a)}.`, 'good');
    } catch (e) {
      this.outcome(a, `Not cleared. ${why(e)}`, 'bad');
    }
  }

  changed(a) {
    if (a && a.id != null) this.merge(a);
    // The alarm may have left the list (it no longer matches the filter).
    if (!document.activeElement || document.activeElement === document.body) $('a-state').focus();
    this.count();
  }
}
