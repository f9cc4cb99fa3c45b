// The map page's own script. The program runs statements such as
// `setPins(pinsFromColumns({...}))` in the page (setPins also takes a list of
// pin objects) and listens to the JSON messages the page posts through the
// web channel object `HostChannel`.
//
// The top part has no DOM and no Leaflet in it, so node can load this file
// and test the grouping and the colours on their own.
'use strict';

var CLUSTER_ZOOM = 10;
var THUMB_ZOOM = 14;
// Up to this many pins are always drawn one by one, at any zoom.
var MAX_UNGROUPED = 30;
// From CLUSTER_ZOOM on, only the pins inside the view grown by this share of
// its size on every side are drawn; a move that leaves that area redraws.
// Thumbnails get a narrower margin: each one is a picture to fetch.
var DRAW_MARGIN = 0.5;
var THUMB_MARGIN = 0.15;

var STATUS_SAFE = '#1a7a1a';
var STATUS_PC = '#3a5fcd';
var STATUS_RISK = '#ff4444';
var GROUP_SAFE = 'rgba(26,122,26,0.85)';
var GROUP_PC = 'rgba(58,95,205,0.85)';
var GROUP_RISK = 'rgba(255,68,68,0.85)';

var MISSING_KEY_TEXT = 'Chiave della mappa mancante: inseriscila nelle Impostazioni (\u2699)';

// Grid cell size in degrees for the grouped zooms.
function gridStep(zoom) {
  if (zoom < 4) return 10;
  if (zoom < 6) return 5;
  if (zoom < 8) return 2;
  return 1;
}

// The markers to draw for `pins` at `zoom`: every pin on its own from
// CLUSTER_ZOOM on or when there are few of them, else one item per grid cell
// in the order the cells were first filled.
function computeDisplay(pins, zoom) {
  var items = [];
  var i;
  if (zoom >= CLUSTER_ZOOM || pins.length <= MAX_UNGROUPED) {
    // A pin read from columns is its own item already (count 1 on its
    // prototype); copying it would lose the texts it reads on demand.
    for (i = 0; i < pins.length; i++) {
      items.push(pins[i].count === 1 ? pins[i] : Object.assign({}, pins[i], { count: 1 }));
    }
    return items;
  }
  var step = gridStep(zoom);
  var cells = new Map();
  for (i = 0; i < pins.length; i++) {
    var p = pins[i];
    var key = Math.floor(p.lat / step) + ',' + Math.floor(p.lng / step);
    var cell = cells.get(key);
    if (!cell) {
      cell = {
        count: 0, lat: 0, lng: 0, sumLat: 0, sumLng: 0,
        maxCopies: 0, minCopies: 999, allSafe: true, allHavePc: true, names: [],
        id: p.id, name: p.name, date: p.date, copies: p.copies, isSafe: p.isSafe, hasPc: p.hasPc
      };
      cells.set(key, cell);
    }
    var copies = p.copies || 0;
    cell.count += 1;
    cell.sumLat += p.lat;
    cell.sumLng += p.lng;
    cell.lat = cell.sumLat / cell.count;
    cell.lng = cell.sumLng / cell.count;
    cell.maxCopies = Math.max(cell.maxCopies, copies);
    cell.minCopies = Math.min(cell.minCopies, copies);
    if (p.isSafe !== true) cell.allSafe = false;
    if (p.hasPc === false) cell.allHavePc = false;
    if (cell.names.length < 3) cell.names.push(p.name);
  }
  cells.forEach(function (c) { items.push(c); });
  return items;
}

function groupDiameter(count) {
  if (count > 200) return 40;
  if (count > 50) return 32;
  return 24;
}

function groupFontSize(diameter) {
  return diameter > 30 ? 12 : 10;
}

function groupColor(item) {
  if (item.allSafe) return GROUP_SAFE;
  if (!item.allHavePc || item.minCopies === 0) return GROUP_RISK;
  return GROUP_PC;
}

// Only an explicit true is safe; only an explicit false means the phone alone
// holds the file.
function pinColor(pin) {
  if (pin.isSafe === true) return STATUS_SAFE;
  if (pin.hasPc !== false) return STATUS_PC;
  return STATUS_RISK;
}

function groupTooltipText(item) {
  return item.names.join(', ') + (item.count > 3 ? '...' : '');
}

function copiesShown(item) {
  return item.copies || item.maxCopies || 0;
}

function escapeHtml(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function popupHtml(item) {
  return '<b>' + escapeHtml(item.name) + '</b><br>' + escapeHtml(String(item.date || '').substring(0, 10)) +
    '<br>Copie: ' + escapeHtml(copiesShown(item));
}

function thumbnailUrl(baseUrl, id, version, key) {
  return baseUrl + '/thumbnail?id=' + encodeURIComponent(id) + '&t=' + encodeURIComponent(version) +
    '&k=' + encodeURIComponent(key || '');
}

// The pins inside a box (edges in degrees, as Leaflet gives them: the east
// edge may pass 180 when the view crosses it, and so is compared as is).
function pinsWithin(pins, south, west, north, east) {
  var out = [];
  for (var i = 0; i < pins.length; i++) {
    var p = pins[i];
    if (p.lat >= south && p.lat <= north && p.lng >= west && p.lng <= east) out.push(p);
  }
  return out;
}

function pinsExtent(pins) {
  var ext = { latMin: Infinity, latMax: -Infinity, lngMin: Infinity, lngMax: -Infinity };
  for (var i = 0; i < pins.length; i++) {
    ext.latMin = Math.min(ext.latMin, pins[i].lat);
    ext.latMax = Math.max(ext.latMax, pins[i].lat);
    ext.lngMin = Math.min(ext.lngMin, pins[i].lng);
    ext.lngMax = Math.max(ext.lngMax, pins[i].lng);
  }
  return ext;
}

// The pins from the columns the program sends (see map_messages.cpp): the
// positions and the status as numbers, and the id, name and date of every
// pin in one text, each cut out only when a popup, a thumbnail or a click
// asks for it. 100,000 pins as object literals are 21 MB that the page takes
// most of a second to receive and parse; as columns they are two thirds of
// that text, almost all of it plain strings, which the page reads at once.
function base64Bytes(text) {
  var binary = atob(text);
  var bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

function PinTexts(text, ends) {
  this.text = text;
  this.ends = ends;
}
PinTexts.prototype.at = function (k) {
  return this.text.substring(k > 0 ? this.ends[k - 1] : 0, this.ends[k]);
};

function ColumnPin(texts, index, lat, lng, info) {
  this.lat = lat;
  this.lng = lng;
  this.copies = Math.floor(info / 4);
  this.isSafe = (info & 1) === 1;
  this.hasPc = (info & 2) === 2;
  this._texts = texts;
  this._index = index;
}
ColumnPin.prototype.count = 1;
['id', 'name', 'date'].forEach(function (key, slot) {
  Object.defineProperty(ColumnPin.prototype, key, {
    get: function () { return this._texts.at(3 * this._index + slot); },
    enumerable: true
  });
});

function pinsFromColumns(columns) {
  var n = columns.n;
  var lat = new Float64Array(base64Bytes(columns.lat), 0, n);
  var lng = new Float64Array(base64Bytes(columns.lng), 0, n);
  var info = new Int32Array(base64Bytes(columns.info), 0, n);
  var texts = new PinTexts(columns.text, new Uint32Array(base64Bytes(columns.ends), 0, 3 * n));
  var pins = new Array(n);
  for (var i = 0; i < n; i++) pins[i] = new ColumnPin(texts, i, lat[i], lng[i], info[i]);
  return pins;
}

// At the thumbnail zooms a dense place holds thousands of pins: each
// thumbnail is a picture to fetch and an element to lay out, and past a few
// hundred they only cover one another. Up to MAX_THUMBS single pins with an
// id are all thumbnails; beyond that one pin per THUMB_CELL-pixel square is,
// those on screen first, in list order, and the rest stay dots.
var MAX_THUMBS = 300;
var THUMB_CELL = 60;
function pickThumbnails(items, zoom, view) {
  var chosen = new Array(items.length);
  var candidates = [];
  var i;
  for (i = 0; i < items.length; i++) {
    chosen[i] = false;
    if (items[i].count === 1 && items[i].id) candidates.push(i);
  }
  if (candidates.length <= MAX_THUMBS) {
    for (i = 0; i < candidates.length; i++) chosen[candidates[i]] = true;
    return chosen;
  }
  var taken = new Set();
  var picked = 0;
  for (var pass = 0; pass < 2 && picked < MAX_THUMBS; pass++) {
    for (var c = 0; c < candidates.length && picked < MAX_THUMBS; c++) {
      var item = items[candidates[c]];
      var inView = item.lat >= view.latMin && item.lat <= view.latMax && item.lng >= view.lngMin &&
        item.lng <= view.lngMax;
      if (inView !== (pass === 0)) continue;
      var px = worldPixel(item.lat, item.lng, zoom);
      var cell = Math.floor(px[0] / THUMB_CELL) + ',' + Math.floor(px[1] / THUMB_CELL);
      if (taken.has(cell)) continue;
      taken.add(cell);
      chosen[candidates[c]] = true;
      picked++;
    }
  }
  return chosen;
}

// Lays `sprite` with its top left corner at (left, top) under what `pixels`
// (premultiplied) hold already.
function layUnder(pixels, width, height, sprite, left, top) {
  var size = sprite.size;
  var src = sprite.data;
  var x0 = Math.max(0, -left);
  var y0 = Math.max(0, -top);
  var x1 = Math.min(size, width - left);
  var y1 = Math.min(size, height - top);
  for (var sy = y0; sy < y1; sy++) {
    var d = ((top + sy) * width + left + x0) * 4;
    var s = (sy * size + x0) * 4;
    for (var sx = x0; sx < x1; sx++, d += 4, s += 4) {
      var below = 255 - pixels[d + 3];
      if (below === 0 || src[s + 3] === 0) continue;
      if (below === 255) {
        pixels[d] = src[s];
        pixels[d + 1] = src[s + 1];
        pixels[d + 2] = src[s + 2];
        pixels[d + 3] = src[s + 3];
      } else {
        pixels[d] += src[s] * below / 255;
        pixels[d + 1] += src[s + 1] * below / 255;
        pixels[d + 2] += src[s + 2] * below / 255;
        pixels[d + 3] += src[s + 3] * below / 255;
      }
    }
  }
}

// Premultiplied pixels back to the plain colours a canvas's image takes.
function unpremultiply(pixels, out) {
  for (var i = 0; i < pixels.length; i += 4) {
    var a = pixels[i + 3];
    if (a === 0) continue;
    if (a === 255) {
      out[i] = pixels[i];
      out[i + 1] = pixels[i + 1];
      out[i + 2] = pixels[i + 2];
    } else {
      out[i] = pixels[i] * 255 / a;
      out[i + 1] = pixels[i + 1] * 255 / a;
      out[i + 2] = pixels[i + 2] * 255 / a;
    }
    out[i + 3] = a;
  }
}

// A point's position in pixels of the whole world at `zoom`, as Leaflet's
// default (spherical Mercator) map places it; worked out here because asking
// Leaflet for a city's worth of pins takes it a second.
var MAX_MERCATOR_LAT = 85.0511287798;
function worldPixel(lat, lng, zoom) {
  var size = 256 * Math.pow(2, zoom);
  var clamped = Math.max(Math.min(MAX_MERCATOR_LAT, lat), -MAX_MERCATOR_LAT);
  var sin = Math.sin(clamped * Math.PI / 180);
  return [size * (lng / 360 + 0.5), size * (0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI))];
}

function boundsEdges(bounds) {
  return { latMin: bounds.getSouth(), latMax: bounds.getNorth(), lngMin: bounds.getWest(), lngMax: bounds.getEast() };
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    CLUSTER_ZOOM: CLUSTER_ZOOM, THUMB_ZOOM: THUMB_ZOOM, MAX_UNGROUPED: MAX_UNGROUPED,
    STATUS_SAFE: STATUS_SAFE, STATUS_PC: STATUS_PC, STATUS_RISK: STATUS_RISK,
    GROUP_SAFE: GROUP_SAFE, GROUP_PC: GROUP_PC, GROUP_RISK: GROUP_RISK,
    gridStep: gridStep, computeDisplay: computeDisplay, groupDiameter: groupDiameter,
    groupFontSize: groupFontSize, groupColor: groupColor, pinColor: pinColor,
    groupTooltipText: groupTooltipText, copiesShown: copiesShown, escapeHtml: escapeHtml,
    popupHtml: popupHtml, thumbnailUrl: thumbnailUrl, pinsWithin: pinsWithin, pinsExtent: pinsExtent,
    worldPixel: worldPixel, pinsFromColumns: pinsFromColumns, pickThumbnails: pickThumbnails,
    MAX_THUMBS: MAX_THUMBS, THUMB_CELL: THUMB_CELL, layUnder: layUnder, unpremultiply: unpremultiply
  };
}

// ---------------------------------------------------------------------------
// The page: everything below needs the browser and Leaflet.

var map = null;
var markers = null;
// The single pins of the last redraw below THUMB_ZOOM (one canvas layer).
var dotLayer = null;
var allPins = [];
var selectionRect = null;
var isDrawing = false;
var startLatLng = null;
var thumbVersion = Date.now();
var _zooming = false;
var mapConfig = {};
// The area the last redraw covered from CLUSTER_ZOOM on (null below it).
var drawnArea = null;
// A rectangle drawn in the current Shift+drag.
var drewRectangle = false;
// The click that the browser sends after a Shift+drag that drew a rectangle.
var swallowClick = false;
var hostChannel = null;
var pendingMessages = [];

// Messages wait here until the web channel has connected.
function post(message) {
  var text = JSON.stringify(message);
  if (hostChannel) hostChannel.postMessage(text);
  else pendingMessages.push(text);
}

function connectHostChannel() {
  if (typeof QWebChannel === 'undefined' || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    hostChannel = channel.objects.HostChannel;
    var waiting = pendingMessages;
    pendingMessages = [];
    for (var i = 0; i < waiting.length; i++) hostChannel.postMessage(waiting[i]);
  });
}

function setPins(pins) {
  allPins = pins || [];
  redraw();
}

function updatePins(pins) {
  allPins = pins || [];
  redraw();
  if (allPins.length > 0) {
    var ext = pinsExtent(allPins);
    map.fitBounds([[ext.latMin, ext.lngMin], [ext.latMax, ext.lngMax]], { padding: [30, 30] });
  }
}

function updatePinsNoFit(pins) {
  setPins(pins);
}

function bumpThumbs() {
  thumbVersion = Date.now();
  redraw();
}

function redraw() {
  if (!map) return;
  markers.clearLayers();
  var zoom = map.getZoom();
  var pins = allPins;
  drawnArea = null;
  if (zoom >= CLUSTER_ZOOM) {
    // Nothing is grouped here, so leaving out what is far outside the view
    // changes nothing on screen.
    drawnArea = map.getBounds().pad(zoom >= THUMB_ZOOM ? THUMB_MARGIN : DRAW_MARGIN);
    pins = pinsWithin(pins, drawnArea.getSouth(), drawnArea.getWest(), drawnArea.getNorth(), drawnArea.getEast());
  }
  var items = computeDisplay(pins, zoom);
  var thumbs = zoom >= THUMB_ZOOM ? pickThumbnails(items, zoom, boundsEdges(map.getBounds())) : null;
  var dots = [];
  for (var i = 0; i < items.length; i++) {
    var item = items[i];
    if (item.count > 1) markers.addLayer(groupMarker(item));
    else if (thumbs && thumbs[i]) markers.addLayer(thumbMarker(item));
    else dots.push(item);
  }
  dotLayer = new DotLayer(dots);
  markers.addLayer(dotLayer);
}

function groupMarker(item) {
  var diameter = groupDiameter(item.count);
  var html = '<div class="group-dot" style="width:' + diameter + 'px;height:' + diameter + 'px;line-height:' +
    (diameter - 4) + 'px;font-size:' + groupFontSize(diameter) + 'px;background:' + groupColor(item) + '">' +
    item.count + '</div>';
  var marker = new PinMarker([item.lat, item.lng], {
    icon: L.divIcon({ className: 'pin-group', html: html, iconSize: [diameter, diameter] }),
    keyboard: false,
    kind: 'group'
  });
  marker.bindTooltip(escapeHtml(groupTooltipText(item)));
  marker.on('click', function (e) {
    if (window.geotagMode) { onMapClick(e.latlng); return; }
    map.setView([item.lat, item.lng], Math.min(map.getZoom() + 3, THUMB_ZOOM));
  });
  return marker;
}

function thumbMarker(item) {
  var src = thumbnailUrl(mapConfig.thumbBaseUrl || '', item.id, thumbVersion, mapConfig.thumbKey);
  var marker = new PinMarker([item.lat, item.lng], {
    icon: L.divIcon({
      className: 'pin-thumb',
      html: '<div class="thumb-frame" style="border-color:' + pinColor(item) + '"><img src="' + escapeHtml(src) +
        '" alt="" onerror="this.style.display=\'none\'"></div>',
      iconSize: [60, 60],
      iconAnchor: [30, 60],
      popupAnchor: [0, -60]
    }),
    keyboard: false,
    kind: 'thumb'
  });
  marker.bindPopup(function () { return popupHtml(item); });
  marker.on('click', function (e) {
    if (window.geotagMode) {
      marker.closePopup();
      onMapClick(e.latlng);
      return;
    }
    post({ type: 'pin', id: item.id });
  });
  return marker;
}

// A click on a dot: its popup, and the message when it has an id.
function dotClicked(item) {
  L.popup({ offset: [0, -4] }).setLatLng([item.lat, item.lng]).setContent(popupHtml(item)).openOn(map);
  if (item.id) post({ type: 'pin', id: item.id });
}

// Leaflet gives every marker map listeners of its own, and checks each new
// listener against all the earlier ones, so adding n markers costs n squared.
// These markers are moved by one listener for all of them (installHandlers).
// The overridden methods are Leaflet 1.9's own, less the listeners.
var PinMarker = typeof L === 'undefined' ? null : L.Marker.extend({
  onAdd: function (map) {
    this._zoomAnimated = this._zoomAnimated && map.options.markerZoomAnimation;
    this._initIcon();
    this.update();
  },
  onRemove: function () {
    this._removeIcon();
    this._removeShadow();
  },
  getEvents: function () {
    return {};
  }
});

// Single pins below THUMB_ZOOM: 10 px dots in the status colour with a 2 px
// white ring, all drawn on one canvas. A city's worth of pins as separate
// markers takes the page seconds to add; the canvas draws them in one pass.
// The canvas covers the view and DOT_PADDING of its size on every side, and
// is drawn again after every move and zoom.
var DOT_PADDING = 0.25;
var DOT_RADIUS = 5;
var DOT_RING = 2;
// One dot, drawn at the screen's pixel density.
function dotSprite(color, ratio) {
  var reach = DOT_RADIUS + DOT_RING;
  var canvas = document.createElement('canvas');
  canvas.width = canvas.height = Math.ceil(2 * reach * ratio);
  var ctx = canvas.getContext('2d');
  ctx.scale(ratio, ratio);
  ctx.beginPath();
  ctx.arc(reach, reach, DOT_RADIUS + DOT_RING / 2, 0, 2 * Math.PI);
  ctx.fillStyle = color;
  ctx.fill();
  ctx.lineWidth = DOT_RING;
  ctx.strokeStyle = '#ffffff';
  ctx.stroke();
  return canvas;
}

// A drawn dot's pixels, with the colours already multiplied by their
// opacity, as the layering below needs them.
function premultipliedSprite(canvas) {
  var data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  var out = new Uint8ClampedArray(data.length);
  for (var i = 0; i < data.length; i += 4) {
    var a = data[i + 3];
    out[i] = Math.round(data[i] * a / 255);
    out[i + 1] = Math.round(data[i + 1] * a / 255);
    out[i + 2] = Math.round(data[i + 2] * a / 255);
    out[i + 3] = a;
  }
  return { size: canvas.width, data: out };
}

var DotLayer = typeof L === 'undefined' ? null : L.Layer.extend({
  options: { pane: 'overlayPane', kind: 'dot' },

  initialize: function (items) {
    this.items = items;
    this._zoomOfPoints = null;
  },

  onAdd: function () {
    this._canvas = L.DomUtil.create('canvas', 'pin-dots leaflet-zoom-' + (this._zoomAnimated ? 'animated' : 'hide'));
    this.getPane().appendChild(this._canvas);
    this._reset();
  },

  onRemove: function () {
    L.DomUtil.remove(this._canvas);
    this._canvas = null;
  },

  getEvents: function () {
    var events = { viewreset: this._reset, zoomend: this._reset, moveend: this._reset, resize: this._reset };
    if (this._zoomAnimated) events.zoomanim = this._animateZoom;
    return events;
  },

  // The topmost dot under a point of the map's layer space, or null.
  hit: function (layerPoint) {
    if (!this._points || this._zoomOfPoints !== this._map.getZoom()) return null;
    var origin = this._map.getPixelOrigin();
    var reach = DOT_RADIUS + DOT_RING;
    for (var i = this.items.length - 1; i >= 0; i--) {
      var dx = this._points[2 * i] - origin.x - layerPoint.x;
      var dy = this._points[2 * i + 1] - origin.y - layerPoint.y;
      if (dx * dx + dy * dy <= reach * reach) return this.items[i];
    }
    return null;
  },

  _reset: function () {
    if (!this._canvas) return;
    var map = this._map;
    var size = map.getSize();
    var pad = size.multiplyBy(DOT_PADDING).round();
    var topLeft = map.containerPointToLayerPoint([0, 0]).subtract(pad).round();
    var dim = size.add(pad.multiplyBy(2));
    var ratio = window.devicePixelRatio || 1;
    var canvas = this._canvas;
    L.DomUtil.setPosition(canvas, topLeft);
    canvas.width = Math.round(dim.x * ratio);
    canvas.height = Math.round(dim.y * ratio);
    canvas.style.width = dim.x + 'px';
    canvas.style.height = dim.y + 'px';
    this._bounds = L.latLngBounds(map.layerPointToLatLng(topLeft), map.layerPointToLatLng(topLeft.add(dim)));

    var zoom = map.getZoom();
    if (this._zoomOfPoints !== zoom) {
      this._points = new Float64Array(this.items.length * 2);
      for (var i = 0; i < this.items.length; i++) {
        var p = worldPixel(this.items[i].lat, this.items[i].lng, zoom);
        this._points[2 * i] = p[0];
        this._points[2 * i + 1] = p[1];
      }
      this._zoomOfPoints = zoom;
    }

    var ctx = canvas.getContext('2d');
    var origin = map.getPixelOrigin();
    var dx = -origin.x - topLeft.x;
    var dy = -origin.y - topLeft.y;
    var reach = DOT_RADIUS + DOT_RING;
    // A city's worth of dots one drawImage each costs the canvas more than
    // the pixels themselves: the dots are laid into the canvas's pixels here
    // instead, each at whole device pixels. They go from the last to the
    // first, each under those already there (the same picture as each over
    // the ones before), so a pixel that is covered is passed over at once.
    var width = canvas.width;
    var height = canvas.height;
    var pixels = new Uint8ClampedArray(width * height * 4);
    var sprites = {};
    for (var j = this.items.length - 1; j >= 0; j--) {
      var x = this._points[2 * j] + dx;
      var y = this._points[2 * j + 1] + dy;
      if (x < -reach || y < -reach || x > dim.x + reach || y > dim.y + reach) continue;
      var color = pinColor(this.items[j]);
      var sprite = sprites[color] || (sprites[color] = premultipliedSprite(dotSprite(color, ratio)));
      layUnder(pixels, width, height, sprite, Math.round((x - reach) * ratio), Math.round((y - reach) * ratio));
    }
    var image = ctx.createImageData(width, height);
    unpremultiply(pixels, image.data);
    ctx.putImageData(image, 0, 0);
  },

  _animateZoom: function (e) {
    var scale = this._map.getZoomScale(e.zoom);
    var offset = this._map._latLngBoundsToNewLayerBounds(this._bounds, e.zoom, e.center).min;
    L.DomUtil.setTransform(this._canvas, offset, scale);
  }
});

function geotagOn(text) {
  window.geotagMode = true;
  document.getElementById('map').style.cursor = 'crosshair';
  var banner = document.getElementById('geotag-banner');
  banner.textContent = text;
  banner.style.display = 'block';
}

function geotagOff() {
  window.geotagMode = false;
  document.getElementById('map').style.cursor = '';
  document.getElementById('geotag-banner').style.display = 'none';
}

function onMapClick(latlng) {
  if (window.geotagMode) {
    geotagOff();
    post({ type: 'geotag', lat: latlng.lat, lng: latlng.lng });
    return;
  }
  if (selectionRect) {
    map.removeLayer(selectionRect);
    selectionRect = null;
    post({ type: 'select', latMin: -90, latMax: 90, lngMin: -180, lngMax: 180 });
  }
}

function installHandlers() {
  map.on('zoomstart', function () { _zooming = true; });
  map.on('zoomend', function () {
    _zooming = false;
    redraw();
    post(Object.assign({ type: 'zoom' }, boundsEdges(map.getBounds())));
  });
  map.on('moveend', function () {
    if (!_zooming) post(Object.assign({ type: 'move' }, boundsEdges(map.getBounds())));
  });
  map.on('move resize', function () {
    if (!_zooming && drawnArea && !drawnArea.contains(map.getBounds())) redraw();
  });
  // What Leaflet would do for each marker with listeners of its own.
  map.on('zoom viewreset', function () {
    markers.eachLayer(function (layer) { if (layer instanceof PinMarker) layer.update(); });
  });
  map.on('zoomanim', function (e) {
    markers.eachLayer(function (layer) {
      if (layer instanceof PinMarker && layer._zoomAnimated) layer._animateZoom(e);
    });
  });
  // The hand over a dot, as over any marker.
  var hoverPending = false;
  map.on('mousemove', function (e) {
    if (hoverPending) return;
    hoverPending = true;
    requestAnimationFrame(function () {
      hoverPending = false;
      var over = !isDrawing && dotLayer && dotLayer.hit(e.layerPoint);
      L.DomUtil[over ? 'addClass' : 'removeClass'](map.getContainer(), 'pin-hover');
    });
  });

  // Listened to on the container itself, so a drag may start over a marker.
  var container = map.getContainer();
  container.addEventListener('mousedown', function (ev) {
    if (ev.button !== 0 || !ev.shiftKey) return;
    ev.preventDefault(); // no text selection while drawing
    isDrawing = true;
    drewRectangle = false;
    startLatLng = map.mouseEventToLatLng(ev);
    map.dragging.disable();
  });
  container.addEventListener('mousemove', function (ev) {
    if (!isDrawing) return;
    if (selectionRect) map.removeLayer(selectionRect);
    selectionRect = L.rectangle(L.latLngBounds(startLatLng, map.mouseEventToLatLng(ev)), {
      color: '#7b8cde', weight: 2, fillColor: '#7b8cde', fillOpacity: 0.1, interactive: false
    }).addTo(map);
    drewRectangle = true;
  });
  // On the document, so that a release outside the map still ends the drag.
  document.addEventListener('mouseup', function (ev) {
    if (!isDrawing || ev.button !== 0) return;
    isDrawing = false;
    map.dragging.enable();
    if (selectionRect && drewRectangle) {
      // The browser follows this release with a click, which must not
      // clear the rectangle just drawn.
      swallowClick = true;
      setTimeout(function () { swallowClick = false; }, 0);
      post(Object.assign({ type: 'select' }, boundsEdges(selectionRect.getBounds())));
    }
  });
  map.on('click', function (e) {
    if (swallowClick) { swallowClick = false; return; }
    var dot = !window.geotagMode && dotLayer ? dotLayer.hit(e.layerPoint) : null;
    if (dot) dotClicked(dot);
    else onMapClick(e.latlng);
  });
}

function initPage(config) {
  mapConfig = config || {};
  map = L.map('map', { center: [45, 12], zoom: 6, zoomControl: true, maxZoom: 19, boxZoom: false });
  if (mapConfig.apiKey) {
    L.tileLayer((mapConfig.tileBaseUrl || '') + '/v1/tile/osm-bright/{z}/{x}/{y}.png?apiKey=' +
      encodeURIComponent(mapConfig.apiKey), {
      maxZoom: 19,
      attribution: 'Powered by <a href="https://www.geoapify.com/">Geoapify</a> | &copy; ' +
        '<a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors'
    }).addTo(map);
  } else {
    var hint = document.createElement('div');
    hint.id = 'key-hint';
    hint.textContent = MISSING_KEY_TEXT;
    document.body.appendChild(hint);
  }
  markers = L.layerGroup().addTo(map);
  selectionRect = null;
  isDrawing = false;
  allPins = [];
  thumbVersion = Date.now();
  installHandlers();
  window.geotagMode = false;
  connectHostChannel();
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  initPage(window.MAP_CONFIG);
}
