// Groups: every access group with the controllers it opens; add, edit
// and delete (asked first).  A group that would give one card different
// values on one controller is refused by the gateway, which names both.

import { get, request } from './api.js';
import { el, $, say, invalidWords, firstInvalid } from './dom.js';
import { confirmAction } from './confirm.js';
import { why, period } from './people.js';
import { names } from './names.js';

export class Groups {
  constructor({ onChange } = {}) {
    this.onChange = onChange;
    this.groups = [];
    this.controllers = [];
    this.editing = null;
    $('groups-refresh').addEventListener('click', () => this.refresh());
    $('group-form').addEventListener('submit', (e) => { e.preventDefault(); this.save(); });
    $('gf-cancel').addEventListener('click', () => this.edit(null));
  }

  reset() {
    this.groups = [];
    $('groups-rows').replaceChildren();
    say($('groups-status'), '');
    this.edit(null, false);
  }

  setControllers(list) {
    const names = list.map((c) => c.name);
    if (names.join('\n') === this.controllers.join('\n')) return;
    this.controllers = names;
    this.choices(this.chosen());
  }

  chosen() { return Array.from(document.querySelectorAll('#gf-controllers input:checked')).map((i) => i.value); }

  choices(chosen) {
    const all = Array.from(new Set([...this.controllers, ...chosen]));
    $('gf-controllers').replaceChildren(...all.map((n) => el('label', { class: 'inline' },
      el('input', { type: 'checkbox', name: 'controller', value: n, checked: chosen.includes(n) }), n)));
  }

  show() { this.refresh(); }

  async refresh() {
    say($('groups-status'), 'Reading…');
    try {
      const data = await get('/groups');
      this.groups = (data && Array.isArray(data.groups) ? data.groups : []).slice().sort((a, b) => a.name.localeCompare(b.name));
    } catch (e) {
      say($('groups-status'), `The groups could not be read. ${why(e)}`, 'bad');
      return;
    }
    $('groups-rows').replaceChildren(...this.groups.map((g) => this.row(g)));
    const n = this.groups.length;
    say($('groups-status'), n ? `${n} group${n === 1 ? '' : 's'}.` : 'No groups yet. A group names the controllers its people may open.');
  }

  row(g) {
    return el('tr', { dataset: { group: g.name } },
      el('th', { scope: 'row', 'data-label': 'Group' }, g.name),
      el('td', { 'data-label': 'Opens', class: 'opens' }, (g.controllers || []).length ? g.controllers.join(', ') : 'no controller'),
      el('td', { 'data-label': 'Valid' }, period(g.valid_from, g.valid_until) || 'always'),
      el('td', { 'data-label': 'Value16 / value32' }, `${g.value16 ?? 0} / ${g.value32 ?? 0}`),
      el('td', { 'data-label': 'Actions', class: 'writes' }, el('div', { class: 'buttons' },
        el('button', { type: 'button', class: 'quiet', 'aria-label': `Edit group ${g.name}`, dataset: { action: 'edit' }, onclick: () => this.edit(g) }, 'Edit'),
        el('button', { type: 'button', class: 'quiet danger', 'aria-label': `Delete group ${g.name}`, dataset: { action: 'delete' }, onclick: () => this.remove(g) }, 'Delete'))));
  }

  edit(g, focus = true) {
    this.editing = g;
    const form = $('group-form');
    form.reset();
    $('group-form-title').textContent = g ? `Edit group ${g.name}` : 'Add a group';
    $('gf-name').value = g ? g.name : '';
    $('gf-name').readOnly = !!g;
    $('gf-from').value = g && g.valid_from ? g.valid_from : '';
    $('gf-until').value = g && g.valid_until ? g.valid_until : '';
    $('gf-value16').value = g && g.value16 ? String(g.value16) : '';
    $('gf-value32').value = g && g.value32 ? String(g.value32) : '';
    this.choices(g ? g.controllers || [] : []);
    say($('group-outcome'), '');
    if (focus) {
      form.scrollIntoView({ block: 'nearest' });
      (g ? $('gf-controllers').querySelector('input') || $('gf-from') : $('gf-name')).focus();
    }
  }

  body() {
    const bad = firstInvalid($('group-form'));
    if (bad) { bad.focus(); throw new Error(invalidWords(bad)); }
    const from = $('gf-from').value || null;
    const until = $('gf-until').value || null;
    if (from && until && from > until) throw new Error(`Valid from ${from} is after valid until ${until}`);
    const v32 = $('gf-value32').value.trim();
    if (v32 && Number(v32) > 4294967295) throw new Error('Value32: outside 0 to 4294967295');
    return {
      controllers: this.chosen(), valid_from: from, valid_until: until,
      value16: Number($('gf-value16').value || 0), value32: Number(v32 || 0),
    };
  }

  async save() {
    const out = $('group-outcome');
    const name = $('gf-name').value.trim();
    let body;
    try {
      if (!name) throw new Error('Name: it is required');
      body = this.body();
    } catch (e) {
      say(out, `Not saved: ${e.message}.`, 'bad');
      return;
    }
    say(out, 'Saving…');
    try {
      await request('PUT', `/groups/${encodeURIComponent(name)}`, { body });
    } catch (e) {
      say(out, `Group ${name} not saved. ${why(e)}`, 'bad');
      return;
    }
    names.forget();
    if (this.onChange) this.onChange();
    await this.refresh();
    this.edit(null, false);
    say(out, `Group ${name} saved: it opens ${body.controllers.length ? body.controllers.join(', ') : 'no controller'}.`, 'good');
  }

  async remove(g) {
    if (!(await confirmAction(`Delete group ${g.name}? Its people stop opening ${(g.controllers || []).join(', ') || 'its controllers'} through it at once.`, 'Delete'))) return;
    try {
      await request('DELETE', `/groups/${encodeURIComponent(g.name)}`);
    } catch (e) {
      say($('groups-status'), `Group ${g.name} not deleted. ${why(e)}`, 'bad');
      return;
    }
    if (this.onChange) this.onChange();
    if (this.editing && this.editing.name === g.name) this.edit(null, false);
    await this.refresh();
    say($('groups-status'), `Group ${g.name} deleted.`, 'good');
  }
}
