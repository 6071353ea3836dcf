// Attendance: who was seen on the days chosen (the browser's local days),
// with each person's first and last event, their granted and denied
// counts, and the same as a CSV download.

import { get, download, query } from './api.js';
import { el, $, say, when, zoneName } from './dom.js';

const pad = (n) => String(n).padStart(2, '0');

// A date input's value for a local day.
export function dayInput(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The window of the form: from the first day's local midnight to the
// midnight after the last day, as UTC times for from= and to=.
export function attendanceWindowOf(form) {
  const f = new FormData(form);
  const day = (key, words) => {
    const v = String(f.get(key) || '').trim();
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v);
    if (!m) throw new Error(`Enter the ${words} day.`);
    return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  };
  const first = day('from', 'first');
  const last = day('to', 'last');
  if (last < first) throw new Error('The last day is before the first day.');
  const after = new Date(last.getFullYear(), last.getMonth(), last.getDate() + 1);
  const iso = (d) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  return { from: iso(first), to: iso(after) };
}

function place(seen) {
  return seen.door ? `${seen.controller}, door ${seen.door}` : seen.controller;
}

export class Attendance {
  constructor() {
    this.window = null;
    $('attendance-form').addEventListener('submit', (e) => { e.preventDefault(); this.search(); });
    $('at-csv').addEventListener('click', () => this.csv());
  }

  reset() {
    this.started = false;
    $('attendance-rows').replaceChildren();
    say($('attendance-status'), '');
  }

  show() {
    const zone = zoneName();
    $('attendance-zone').textContent = 'Days and times are this browser\'s local time' + (zone ? ` (${zone})` : '') +
      ', by the time the gateway received each event; at most 31 days at once. The CSV file gives the times in UTC.';
    if (this.started) return;
    this.started = true;
    const today = dayInput(new Date());
    $('at-from').value = today;
    $('at-to').value = today;
    this.search();
  }

  readForm(what) {
    try {
      this.window = attendanceWindowOf($('attendance-form'));
      return true;
    } catch (e) {
      say($('attendance-status'), `${what}: ${e.message}`, 'bad');
      return false;
    }
  }

  async search() {
    if (!this.readForm('Not shown')) return;
    say($('attendance-status'), 'Loading…');
    let answer;
    try {
      answer = await get('/attendance' + query(this.window));
    } catch (e) {
      say($('attendance-status'), `Could not load the attendance. ${e.detail || e.message}`, 'bad');
      return;
    }
    const rows = answer.people.map((p) => el('tr', {},
      el('th', { scope: 'row', text: p.person.name || `#${p.person.id}` }),
      el('td', {}, el('span', { text: when(p.first.at) }), el('br'), el('small', { text: place(p.first) })),
      el('td', {}, el('span', { text: when(p.last.at) }), el('br'), el('small', { text: place(p.last) })),
      el('td', { text: String(p.granted) }),
      el('td', { text: String(p.denied) })));
    $('attendance-rows').replaceChildren(...rows);
    say($('attendance-status'), rows.length
      ? `${rows.length} ${rows.length === 1 ? 'person' : 'people'} seen.`
      : 'Nobody was seen on these days.');
  }

  async csv() {
    if (!this.readForm('No CSV file made')) return;
    say($('attendance-status'), 'Preparing the CSV file…');
    try {
      await download('/attendance.csv' + query(this.window),
        `attendance-${$('at-from').value}-to-${$('at-to').value}.csv`);
      say($('attendance-status'), 'The CSV file of the attendance was downloaded.', 'good');
    } catch (e) {
      say($('attendance-status'), `No CSV file made. ${e.detail || e.message}`, 'bad');
    }
  }
}
