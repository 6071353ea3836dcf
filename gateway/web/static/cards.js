// Cards: add one card with its validity, or import a CSV file and see the
// result of every line.

import { post, paths, ApiError } from './api.js';
import { el, $, say, outcomeWords, outcomeKind, invalidWords } from './dom.js';
import { cardOf, parseCards } from './csv.js';

const CHUNK = 500;          // cards per request (below the gateway's array limit)
const ANSWERED = [200, 207, 400, 409, 413, 421, 503, 504];

// The per-card results of an answer: [{outcome, message}], by position.
export function resultsOf(data, count) {
  if (data && Array.isArray(data.results)) {
    const out = new Array(count).fill(null);
    data.results.forEach((r, i) => {
      const at = Number.isInteger(r.index) ? r.index : i;
      if (at >= 0 && at < count) out[at] = { outcome: r.outcome || 'failed', message: r.error || r.message || '' };
    });
    return out;
  }
  return null;
}

export class Cards {
  constructor() {
    const form = $('card-form');
    form.addEventListener('change', () => { $('c-position').disabled = form.elements.list.value !== 'sorted'; });
    form.addEventListener('submit', (e) => { e.preventDefault(); this.addOne(); });
    $('import-form').addEventListener('submit', (e) => { e.preventDefault(); this.importFile(); });
    // The browser refuses to submit a form with input it cannot take: the
    // outcome line then says why, rather than keeping the last outcome.
    for (const [formId, outId] of [['card-form', 'card-outcome'], ['import-form', 'import-status']]) {
      let first = true;
      $(formId).addEventListener('invalid', (e) => {
        if (!first) return;
        first = false;
        setTimeout(() => { first = true; }, 0);
        const out = $(outId);
        say(out, `Not sent: ${invalidWords(e.target)}.`, 'bad');
        out.removeAttribute('data-outcome');
      }, true);
    }
  }

  // A new session: no results of the last one.
  reset() {
    for (const id of ['card-outcome', 'import-status']) say($(id), '');
    $('card-outcome').removeAttribute('data-outcome');
    $('import-rows').replaceChildren();
    $('import-table').hidden = true;
    $('card-form').reset();
    $('import-form').reset();
    $('c-position').disabled = true;
  }

  setControllers(list) {
    for (const id of ['c-controller', 'i-controller']) {
      const select = $(id);
      const keep = select.value;
      const names = list.map((c) => c.name);
      if (Array.from(select.options).map((o) => o.value).join('\n') === names.join('\n')) continue;
      select.replaceChildren(...names.map((n) => el('option', { value: n }, n)));
      if (names.includes(keep)) select.value = keep;
    }
  }

  async addOne() {
    const form = $('card-form');
    const f = form.elements;
    const out = $('card-outcome');
    let card;
    try {
      card = cardOf({
        card: f.card.value, list: f.list.value === 'sorted' ? f.position.value : 'unsorted',
        start: f.start.value, end: f.end.value, value16: f.value16.value, value32: f.value32.value,
        alt: f.alt.checked ? 'yes' : '',
      });
    } catch (e) {
      say(out, `Not sent: ${e.message}.`, 'bad');
      return;
    }
    const name = f.controller.value;
    if (!name) { say(out, 'Not sent: choose a controller.', 'bad'); return; }
    say(out, 'Sending…');
    try {
      const data = await post(paths.cards(name), card, { allow: ANSWERED });
      const r = (resultsOf(data, 1) || [null])[0] || { outcome: data && data.outcome || 'accepted', message: data && data.error || '' };
      say(out, `Card ${card.card} on ${name}: ${outcomeWords(r.outcome)}.${r.message ? ' ' + r.message : ''}`, outcomeKind(r.outcome));
      out.dataset.outcome = r.outcome;
    } catch (e) {
      const outcome = e instanceof ApiError && e.outcome ? e.outcome : 'failed';
      const detail = e instanceof ApiError && e.outcome && e.detail ? e.detail : e.message;
      say(out, `Card ${card.card} on ${name}: ${outcomeWords(outcome)}. ${detail}`, outcomeKind(outcome));
      out.dataset.outcome = outcome;
    }
  }

  async importFile() {
    const status = $('import-status');
    const file = $('i-file').files[0];
    const name = $('i-controller').value;
    if (!file) { say(status, 'Choose a CSV file first.', 'bad'); return; }
    if (!name) { say(status, 'Choose a controller first.', 'bad'); return; }
    let text;
    try { text = await file.text(); } catch { say(status, 'The file could not be read.', 'bad'); return; }
    const parsed = parseCards(text);
    const table = $('import-table');
    const body = $('import-rows');
    body.replaceChildren();
    if (parsed.error) { table.hidden = true; say(status, `Nothing sent. ${parsed.error}`, 'bad'); return; }
    // One table row per line of the file, filled in as the answers come.
    const cells = parsed.rows.map((r) => {
      const result = el('td', {}, r.error ? `Bad line: ${r.error}` : 'Waiting…');
      if (r.error) result.className = 'bad';
      const tr = el('tr', { class: r.error ? 'bad-row' : '', dataset: { line: String(r.line) } },
        el('th', { scope: 'row' }, String(r.line)),
        el('td', {}, r.card ? String(r.card.card) : (r.text || '')), result);
      body.append(tr);
      return result;
    });
    table.hidden = false;
    const good = parsed.rows.map((r, i) => ({ r, i })).filter((x) => x.r.card);
    const bad = parsed.rows.length - good.length;
    const counts = { accepted: 0, other: 0 };
    say(status, `Sending ${good.length} card${good.length === 1 ? '' : 's'} to ${name}…`);
    for (let at = 0; at < good.length; at += CHUNK) {
      const part = good.slice(at, at + CHUNK);
      let results;
      let failure = '';
      try {
        const data = await post(paths.cards(name), part.map((x) => x.r.card), { allow: ANSWERED });
        results = resultsOf(data, part.length);
        if (!results) failure = data && data.error ? String(data.error) : 'the gateway gave no per-card results';
      } catch (e) {
        failure = e.message;
      }
      part.forEach((x, k) => {
        const cell = cells[x.i];
        const r = results && results[k];
        if (!r) { cell.textContent = `Not sent: ${failure || 'no result'}`; cell.className = 'bad'; counts.other++; return; }
        cell.textContent = `${outcomeWords(r.outcome)}${r.message ? ': ' + r.message : ''}`;
        cell.className = outcomeKind(r.outcome);
        cell.dataset.outcome = r.outcome;
        if (r.outcome === 'accepted') counts.accepted++; else counts.other++;
      });
    }
    const parts = [`${counts.accepted} accepted`];
    if (counts.other) parts.push(`${counts.other} not accepted`);
    if (bad) parts.push(`${bad} bad line${bad === 1 ? '' : 's'} not sent (${parsed.rows.filter((r) => r.error).map((r) => r.line).join(', ')})`);
    say(status, `Import into ${name}: ${parts.join(', ')}.`, counts.other || bad ? 'warn' : 'good');
  }
}
