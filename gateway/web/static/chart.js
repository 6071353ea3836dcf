// Events per hour over the last 24 hours, one colour per controller,
// drawn as stacked bars in inline SVG, with the same numbers as a table.

import { get } from './api.js';
import { el, $, say } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';
const COLOURS = ['#1f6fb2', '#d9822b', '#2e8b57', '#b03a48', '#7a5195', '#4d8f9a', '#a0892c', '#5a6270'];
const HOUR = 3600 * 1000;

function hourStart(t) { return Math.floor(t / HOUR) * HOUR; }

// Turns the answer of /stats/hourly ({"hours": [ISO hour...], "controllers":
// [{"name", "counts": [N per hour]}]}) into {hours: [ms], series: [{name,
// counts}]} over the `hours` hours up to now, the current hour last.
export function normalise(data, hours = 24, now = Date.now(), names = []) {
  const last = hourStart(now);
  const slots = Array.from({ length: hours }, (_, i) => last - (hours - 1 - i) * HOUR);
  const index = new Map(slots.map((t, i) => [t, i]));
  const series = new Map();
  for (const n of names) series.set(n, new Array(hours).fill(0));
  const hourList = data && Array.isArray(data.hours) ? data.hours : [];
  const controllers = data && Array.isArray(data.controllers) ? data.controllers : [];
  for (const c of controllers) {
    if (!c || typeof c.name !== 'string') continue;
    if (!series.has(c.name)) series.set(c.name, new Array(hours).fill(0));
    const counts = series.get(c.name);
    (Array.isArray(c.counts) ? c.counts : []).forEach((n, i) => {
      const at = index.get(hourStart(new Date(hourList[i]).getTime()));
      if (at !== undefined) counts[at] += Number(n) || 0;
    });
  }
  return { hours: slots, series: Array.from(series, ([name, counts]) => ({ name, counts })) };
}

function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

// The top of the scale: four grid steps of 1, 2 or 5 times a power of ten.
function niceMax(v) {
  for (let p = 1; ; p *= 10) for (const m of [1, 2, 5]) if (4 * m * p >= v) return 4 * m * p;
}

function hourLabel(t) {
  return new Date(t).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

// Drawn in the container's own width (in CSS pixels), so that the text
// stays readable on a phone.
export function draw(model, width = 720) {
  const W = Math.max(300, Math.min(960, Math.round(width)));
  const H = W < 500 ? 220 : 280;
  const every = W < 500 ? 6 : 3;
  const left = 44;
  const right = 28;
  const top = 12;
  const bottom = 36;
  const n = model.hours.length;
  const totals = model.hours.map((_, i) => model.series.reduce((s, c) => s + c.counts[i], 0));
  const all = totals.reduce((a, b) => a + b, 0);
  const max = niceMax(Math.max(0, ...totals));
  const plotW = W - left - right;
  const plotH = H - top - bottom;
  const slot = plotW / n;
  const bar = Math.max(2, slot * 0.72);
  const y = (v) => top + plotH - (v / max) * plotH;
  const root = svg('svg', {
    viewBox: `0 0 ${W} ${H}`, role: 'img', class: 'chart-svg',
    'aria-label': `Events per hour over the last ${n} hours: ${all} in all, at most ${Math.max(0, ...totals)} in one hour.`,
  });
  for (let k = 0; k <= 4; k++) {
    const v = (max / 4) * k;
    root.append(svg('line', { x1: left, x2: W - right, y1: y(v), y2: y(v), class: 'grid' }));
    root.append(svg('text', { x: left - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'tick' }, String(Math.round(v))));
  }
  model.hours.forEach((t, i) => {
    const x = left + i * slot + (slot - bar) / 2;
    let base = 0;
    model.series.forEach((c, s) => {
      const v = c.counts[i];
      if (!v) return;
      const rect = svg('rect', {
        x: x.toFixed(1), y: y(base + v).toFixed(1), width: bar.toFixed(1),
        height: Math.max(1, (v / max) * plotH).toFixed(1), fill: COLOURS[s % COLOURS.length],
        class: 'bar', 'data-controller': c.name, 'data-count': v,
      }, svg('title', {}, `${c.name}, ${hourLabel(t)}: ${v} event${v === 1 ? '' : 's'}`));
      root.append(rect);
      base += v;
    });
    if (i % every === (n - 1) % every) {
      root.append(svg('text', { x: (left + i * slot + slot / 2).toFixed(1), y: H - bottom + 16, 'text-anchor': 'middle', class: 'tick' }, hourLabel(t)));
    }
  });
  root.append(svg('line', { x1: left, x2: W - right, y1: y(0), y2: y(0), class: 'axis' }));
  return root;
}

export class Chart {
  constructor() {
    this.names = [];
    this.model = null;
    let pending = 0;
    window.addEventListener('resize', () => {
      clearTimeout(pending);
      pending = setTimeout(() => { if (this.model && !$('view-chart').hidden) this.render(); }, 150);
    });
    $('chart-refresh').addEventListener('click', () => this.refresh());
  }

  setControllers(list) { this.names = list.map((c) => c.name); }

  render() { $('chart').replaceChildren(draw(this.model, $('chart').clientWidth || 720)); }

  show() { this.refresh(); }

  async refresh() {
    say($('chart-status'), 'Reading…');
    let data;
    try {
      data = await get('/stats/hourly?hours=24');
    } catch (e) {
      say($('chart-status'), `The hourly figures could not be read. ${e.message}`, 'bad');
      return;
    }
    const model = normalise(data, 24, Date.now(), this.names);
    this.model = model;
    this.render();
    $('chart-legend').replaceChildren(...model.series.map((c, s) => el('li', {},
      el('span', { class: `swatch swatch-${s % COLOURS.length}`, 'aria-hidden': 'true' }),
      `${c.name}: ${c.counts.reduce((a, b) => a + b, 0)} events`)));
    const table = $('chart-table');
    table.replaceChildren(
      el('caption', { class: 'sr-only' }, 'Events per hour and controller'),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Hour'),
        ...model.series.map((c) => el('th', { scope: 'col' }, c.name)))),
      el('tbody', {}, ...model.hours.map((t, i) => el('tr', {},
        el('th', { scope: 'row' }, hourLabel(t)), ...model.series.map((c) => el('td', {}, String(c.counts[i])))))));
    const all = model.series.reduce((s, c) => s + c.counts.reduce((a, b) => a + b, 0), 0);
    say($('chart-status'), model.series.length ? `${all} events in the last 24 hours.` : 'No controllers to show.');
  }
}
