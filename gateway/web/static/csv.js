// The card import file, as the command-line tool's `card import` reads it:
// a header line naming the columns
//   card,list,start,end,value16,value32,alt
// (in any order, each once; only card is required), then one card a line.
// Fields are separated by commas and may be quoted ("" inside quotes is a
// quote); a field does not span lines.  Blank lines and lines starting with
// # are skipped.  Each line becomes the JSON object of the cards route, or
// an error naming its line.

export const COLUMNS = ['card', 'list', 'start', 'end', 'value16', 'value32', 'alt'];

// The fields of one line, or null for an unclosed quote or text after a
// closing quote.
export function splitLine(line) {
  const fields = [];
  let i = 0;
  for (;;) {
    let field = '';
    if (line[i] === '"') {
      i++;
      for (;;) {
        if (i >= line.length) return null;
        if (line[i] === '"') {
          if (line[i + 1] === '"') { field += '"'; i += 2; continue; }
          i++;
          break;
        }
        field += line[i++];
      }
      if (i < line.length && line[i] !== ',') return null;
    } else {
      const comma = line.indexOf(',', i);
      const end = comma < 0 ? line.length : comma;
      field = line.slice(i, end);
      i = end;
    }
    fields.push(field);
    if (i >= line.length) return fields;
    i++;  // the comma
  }
}

// The lines of the text that hold something, each {line, fields}.
export function splitCsv(text) {
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);  // byte order mark
  const records = [];
  text.split(/\r\n|\n|\r/).forEach((line, i) => {
    if (line.trim() === '' || line.trimStart().startsWith('#')) return;
    const fields = splitLine(line);
    records.push(fields ? { line: i + 1, fields } : { line: i + 1, fields: null, error: 'a quoted field is not closed, or text follows its closing quote' });
  });
  return records;
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

function number(text, name, max, hex = true) {
  const t = text.trim();
  let v;
  if (/^\d+$/.test(t)) v = Number(t);
  else if (!hex) throw new Error(`${name} "${text}" is not a decimal number`);
  else if (/^0[xX][0-9a-fA-F]+$/.test(t)) v = parseInt(t.slice(2), 16);
  else throw new Error(`${name} "${text}" is not a number`);
  if (v > max) throw new Error(`${name} ${t} is outside 0..${max}`);
  return v;
}

function date(text, name) {
  const m = DATE.exec(text.trim());
  if (!m) throw new Error(`${name} "${text}" is not a date YYYY-MM-DD`);
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const dt = new Date(Date.UTC(y, mo - 1, d));
  if (dt.getUTCFullYear() !== y || dt.getUTCMonth() !== mo - 1 || dt.getUTCDate() !== d) {
    throw new Error(`${name} ${text.trim()} is no such day`);
  }
  if (y < 2000 || y > 2099) throw new Error(`${name} ${text.trim()} is outside 2000-01-01..2099-12-31`);
  return text.trim();
}

function flag(text, name) {
  const t = text.trim().toLowerCase();
  if (['1', 'true', 'yes', 'on'].includes(t)) return true;
  if (['0', 'false', 'no', 'off', ''].includes(t)) return false;
  throw new Error(`${name} "${text}" is not yes or no`);
}

// One record of the file as the card object, or throws with the reason.
export function cardOf(values) {
  const out = {};
  const card = values.card === undefined ? '' : values.card;
  if (card.trim() === '') throw new Error('the card number is missing');
  out.card = number(card, 'card', 4294967295, false);
  const list = (values.list || '').trim();
  if (list === '' || list.toLowerCase() === 'unsorted') out.list = 'unsorted';
  else out.list = number(list, 'list position', 65535);
  const start = (values.start || '').trim();
  const end = (values.end || '').trim();
  if (start || end) {
    if (!start || !end) throw new Error('start and end go together');
    out.start = date(start, 'start');
    out.end = date(end, 'end');
    if (out.start > out.end) throw new Error(`start ${out.start} is after end ${out.end}`);
  }
  if ((values.value16 || '').trim()) out.value16 = number(values.value16, 'value16', 65535);
  if ((values.value32 || '').trim()) out.value32 = number(values.value32, 'value32', 4294967295);
  if (flag(values.alt || '', 'alt')) {
    if (out.list === 'unsorted') throw new Error('alt applies to a sorted list position only');
    out.alt = true;
  }
  return out;
}

// The whole file: {rows: [{line, card} | {line, error, text}], error}.
// `error` is set when the file cannot be read at all (its header).
export function parseCards(text) {
  const records = splitCsv(text);
  if (!records.length) return { rows: [], error: 'The file is empty.' };
  const head = records[0];
  if (!head.fields) return { rows: [], error: `Line ${head.line}: ${head.error}.` };
  const names = head.fields.map((f) => f.trim().toLowerCase());
  const unknown = names.filter((n) => !COLUMNS.includes(n));
  if (unknown.length) {
    return { rows: [], error: `Line ${head.line}: unknown column "${unknown[0]}"; the header is ${COLUMNS.join(',')}.` };
  }
  const twice = names.find((n, i) => names.indexOf(n) !== i);
  if (twice) return { rows: [], error: `Line ${head.line}: the column "${twice}" is there twice.` };
  if (!names.includes('card')) return { rows: [], error: `Line ${head.line}: the header has no "card" column; it is ${COLUMNS.join(',')}.` };
  const rows = [];
  for (const r of records.slice(1)) {
    if (!r.fields) { rows.push({ line: r.line, error: r.error }); continue; }
    if (r.fields.length !== names.length) {
      rows.push({ line: r.line, error: `${r.fields.length} fields where the header has ${names.length}` });
      continue;
    }
    const values = {};
    names.forEach((n, i) => { values[n] = r.fields[i]; });
    try {
      rows.push({ line: r.line, card: cardOf(values) });
    } catch (e) {
      rows.push({ line: r.line, error: e.message, text: values.card });
    }
  }
  return { rows, error: rows.length ? '' : 'The file has a header but no cards.' };
}
