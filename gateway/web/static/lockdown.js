// Lockdown: a banner on every view while one holds (its reason, since
// when, which controllers, with All clear), and the Overview's form that
// engages it.  Both ask first.  The answer names every door that did not
// confirm; none is left out.

import { get, request } from './api.js';
import { el, $, say, when, outcomeWords } from './dom.js';
import { confirmAction } from './confirm.js';
import { why } from './people.js';

const EVERY_MS = 5000;

// The doors of an answer that did not confirm, in words.
export function unconfirmedWords(answer) {
  const list = answer && Array.isArray(answer.unconfirmed) ? answer.unconfirmed
    : (answer && Array.isArray(answer.doors) ? answer.doors.filter((d) => !d.confirmed) : []);
  return list.map((d) => `door ${d.door} of ${d.controller} (${outcomeWords(d.outcome)}${d.error ? `: ${d.error}` : ''})`);
}

export class Lockdown {
  constructor() {
    this.timer = null;
    this.state = null;
    this.controllers = [];
    this.runs = 0;
    $('lockdown-form').addEventListener('submit', (e) => { e.preventDefault(); this.engage(); });
    $('lockdown-form').addEventListener('change', () => this.scope());
    $('lockdown-clear').addEventListener('click', () => this.allClear());
  }

  setControllers(list) {
    const names = list.map((c) => c.name);
    if (names.join('\n') === this.controllers.join('\n')) return;
    const keep = new Set(Array.from(document.querySelectorAll('#lockdown-controllers input:checked')).map((i) => i.value));
    this.controllers = names;
    $('lockdown-controllers').replaceChildren(...names.map((n) => el('label', { class: 'inline' },
      el('input', { type: 'checkbox', name: 'controller', value: n, checked: keep.has(n) }), n)));
    this.scope();
  }

  scope() {
    const all = $('lockdown-form').elements.scope.value !== 'chosen';
    for (const i of document.querySelectorAll('#lockdown-controllers input')) i.disabled = all;
  }

  start() {
    this.stop();
    const run = this.runs;
    say($('lockdown-outcome'), '');
    $('lockdown-form').reset();
    this.scope();
    this.refresh();
    this.timer = setInterval(() => { if (run === this.runs && !document.hidden) this.refresh(); }, EVERY_MS);
  }

  stop() {
    this.runs++;
    clearInterval(this.timer);
    this.timer = null;
    this.render(null);
  }

  async refresh() {
    const run = this.runs;
    let state;
    try {
      state = await get('/lockdown');
    } catch {
      return;   // the banner keeps the last state known; the Overview says when the gateway is unreachable
    }
    if (run === this.runs) this.render(state);
  }

  render(state) {
    this.state = state;
    const on = !!(state && state.active);
    document.body.classList.toggle('in-lockdown', on);
    $('lockdown-banner').hidden = !on;
    if (!on) return;
    const list = Array.isArray(state.controllers) ? state.controllers : [];
    const by = Array.from(new Set(list.map((c) => c.by).filter(Boolean)));
    const notApplied = list.filter((c) => c.owned && !c.applied).map((c) => c.controller);
    const parts = [`${state.reason || 'no reason given'}.`,
      `Since ${when(state.since)}${by.length ? `, by ${by.join(', ')}` : ''}.`,
      `Doors forced closed on ${list.map((c) => c.controller).join(', ') || 'no controller'}; opening them is refused until all clear.`];
    if (notApplied.length) parts.push(`Not every door confirmed yet on ${notApplied.join(', ')}.`);
    $('lockdown-text').textContent = parts.join(' ');
  }

  async engage() {
    const out = $('lockdown-outcome');
    const form = $('lockdown-form');
    const reason = $('lockdown-reason').value.trim();
    const all = form.elements.scope.value !== 'chosen';
    const chosen = Array.from(document.querySelectorAll('#lockdown-controllers input:checked')).map((i) => i.value);
    if (!reason) { say(out, 'Not locked down: give a reason.', 'bad'); $('lockdown-reason').focus(); return; }
    if (!all && !chosen.length) { say(out, 'Not locked down: choose at least one controller.', 'bad'); return; }
    const which = all ? 'every controller' : chosen.join(', ');
    if (!(await confirmAction(`Lock down ${which}? Every door is forced closed at once, and no door can be opened until all clear. Reason: ${reason}`, 'Lock down'))) return;
    say(out, 'Forcing the doors closed…');
    let answer;
    try {
      answer = await request('POST', '/lockdown', { body: { controllers: all ? 'all' : chosen, reason } });
    } catch (e) {
      say(out, `Not locked down. ${why(e)}`, 'bad');
      return;
    }
    this.report(answer, 'Lockdown', 'closed');
    $('lockdown-panel').open = false;
    form.reset();
    this.scope();
    this.render(answer && answer.lockdown ? answer.lockdown : this.state);
    this.refresh();
  }

  async allClear() {
    if (!(await confirmAction('All clear? The lockdown ends and every door it closed goes back to normal operation.', 'All clear'))) return;
    const out = $('lockdown-outcome');
    say(out, 'Ending the lockdown…');
    let answer;
    try {
      answer = await request('DELETE', '/lockdown');
    } catch (e) {
      say(out, `The lockdown holds still. ${why(e)}`, 'bad');
      return;
    }
    this.report(answer, 'All clear', 'back to normal');
    this.refresh();
  }

  report(answer, what, done) {
    const doors = answer && Array.isArray(answer.doors) ? answer.doors : [];
    const missing = unconfirmedWords(answer);
    const out = $('lockdown-outcome');
    if (!missing.length) {
      say(out, `${what}: ${doors.length} door${doors.length === 1 ? '' : 's'} confirmed ${done}.`, 'good');
    } else {
      say(out, `${what}: ${doors.length - missing.length} of ${doors.length} doors confirmed ${done}; not confirmed: ${missing.join('; ')}.`, 'warn');
    }
    out.dataset.complete = missing.length ? 'false' : 'true';
  }
}
