// People: search by name or card, add, edit, disable, delete (asked
// first), and the CSV import (all or nothing, bad lines by number) and
// export.  Each person's cards and groups are edited in one form and sent
// whole (PUT replaces the person).

import { get, request, download, query, ApiError } from './api.js';
import { el, $, say, invalidWords, firstInvalid } from './dom.js';
import { confirmAction } from './confirm.js';
import { names } from './names.js';

const PAGE = 50;

// A failed request in words; a 409 is the gateway's own reason (a card
// another person holds, a conflict between groups), not a controller's.
export function why(e) {
  if (e instanceof ApiError && e.status === 409 && e.detail) return `Refused: ${e.detail}`;
  return e && e.message ? e.message : String(e);
}

// The validity of a person or card, in words.
export function period(from, until) {
  if (from && until) return `${from} to ${until}`;
  if (from) return `from ${from}`;
  if (until) return `until ${until}`;
  return '';
}

// The body of PUT / POST /people for a stored person (the fields a
// client sends, without id and source).
export function bodyOf(p) {
  return {
    name: p.name, external_id: p.external_id ?? null, enabled: p.enabled !== false,
    valid_from: p.valid_from ?? null, valid_until: p.valid_until ?? null, note: p.note || '',
    cards: (p.cards || []).map((c) => ({ card: c.card, valid_from: c.valid_from ?? null, valid_until: c.valid_until ?? null })),
    groups: (p.groups || []).slice(),
  };
}

export class People {
  constructor({ onChange } = {}) {
    this.onChange = onChange;
    this.rows = [];
    this.next = null;
    this.filter = {};
    this.started = false;
    this.editing = null;       // the person being edited, null for a new one
    this.groupNames = [];
    $('people-search').addEventListener('submit', (e) => { e.preventDefault(); this.search(); });
    $('people-more').addEventListener('click', () => this.load(false));
    $('people-add').addEventListener('click', () => this.edit(null));
    $('people-export').addEventListener('click', () => this.exportCsv());
    $('pf-add-card').addEventListener('click', () => { const r = this.cardRow({}); $('pf-cards').append(r); r.querySelector('input').focus(); });
    $('pf-cancel').addEventListener('click', () => this.closeForm());
    $('person-form').addEventListener('submit', (e) => { e.preventDefault(); this.save(); });
    $('people-import').addEventListener('submit', (e) => { e.preventDefault(); this.importFile(); });
  }

  reset() {
    this.started = false;
    this.rows = [];
    this.next = null;
    $('people-rows').replaceChildren();
    $('people-more').hidden = true;
    for (const id of ['people-status', 'person-outcome', 'people-import-status']) say($(id), '');
    $('people-import-lines').replaceChildren();
    $('people-import').reset();
    $('people-search').reset();
    this.closeForm();
  }

  show() {
    this.loadGroups();
    if (!this.started) { this.started = true; this.search(); }
  }

  async loadGroups() {
    try {
      const data = await get('/groups');
      this.groupNames = (data && Array.isArray(data.groups) ? data.groups : []).map((g) => g.name).sort();
    } catch {
      return;
    }
    const select = $('p-group');
    const keep = select.value;
    select.replaceChildren(el('option', { value: '' }, 'Any'), ...this.groupNames.map((n) => el('option', { value: n }, n)));
    if (this.groupNames.includes(keep)) select.value = keep;
  }

  async search() {
    const q = $('p-q').value.trim();
    const group = $('p-group').value;
    // Digits are a card number or part of a name / external id: both are asked.
    this.filter = { q, group };
    this.rows = [];
    this.next = null;
    await this.load(true);
  }

  async load(first) {
    const { q, group } = this.filter;
    say($('people-status'), 'Reading…');
    let found = [];
    let more = false;
    try {
      const data = await get('/people' + query({ q, group, limit: PAGE, after: first ? '' : this.next }));
      found = data && Array.isArray(data.people) ? data.people : [];
      more = !!(data && data.more);
      this.next = data ? data.next : null;
      if (first && /^\d{1,10}$/.test(q) && Number(q) <= 4294967295) {
        const byCard = await get('/people' + query({ card: q, group, limit: 1 }));
        for (const p of (byCard && byCard.people) || []) if (!found.some((f) => f.id === p.id)) found.unshift(p);
      }
    } catch (e) {
      say($('people-status'), `The people could not be read. ${why(e)}`, 'bad');
      return;
    }
    this.rows = first ? found : this.rows.concat(found.filter((p) => !this.rows.some((r) => r.id === p.id)));
    this.render();
    $('people-more').hidden = !more;
    const n = this.rows.length;
    const what = q || group ? ' matching the search' : '';
    say($('people-status'), n ? `${n} ${n === 1 ? 'person' : 'people'}${what} shown${more ? ' (more below)' : ''}.` : `No people${what}.`);
  }

  render() {
    $('people-rows').replaceChildren(...this.rows.map((p) => this.row(p)));
  }

  row(p) {
    const ldap = p.source === 'ldap';
    const access = [p.enabled ? 'Enabled' : 'Disabled', period(p.valid_from, p.valid_until)].filter(Boolean).join(', ');
    const label = p.name;
    const actions = el('td', { 'data-label': 'Actions', class: 'writes' },
      ldap ? el('span', { class: 'hint' }, 'From the directory: edit it there')
        : el('div', { class: 'buttons' },
          el('button', { type: 'button', class: 'quiet', 'aria-label': `Edit ${label}`, dataset: { action: 'edit' }, onclick: () => this.edit(p) }, 'Edit'),
          el('button', { type: 'button', class: 'quiet', 'aria-label': `${p.enabled ? 'Disable' : 'Enable'} ${label}`, dataset: { action: 'toggle' }, onclick: () => this.toggle(p) },
            p.enabled ? 'Disable' : 'Enable'),
          el('button', { type: 'button', class: 'quiet danger', 'aria-label': `Delete ${label}`, dataset: { action: 'delete' }, onclick: () => this.remove(p) }, 'Delete')));
    return el('tr', { dataset: { id: String(p.id) }, class: p.enabled ? '' : 'disabled' },
      el('th', { scope: 'row', 'data-label': 'Name' }, p.name),
      el('td', { 'data-label': 'External id' }, p.external_id || ''),
      el('td', { 'data-label': 'Cards' }, (p.cards || []).map((c) => {
        const v = period(c.valid_from, c.valid_until);
        return `${c.card}${v ? ` (${v})` : ''}`;
      }).join(', ')),
      el('td', { 'data-label': 'Groups' }, (p.groups || []).join(', ')),
      el('td', { 'data-label': 'Access', class: p.enabled ? 'good' : 'bad' }, access),
      actions);
  }

  // --- the form ---

  cardRow(c) {
    const n = $('pf-cards').children.length + 1;
    const row = el('div', { class: 'card-row' },
      el('input', { type: 'text', inputmode: 'numeric', pattern: '[0-9]{1,10}', required: true, name: 'card',
        'aria-label': `Card ${n}: number`, value: c.card != null ? String(c.card) : '' }),
      el('input', { type: 'date', name: 'card_from', min: '2000-01-01', max: '2099-12-31', 'aria-label': `Card ${n}: valid from`, value: c.valid_from || '' }),
      el('input', { type: 'date', name: 'card_until', min: '2000-01-01', max: '2099-12-31', 'aria-label': `Card ${n}: valid until`, value: c.valid_until || '' }),
      el('button', { type: 'button', class: 'quiet', 'aria-label': `Remove card ${n}`, onclick: () => { row.remove(); $('pf-add-card').focus(); } }, 'Remove'));
    return row;
  }

  groupChoices(chosen) {
    const all = Array.from(new Set([...this.groupNames, ...chosen])).sort();
    $('pf-groups').replaceChildren(...(all.length ? all.map((g) => el('label', { class: 'inline' },
      el('input', { type: 'checkbox', name: 'group', value: g, checked: chosen.includes(g) }), g))
      : [el('span', { class: 'hint' }, 'No groups yet: add them in the Groups view.')]));
  }

  edit(p) {
    this.editing = p;
    const form = $('person-form');
    form.reset();
    form.hidden = false;
    $('person-form-title').textContent = p ? `Edit ${p.name}` : 'Add a person';
    $('pf-name').value = p ? p.name : '';
    $('pf-external').value = p && p.external_id ? p.external_id : '';
    $('pf-enabled').checked = p ? p.enabled !== false : true;
    $('pf-from').value = p && p.valid_from ? p.valid_from : '';
    $('pf-until').value = p && p.valid_until ? p.valid_until : '';
    $('pf-note').value = p && p.note ? p.note : '';
    $('pf-cards').replaceChildren();
    for (const c of (p && p.cards) || []) $('pf-cards').append(this.cardRow(c));
    this.groupChoices(p ? p.groups || [] : []);
    say($('person-outcome'), '');
    form.scrollIntoView({ block: 'nearest' });
    $('pf-name').focus();
  }

  closeForm() {
    this.editing = null;
    $('person-form').hidden = true;
  }

  formBody() {
    const bad = firstInvalid($('person-form'));
    if (bad) { bad.focus(); throw new Error(invalidWords(bad)); }
    const name = $('pf-name').value.trim();
    if (!name) throw new Error('Name: it is required');
    const from = $('pf-from').value || null;
    const until = $('pf-until').value || null;
    if (from && until && from > until) throw new Error(`Valid from ${from} is after valid until ${until}`);
    const cards = Array.from($('pf-cards').children).map((row, i) => {
      const [number, cf, cu] = row.querySelectorAll('input');
      const card = Number(number.value.trim());
      if (!/^\d{1,10}$/.test(number.value.trim()) || card > 4294967295) throw new Error(`Card ${i + 1}: a number 0 to 4294967295`);
      if (cf.value && cu.value && cf.value > cu.value) throw new Error(`Card ${card}: valid from is after valid until`);
      return { card, valid_from: cf.value || null, valid_until: cu.value || null };
    });
    const twice = cards.find((c, i) => cards.findIndex((d) => d.card === c.card) !== i);
    if (twice) throw new Error(`Card ${twice.card} is there twice`);
    return {
      name, external_id: $('pf-external').value.trim() || null, enabled: $('pf-enabled').checked,
      valid_from: from, valid_until: until, note: $('pf-note').value,
      cards, groups: Array.from(document.querySelectorAll('#pf-groups input:checked')).map((i) => i.value),
    };
  }

  async save() {
    const out = $('person-outcome');
    let body;
    try { body = this.formBody(); } catch (e) { say(out, `Not saved: ${e.message}.`, 'bad'); return; }
    const p = this.editing;
    say(out, 'Saving…');
    try {
      const saved = p ? await request('PUT', `/people/${p.id}`, { body }) : await request('POST', '/people', { body });
      this.changed();
      say(out, `${saved && saved.name ? saved.name : body.name} ${p ? 'saved' : 'added'}.`, 'good');
      say($('people-status'), `${body.name} ${p ? 'saved' : 'added'}.`, 'good');
      this.closeForm();
      await this.reload();
      const row = saved && saved.id != null && document.querySelector(`#people-rows tr[data-id="${saved.id}"] button`);
      if (row) row.focus();
    } catch (e) {
      say(out, `Not saved. ${why(e)}`, 'bad');
    }
  }

  // The search again, keeping its filter, after a change.
  async reload() { this.next = null; await this.load(true); }

  changed() {
    names.forget();
    if (this.onChange) this.onChange();
  }

  async toggle(p) {
    const body = { ...bodyOf(p), enabled: !p.enabled };
    const verb = p.enabled ? 'Disable' : 'Enable';
    if (p.enabled && !(await confirmAction(`Disable ${p.name}? Their cards stop opening any door at once.`, 'Disable'))) return;
    say($('people-status'), `${verb.slice(0, -1)}ing ${p.name}…`);
    try {
      await request('PUT', `/people/${p.id}`, { body });
      this.changed();
      await this.reload();
      say($('people-status'), `${p.name} ${p.enabled ? 'disabled' : 'enabled'}.`, 'good');
    } catch (e) {
      say($('people-status'), `${p.name} not changed. ${why(e)}`, 'bad');
    }
  }

  async remove(p) {
    const cards = (p.cards || []).length;
    const text = `Delete ${p.name}${cards ? ` and ${cards === 1 ? 'their card' : `their ${cards} cards`}` : ''}? They stop opening any door at once. This cannot be undone.`;
    if (!(await confirmAction(text, 'Delete'))) return;
    say($('people-status'), `Deleting ${p.name}…`);
    try {
      await request('DELETE', `/people/${p.id}`);
      this.changed();
      if (this.editing && this.editing.id === p.id) this.closeForm();
      await this.reload();
      say($('people-status'), `${p.name} deleted.`, 'good');
    } catch (e) {
      say($('people-status'), `${p.name} not deleted. ${why(e)}`, 'bad');
    }
  }

  // --- CSV ---

  async exportCsv() {
    const stamp = new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-');
    say($('people-status'), 'Preparing the CSV file…');
    try {
      const size = await download('/people.csv', `people-${stamp}.csv`);
      say($('people-status'), `Every person was exported to a CSV file (${size} bytes).`, 'good');
    } catch (e) {
      say($('people-status'), `The CSV file could not be made. ${why(e)}`, 'bad');
    }
  }

  async importFile() {
    const status = $('people-import-status');
    const lines = $('people-import-lines');
    lines.replaceChildren();
    const file = $('pi-file').files[0];
    if (!file) { say(status, 'Choose a CSV file first.', 'bad'); return; }
    let text;
    try { text = await file.text(); } catch { say(status, 'The file could not be read.', 'bad'); return; }
    say(status, 'Importing…');
    let data;
    try {
      data = await request('POST', '/people/import', { text, type: 'text/csv', allow: [400] });
    } catch (e) {
      say(status, `Nothing imported. ${why(e)}`, 'bad');
      return;
    }
    if (data && Array.isArray(data.lines)) {
      lines.replaceChildren(...data.lines.map((l) => el('li', { dataset: { line: String(l.line) } },
        el('strong', {}, `Line ${l.line}: `), String(l.error || ''))));
      const n = data.lines.length;
      say(status, `Nothing imported: ${n} bad line${n === 1 ? '' : 's'} (${data.lines.map((l) => l.line).join(', ')}). Correct ${n === 1 ? 'it' : 'them'} and import the file again.`, 'bad');
      return;
    }
    if (data && data.error) { say(status, `Nothing imported. ${data.error}`, 'bad'); return; }
    const count = (k) => Number(data && data[k]) || 0;
    say(status, `Imported: ${count('added')} added, ${count('changed')} changed, ${count('unchanged')} unchanged.`, 'good');
    $('people-import').reset();
    this.changed();
    await this.loadGroups();
    await this.reload();
  }
}
