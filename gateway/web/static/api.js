// The gateway's public API under /api/v1, and nothing else.  The token is
// kept in sessionStorage (this tab only) and sent as a bearer token; it is
// never put in a URL and never written to the console.

const KEY = 'virede.token';
export const BASE = '/api/v1';

export function token() { return sessionStorage.getItem(KEY) || ''; }
export function setToken(value) { sessionStorage.setItem(KEY, value); }
export function clearToken() { sessionStorage.removeItem(KEY); }

// An operator's session lives in an HttpOnly cookie that this page cannot
// read; its CSRF token, which every write sends, is kept here only (a new
// tab asks GET /session for it).
let csrf = '';
export function setCsrf(value) { csrf = value || ''; }

// Signs in with a user name and password: the gateway sets the cookie.
export async function signIn(user, password) {
  const data = await request('POST', '/session', { body: { user, password }, quiet: true });
  setCsrf(data.csrf);
  return data;
}
export async function signOutSession() {
  try { await request('DELETE', '/session', { quiet: true }); } catch { /* ended already */ }
  setCsrf('');
}

// An answer of the API that was not a success, or no answer at all.
export class ApiError extends Error {
  constructor(message, status, outcome, body) {
    super(message);
    this.status = status;      // HTTP status, 0 when the gateway did not answer
    this.outcome = outcome;    // "refused", "no reply", "busy", ... or ""
    this.body = body;
    // The gateway's own message, without the words for the status.
    this.detail = body && typeof body === 'object' && body.error ? String(body.error) : '';
  }
}

// Listeners for a refused token (401): the page signs out.
const unauthorised = new Set();
export function onUnauthorised(fn) { unauthorised.add(fn); }

const STATUS_WORDS = {
  400: 'the request was not valid',
  401: 'not signed in, or the sign-in was not accepted',
  403: 'this sign-in may not do that',
  429: 'too many attempts',
  404: 'not found',
  405: 'not allowed here',
  409: 'refused by the controller',
  413: 'too large',
  421: 'another gateway holds this controller',
  503: 'the gateway is busy',
  504: 'the controller did not answer',
};

export function statusWords(status) {
  return STATUS_WORDS[status] || (status >= 500 ? 'the gateway failed' : 'the request failed');
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const text = q.toString();
  return text ? '?' + text : '';
}

export function headers(extra) {
  const h = new Headers(extra || {});
  const t = token();
  if (t) h.set('Authorization', 'Bearer ' + t);
  else if (csrf) h.set('X-CSRF-Token', csrf);
  return h;
}

async function readBody(response) {
  const type = response.headers.get('Content-Type') || '';
  const text = await response.text();
  if (type.includes('json') && text) {
    try { return JSON.parse(text); } catch { return { error: text }; }
  }
  return text;
}

// Sends a request and gives the parsed JSON body; throws ApiError with a
// message in words otherwise.  `allow` lists statuses whose body is
// wanted as an answer all the same (the per-card results).
// `text` with `type` sends a body as it is (a CSV file) in place of JSON.
export async function request(method, path, { body, signal, allow, quiet, text, type } = {}) {
  const init = { method, headers: headers({ Accept: 'application/json' }), signal, cache: 'no-store' };
  if (body !== undefined) {
    init.headers.set('Content-Type', 'application/json');
    init.body = JSON.stringify(body);
  } else if (text !== undefined) {
    init.headers.set('Content-Type', type || 'text/plain');
    init.body = text;
  }
  let response;
  try {
    response = await fetch(BASE + path, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError('The gateway did not answer (it may be stopped or unreachable).', 0, '', null);
  }
  const data = await readBody(response).catch(() => null);
  if (response.ok || (allow && allow.includes(response.status))) return data;
  if (response.status === 401 && !quiet) for (const fn of unauthorised) fn();
  const message = (data && typeof data === 'object' && data.error) ? String(data.error) : '';
  const outcome = (data && typeof data === 'object' && data.outcome) ? String(data.outcome) : '';
  const words = statusWords(response.status);
  throw new ApiError(message ? `${capital(words)}: ${message}` : `${capital(words)} (HTTP ${response.status}).`,
                     response.status, outcome, data);
}

export const get = (path, opts) => request('GET', path, opts);
export const post = (path, body, opts) => request('POST', path, { ...(opts || {}), body });

// Fetches a file (with the token) and hands it to the browser as a download.
export async function download(path, filename) {
  let response;
  try {
    response = await fetch(BASE + path, { headers: headers({ Accept: 'text/csv' }), cache: 'no-store' });
  } catch {
    throw new ApiError('The gateway did not answer (it may be stopped or unreachable).', 0, '', null);
  }
  if (!response.ok) {
    const data = await readBody(response).catch(() => null);
    if (response.status === 401) for (const fn of unauthorised) fn();
    const message = data && typeof data === 'object' && data.error ? `: ${data.error}` : '';
    throw new ApiError(`${capital(statusWords(response.status))}${message}`, response.status, '', data);
  }
  const blob = await response.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  return blob.size;
}

export function capital(text) { return text ? text[0].toUpperCase() + text.slice(1) : text; }

// Paths of the routes, with every name segment escaped.
export const paths = {
  controllers: () => '/controllers',
  door: (name, door) => `/controllers/${encodeURIComponent(name)}/doors/${door}`,
  doorCommand: (name, door, command) => `/controllers/${encodeURIComponent(name)}/doors/${door}/${command}`,
  cards: (name) => `/controllers/${encodeURIComponent(name)}/cards`,
};
