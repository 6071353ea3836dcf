// Live events: the latest stored events, then every new one from the
// event stream, newest on top.  A pause holds new events back (they are
// shown on resuming), a filter hides the events of other controllers or
// the granted ones, and the reading out of new events can be switched off.

import { get, query } from './api.js';
import { el, $, say, when, eventWords, reasonWords } from './dom.js';
import { EventStream } from './stream.js';
import { names } from './names.js';

const KEEP = 200;       // items kept in the list (and events held while paused)
const FIRST = 20;       // events shown at sign-in

export function eventList(data) {
  return data && Array.isArray(data.events) ? data.events : (Array.isArray(data) ? data : []);
}

export function eventItem(e) {
  const granted = e.granted === true ? 'granted' : e.granted === false ? 'denied' : 'door';
  const verdict = e.granted === true ? 'Granted' : e.granted === false ? 'Denied' : eventWords(e.event) || 'Event';
  const reason = reasonWords(e.reason);
  return el('li', { class: `event ${granted}`, dataset: { id: String(e.id), controller: String(e.controller || ''), kind: granted } },
    el('span', { class: `verdict ${granted}` }, verdict),
    el('span', { class: 'what' },
      e.card != null ? el('span', { class: 'card' }, `Card ${e.card}`) : null,
      e.card != null ? names.span(e) : null,
      e.door != null ? el('span', { class: 'door' }, `door ${e.door}`) : null,
      el('span', { class: 'ctl' }, `of ${e.controller}`),
      e.by ? el('span', { class: 'by', title: 'who sent the door command' }, `sent by ${e.by}`) : null,
      reason ? el('span', { class: 'reason' }, `(${reason})`) : null),
    el('time', { class: 'at', datetime: e.received_at || '' }, when(e.received_at)));
}

export class Live {
  constructor({ onEvent, onRefused, onAlarm }) {
    this.onEvent = onEvent;
    this.onAlarm = onAlarm;
    this.onRefused = onRefused;
    this.stream = null;
    this.runs = 0;
    this.paused = false;
    this.held = [];
    $('live-pause').addEventListener('click', () => this.setPaused(!this.paused));
    $('l-controller').addEventListener('change', () => this.applyFilter());
    $('l-denied').addEventListener('change', () => this.applyFilter());
    $('l-announce').addEventListener('change', () => this.setLive());
  }

  setControllers(list) {
    const select = $('l-controller');
    const keep = select.value;
    const names = list.map((c) => c.name);
    if (Array.from(select.options).slice(1).map((o) => o.value).join('\n') === names.join('\n')) return;
    select.replaceChildren(el('option', { value: '' }, 'Any'), ...names.map((n) => el('option', { value: n }, n)));
    if (names.includes(keep)) select.value = keep;
  }

  announcing() { return $('l-announce').checked; }

  setLive(quiet) { $('live-list').setAttribute('aria-live', !quiet && this.announcing() ? 'polite' : 'off'); }

  async start() {
    const run = ++this.runs;   // a stop() meanwhile ends this start
    const list = $('live-list');
    list.replaceChildren();
    this.held = [];
    this.setPaused(false);
    // Without the latest events (the read failed), the stream starts with
    // the events stored from now on, not with the whole store.
    let lastId = null;
    try {
      const data = await get('/events' + query({ order: 'desc', limit: FIRST }));
      const events = eventList(data).slice().sort((a, b) => b.id - a.id);
      // The latest first, without reading them out: they are not new.
      this.setLive(true);
      for (const e of events) list.append(this.item(e));
      lastId = events.length ? events[0].id : 0;
      setTimeout(() => this.setLive(), 0);
    } catch (e) {
      if (e.name === 'AbortError' || run !== this.runs) return;
      say($('stream-status'), `The latest events could not be read. ${e.message}`, 'bad');
      if (e.status === 401) return;
    }
    if (run !== this.runs) return;
    this.updateEmpty();
    this.stream = new EventStream({
      lastId,
      onEvent: (e) => this.add(e),
      onAlarm: (a) => { if (this.onAlarm) this.onAlarm(a); },
      onState: (text, ok) => say($('stream-status'), text, ok ? 'good' : 'warn'),
      onRefused: () => this.onRefused(),
    });
    this.stream.start();
  }

  stop() {
    this.runs++;
    if (this.stream) this.stream.stop();
    this.stream = null;
  }

  matches(li) {
    const ctl = $('l-controller').value;
    return (!ctl || li.dataset.controller === ctl) && (!$('l-denied').checked || li.dataset.kind === 'denied');
  }

  item(e) {
    const li = eventItem(e);
    li.hidden = !this.matches(li);
    return li;
  }

  applyFilter() {
    for (const li of $('live-list').children) li.hidden = !this.matches(li);
    this.updateEmpty();
  }

  add(e) {
    if (this.onEvent) this.onEvent(e);
    if (this.paused) {
      this.held.push(e);
      if (this.held.length > KEEP) this.held.shift();
      this.sayHeld();
      return;
    }
    this.show([e]);
  }

  show(events) {
    const list = $('live-list');
    for (const e of events) list.prepend(this.item(e));
    while (list.children.length > KEEP) list.lastElementChild.remove();
    this.updateEmpty();
  }

  setPaused(paused) {
    this.paused = paused;
    const button = $('live-pause');
    button.setAttribute('aria-pressed', paused ? 'true' : 'false');
    button.textContent = paused ? 'Resume' : 'Pause';
    if (!paused && this.held.length) {
      // What came meanwhile is shown at once, not read out one by one.
      const held = this.held;
      this.held = [];
      this.setLive(true);
      this.show(held);
      setTimeout(() => this.setLive(), 0);
      say($('live-held'), `Resumed: ${held.length} event${held.length === 1 ? '' : 's'} that came while paused added.`);
    } else {
      this.sayHeld();
    }
  }

  sayHeld() {
    if (!this.paused) { if (!this.held.length) say($('live-held'), ''); return; }
    const n = this.held.length;
    say($('live-held'), `Paused: ${n ? `${n} new event${n === 1 ? '' : 's'} waiting` : 'no new events yet'}.`, 'warn');
  }

  updateEmpty() {
    const list = $('live-list');
    const empty = $('live-empty');
    const shown = Array.from(list.children).some((li) => !li.hidden);
    empty.hidden = shown;
    empty.textContent = list.children.length ? 'No event matches the filter.' : 'No events yet.';
  }
}
