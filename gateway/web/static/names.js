// The name of a card's holder, for the live list and the history.  An
// event that carries `person` is shown with it; otherwise the holder is
// asked once per card (GET /people?card=N), a few requests at a time, and
// kept for a minute (or until the People view changes someone).

import { get, query } from './api.js';
import { el } from './dom.js';

const KEEP_MS = 60000;
const AT_ONCE = 4;
const MAX_KNOWN = 5000;

// The name an event gives for its card's holder: a string, null when the
// event says the card has no holder, undefined when it does not say.
export function personOf(event) {
  if (!event || !Object.prototype.hasOwnProperty.call(event, 'person')) return undefined;
  const p = event.person;
  if (p === null || p === undefined) return null;
  if (typeof p === 'string') return p;
  if (typeof p === 'object' && typeof p.name === 'string') return p.name;
  return null;
}

class Names {
  constructor() {
    this.known = new Map();   // card → {at, name: string|null, promise}
    this.waiting = [];        // [card, resolve]
    this.running = 0;
    this.usable = true;       // false once the gateway has no people routes
  }

  forget() { this.known.clear(); }

  // A promise of the holder's name (null: no holder or not known).
  lookup(card) {
    const now = Date.now();
    const have = this.known.get(card);
    if (have && now - have.at < KEEP_MS) return have.promise;
    if (!this.usable) return Promise.resolve(null);
    const promise = new Promise((resolve) => { this.waiting.push([card, resolve]); });
    this.known.set(card, { at: now, promise });
    if (this.known.size > MAX_KNOWN) this.known.delete(this.known.keys().next().value);
    this.pump();
    return promise;
  }

  pump() {
    while (this.running < AT_ONCE && this.waiting.length) {
      const [card, resolve] = this.waiting.shift();
      this.running++;
      get('/people' + query({ card, limit: 1 }))
        .then((data) => {
          const p = data && Array.isArray(data.people) && data.people[0];
          resolve(p && typeof p.name === 'string' ? p.name : null);
        })
        .catch((e) => {
          if (e && e.status === 404) this.usable = false;
          this.known.delete(card);     // asked again next time
          resolve(null);
        })
        .finally(() => { this.running--; this.pump(); });
    }
  }

  // A <span class="person"> filled with the holder's name (now, or when
  // known); empty when the card has no holder.
  span(event) {
    const node = el('span', { class: 'person' });
    const given = personOf(event);
    if (given !== undefined) {
      node.textContent = given || '';
    } else if (event && event.card != null) {
      node.dataset.card = String(event.card);
      this.lookup(event.card).then((name) => { node.textContent = name || ''; });
    }
    return node;
  }
}

export const names = new Names();
