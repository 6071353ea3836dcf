// Overview: every controller with its online state and last seen, and its
// doors with their state and the four door commands.

import { get, post, paths, ApiError, capital } from './api.js';
import { el, $, say, ago, stateWords, outcomeWords, outcomeKind } from './dom.js';
import { confirmAction } from './confirm.js';

const COMMANDS = [
  { path: 'open', label: 'Open', ask: (d) => `Open ${d} now? It opens for its open time.`, ok: 'Open' },
  { path: 'force-open', label: 'Force open', ask: (d) => `Force ${d} open? It stays open until it is resumed.`, ok: 'Force open' },
  { path: 'force-close', label: 'Force close', ask: (d) => `Force ${d} closed? No card opens it until it is resumed.`, ok: 'Force close' },
  { path: 'resume', label: 'Resume', ask: (d) => `Put ${d} back to normal operation?`, ok: 'Resume' },
];

const DOOR_EVENTS = new Set(['door-opened', 'forced-open', 'forced-closed', 'resumed', 'alarm', 'granted']);

export function controllerList(data) {
  const list = Array.isArray(data) ? data : (data && Array.isArray(data.controllers) ? data.controllers : []);
  return list.filter((c) => c && typeof c.name === 'string');
}

export class Overview {
  constructor({ onControllers }) {
    this.readOnly = false;
    this.onControllers = onControllers;
    this.cards = new Map();      // name → {node, fields, doors: Map}
    this.timer = null;
    this.visible = false;
    this.loaded = false;
    $('overview-refresh').addEventListener('click', () => this.refresh(true));
  }

  // A new session: forget the controllers of the last one.
  reset(readOnly) {
    this.hide();
    this.readOnly = readOnly;
    this.loaded = false;
    this.cards.clear();
    $('controllers').replaceChildren();
    say($('outcome'), '');
  }

  show() {
    this.visible = true;
    this.refresh(true);
    clearInterval(this.timer);
    // The controllers every 5 s; every third time their doors too (a door
    // opened for its open time closes again without an event).
    let tick = 0;
    this.timer = setInterval(() => { if (!document.hidden) this.refresh(++tick % 3 === 0); }, 5000);
  }

  hide() { this.visible = false; clearInterval(this.timer); }

  stop() { this.hide(); }

  // Reads the controllers (and, when asked, every door's state).
  async refresh(withDoors) {
    let data;
    try {
      data = await get(paths.controllers());
    } catch (e) {
      if (e.name === 'AbortError') return;
      say($('overview-status'), `The controllers could not be read. ${e.message}`, 'bad');
      return;
    }
    const list = controllerList(data);
    say($('overview-status'), list.length ? '' : 'This gateway has no controllers configured.');
    this.render(list);
    if (this.onControllers) this.onControllers(list);
    const first = !this.loaded;
    this.loaded = true;
    for (const c of list) {
      const card = this.cards.get(c.name);
      // Doors of an offline controller are not asked (each would wait for
      // its time-out); they are read again when it comes back.
      if (c.online && (withDoors || first || card.cameBack)) for (const door of card.doors.keys()) this.readDoor(c.name, door);
      else if (!c.online) for (const row of card.doors.values()) { say(row.state, 'Unknown (controller offline)', 'bad'); row.state.dataset.state = ''; }
      card.cameBack = false;
    }
  }

  render(list) {
    const root = $('controllers');
    const names = new Set(list.map((c) => c.name));
    for (const [name, card] of this.cards) if (!names.has(name)) { card.node.remove(); this.cards.delete(name); }
    for (const c of list) {
      let card = this.cards.get(c.name);
      if (!card) { card = this.build(c); this.cards.set(c.name, card); }
      root.append(card.node);  // keeps the order of the list
      this.update(card, c);
    }
  }

  build(c) {
    const fields = {
      online: el('span', { class: 'badge' }),
      seen: el('dd'),
      link: el('dd'),
      stored: el('dd'),
      error: el('dd'),
    };
    const headingId = `ctl-${cssId(c.name)}`;
    const tbody = el('tbody');
    const node = el('article', { class: 'controller', 'aria-labelledby': headingId, dataset: { controller: c.name } },
      el('header', {}, el('h3', { id: headingId }, c.name), fields.online),
      el('dl', { class: 'facts' },
        el('dt', {}, 'Last seen'), fields.seen,
        el('dt', {}, 'Link'), fields.link,
        el('dt', {}, 'Events stored'), fields.stored,
        el('dt', { class: 'error-term' }, 'Last error'), fields.error),
      el('table', { class: 'doors' },
        el('caption', { class: 'sr-only' }, `Doors of ${c.name}`),
        el('thead', {}, el('tr', {},
          el('th', { scope: 'col' }, 'Door'), el('th', { scope: 'col' }, 'State'),
          el('th', { scope: 'col', class: 'writes' }, 'Actions'))),
        tbody));
    const card = { node, fields, tbody, doors: new Map(), name: c.name };
    return card;
  }

  update(card, c) {
    const online = !!c.online;
    card.cameBack = online && card.online === false;
    card.online = online;
    say(card.fields.online, online ? 'Online' : 'Offline', online ? 'good' : 'bad');
    card.node.classList.toggle('offline', !online);
    card.fields.seen.textContent = ago(c.last_seen);
    card.fields.seen.title = c.last_seen || '';
    card.fields.link.textContent = `${c.link || '—'}${c.address != null ? `, address ${c.address}` : ''}`;
    card.fields.stored.textContent = c.events_stored != null ? String(c.events_stored) : '—';
    card.fields.error.textContent = c.last_error || 'none';
    const count = Number.isInteger(c.doors) ? c.doors : (Array.isArray(c.doors) ? c.doors.length : 4);
    for (let door = 1; door <= count; door++) if (!card.doors.has(door)) this.addDoor(card, door);
    for (const [door, row] of card.doors) if (door > count) { row.node.remove(); card.doors.delete(door); }
  }

  addDoor(card, door) {
    const state = el('td', { class: 'state' }, 'Unknown');
    const outcome = el('p', { class: 'door-outcome' });
    const label = `door ${door} of ${card.name}`;
    const buttons = this.readOnly ? [] : COMMANDS.map((cmd) => el('button', {
      type: 'button', class: `cmd cmd-${cmd.path}`, 'aria-label': `${cmd.label} ${label}`,
      dataset: { command: cmd.path },
      onclick: () => this.command(card.name, door, cmd),
    }, cmd.label));
    const node = el('tr', { dataset: { door: String(door) } },
      el('th', { scope: 'row' }, `Door ${door}`), state,
      this.readOnly ? null : el('td', { class: 'actions writes' }, el('div', { class: 'buttons' }, buttons), outcome));
    card.tbody.append(node);
    card.doors.set(door, { node, state, outcome, busy: false });
  }

  async readDoor(name, door) {
    const row = this.cards.get(name) && this.cards.get(name).doors.get(door);
    if (!row || row.reading) return;
    row.reading = true;
    try {
      const data = await get(paths.door(name, door));
      const state = data && data.state;
      say(row.state, stateWords(state), state === 'closed' ? '' : (state === 'alarm' ? 'bad' : 'warn'));
      row.state.dataset.state = state || '';
    } catch (e) {
      if (e.name === 'AbortError') return;
      const why = e instanceof ApiError && e.outcome ? e.outcome : 'not read';
      say(row.state, `Unknown (${why})`, 'bad');
      row.state.dataset.state = '';
    } finally {
      row.reading = false;
    }
  }

  async command(name, door, cmd) {
    const row = this.cards.get(name).doors.get(door);
    if (row.busy) return;
    const what = `door ${door} of ${name}`;
    if (!await confirmAction(cmd.ask(what), cmd.ok)) return;
    row.busy = true;
    row.node.setAttribute('aria-busy', 'true');
    say(row.outcome, `${cmd.label}: sending…`);
    let outcome = 'accepted';
    let message = '';
    try {
      const data = await post(paths.doorCommand(name, door, cmd.path), {});
      if (data && data.outcome) outcome = data.outcome;
    } catch (e) {
      outcome = e instanceof ApiError && e.outcome ? e.outcome : 'failed';
      message = e instanceof ApiError && e.outcome && e.detail ? capital(e.detail) + '.' : e.message;
    }
    const words = outcomeWords(outcome);
    const text = `${cmd.label}: ${words}.`;
    say(row.outcome, text, outcomeKind(outcome));
    row.outcome.dataset.outcome = outcome;
    row.outcome.title = message;
    say($('outcome'), `${cmd.label} ${what}: ${words}.${message && outcome !== 'accepted' ? ' ' + message : ''}`,
        outcomeKind(outcome));
    row.busy = false;
    row.node.removeAttribute('aria-busy');
    if (outcome !== 'no reply') this.readDoor(name, door);
  }

  // A stored event: a door event changes the door's state, so read it.
  onEvent(event) {
    if (!this.visible || !event || !DOOR_EVENTS.has(event.event) || !event.door) return;
    const card = this.cards.get(event.controller);
    if (card && card.doors.has(event.door)) this.readDoor(event.controller, event.door);
  }
}

function cssId(name) { return name.replace(/[^A-Za-z0-9_-]/g, '_'); }
