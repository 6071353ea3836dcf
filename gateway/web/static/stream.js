// The event stream (Server-Sent Events) read with fetch(), since
// EventSource cannot send an Authorization header.  It resumes after the
// last event it delivered (Last-Event-ID) and reconnects with back-off, so
// that every stored event is delivered once, in id order.

import { BASE, headers } from './api.js';

// Splits SSE text into events.  Keeps the unfinished tail for the next
// chunk; ignores comments (": keep-alive") and unknown fields.
export class SseParser {
  constructor() { this.buffer = ''; this.reset(); }
  reset() { this.data = []; this.id = null; this.type = ''; }
  // Gives the complete events in `chunk` as {id, type, data}.
  push(chunk) {
    this.buffer += chunk;
    const out = [];
    let nl;
    while ((nl = this.buffer.search(/\r\n|\r|\n/)) >= 0) {
      const line = this.buffer.slice(0, nl);
      const skip = this.buffer.startsWith('\r\n', nl) ? 2 : 1;
      // A lone \r at the very end may be the first half of \r\n.
      if (skip === 1 && this.buffer[nl] === '\r' && nl === this.buffer.length - 1) break;
      this.buffer = this.buffer.slice(nl + skip);
      if (line === '') {
        if (this.data.length) out.push({ id: this.id, type: this.type || 'message', data: this.data.join('\n') });
        this.reset();
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'data') this.data.push(value);
      else if (field === 'id') this.id = value;
      else if (field === 'event') this.type = value;
    }
    return out;
  }
}

const BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];

// Opens the stream and keeps it open until stop().  `onEvent(event)` gets
// each stored event (the parsed JSON) with an id above every earlier one;
// `onState(text, connected)` says how the stream is; `onRefused()` is
// called when the token is refused (the stream then stops).
export class EventStream {
  constructor({ lastId, onEvent, onState, onRefused, onAlarm }) {
    this.lastId = lastId;   // null: from the events stored from now on
    this.onEvent = onEvent;
    this.onAlarm = onAlarm; // alarms (SSE type "alarm"), raised or changed
    this.onState = onState;
    this.onRefused = onRefused;
    this.stopped = false;
    this.controller = null;
    this.failures = 0;
    this.timer = null;
  }

  start() { this.stopped = false; this.connect(); }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.controller) this.controller.abort();
  }

  retry(reason) {
    if (this.stopped) return;
    const wait = BACKOFF_MS[Math.min(this.failures, BACKOFF_MS.length - 1)];
    this.failures += 1;
    this.onState(`${reason} Trying again in ${Math.round(wait / 100) / 10} s.`, false);
    this.timer = setTimeout(() => this.connect(), wait);
  }

  async connect() {
    if (this.stopped) return;
    this.controller = new AbortController();
    const h = headers({ Accept: 'text/event-stream' });
    if (this.lastId != null) h.set('Last-Event-ID', String(this.lastId));
    let response;
    try {
      response = await fetch(`${BASE}/events/stream`, { headers: h, signal: this.controller.signal, cache: 'no-store' });
    } catch (e) {
      if (this.stopped) return;
      this.retry('The gateway did not answer.');
      return;
    }
    if (response.status === 401) {
      this.stopped = true;
      this.onState('The token was not accepted.', false);
      this.onRefused();
      return;
    }
    if (!response.ok || !response.body) {
      this.retry(`The event stream was not available (HTTP ${response.status}).`);
      return;
    }
    this.onState('Connected: new events appear as they are stored.', true);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const parser = new SseParser();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        this.failures = 0;
        for (const message of parser.push(decoder.decode(value, { stream: true }))) this.deliver(message);
      }
    } catch (e) {
      if (this.stopped) return;
    }
    if (this.stopped) return;
    this.retry('The event stream was interrupted.');
  }

  deliver(message) {
    if (message.type === 'alarm') {
      let alarm;
      try { alarm = JSON.parse(message.data); } catch { return; }
      if (this.onAlarm && alarm && typeof alarm === 'object') this.onAlarm(alarm);
      return;
    }
    if (message.type !== 'event' && message.type !== 'message') return;
    let event;
    try { event = JSON.parse(message.data); } catch { return; }
    const id = Number(message.id != null && message.id !== '' ? message.id : event.id);
    if (!Number.isFinite(id) || (this.lastId != null && id <= this.lastId)) return;  // never twice
    this.lastId = id;
    this.onEvent(event);
  }
}
