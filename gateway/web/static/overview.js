// Overview: every controller with its online state and last seen, and its
// doors with their state and the four door commands.

import { get, post, paths, ApiError, capital } from './api.js';
import { el, $, say, ago, when, stateWords, outcomeWords, outcomeKind } from './dom.js';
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

// Door reads: a door's state is not in the controllers list, and each read
// is an exchange with the controller, so they are paced: at most PER_TICK
// reads are started each second and at most IN_FLIGHT run at once; the
// doors asked for (after a door event, a controller coming back, Refresh)
// go first, then the doors of the cards on the screen every VISIBLE_MS,
// then the others every OTHER_MS (oldest first), so that with many
// controllers the reads stay a few a second.
const PER_TICK = 3;
const IN_FLIGHT = 3;
const VISIBLE_MS = 15000;
const OTHER_MS = 120000;

const OPEN_STATES = new Set(['open', 'forced-open']);

export class Overview {
  constructor({ onControllers }) {
    this.readOnly = false;
    this.onControllers = onControllers;
    this.cards = new Map();      // name → card {node, fields, doors: Map, ...}
    this.byNode = new Map();     // card node → card
    this.order = [];             // the names in configuration order
    this.timer = null;
    this.pacer = null;
    this.visible = false;
    this.loaded = false;
    this.reachable = true;
    this.lostAt = null;
    this.inFlight = 0;
    this.budget = PER_TICK;      // reads that may still start this second
    this.observer = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => this.onSeen(entries), { rootMargin: '200px 0px' }) : null;
    $('overview-refresh').addEventListener('click', () => this.refresh(true));
    $('overview-show').addEventListener('change', () => { this.arrange(); this.summary(); this.pump(); });
  }

  // A new session: forget the controllers of the last one.
  reset(readOnly) {
    this.hide();
    this.readOnly = readOnly;
    this.loaded = false;
    this.reachable = true;
    this.lostAt = null;
    if (this.observer) this.observer.disconnect();
    this.cards.clear();
    this.byNode.clear();
    this.order = [];
    $('controllers').replaceChildren();
    say($('outcome'), '');
    say($('overview-summary'), '');
  }

  show() {
    this.visible = true;
    this.refresh(false);
    clearInterval(this.timer);
    clearInterval(this.pacer);
    // The controllers every 5 s; door states at the pace above (a door
    // opened for its open time closes again without an event).
    this.timer = setInterval(() => { if (!document.hidden) this.refresh(false); }, 5000);
    this.pacer = setInterval(() => { this.budget = PER_TICK; this.pump(); }, 1000);
  }

  hide() { this.visible = false; clearInterval(this.timer); clearInterval(this.pacer); }

  stop() { this.hide(); }

  onSeen(entries) {
    let more = false;
    for (const e of entries) {
      const card = this.byNode.get(e.target);
      if (!card) continue;
      if (e.isIntersecting && !card.onScreen) more = true;
      card.onScreen = e.isIntersecting;
    }
    if (more) this.pump();
  }

  // Reads the controllers; `all` (Refresh) asks for every door on the screen too.
  async refresh(all) {
    let data;
    try {
      data = await get(paths.controllers());
    } catch (e) {
      if (e.name === 'AbortError') return;
      this.unreachable(e);
      return;
    }
    const back = !this.reachable;
    this.reachable = true;
    this.lostAt = null;
    const list = controllerList(data);
    say($('overview-status'), list.length ? '' : 'This gateway has no controllers configured.');
    this.render(list);
    if (this.onControllers) this.onControllers(list);
    this.loaded = true;
    for (const c of list) {
      const card = this.cards.get(c.name);
      // Doors of an offline controller are not asked (each would wait for
      // its time-out); they are read again when it comes back.
      if (!c.online) {
        for (const row of card.doors.values()) this.doorState(row, null, 'Unknown (controller offline)', 'bad');
      } else if (card.cameBack || back || (all && card.onScreen)) {
        for (const row of card.doors.values()) row.wanted = true;
      }
      card.cameBack = false;
    }
    this.arrange();
    this.summary();
    this.pump();
  }

  // The gateway did not answer (or failed): nothing shown is current, so
  // every card says so, and the clocks ("12 s ago") stop at what was known.
  unreachable(e) {
    if (this.reachable) this.lostAt = new Date();
    this.reachable = false;
    const since = when(this.lostAt.toISOString());
    const why = e instanceof ApiError && e.status === 0 ? 'the gateway does not answer' : `the gateway failed (${e.message})`;
    say($('overview-status'), `Since ${since} ${why}: nothing below is current. Trying again every 5 s.`, 'bad');
    for (const card of this.cards.values()) {
      say(card.fields.online, 'Gateway unreachable', 'bad');
      card.node.classList.add('unreachable');
      card.fields.seen.textContent = `not known (last reported: ${card.lastSeen ? when(card.lastSeen) : 'never'})`;
      for (const row of card.doors.values()) this.doorState(row, null, 'Unknown (gateway unreachable)', 'bad');
    }
    this.summary();
  }

  doorState(row, state, text, kind) {
    say(row.state, text, kind);
    row.state.dataset.state = state || '';
    row.value = state || null;
  }

  // Starts the door reads that are due, within the pace above.
  pump() {
    if (!this.visible || document.hidden || !this.reachable) return;
    const now = Date.now();
    const due = [];
    for (const card of this.cards.values()) {
      if (!card.online || card.node.hidden) continue;
      for (const [door, row] of card.doors) {
        if (row.reading || row.busy) continue;
        let rank;
        if (row.wanted) rank = 0;
        else if (card.onScreen && now - row.readAt >= VISIBLE_MS) rank = 1;
        else if (!card.onScreen && now - row.readAt >= OTHER_MS) rank = 2;
        else continue;
        due.push({ rank, at: row.readAt, name: card.name, door });
      }
    }
    due.sort((a, b) => a.rank - b.rank || a.at - b.at);
    for (const d of due) {
      if (this.budget <= 0 || this.inFlight >= IN_FLIGHT) break;
      this.budget--;
      this.readDoor(d.name, d.door);
    }
  }

  render(list) {
    const names = new Set(list.map((c) => c.name));
    for (const [name, card] of this.cards) {
      if (names.has(name)) continue;
      if (this.observer) this.observer.unobserve(card.node);
      card.node.remove();
      this.byNode.delete(card.node);
      this.cards.delete(name);
    }
    this.order = list.map((c) => c.name);
    for (const c of list) {
      let card = this.cards.get(c.name);
      if (!card) {
        card = this.build(c);
        this.cards.set(c.name, card);
        this.byNode.set(card.node, card);
      }
      this.update(card, c);
    }
  }

  // Worst first: offline, a door in alarm, an error (or a door not read), the rest.
  rank(card) {
    if (!card.online) return 0;
    const values = Array.from(card.doors.values());
    if (values.some((r) => r.value === 'alarm')) return 1;
    if (card.error || values.some((r) => r.failed)) return 2;
    return 3;
  }

  // Puts the cards in the order and filter chosen.  Cards already in
  // place are left where they are, so that the keyboard focus in a card
  // stays; a card that must move takes the focus with it.
  arrange() {
    const root = $('controllers');
    const mode = $('overview-show').value;
    let cards = this.order.map((n) => this.cards.get(n)).filter(Boolean);
    if (mode === 'problems') {
      const index = new Map(cards.map((c, i) => [c, i]));
      cards = cards.slice().sort((a, b) => this.rank(a) - this.rank(b) || index.get(a) - index.get(b));
    }
    const active = document.activeElement;
    cards.forEach((card, i) => {
      card.node.hidden = mode === 'offline' && card.online;
      if (root.children[i] !== card.node) {
        root.insertBefore(card.node, root.children[i] || null);
        if (this.observer) this.observer.observe(card.node);
      }
    });
    if (active && active !== document.activeElement && document.contains(active) && !active.closest('[hidden]')) {
      active.focus({ preventScroll: true });
    }
    if (mode === 'offline' && cards.length && cards.every((c) => c.node.hidden)) {
      say($('overview-status'), 'No controller is offline.', 'good');
    } else if (this.reachable && cards.length) {
      say($('overview-status'), '');
    }
  }

  // One line for all: controllers online and offline, doors open.
  summary() {
    const line = $('overview-summary');
    const cards = Array.from(this.cards.values());
    if (!cards.length) { say(line, ''); return; }
    if (!this.reachable) {
      say(line, `${cards.length} controller${cards.length === 1 ? '' : 's'}: not known, the gateway is unreachable.`, 'bad');
      Object.assign(line.dataset, { online: '', offline: '', open: '' });
      return;
    }
    const online = cards.filter((c) => c.online).length;
    const offline = cards.length - online;
    let open = 0, alarm = 0, unknown = 0, doors = 0;
    for (const c of cards) {
      for (const r of c.doors.values()) {
        doors++;
        if (OPEN_STATES.has(r.value)) open++;
        else if (r.value === 'alarm') alarm++;
        else if (!r.value) unknown++;
      }
    }
    const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
    let text = `${plural(cards.length, 'controller', 'controllers')}: ${online} online, ${offline} offline. ` +
      `${plural(open, 'door', 'doors')} open or forced open`;
    if (alarm) text += `, ${alarm} in alarm`;
    if (unknown) text += `, ${unknown} of ${doors} not known yet`;
    say(line, text + '.', offline || alarm ? 'bad' : '');
    Object.assign(line.dataset, { online: String(online), offline: String(offline), open: String(open), alarm: String(alarm) });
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
    const card = { node, fields, tbody, doors: new Map(), name: c.name, onScreen: false };
    return card;
  }

  update(card, c) {
    const online = !!c.online;
    card.cameBack = online && card.online === false;
    card.online = online;
    card.lastSeen = c.last_seen || '';
    card.error = c.last_error || '';
    say(card.fields.online, online ? 'Online' : 'Offline', online ? 'good' : 'bad');
    card.node.classList.toggle('offline', !online);
    card.node.classList.remove('unreachable');
    card.fields.seen.textContent = ago(c.last_seen);
    card.fields.seen.title = c.last_seen ? when(c.last_seen) : '';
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
    card.doors.set(door, { node, state, outcome, busy: false, reading: false, wanted: false, readAt: 0, value: null, failed: false });
  }

  async readDoor(name, door) {
    const row = this.cards.get(name) && this.cards.get(name).doors.get(door);
    if (!row || row.reading) return;
    row.reading = true;
    row.wanted = false;
    this.inFlight++;
    try {
      const data = await get(paths.door(name, door));
      const state = data && data.state;
      if (this.reachable) this.doorState(row, state, stateWords(state), state === 'closed' ? '' : (state === 'alarm' ? 'bad' : 'warn'));
      row.failed = false;
    } catch (e) {
      if (e.name === 'AbortError') return;
      const why = e instanceof ApiError && e.outcome ? e.outcome : 'not read';
      if (this.reachable) this.doorState(row, null, `Unknown (${why})`, 'bad');
      row.failed = true;
    } finally {
      row.reading = false;
      row.readAt = Date.now();
      this.inFlight--;
      this.summary();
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
    if (card && card.doors.has(event.door)) { card.doors.get(event.door).wanted = true; this.pump(); }
  }
}

function cssId(name) { return name.replace(/[^A-Za-z0-9_-]/g, '_'); }
