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

function pad(n) { return String(n).padStart(2, '0'); }

// The browser's time zone by name ("Europe/Berlin"), or '' when unknown.
export function zoneName() {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch { return ''; }
}

// "UTC+01:00" for a date in the browser's zone (the offset of that date).
export function offsetText(d) {
  const m = -d.getTimezoneOffset();
  const a = Math.abs(m);
  return `UTC${m < 0 ? '-' : '+'}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}

// "YYYY-MM-DDTHH:MM:SS" in the browser's zone (the value of a datetime-local field).
export function localInput(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// "2026-12-24T09:40:47.123Z" → "2026-12-24 10:40:47 UTC+01:00": the
// browser's local time with its offset, one form whatever the locale.
export function when(iso) {
  if (!iso) return '—';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  return `${localInput(d).replace('T', ' ')} ${offsetText(d)}`;
}

// A controller's own clock ("2026-12-24T10:59:59", no zone) as shown.
export function controllerTime(text) {
  return text ? String(text).replace('T', ' ') : '';
}

// Why the browser refuses a field's input, in words, with its label.
export function invalidWords(field) {
  const label = field.labels && field.labels.length ? field.labels[0].textContent.trim() : (field.name || 'A field');
  const v = field.validity;
  let why = field.validationMessage || 'not valid';
  if (v.valueMissing) why = 'it is required';
  else if (v.badInput && /date|time/.test(field.type)) why = 'the date and time are not complete or not valid (fill in every part, or clear the field)';
  else if (v.badInput) why = 'not a number';
  else if (v.patternMismatch && field.inputMode === 'numeric') why = 'only digits, at most 10';
  else if (v.rangeUnderflow || v.rangeOverflow) why = `outside ${field.min} to ${field.max}`;
  else if (v.stepMismatch) why = 'not a whole number or a whole second';
  return `${label}: ${why}`;
}

// The first field of a form whose input the browser refuses, or null.
export function firstInvalid(form) {
  return Array.from(form.elements).find((e) => e.willValidate && !e.validity.valid) || null;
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
