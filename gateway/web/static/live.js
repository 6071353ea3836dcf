// Live events: the latest stored events, then every new one from the
// event stream, newest on top.

import { get, query } from './api.js';
import { el, $, say, when, eventWords, reasonWords } from './dom.js';
import { EventStream } from './stream.js';

const KEEP = 200;       // items kept in the list
const FIRST = 20;       // events shown at sign-in

export function eventList(data) {
  return data && Array.isArray(data.events) ? data.events : (Array.isArray(data) ? data : []);
}

export function eventItem(e) {
  const granted = e.granted === true ? 'granted' : e.granted === false ? 'denied' : 'door';
  const verdict = e.granted === true ? 'Granted' : e.granted === false ? 'Denied' : eventWords(e.event) || 'Event';
  const reason = reasonWords(e.reason);
  return el('li', { class: `event ${granted}`, dataset: { id: String(e.id) } },
    el('span', { class: `verdict ${granted}` }, verdict),
    el('span', { class: 'what' },
      e.card != null ? el('span', { class: 'card' }, `Card ${e.card}`) : null,
      e.door != null ? el('span', { class: 'door' }, `door ${e.door}`) : null,
      el('span', { class: 'ctl' }, `of ${e.controller}`),
      reason ? el('span', { class: 'reason' }, `(${reason})`) : null),
    el('time', { class: 'at', datetime: e.received_at || '' }, when(e.received_at)));
}

export class Live {
  constructor({ onEvent, onRefused }) {
    this.onEvent = onEvent;
    this.onRefused = onRefused;
    this.stream = null;
    this.runs = 0;
  }

  async start() {
    const run = ++this.runs;   // a stop() meanwhile ends this start
    const list = $('live-list');
    list.replaceChildren();
    // Without the latest events (the read failed), the stream starts with
    // the events stored from now on, not with the whole store.
    let lastId = null;
    try {
      const data = await get('/events' + query({ order: 'desc', limit: FIRST }));
      const events = eventList(data).slice().sort((a, b) => b.id - a.id);
      // The latest first, without reading them out: they are not new.
      list.setAttribute('aria-live', 'off');
      for (const e of events) list.append(eventItem(e));
      lastId = events.length ? events[0].id : 0;
      setTimeout(() => list.setAttribute('aria-live', 'polite'), 0);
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

  add(e) {
    const list = $('live-list');
    list.prepend(eventItem(e));
    while (list.children.length > KEEP) list.lastElementChild.remove();
    this.updateEmpty();
    if (this.onEvent) this.onEvent(e);
  }

  updateEmpty() { $('live-empty').hidden = $('live-list').children.length > 0; }
}
