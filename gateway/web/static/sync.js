// Sync: the card sync of every managed controller (state, progress, last
// error), read every 2 s while the view is shown, and a forced re-send of
// a controller's whole list (asked first).

import { get, request } from './api.js';
import { el, $, say, when } from './dom.js';
import { confirmAction } from './confirm.js';
import { why } from './people.js';

const EVERY_MS = 2000;

const STATES = {
  'in-sync': ['In step', 'good'],
  pending: ['Writing', 'warn'],
  failed: ['Failed, retrying', 'bad'],
  drifted: ['Drifted, sending again', 'bad'],
  'not-owned': ['Held by another gateway', ''],
  offline: ['Offline, waiting', 'bad'],
};

export function syncWords(state) {
  return (STATES[state] || [state ? state.replace(/-/g, ' ') : 'Unknown', ''])[0];
}

// How far the writes are: 0..1 (1 when nothing is left).
export function progressOf(s) {
  const left = Math.max(0, Number(s.writes_left) || 0);
  const total = Math.max(left, Number(s.entries) || 0);
  return total ? (total - left) / total : 1;
}

export class Sync {
  constructor() {
    this.timer = null;
    this.rows = new Map();     // controller → tr
    this.outcomes = new Map(); // controller → text of its last re-send
    this.readProblem = false;  // the status line says why the state is not shown
  }

  reset() {
    this.hide();
    this.rows.clear();
    this.outcomes.clear();
    $('sync-rows').replaceChildren();
    say($('sync-status'), '');
    say($('sync-summary'), '');
  }

  show() {
    this.refresh();
    clearInterval(this.timer);
    this.timer = setInterval(() => { if (!document.hidden) this.refresh(); }, EVERY_MS);
  }

  hide() { clearInterval(this.timer); this.timer = null; }

  stop() { this.hide(); }

  async refresh() {
    let list;
    try {
      const data = await get('/sync');
      list = data && Array.isArray(data.controllers) ? data.controllers : [];
    } catch (e) {
      say($('sync-status'), `The sync state could not be read. ${why(e)}`, 'bad');
      this.readProblem = true;
      return;
    }
    // The status line keeps the outcome of a re-send; a read's problem goes once it is over.
    if (!list.length) { say($('sync-status'), 'No controller is managed: an access group that names a controller makes the gateway keep its cards.'); this.readProblem = true; }
    else if (this.readProblem) { say($('sync-status'), ''); this.readProblem = false; }
    const body = $('sync-rows');
    const seen = new Set();
    // Rows are updated in place, so the keyboard focus stays on its button.
    for (const s of list) {
      seen.add(s.controller);
      let tr = this.rows.get(s.controller);
      if (!tr) {
        tr = this.row(s.controller);
        this.rows.set(s.controller, tr);
      }
      this.fill(tr, s);
      if (tr.parentNode !== body || tr !== body.children[list.indexOf(s)]) body.insertBefore(tr, body.children[list.indexOf(s)] || null);
    }
    for (const [name, tr] of this.rows) if (!seen.has(name)) { tr.remove(); this.rows.delete(name); }
    const bad = list.filter((s) => s.state !== 'in-sync' && s.state !== 'not-owned').length;
    say($('sync-summary'), list.length ? (bad ? `${bad} of ${list.length} not in step` : `All ${list.length} in step`) : '', bad ? 'warn' : 'good');
  }

  row(name) {
    const button = el('button', { type: 'button', class: 'quiet', 'aria-label': `Send the cards of ${name} again`, dataset: { action: 'resend' },
      onclick: () => this.resend(name) }, 'Send again');
    return el('tr', { dataset: { controller: name } },
      el('th', { scope: 'row', 'data-label': 'Controller' }, name),
      el('td', { 'data-label': 'State', class: 'state' }),
      el('td', { 'data-label': 'Progress', class: 'progress' }, el('progress', { max: '1', value: '0', 'aria-label': `Progress of ${name}` }), el('span')),
      el('td', { 'data-label': 'Entries', class: 'entries' }),
      el('td', { 'data-label': 'Last in step', class: 'synced' }),
      el('td', { 'data-label': 'Last error', class: 'error' }),
      el('td', { 'data-label': 'Actions', class: 'writes' }, button, el('span', { class: 'resend-outcome', role: 'status' })));
  }

  fill(tr, s) {
    const [words, kind] = STATES[s.state] || [syncWords(s.state), ''];
    const state = tr.querySelector('.state');
    state.textContent = words;
    state.className = `state ${kind}`;
    tr.dataset.state = s.state || '';
    const p = progressOf(s);
    tr.querySelector('progress').value = p;
    tr.querySelector('.progress span').textContent = s.writes_left ? ` ${s.writes_left} write${s.writes_left === 1 ? '' : 's'} left` : ' done';
    tr.querySelector('.entries').textContent = String(s.entries ?? '');
    tr.querySelector('.synced').textContent = s.synced_at ? when(s.synced_at) : 'never';
    tr.querySelector('.error').textContent = s.last_error || '';
    tr.querySelector('.resend-outcome').textContent = this.outcomes.get(s.controller) || '';
  }

  async resend(name) {
    if (!(await confirmAction(`Write every card of ${name} again? Use it for a controller that was replaced or lost its cards; the controller keeps working meanwhile.`, 'Send again'))) return;
    const tr = this.rows.get(name);
    try {
      const s = await request('POST', `/controllers/${encodeURIComponent(name)}/sync`, { allow: [202] });
      this.outcomes.set(name, ' Sending again.');
      if (tr && s && s.state) this.fill(tr, { controller: name, ...s });
      say($('sync-status'), `${name}: its whole card list is being written again.`, 'good');
    } catch (e) {
      this.outcomes.set(name, ' Not sent.');
      say($('sync-status'), `${name}: not sent again. ${why(e)}`, 'bad');
    }
    if (tr) tr.querySelector('.resend-outcome').textContent = this.outcomes.get(name);
    this.refresh();
  }
}
