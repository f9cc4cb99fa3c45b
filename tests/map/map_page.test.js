// The map page's grouping and colours, without a browser.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const page = require(path.join(__dirname, '..', '..', 'assets', 'map', 'map.js'));

// `n` pins spread along a line of latitude; each has the same status.
function pinsAlong(n, lat0, lng0, extra) {
  const pins = [];
  for (let i = 0; i < n; i++) {
    pins.push(Object.assign({ id: 'h' + i, lat: lat0, lng: lng0 + i * 0.01, name: 'f' + i + '.jpg',
      date: '2024-05-01 10:00:00.000', copies: 2, isSafe: true, hasPc: true }, extra));
  }
  return pins;
}

test('up to 30 pins are never grouped; from 31 they are, below zoom 10', () => {
  const cases = [
    { n: 30, zoom: 3, items: 30 },
    { n: 31, zoom: 3, items: 1 },
    { n: 31, zoom: 9, items: 1 },
    { n: 31, zoom: 10, items: 31 },
    { n: 500, zoom: 10, items: 500 },
    { n: 500, zoom: 15, items: 500 },
  ];
  for (const c of cases) {
    const items = page.computeDisplay(pinsAlong(c.n, 45.5, 12.1), c.zoom);
    assert.equal(items.length, c.items, `${c.n} pins at zoom ${c.zoom}`);
    if (c.items === c.n) assert.ok(items.every((it) => it.count === 1 && it.id), 'single items keep their keys');
  }
});

test('31 pins at zoom 3 fall into 10-degree cells', () => {
  // Cells are split at multiples of 10 degrees: 19.9 and 10.1 share one,
  // 20.1 and -0.1 do not.
  const lats = [19.9, 10.1, 20.1, -0.1, -9.9];
  const pins = [];
  for (let i = 0; i < 31; i++) pins.push({ id: 'p' + i, lat: lats[i % lats.length], lng: 5, name: 'n' + i });
  const items = page.computeDisplay(pins, 3);
  const counts = items.map((it) => it.count);
  // 19.9 (7 pins) and 10.1 (6) → cell 1, 20.1 (6) → cell 2, -0.1 and -9.9
  // (6 each) → cell -1
  assert.deepEqual(counts, [13, 6, 12]);
});

test('grid step by zoom', () => {
  const steps = { 3: 10, 4: 5, 5: 5, 6: 2, 7: 2, 8: 1, 9: 1 };
  for (const [zoom, step] of Object.entries(steps)) {
    // Two pins just either side of one step apart share a cell only when
    // the step is at least that large.
    const near = [];
    for (let i = 0; i < 31; i++) near.push({ lat: 0.001 + (i % 2) * (step - 0.002), lng: 0.001, name: 'x' });
    assert.equal(page.computeDisplay(near, Number(zoom)).length, 1, `zoom ${zoom} keeps one step together`);
    const apart = near.map((p, i) => Object.assign({}, p, { lat: 0.001 + (i % 2) * (step + 0.001) }));
    assert.equal(page.computeDisplay(apart, Number(zoom)).length, 2, `zoom ${zoom} splits at the step`);
    assert.equal(page.gridStep(Number(zoom)), step);
  }
});

test('cells come out in the order they were first filled, with a running mean', () => {
  const pins = [
    { id: 'a', lat: 50.5, lng: 30.5, name: 'a', copies: 1 },
    { id: 'b', lat: 10.5, lng: 10.5, name: 'b', copies: 4 },
    { id: 'c', lat: 51.5, lng: 31.5, name: 'c', copies: 3 },
    { id: 'd', lat: 52.0, lng: 33.0, name: 'd', copies: 0 },
    { id: 'e', lat: 53.0, lng: 34.0, name: 'e' },
  ];
  for (let i = 0; i < 26; i++) pins.push({ id: 'z' + i, lat: -71 - i * 0.1, lng: -170, name: 'z' + i, copies: 1 });
  const items = page.computeDisplay(pins, 3);
  assert.deepEqual(items.map((it) => it.id), ['a', 'b', 'z0']);
  const first = items[0];
  assert.equal(first.count, 4);
  assert.ok(Math.abs(first.lat - (50.5 + 51.5 + 52 + 53) / 4) < 1e-9);
  assert.ok(Math.abs(first.lng - (30.5 + 31.5 + 33 + 34) / 4) < 1e-9);
  assert.equal(first.maxCopies, 3);
  assert.equal(first.minCopies, 0, 'a missing copies counts as 0');
  assert.deepEqual(first.names, ['a', 'c', 'd'], 'names stop at three');
  // The first pin's own keys travel with the cell.
  assert.equal(first.name, 'a');
  assert.equal(first.copies, 1);
  // A cell with one pin is drawn as that pin.
  assert.equal(items[1].count, 1);
  assert.equal(items[1].lat, 10.5);
});

test('group size and text size', () => {
  const cases = [[2, 24, 10], [50, 24, 10], [51, 32, 12], [200, 32, 12], [201, 40, 12], [5000, 40, 12]];
  for (const [count, diameter, font] of cases) {
    assert.equal(page.groupDiameter(count), diameter, `diameter for ${count}`);
    assert.equal(page.groupFontSize(page.groupDiameter(count)), font, `text for ${count}`);
  }
});

test('group colour', () => {
  const group = (pins) => {
    const all = pins.concat(pinsAlong(31 - pins.length, 45.01, 12.01, { isSafe: true, hasPc: true, copies: 2 }));
    const items = page.computeDisplay(all, 5);
    assert.equal(items.length, 1);
    return page.groupColor(items[0]);
  };
  const pin = (keys) => Object.assign({ lat: 45.02, lng: 12.02, name: 'p', copies: 1 }, keys);
  assert.equal(group([]), page.GROUP_SAFE, 'all safe');
  assert.equal(group([pin({ isSafe: false, hasPc: true })]), page.GROUP_PC, 'not safe, on a PC');
  assert.equal(group([pin({ isSafe: false })]), page.GROUP_PC, 'a missing hasPc counts as on a PC');
  assert.equal(group([pin({})]), page.GROUP_PC, 'a missing isSafe is not safe');
  assert.equal(group([pin({ isSafe: false, hasPc: false })]), page.GROUP_RISK, 'phone only');
  assert.equal(group([pin({ isSafe: false, copies: 0 })]), page.GROUP_RISK, 'no copy');
  assert.equal(group([pin({ isSafe: true, copies: 0 })]), page.GROUP_SAFE, 'safe wins over the copy count');
});

test('single pin colour', () => {
  const cases = [
    [{ isSafe: true, hasPc: false }, page.STATUS_SAFE],
    [{ isSafe: true }, page.STATUS_SAFE],
    [{}, page.STATUS_PC],
    [{ isSafe: 'true' }, page.STATUS_PC],
    [{ isSafe: false, hasPc: true }, page.STATUS_PC],
    [{ hasPc: false }, page.STATUS_RISK],
  ];
  for (const [pin, colour] of cases) assert.equal(page.pinColor(pin), colour, JSON.stringify(pin));
});

test('group tooltip lists three names and marks the rest', () => {
  const items = page.computeDisplay(pinsAlong(31, 45.5, 12.1), 3);
  assert.equal(page.groupTooltipText(items[0]), 'f0.jpg, f1.jpg, f2.jpg...');
  assert.equal(page.groupTooltipText({ count: 3, names: ['a', 'b', 'c'] }), 'a, b, c');
});

test('popup shows the name as text, the day and the copies', () => {
  const html = page.popupHtml({ name: '<b>x</b> & "y"', date: '2024-05-01 10:00:00.000', copies: 3 });
  assert.equal(html, '<b>&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;</b><br>2024-05-01<br>Copie: 3');
  assert.match(page.popupHtml({ name: 'g', date: '', maxCopies: 7 }), /<br><br>Copie: 7$/);
  assert.match(page.popupHtml({ name: 'g' }), /Copie: 0$/);
});

test('thumbnail address', () => {
  assert.equal(page.thumbnailUrl('http://127.0.0.1:54324', 'a b&c/é', 1700000000123, 'k+y/='),
    'http://127.0.0.1:54324/thumbnail?id=a%20b%26c%2F%C3%A9&t=1700000000123&k=k%2By%2F%3D');
});

test('pins inside a box, edges included', () => {
  const pins = [{ lat: 1, lng: 1 }, { lat: 2, lng: 2 }, { lat: 3, lng: 3 }, { lat: 2, lng: -179 }];
  assert.deepEqual(page.pinsWithin(pins, 1, 1, 2, 2), pins.slice(0, 2));
  // A view past the antimeridian: Leaflet draws the pin at -179, not at 181.
  assert.deepEqual(page.pinsWithin(pins, 0, 170, 5, 190), []);
});

test('world pixels match spherical Mercator as Leaflet places it', () => {
  const cases = [
    // lat, lng, zoom, x, y
    [0, 0, 0, 128, 128],
    [0, 180, 0, 256, 128],
    [0, -180, 2, 0, 512],
    [85.0511287798, 0, 1, 256, 0],
    [89.9, 0, 1, 256, 0], // clamped like Leaflet
    [-85.0511287798, 90, 3, 1536, 2048],
  ];
  for (const [lat, lng, zoom, x, y] of cases) {
    const [px, py] = page.worldPixel(lat, lng, zoom);
    assert.ok(Math.abs(px - x) < 1e-3 && Math.abs(py - y) < 1e-3, `${lat},${lng}@${zoom}: ${px},${py}`);
  }
  // Elsewhere, against the slippy-map tile formula y = (1 - ln(tan φ + sec φ) / π) / 2.
  for (const [lat, lng, zoom] of [[45.4642, 9.19, 12], [-33.86, 151.21, 7], [64.1, -21.9, 15]]) {
    const size = 256 * 2 ** zoom;
    const phi = (lat * Math.PI) / 180;
    const y = ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * size;
    const [px, py] = page.worldPixel(lat, lng, zoom);
    assert.ok(Math.abs(px - ((lng + 180) / 360) * size) < 1e-6, `x of ${lat},${lng}`);
    assert.ok(Math.abs(py - y) < 1e-3, `y of ${lat},${lng}: ${py} vs ${y}`);
  }
});

// The columns as the program writes them (map_messages.cpp): positions as
// doubles, copies * 4 + isSafe + hasPc * 2, and the id, name and date of each
// pin in one text with the ends of each.
function columnsOf(pins) {
  const b64 = (array) => Buffer.from(array.buffer).toString('base64');
  const ends = [];
  let text = '';
  for (const p of pins) {
    for (const t of [p.id, p.name, p.date]) {
      text += t;
      ends.push(text.length);
    }
  }
  return {
    n: pins.length,
    lat: b64(new Float64Array(pins.map((p) => p.lat))),
    lng: b64(new Float64Array(pins.map((p) => p.lng))),
    info: b64(new Int32Array(pins.map((p) => p.copies * 4 + (p.isSafe ? 1 : 0) + (p.hasPc ? 2 : 0)))),
    ends: b64(new Uint32Array(ends)),
    text,
  };
}

test('pins from columns read as the records they came from', () => {
  const records = [
    { id: 'a1', lat: 45.464211111111113, lng: -0.1, name: 'x "y" é😀.jpg', date: '2021-06-05 07:08:09.010',
      copies: 3, isSafe: true, hasPc: true },
    { id: '', lat: -33.5, lng: 151.25, name: '', date: '', copies: 0, isSafe: false, hasPc: false },
    { id: 'c', lat: 0, lng: 180, name: 'n', date: 'd', copies: 12345, isSafe: false, hasPc: true },
  ];
  const pins = page.pinsFromColumns(columnsOf(records));
  assert.equal(pins.length, 3);
  pins.forEach((pin, i) => {
    for (const key of Object.keys(records[i])) assert.equal(pin[key], records[i][key], `${key} of pin ${i}`);
    assert.equal(page.pinColor(pin), page.pinColor(records[i]));
    assert.equal(page.popupHtml(pin), page.popupHtml(records[i]));
  });
  assert.deepEqual(page.pinsFromColumns(columnsOf([])), []);
});

test('pins from columns are drawn and grouped like the records', () => {
  const records = pinsAlong(40, 45.5, 12.1, { isSafe: false, hasPc: true, copies: 1 });
  records[7].hasPc = false;
  const pins = page.pinsFromColumns(columnsOf(records));
  // Single pins are their own items, with the texts they read on demand.
  const singles = page.computeDisplay(pins, 12);
  assert.equal(singles.length, 40);
  assert.ok(singles.every((it, i) => it === pins[i] && it.count === 1 && it.id === 'h' + i));
  const strip = (items) => items.map((it) => ({ count: it.count, lat: it.lat, lng: it.lng, names: it.names,
    id: it.id, color: page.groupColor(it), copies: page.copiesShown(it) }));
  assert.deepEqual(strip(page.computeDisplay(pins, 5)), strip(page.computeDisplay(records, 5)));
  assert.equal(page.groupColor(page.computeDisplay(pins, 5)[0]), page.GROUP_RISK);
});

test('thumbnails: all of them up to the cap, then one per square, those on screen first', () => {
  const view = { latMin: 45, latMax: 45.005, lngMin: 9, lngMax: 9.005 };
  const cell = (p, zoom) => page.worldPixel(p.lat, p.lng, zoom).map((v) => Math.floor(v / page.THUMB_CELL)).join();
  const cases = [
    // n pins in rows of `row` from (44.99, 9) `step` degrees apart, the zoom, the thumbnails expected
    { n: page.MAX_THUMBS, row: 10, step: 0.000001, zoom: 15, thumbs: page.MAX_THUMBS },
    { n: page.MAX_THUMBS + 1, row: 10, step: 0.000001, zoom: 15, thumbs: 1 },
    { n: 2000, row: 50, step: 0.0005, zoom: 17, thumbs: page.MAX_THUMBS },
    { n: 400, row: 20, step: 0.0001, zoom: 15, thumbs: 'one per square' },
  ];
  for (const c of cases) {
    const items = [];
    for (let i = 0; i < c.n; i++) {
      items.push({ id: 'p' + i, lat: 44.99 + (i % c.row) * c.step, lng: 9 + Math.floor(i / c.row) * c.step, count: 1 });
    }
    if (c.thumbs === 'one per square') c.thumbs = new Set(items.map((p) => cell(p, c.zoom))).size;
    const chosen = page.pickThumbnails(items, c.zoom, view);
    const picked = items.filter((_, i) => chosen[i]);
    assert.equal(picked.length, c.thumbs, `${c.n} pins at zoom ${c.zoom}`);
    if (c.n <= page.MAX_THUMBS) continue;
    const cells = picked.map((p) => cell(p, c.zoom));
    assert.equal(new Set(cells).size, cells.length, 'one thumbnail per square');
    // Every square that holds a pin on screen shows one: those come first.
    for (const p of items) {
      const inView = p.lat >= view.latMin && p.lat <= view.latMax && p.lng >= view.lngMin && p.lng <= view.lngMax;
      if (inView) assert.ok(cells.includes(cell(p, c.zoom)), `square of ${p.id}`);
    }
  }
  // A pin without an id is never a thumbnail.
  const noId = [{ id: '', lat: 45.005, lng: 9.005, count: 1 }, { id: 'x', lat: 45.005, lng: 9.005, count: 1 }];
  assert.deepEqual(page.pickThumbnails(noId, 15, view), [false, true]);
});

test('dots laid from the last to the first, each under the others, look as if drawn first to last', () => {
  // Two 2x2 sprites (premultiplied RGBA), half-transparent and opaque
  // pixels, overlapping by one column on a 3x2 image.
  const sprite = (rgba) => ({ size: 2, data: new Uint8ClampedArray([].concat(rgba, rgba, rgba, rgba)) });
  const premultiply = ([r, g, b, a]) => [r * a / 255, g * a / 255, b * a / 255, a];
  const cases = [
    [[200, 0, 0, 128], [0, 0, 200, 255]],
    [[0, 0, 200, 255], [200, 100, 0, 64]],
    [[10, 200, 30, 90], [250, 250, 250, 200]],
  ];
  for (const [first, second] of cases) {
    const pixels = new Uint8ClampedArray(3 * 2 * 4);
    page.layUnder(pixels, 3, 2, sprite(premultiply(second)), 1, 0);
    page.layUnder(pixels, 3, 2, sprite(premultiply(first)), 0, 0);
    // Off the image on every side: nothing is written, nothing breaks.
    page.layUnder(pixels, 3, 2, sprite(premultiply(first)), -2, 5);
    page.layUnder(pixels, 3, 2, sprite(premultiply(first)), 3, -2);
    const out = new Uint8ClampedArray(pixels.length);
    page.unpremultiply(pixels, out);
    // Plain "over" of `top` on `bottom`, straight colours.
    const over = (top, bottom) => {
      const a = top[3] / 255 + (bottom[3] / 255) * (1 - top[3] / 255);
      const mix = (i) => (top[i] * top[3] / 255 + bottom[i] * bottom[3] / 255 * (1 - top[3] / 255)) / a;
      return [mix(0), mix(1), mix(2), a * 255];
    };
    const expected = [first, over(second, first), second];
    for (let row = 0; row < 2; row++) {
      for (let col = 0; col < 3; col++) {
        const got = Array.from(out.slice((row * 3 + col) * 4, (row * 3 + col) * 4 + 4));
        expected[col].forEach((v, i) => assert.ok(Math.abs(got[i] - v) <= 2,
          `${JSON.stringify(first)} then ${JSON.stringify(second)} at ${col},${row}: ${got} vs ${expected[col]}`));
      }
    }
  }
});
