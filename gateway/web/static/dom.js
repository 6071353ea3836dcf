// Small helpers for building the page and saying things in words.

// el('td', {class: 'x', text: 'y'}, child, ...)
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') node.textContent = v;
    else if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, '');
    else node.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export const $ = (id) => document.getElementById(id);

export function say(node, text, kind) {
  node.textContent = text || '';
  node.classList.remove('good', 'bad', 'warn');
  if (kind) node.classList.add(kind);
}

const EVENT_WORDS = {
  granted: 'Granted',
  denied: 'Denied',
  'door-opened': 'Door opened',
  'forced-open': 'Forced open',
  'forced-closed': 'Forced closed',
  resumed: 'Back to normal',
  alarm: 'Alarm',
};

const REASON_WORDS = {
  'sorted-list': 'card in the sorted list',
  'unsorted-list': 'card in the unsorted list',
  'any-card': 'any card allowed',
  'unknown-card': 'unknown card',
  'outside-period': 'outside its period of validity',
};

export const STATE_WORDS = {
  closed: 'Closed',
  open: 'Open',
  'forced-open': 'Forced open',
  'forced-closed': 'Forced closed',
  alarm: 'Alarm',
};

export function eventWords(event) {
  if (!event) return '';
  return EVENT_WORDS[event] || event.replace(/-/g, ' ');
}

export function reasonWords(reason) {
  if (!reason) return '';
  return REASON_WORDS[reason] || reason.replace(/-/g, ' ');
}

export function stateWords(state) {
  if (!state) return 'Unknown';
  return STATE_WORDS[state] || state.replace(/-/g, ' ');
}

// "2026-12-24T09:40:47.123Z" → local date and time as the browser says it.
export function when(iso) {
  if (!iso) return '—';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  return d.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'medium' });
}

// How long ago, in words: "12 s ago", "3 min ago", or the date.
export function ago(iso, now = Date.now()) {
  if (!iso) return 'never';
  const d = new Date(iso).getTime();
  if (Number.isNaN(d)) return String(iso);
  const s = Math.max(0, Math.round((now - d) / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  return when(iso);
}

// Outcome names of the API ("accepted", "refused", "no reply", ...) in words.
export function outcomeWords(outcome) {
  switch (outcome) {
    case 'accepted': return 'accepted';
    case 'refused': return 'refused by the controller';
    case 'no reply': return 'no reply from the controller';
    case 'busy': return 'the gateway was busy, try again';
    case 'bad input': return 'not valid';
    case 'not found': return 'not found';
    case 'not owner': return 'another gateway holds this controller';
    case 'store error': return 'the store failed';
    default: return outcome || 'failed';
  }
}

export function outcomeKind(outcome) {
  return outcome === 'accepted' ? 'good' : (outcome === 'no reply' || outcome === 'busy') ? 'warn' : 'bad';
}
