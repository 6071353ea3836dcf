// Audit: who wrote what, from where, and with what outcome, newest first a
// page at a time (paging by id), filtered by actor, action and time, and a
// CSV download of every entry that the filter selects.  Admins only: the
// gateway refuses the others, and the view says so.

import { get, download, query } from './api.js';
import { el, $, say, when } from './dom.js';

const PAGE = 50;

// The filter of the form as query parameters of /audit and /audit.csv.
export function auditFilterOf(form) {
  const f = new FormData(form);
  const out = {};
  for (const key of ['actor', 'action']) {
    const v = String(f.get(key) || '').trim();
    if (v) out[key] = v;
  }
  for (const key of ['from', 'until']) {
    const v = String(f.get(key) || '').trim();
    if (!v) continue;
    const d = new Date(v);
    if (Number.isNaN(d.getTime())) throw new Error(`The time "${v}" is not a date and time.`);
    out[key] = d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }
  return out;
}

function argumentsText(value) {
  if (value === null || value === undefined) return '';
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return text.length > 300 ? text.slice(0, 300) + '…' : text;
}

export class Audit {
  constructor() {
    this.filter = {};
    this.pages = [];   // the before= of each page shown (0: the newest)
    $('audit-form').addEventListener('submit', (e) => { e.preventDefault(); this.search(); });
    $('a-older').addEventListener('click', () => this.load(this.next, true));
    $('a-newer').addEventListener('click', () => { this.pages.pop(); this.load(this.pages.pop() || 0, true); });
    $('a-csv').addEventListener('click', () => this.csv());
  }

  reset() {
    this.started = false;
    $('audit-rows').replaceChildren();
    say($('audit-status'), '');
  }

  show() {
    if (!this.started) this.search();
  }

  readForm(what) {
    try {
      this.filter = auditFilterOf($('audit-form'));
      return true;
    } catch (e) {
      say($('audit-status'), `${what}: ${e.message}`, 'bad');
      return false;
    }
  }

  search() {
    if (!this.readForm('Not searched')) return;
    this.started = true;
    this.pages = [];
    this.load(0, true);
  }

  async load(before, forward) {
    say($('audit-status'), 'Loading…');
    let page;
    try {
      page = await get('/audit' + query({ ...this.filter, order: 'desc', limit: PAGE, before: before || '' }));
    } catch (e) {
      const words = e.status === 403 ? 'Only an administrator may read the audit.' : e.message;
      say($('audit-status'), `Could not load the audit. ${words}`, 'bad');
      return;
    }
    if (forward) this.pages.push(before);
    this.next = page.next;
    const rows = page.entries.map((a) => el('tr', {},
      el('td', { text: String(a.id) }),
      el('td', { text: when(a.at) }),
      el('td', { text: a.actor }),
      el('td', { text: a.role || '—' }),
      el('td', { text: a.client || '—' }),
      el('td', { text: `${a.method} ${a.route}` }),
      el('td', { text: `${a.outcome} (${a.status})`, class: a.status >= 400 ? 'bad' : '' }),
      el('td', { class: 'arguments', text: argumentsText(a.arguments) })));
    $('audit-rows').replaceChildren(...rows);
    say($('audit-status'), rows.length ? `${rows.length} entries, newest first.` : 'No entry matches the filter.');
    $('a-older').disabled = !page.more;
    $('a-newer').disabled = this.pages.length <= 1;
  }

  async csv() {
    if (!this.readForm('No CSV file made')) return;
    say($('audit-status'), 'Preparing the CSV file…');
    const stamp = new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-');
    try {
      await download('/audit.csv' + query(this.filter), `audit-${stamp}.csv`);
      say($('audit-status'), 'The CSV file of the audit was downloaded.', 'good');
    } catch (e) {
      say($('audit-status'), `No CSV file made. ${e.status === 403 ? 'Only an administrator may read the audit.' : e.message}`, 'bad');
    }
  }
}
