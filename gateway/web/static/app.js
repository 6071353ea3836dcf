// The front desk page: sign in with a user name and password (a session
// cookie) or an API token, then the overview, live
// events, history, cards and the hourly chart.  Everything goes through
// the public API under /api/v1.

import { get, token, setToken, clearToken, onUnauthorised, ApiError, signIn, signOutSession, setCsrf } from './api.js';
import { $, say } from './dom.js';
import { Overview } from './overview.js';
import { Live } from './live.js';
import { History } from './history.js';
import { Cards } from './cards.js';
import { Chart } from './chart.js';
import { Audit } from './audit.js';
import { People } from './people.js';
import { Groups } from './groups.js';
import { Sync } from './sync.js';
import { Alarms } from './alarms.js';
import { Lockdown } from './lockdown.js';
import { Attendance } from './attendance.js';

const VIEWS = ['overview', 'live', 'history', 'cards', 'chart', 'people', 'groups', 'sync', 'alarms', 'audit', 'attendance'];
const ACCESS_VIEWS = ['people', 'groups', 'sync', 'alarms'];   // each with show(), and hide() where it polls
let session = null;

function problem(text) {
  const p = $('problem');
  p.textContent = text;
  p.hidden = !text;
}

window.addEventListener('error', (e) => problem(`Something went wrong on this page: ${e.message}. Reloading it may help.`));
window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  if (r && r.name === 'AbortError') { e.preventDefault(); return; }
  problem(`Something went wrong on this page: ${r && r.message ? r.message : r}. Reloading it may help.`);
});

function showSignIn(message, where) {
  $('app').hidden = true;
  $('who').hidden = true;
  $('sign-out').hidden = true;
  $('sign-in').hidden = false;
  for (const id of ['sign-in-status', 'password-status']) {
    const text = id === (where || 'password-status') ? message || '' : '';
    say($(id), text, text ? 'bad' : '');
  }
  $('token').value = '';
  $('password').value = '';
  $('user').focus();
}

function signOut(message, end) {
  const operator = session && session.me.operator;
  if (session) session.stop();
  session = null;
  if (end && operator) signOutSession();
  localStorage.removeItem(HINT);
  clearToken();
  setCsrf('');
  showSignIn(message);
}

// The views are made once; a session (one signed-in token) uses them.
let views = null;
function makeViews() {
  const v = {};
  v.history = new History();
  v.cards = new Cards();
  v.chart = new Chart();
  v.audit = new Audit();
  v.people = new People();
  v.groups = new Groups({ onChange: () => { v.people.started = false; } });
  v.sync = new Sync();
  v.alarms = new Alarms();
  v.lockdown = new Lockdown();
  v.attendance = new Attendance();
  v.overview = new Overview({
    onControllers: (list) => {
      v.history.setControllers(list); v.cards.setControllers(list); v.chart.setControllers(list); v.live.setControllers(list);
      v.groups.setControllers(list); v.lockdown.setControllers(list); v.alarms.setControllers(list);
    },
  });
  v.live = new Live({
    onEvent: (e) => v.overview.onEvent(e),
    onRefused: () => signOut('The token is no longer accepted. Please sign in again.'),
    onAlarm: (a) => v.alarms.onAlarm(a),
  });
  return v;
}

class Session {
  constructor(me) {
    this.me = me;
    this.readOnly = !!me.read_only;
    document.body.classList.toggle('read-only', this.readOnly);
    for (const node of document.querySelectorAll('.writes')) node.hidden = this.readOnly;
    $('cards-readonly').hidden = !this.readOnly;
    Object.assign(this, views);
    this.overview.reset(this.readOnly);
    this.history.reset();
    this.cards.reset();
    this.audit.reset();
    this.attendance.reset();
    this.people.reset(); this.groups.reset(); this.sync.reset();
    this.current = '';
    this.onHash = () => this.route();
    window.addEventListener('hashchange', this.onHash);
  }

  start() {
    $('sign-in').hidden = true;
    $('app').hidden = false;
    const who = $('who');
    who.textContent = `Signed in as ${this.me.name}${this.readOnly ? ' (read only: no actions)' : ''}`;
    who.hidden = false;
    $('sign-out').hidden = false;
    this.live.start();
    this.alarms.start(this.readOnly);
    this.lockdown.start();
    this.overview.refresh(false);
    this.route();
  }

  route() {
    let view = (location.hash || '').replace(/^#/, '');
    if (!VIEWS.includes(view)) view = 'overview';
    if (view === this.current) return;
    if (this.current === 'overview') this.overview.hide();
    if (this.current === 'sync') this.sync.hide();
    this.current = view;
    for (const v of VIEWS) $(`view-${v}`).hidden = v !== view;
    for (const a of document.querySelectorAll('nav a[data-view]')) {
      if (a.dataset.view === view) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
    }
    if (view === 'overview') this.overview.show();
    else if (view === 'history') this.history.show();
    else if (view === 'chart') this.chart.show();
    else if (view === 'audit') this.audit.show();
    else if (view === 'attendance') this.attendance.show();
    else if (ACCESS_VIEWS.includes(view)) this[view].show();
    document.title = `${$(`view-${view}`).querySelector('h2').textContent} — virede gateway`;
  }

  stop() {
    window.removeEventListener('hashchange', this.onHash);
    this.overview.stop();
    this.live.stop();
    this.sync.stop(); this.alarms.stop(); this.lockdown.stop();
    this.current = '';
  }
}

// A hint (not a credential) that this browser signed in with a password,
// so that a new tab asks for the session and one never signed in does not.
const HINT = 'virede.signed-in';

async function begin() {
  const usedToken = !!token();
  if (!usedToken && !localStorage.getItem(HINT)) { showSignIn(''); return; }
  let me;
  try {
    if (usedToken) {
      me = await get('/whoami');
    } else {
      const s = await get('/session', { quiet: true });
      me = { name: s.display_name || s.user, read_only: s.role === 'viewer', operator: true };
      setCsrf(s.csrf);
    }
  } catch (e) {
    clearToken();
    if (e instanceof ApiError && e.status === 401) {
      if (usedToken) showSignIn('The gateway refused this token. Check it and try again.', 'sign-in-status');
      else { localStorage.removeItem(HINT); showSignIn(''); }
    } else showSignIn(`Could not sign in. ${e.message}`);
    return;
  }
  if (!me || typeof me.name !== 'string') {
    clearToken();
    showSignIn('The gateway gave an answer this page does not understand.');
    return;
  }
  session = new Session(me);
  session.start();
}

function init() {
  $('loading').remove();
  views = makeViews();
  onUnauthorised(() => { if (session) signOut('The sign-in is no longer accepted (signed out, expired or revoked). Please sign in again.'); });
  $('sign-in-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const value = $('token').value.trim();
    if (!value) { say($('sign-in-status'), 'Enter a token first.', 'bad'); return; }
    say($('sign-in-status'), 'Signing in…');
    setToken(value);
    $('token').value = '';
    begin();
  });
  $('password-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const user = $('user').value.trim();
    const password = $('password').value;
    if (!user || !password) { say($('password-status'), 'Enter a user name and a password.', 'bad'); return; }
    say($('password-status'), 'Signing in…');
    clearToken();
    try {
      await signIn(user, password);
      localStorage.setItem(HINT, '1');
    } catch (err) {
      $('password').value = '';
      say($('password-status'), err.detail || err.message, 'bad');
      return;
    }
    $('password').value = '';
    begin();
  });
  $('sign-out').addEventListener('click', () => signOut('', true));
  begin();
}

init();
