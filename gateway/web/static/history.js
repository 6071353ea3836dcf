// History: stored events matching a filter, newest first, a page at a time
// (paging by id, so any number of events can be walked through), and a CSV
// download of everything the filter selects.

import { get, download, query } from './api.js';
import { el, $, say, when, controllerTime, localInput, zoneName, invalidWords, firstInvalid,
  eventWords, reasonWords } from './dom.js';
import { eventList } from './live.js';
import { names } from './names.js';

// The from / until of a preset, as datetime-local values ('' for no bound),
// in the browser's time zone.
export function presetRange(name, now = new Date()) {
  const midnight = (days) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + days);
  if (name === 'hour') return { from: localInput(new Date(now.getTime() - 3600 * 1000)), to: '' };
  if (name === 'today') return { from: localInput(midnight(0)), to: '' };
  if (name === 'yesterday') return { from: localInput(midnight(-1)), to: localInput(midnight(0)) };
  return { from: '', to: '' };
}

// The filter of the form as query parameters of /events and /events.csv.
export function filterOf(form) {
  const f = new FormData(form);
  const out = {};
  for (const key of ['controller', 'door', 'card', 'q', 'granted', 'event']) {
    const v = String(f.get(key) || '').trim();
    if (v) out[key] = v;
  }
  for (const key of ['from', 'to']) {
    const v = String(f.get(key) || '').trim();
    if (!v) continue;
    const d = new Date(v);              // local time as entered
    if (Number.isNaN(d.getTime())) throw new Error(`The time "${v}" is not a date and time.`);
    out[key] = d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }
  return out;
}

export class History {
  constructor() {
    this.filter = {};
    this.rows = [];
    this.limit = 50;
    this.atNewest = true;
    this.atOldest = true;
    this.started = false;
    $('history-form').addEventListener('submit', (e) => { e.preventDefault(); this.search(); });
    $('h-older').addEventListener('click', () => this.older());
    $('h-newer').addEventListener('click', () => this.newer());
    $('h-csv').addEventListener('click', () => this.csv());
    for (const b of document.querySelectorAll('#history-form [data-preset]')) {
      b.addEventListener('click', () => {
        const r = presetRange(b.dataset.preset);
        $('h-from').value = r.from;
        $('h-to').value = r.to;
        this.search();
      });
    }
  }

  reset() {
    this.started = false;
    this.rows = [];
    this.atNewest = true;
    this.atOldest = true;
    $('history-rows').replaceChildren();
    say($('history-status'), '');
    this.pager();
  }

  setControllers(list) {
    const select = $('h-controller');
    const keep = select.value;
    const names = list.map((c) => c.name);
    const have = Array.from(select.options).slice(1).map((o) => o.value);
    if (names.join('\n') === have.join('\n')) return;
    select.replaceChildren(el('option', { value: '' }, 'Any'), ...names.map((n) => el('option', { value: n }, n)));
    if (names.includes(keep)) select.value = keep;
  }

  show() {
    this.sayZone();
    if (!this.started) { this.started = true; this.search(); }
  }

  sayZone() {
    const zone = zoneName();
    $('history-zone').textContent = 'Received times are this browser\'s local time' +
      (zone ? ` (${zone})` : '') + ', with their offset from UTC; "Received from" and "until" are in that time too. ' +
      'The controller\'s local time is its own clock, which has no time zone. ' +
      'The CSV file gives received_at in UTC (ISO 8601, ending in Z) and time as the controller\'s clock.';
  }

  // Refuses (and says why) a form with a field the browser cannot read,
  // such as a half-typed date: that field would silently count as empty.
  readForm(action) {
    const bad = firstInvalid($('history-form'));
    if (bad) {
      const kept = this.rows.length ? ' The table still shows the earlier filter.' : '';
      say($('history-status'), `${action}: ${invalidWords(bad)}.${kept}`, 'bad');
      bad.focus();
      return false;
    }
    try {
      this.filter = filterOf($('history-form'));
    } catch (e) {
      say($('history-status'), e.message, 'bad');
      return false;
    }
    this.limit = Number($('h-limit').value) || 50;
    return true;
  }

  async search() {
    if (!this.readForm('Not shown')) return;
    await this.load({ order: 'desc' }, true);
  }

  async older() {
    if (!this.rows.length) return;
    const before = Math.min(...this.rows.map((r) => r.id));
    await this.load({ order: 'desc', before }, false);
  }

  async newer() {
    if (!this.rows.length) return;
    const after = Math.max(...this.rows.map((r) => r.id));
    await this.load({ order: 'asc', after }, false);
  }

  async load(cursor, first) {
    say($('history-status'), 'Reading…');
    $('h-older').disabled = true;
    $('h-newer').disabled = true;
    let events;
    try {
      const data = await get('/events' + query({ ...this.filter, ...cursor, limit: this.limit }));
      events = eventList(data).slice().sort((a, b) => b.id - a.id);
    } catch (e) {
      say($('history-status'), `The events could not be read. ${e.message}`, 'bad');
      this.pager();
      return;
    }
    if (!first && events.length === 0) {
      if (cursor.before) this.atOldest = true; else this.atNewest = true;
      say($('history-status'), cursor.before ? 'There are no older events.' : 'There are no newer events.');
      this.pager();
      return;
    }
    if (cursor.order === 'asc' && events.length < this.limit) {
      // Back at the newest events: show a full first page.
      await this.load({ order: 'desc' }, true);
      return;
    }
    this.atNewest = first;
    this.atOldest = events.length < this.limit;
    this.rows = events;
    this.render();
    this.pager();
  }

  pager() {
    $('h-older').disabled = this.atOldest || !this.rows.length;
    $('h-newer').disabled = this.atNewest || !this.rows.length;
    if (this.rows.length) {
      const hi = this.rows[0].id;
      const lo = this.rows[this.rows.length - 1].id;
      $('h-page').textContent = `Events ${lo} to ${hi}`;
    } else {
      $('h-page').textContent = '';
    }
  }

  render() {
    const body = $('history-rows');
    body.replaceChildren(...this.rows.map((e) => el('tr', { dataset: { id: String(e.id) } },
      el('td', { 'data-label': 'Id' }, String(e.id)),
      el('td', { 'data-label': 'Received' }, el('time', { datetime: e.received_at || '' }, when(e.received_at))),
      el('td', { 'data-label': 'Controller' }, e.controller),
      el('td', { 'data-label': 'Door' }, e.door != null ? String(e.door) : ''),
      el('td', { 'data-label': 'Card' }, e.card != null ? String(e.card) : ''),
      el('td', { 'data-label': 'Event', class: e.granted === true ? 'good' : e.granted === false ? 'bad' : '' },
        e.granted === true ? 'Granted' : e.granted === false ? 'Denied' : eventWords(e.event)),
      el('td', { 'data-label': 'Reason' }, reasonWords(e.reason)),
      el('td', { 'data-label': 'Controller\'s local time', title: 'the controller\'s own clock, without a time zone' },
        controllerTime(e.time)),
      el('td', { 'data-label': 'Person' }, e.card != null ? names.span(e) : ''),
      el('td', { 'data-label': 'Sent by', title: 'who sent the door command' }, e.by || ''))));
    const n = this.rows.length;
    say($('history-status'), n ? `${n} event${n === 1 ? '' : 's'} shown, newest first.` : 'No events match this filter.');
  }

  async csv() {
    if (!this.readForm('No CSV file made')) return;
    say($('history-status'), 'Preparing the CSV file…');
    const stamp = new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-');
    try {
      const size = await download('/events.csv' + query(this.filter), `events-${stamp}.csv`);
      say($('history-status'), `The CSV file of this filter was downloaded (${size} bytes; its received_at times are UTC).`, 'good');
    } catch (e) {
      say($('history-status'), `The CSV file could not be made. ${e.message}`, 'bad');
    }
  }
}
