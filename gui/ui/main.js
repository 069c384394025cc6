// Page script of the depth viewer window: draws what the back end's events carry and turns the user's actions
// into back-end commands. All back-end traffic goes through one bridge object, so the page runs unchanged in the
// desktop shell and under a test shim in a plain browser.
(function() {
'use strict';

const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_MIN = 10;
const DEPTH_MAX = 50;
const DEPTH_DEBOUNCE_MS = 300;
const SEPARATOR = '\u2502';
const PRICE_COLOR_CLASSES = [];
for (let i = 0; i < NUM_PRICE_COLORS; i++) PRICE_COLOR_CLASSES.push('price-color-' + i);

// Display state only; the market logic lives in the back end.
let connected = false;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;
// The last "feed-health" report on screen; null before the first one and once dropped with its session.
let feedHealthReport = null;
// {since: Date} while the ladder, top of book, statistics and depth notice cannot be taken as current, else null.
let stale = null;
// Whether a book of the session on screen has been drawn since the page last cleared the figures.
let bookShown = false;

// ---------------------------------------------------------------------------------------------------------------
// Bridge

// Builds the bridge over the desktop shell's script-message channel. Replies arrive as the promise returned by
// postMessage. Events arrive through window.__bridgeDeliver: the shell gathers what came in during a frame and
// hands it over as one JSON array of [name, payload] pairs, applied here in that order. window.__bridgeEmit
// takes a single event. Both are frozen so page code cannot hijack them.
function createShellBridge() {
  const handlers = new Map();
  function dispatch(name, payload) {
    const list = handlers.get(name);
    if (!list) return;
    for (const handler of list.slice()) {
      try {
        handler(payload);
      } catch (err) {
        console.error('event handler failed:', name, err);
      }
    }
  }
  function deliver(batch) {
    for (const [name, payload] of JSON.parse(batch)) dispatch(name, payload);
  }
  for (const [name, value] of [['__bridgeEmit', dispatch], ['__bridgeDeliver', deliver]]) {
    Object.defineProperty(window, name, {value, writable: false, configurable: false, enumerable: false});
  }
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  return {
    invoke(command, args) {
      if (!channel) return Promise.reject(new Error('back end not available'));
      try {
        return Promise.resolve(channel.postMessage({cmd: command, args: args || {}}));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
      return function() {
        const list = handlers.get(name);
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    },
  };
}

const bridge = window.ladderviewBridge || createShellBridge();

function invoke(command, args) { return bridge.invoke(command, args); }

function errorText(err) { return err instanceof Error ? err.message : String(err); }

// Fire-and-forget commands whose failure the user cannot act on: the console is the only place they show.
function invokeLogged(command, args) {
  invoke(command, args).catch(function(err) { console.error(command + ' failed:', err); });
}

// ---------------------------------------------------------------------------------------------------------------
// Elements

const el = (id) => document.getElementById(id);
const symbolInput = el('symbol-input');
const connectBtn = el('connect-btn');
const statusDot = el('status-dot');
const statusText = el('status-text');
const depthSlider = el('depth-slider');
const depthValue = el('depth-value');
const statsCheckbox = el('stats-checkbox');
const aotCheckbox = el('aot-checkbox');
const luldCheckbox = el('luld-checkbox');
const luldDot = el('luld-dot');
const recCheckbox = el('rec-checkbox');
const recLabel = el('rec-label');
const settingsBtn = el('settings-btn');
const settingsOverlay = el('settings-overlay');
const settingsRemote = el('settings-remote');
const settingsApikey = el('settings-apikey');
const apikeyToggle = el('apikey-toggle');
const settingsProtocol = el('settings-protocol');
const settingsQuicUrl = el('settings-quic-url');
const tunnelFields = el('tunnel-fields');
const settingsTunnelQuicUrl = el('settings-tunnel-quic-url');
const settingsTunnelHost = el('settings-tunnel-host');
const settingsSave = el('settings-save');
const settingsCancel = el('settings-cancel');
const settingsError = el('settings-error');
const depthStatusBar = el('depth-status-bar');
const companyInfo = el('company-info');
const statsBar = el('stats-bar');
const volumeBar = el('volume-bar');
const statPressure = el('stat-pressure');
const statZscore = el('stat-zscore');
const statCum100 = el('stat-cum100');
const statCum20 = el('stat-cum20');
const statCum5 = el('stat-cum5');
const statTicks = el('stat-ticks');
const statVol = el('stat-vol');
const statVwap = el('stat-vwap');
const tobBid = el('tob-bid');
const tobSpread = el('tob-spread');
const tobAsk = el('tob-ask');
const luldBar = el('luld-bar');
const luldUp = el('luld-up');
const luldDown = el('luld-down');
const bookContainer = el('book-container');
const bookBody = el('book-body');
const tasBody = el('tas-body');
const spreadDisplay = el('spread-display');
const updateCount = el('update-count');
const versionBadge = el('version-badge');
const feedHealth = el('feed-health');
const feedHealthText = el('feed-health-text');
const staleLine = el('stale-line');

const ALL_STATS = [statPressure, statZscore, statCum100, statCum20, statCum5, statTicks, statVol, statVwap];

// ---------------------------------------------------------------------------------------------------------------
// Formats

function formatPrice(value) {
  const n = Number(value);
  return n >= 1 ? n.toFixed(2) : n.toFixed(4);
}

function formatVolume(value) {
  const n = Number(value);
  if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
  if (n >= 1e3) return (n / 1e3).toFixed(0) + 'K';
  return n.toFixed(0);
}

// "+1.2", "-0.7"; a value that rounds to zero is "0.0", never "-0.0" or "+0.0".
function formatSigned(value, decimals) {
  const text = Number(value).toFixed(decimals);
  if (Number(text) === 0) return (0).toFixed(decimals);
  return (text.startsWith('-') ? '' : '+') + text;
}

// Writing an unchanged text still replaces the text node; skipping it keeps the per-update cost down.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// The same for a class and for the hidden flag: writing either, even unchanged, makes the browser look at the
// element's style again.
function setClass(node, cls) {
  if (node.className !== cls) node.className = cls;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function textOf(value) { return value === null || value === undefined ? '' : String(value); }

// ---------------------------------------------------------------------------------------------------------------
// Ladder

// The ladder keeps its row elements from one update to the next and rewrites only the cells whose text changed.
// Tearing down and rebuilding up to 150 rows on every update costs several times more script time and recreates
// every layout box; patching in place within one task is just as atomic for the viewer, because the browser
// paints only after the task ends. Each entry: {tr, cls, texts (the cells' Text nodes), values (their data)}.
const ladderRows = [];

const ladderRowTemplate = (function() {
  const tr = document.createElement('tr');
  for (let i = 0; i < 7; i++) {
    const td = document.createElement('td');
    td.appendChild(document.createTextNode(i === 3 ? SEPARATOR : ''));
    tr.appendChild(td);
  }
  return tr;
})();

// content-visibility: auto alone keeps rows up to one and a half window heights below the view laid out, most
// of a 50-level ladder, and a market redraws every one of them several times a second. Rows further than one
// view's height from the visible part are marked far instead and skip layout and paint (content-visibility:
// hidden); they come back as scrolling brings them near.
const nearRows = typeof IntersectionObserver === 'function' ?
    new IntersectionObserver(markFarRows, {root: bookContainer, rootMargin: '50% 0px'}) :
    null;

function markFarRows(entries) {
  for (const entry of entries) entry.target.toggleAttribute('data-far', !entry.isIntersecting);
}

function newLadderRow() {
  const tr = ladderRowTemplate.cloneNode(true);
  if (nearRows) nearRows.observe(tr);
  const texts = [];
  for (let td = tr.firstChild; td; td = td.nextSibling) texts.push(td.firstChild);
  return {tr, cls: '', texts, values: texts.map((t) => t.data)};
}

function setCell(row, index, text) {
  if (row.values[index] === text) return;
  row.values[index] = text;
  row.texts[index].data = text;
}

function exchangeName(pair) {
  const name = pair[0];
  return name === null || name === undefined || name === '' ? 'L1' : String(name);
}

function renderLadder(bids, asks) {
  const levels = Math.max(bids.length, asks.length);
  let used = 0;
  let added = null;
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidPairs = (bid && bid.exchanges) || [];
    const askPairs = (ask && ask.exchanges) || [];
    const rows = Math.max(bidPairs.length, askPairs.length, 1);
    const colorClass = PRICE_COLOR_CLASSES[i % NUM_PRICE_COLORS];
    for (let s = 0; s < rows; s++) {
      let row = ladderRows[used++];
      if (!row) {
        row = newLadderRow();
        ladderRows.push(row);
        if (!added) added = document.createDocumentFragment();
        added.appendChild(row.tr);
      }
      if (row.cls !== colorClass) {
        row.cls = colorClass;
        row.tr.className = colorClass;
      }
      const bp = bidPairs[s];
      const ap = askPairs[s];
      setCell(row, 0, bp ? textOf(bp[1]) : '');
      setCell(row, 1, bp ? exchangeName(bp) : '');
      setCell(row, 2, s === 0 && bid ? formatPrice(bid.price) : '');
      setCell(row, 4, s === 0 && ask ? formatPrice(ask.price) : '');
      setCell(row, 5, ap ? exchangeName(ap) : '');
      setCell(row, 6, ap ? textOf(ap[1]) : '');
    }
  }
  // New rows go in with one insertion; surplus rows leave from the bottom.
  if (added) bookBody.appendChild(added);
  while (ladderRows.length > used) {
    const tr = ladderRows.pop().tr;
    if (nearRows) nearRows.unobserve(tr);
    tr.remove();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Statistics

// note: empty, or the tooltip of a figure whose window still holds samples from before a break in the feed; such
// a figure keeps its trend class and is dimmed on top of it.
function setStat(node, text, trendClass, note) {
  setText(node, text);
  let cls = trendClass ? 'stat-value ' + trendClass : 'stat-value';
  if (note) cls += ' stat-rebuilding';
  setClass(node, cls);
  if (note) {
    if (node.title !== note) node.title = note;
  } else if (node.hasAttribute('title')) {
    node.removeAttribute('title');
  }
}

function trend(value, bullAbove, bearBelow) {
  if (value > bullAbove) return 'stat-bull';
  if (value < bearBelow) return 'stat-bear';
  return '';
}

function resetStats() {
  for (const node of ALL_STATS) setStat(node, '--', '');
}

const REBUILD_CAUSES = {
  'sequence gap': 'a sequence gap',
  'reconnect': 'a reconnect',
  'new snapshot': 'a new snapshot'
};

function rebuildNote(cause) {
  const what = REBUILD_CAUSES[cause] || (cause ? textOf(cause) : 'a break in the feed');
  return 'Rebuilding after ' + what + ': this window still holds samples from before it';
}

function updateStats(p) {
  // Absent in payloads of back ends that do not track rebuilding; then no figure is dimmed.
  const flags = p.rebuilding && typeof p.rebuilding === 'object' ? p.rebuilding : null;
  const note = flags ? rebuildNote(p.rebuild_reason) : '';
  const noteFor = (key) => (flags && flags[key] === true ? note : '');

  const pressure = Number(p.pressure);
  setStat(statPressure, pressure.toFixed(2), trend(pressure, 1.05, 0.95));

  if (p.pressure_z === null || p.pressure_z === undefined) {
    setStat(statZscore, '--', '', noteFor('pressure_z'));
  } else {
    const z = Number(p.pressure_z);
    setStat(statZscore, formatSigned(z, 2), trend(z, 1, -1), noteFor('pressure_z'));
  }

  setStat(statCum100, formatSigned(p.cum100, 1), trend(Number(p.cum100), 0.5, -0.5), noteFor('cum100'));
  setStat(statCum20, formatSigned(p.cum20, 1), trend(Number(p.cum20), 0.5, -0.5), noteFor('cum20'));
  setStat(statCum5, formatSigned(p.cum5, 1), trend(Number(p.cum5), 0.5, -0.5), noteFor('cum5'));

  const up = Number(p.upticks);
  const down = Number(p.downticks);
  setStat(statTicks, '\u2191' + up + ' \u2193' + down, trend(up - down, 2, -2), noteFor('ticks'));

  // Zero means "no value yet" for both; the last known figure stays on screen.
  if (p.total_volume > 0) setStat(statVol, formatVolume(p.total_volume), '');
  if (p.vwap > 0) setStat(statVwap, formatPrice(p.vwap), '');
}

function setStatsVisible(visible) {
  setHidden(statsBar, !visible);
  setHidden(volumeBar, !visible);
}

// ---------------------------------------------------------------------------------------------------------------
// Event handlers

function onDepthUpdate(p) {
  // Only data published once the feed is reported live (or merely quiet) again is fresh: while it reconnects or
  // after a gap the book may still be missing updates, and after the session's end nothing is current.
  if (stale && connected && feedHealthReport && FRESH_FEED_STATES.has(feedHealthReport.state)) clearStale();
  bookShown = true;
  lastBids = p.bids || [];
  lastAsks = p.asks || [];
  renderLadder(lastBids, lastAsks);

  setText(tobBid, p.best_bid === null || p.best_bid === undefined ? '--' : formatPrice(p.best_bid));
  setText(tobAsk, p.best_ask === null || p.best_ask === undefined ? '--' : formatPrice(p.best_ask));
  const noSpread = p.spread === null || p.spread === undefined;
  setText(tobSpread, noSpread ? '--' : Number(p.spread).toFixed(4));
  setText(updateCount, 'Updates: ' + p.update_count);
  setText(spreadDisplay, noSpread ? 'Spread: --' : 'Spread: $' + formatPrice(p.spread));

  updateStats(p);
}

// The tape keeps at most MAX_TAS_ROWS row objects, in the order they were made: {tr, cls, texts, values} as for
// the ladder. Once the tape is full, each trade rewrites the oldest row and moves it to the top, so a busy tape
// neither creates nor discards elements. tapeOldest is the index of the oldest row once the tape is full.
const tapeRows = [];
let tapeOldest = 0;

const tapeRowTemplate = (function() {
  const tr = document.createElement('tr');
  for (let i = 0; i < 4; i++) {
    const td = document.createElement('td');
    td.appendChild(document.createTextNode(''));
    tr.appendChild(td);
  }
  return tr;
})();

function nextTapeRow() {
  if (tapeRows.length < MAX_TAS_ROWS) {
    const tr = tapeRowTemplate.cloneNode(true);
    const texts = [];
    for (let td = tr.firstChild; td; td = td.nextSibling) texts.push(td.firstChild);
    const row = {tr, cls: '', texts, values: texts.map((t) => t.data)};
    tapeRows.push(row);
    return row;
  }
  const row = tapeRows[tapeOldest];
  tapeOldest = (tapeOldest + 1) % MAX_TAS_ROWS;
  return row;
}

function clearTape() {
  tasBody.replaceChildren();
  tapeRows.length = 0;
  tapeOldest = 0;
}

function tradeDirection(price, previous) {
  if (previous === null || price === previous) return 'tas-flat';
  return price > previous ? 'tas-up' : 'tas-down';
}

function onTradeUpdate(t) {
  const price = Number(t.price);
  const cls = tradeDirection(price, lastTradePrice);
  lastTradePrice = price;

  const row = nextTapeRow();
  if (row.cls !== cls) {
    row.cls = cls;
    row.tr.className = cls;
  }
  setCell(row, 0, textOf(t.time));
  setCell(row, 1, formatPrice(price));
  setCell(row, 2, textOf(t.size));
  setCell(row, 3, textOf(t.exchange));
  // Moves the row when it is already in the tape.
  if (tasBody.firstChild !== row.tr) tasBody.insertBefore(row.tr, tasBody.firstChild);
}

// The status area is narrow and cuts long texts short; its tooltip always holds the whole text.
function setStatus(text) {
  setText(statusText, text);
  if (statusText.title !== text) statusText.title = text;
}

function transportName(protocol) {
  if (protocol === 'quic') return 'QUIC';
  if (protocol === 'quic-tunnel') return 'Tunnel';
  return 'WebSocket';
}

function showConnected(isConnected, text) {
  connected = isConnected;
  setClass(statusDot, isConnected ? 'connected' : 'disconnected');
  setStatus(text);
  setText(connectBtn, isConnected ? 'Disconnect' : 'Connect');
  connectBtn.classList.toggle('connected', isConnected);
}

// Drops everything a session put on screen, so that none of it can pass for the next session's data. Called at
// Connect and when a session announces itself; a session's connection status comes before any of its data.
// keepNewHealth: keep the last feed report unless it is an "ended" one, the sign-off of the previous session;
// any other report already belongs to the new session, whose feed may report before the status arrives.
function clearSessionData(keepNewHealth) {
  lastBids = [];
  lastAsks = [];
  renderLadder(lastBids, lastAsks);
  setText(tobBid, '--');
  setText(tobSpread, '--');
  setText(tobAsk, '--');
  setText(spreadDisplay, 'Spread: --');
  setText(updateCount, 'Updates: 0');
  resetStats();
  onDepthStatus('');
  lastTradePrice = null;
  clearTape();
  bookShown = false;
  if (!keepNewHealth || !feedHealthReport || feedHealthReport.state === 'ended') hideFeedHealth();
  // Nothing is left to be stale, unless the new session's feed already said it is not live.
  clearStale();
  if (feedHealthReport) markStaleByFeed(feedHealthReport);
}

function onConnectionStatus(p) {
  const isConnected = !!(p && p.connected);
  // Also a restart (Save in the settings, the LULD box) announces its new session this way.
  if (isConnected) {
    clearSessionData(true);
  } else {
    markStale('disconnected');
  }
  showConnected(isConnected, isConnected ? transportName(p.protocol) : 'Disconnected');
  connectBtn.disabled = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Feed health

const FEED_STATE_CLASSES = {
  live: 'feed-live',
  quiet: 'feed-warn',
  gappy: 'feed-warn',
  connecting: 'feed-warn',
  reconnecting: 'feed-warn',
  refused: 'feed-bad',
  ended: 'feed-bad',
};
const BADGE_REASON_CHARS = 40;

function isNumber(value) { return typeof value === 'number' && Number.isFinite(value); }

function shorten(text, maxChars) { return text.length > maxChars ? text.slice(0, maxChars - 1) + '\u2026' : text; }

// A failure text often ends in the peer's JSON answer, also inside the transport's own parentheses
// ("... (HTTP 401: {"error":"invalid api key"})"); its "message" or "error" member says it in the fewest words.
// Anything else comes back whole.
function reasonSummary(reason) {
  const text = textOf(reason).trim();
  const end = text.replace(/[)\s]+$/, '').length;
  if (text[end - 1] !== '}') return text;
  // The first brace that starts a valid object up to the end is the outermost object.
  for (let at = text.indexOf('{'); at >= 0 && at < end; at = text.indexOf('{', at + 1)) {
    let answer;
    try {
      answer = JSON.parse(text.slice(at, end));
    } catch (err) {
      continue;
    }
    if (answer && typeof answer === 'object') {
      for (const key of ['message', 'error']) {
        if (typeof answer[key] === 'string' && answer[key].trim()) return answer[key].trim();
      }
    }
    break;
  }
  return text;
}

// Messages a second: "850/s", "1.2k/s".
function formatRate(perSecond) {
  return perSecond >= 999.5 ? (perSecond / 1000).toFixed(1) + 'k/s' : Math.round(perSecond) + '/s';
}

function formatDuration(ms) {
  if (ms < 1000) return Math.round(ms) + ' ms';
  if (ms < 60000) return (ms / 1000).toFixed(1) + ' s';
  const seconds = Math.floor(ms / 1000);
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
  return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
}

function feedBadgeText(p) {
  switch (p.state) {
    case 'live':
      return isNumber(p.messages_per_second) ? 'live \u00b7 ' + formatRate(p.messages_per_second) : 'live';
    case 'quiet':
      return isNumber(p.last_message_age_ms) ? 'quiet ' + Math.floor(p.last_message_age_ms / 1000) + ' s' : 'quiet';
    case 'gappy':
      return isNumber(p.gaps_60s) ? 'gaps: ' + p.gaps_60s + ' in 60 s' : 'gaps';
    case 'refused': {
      const why = reasonSummary(p.reason);
      return why ? 'refused: ' + shorten(why, BADGE_REASON_CHARS) : 'refused';
    }
    default:
      return p.state;
  }
}

// Every figure of the report in words, one per line; a missing figure reads "?".
function feedHealthTooltip(p) {
  const figure = (value, format) => (isNumber(value) ? format(value) : '?');
  const count = (value) => figure(value, String);
  const ms = (value) => figure(value, (v) => (v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' ms');
  const lines = ['Feed ' + p.state + (isNumber(p.state_age_ms) ? ' for ' + formatDuration(p.state_age_ms) : '')];
  lines.push('Rate: ' + figure(p.messages_per_second, Math.round) + ' messages in the last second');
  if (p.last_message_age_ms === null) {
    lines.push('Last message: none yet');
  } else {
    lines.push('Last message: ' + figure(p.last_message_age_ms, (v) => formatDuration(v) + ' ago'));
  }
  if (p.sequence_numbers === false) {
    lines.push('No sequence numbers on this feed');
  } else {
    lines.push('Gaps since start: ' + count(p.gaps) + ' (' + count(p.missed) + ' messages missed)');
    lines.push('Gaps in the last 60 s: ' + count(p.gaps_60s) + ' (' + count(p.missed_60s) + ' messages missed)');
  }
  lines.push('Reconnects: ' + count(p.reconnects));
  if (p.latency_median_ms === null && p.latency_p99_ms === null) {
    lines.push('Delivery delay: no messages in the last 10 s');
  } else {
    lines.push(
        'Delivery delay over the last 10 s: median ' + ms(p.latency_median_ms) + ', p99 ' + ms(p.latency_p99_ms));
  }
  const reason = textOf(p.reason).trim();
  lines.push('Last failure: ' + (reason || 'none'));
  return lines.join('\n');
}

function showFeedHealth(p) {
  const cls = FEED_STATE_CLASSES[p.state] || '';
  setClass(feedHealth, cls);
  // The connection dot beside the transport takes the feed's colour too: connected is not the same as live.
  const dotFeed = cls.replace('feed-', '');
  if (statusDot.dataset.feed !== dotFeed) statusDot.dataset.feed = dotFeed;
  setText(feedHealthText, feedBadgeText(p));
  const tip = feedHealthTooltip(p);
  if (feedHealth.title !== tip) feedHealth.title = tip;
  setHidden(feedHealth, false);
}

function hideFeedHealth() {
  feedHealthReport = null;
  setHidden(feedHealth, true);
  if ('feed' in statusDot.dataset) delete statusDot.dataset.feed;
}

// Reports come once a second while a session exists, at once on every change of state, and once as "ended".
// A report without a state says nothing the badge could show and is dropped.
function onFeedHealth(p) {
  if (!p || typeof p !== 'object' || typeof p.state !== 'string' || p.state === '') return;
  feedHealthReport = p;
  showFeedHealth(p);
  markStaleByFeed(p);
}

// ---------------------------------------------------------------------------------------------------------------
// Stale marking

// A quiet feed is not stale: the book it left is still the market's, only nothing has happened.
const FRESH_FEED_STATES = new Set(['live', 'quiet']);
const STALE_CAUSES = {
  connecting: 'connecting',
  gappy: 'sequence gap',
  reconnecting: 'reconnecting',
  refused: 'refused',
  ended: 'feed ended',
};

function twoDigits(n) { return (n < 10 ? '0' : '') + n; }

function clockTime(date) {
  return twoDigits(date.getHours()) + ':' + twoDigits(date.getMinutes()) + ':' + twoDigits(date.getSeconds());
}

// why: the cause as the line shows it; detail: the same in full for its tooltip. The time shown stays that of
// the first cause since the figures were last fresh, while the cause shown is the latest.
function markStale(why, detail) {
  if (!stale) {
    stale = {since: new Date()};
    document.body.classList.add('stale');
    staleLine.hidden = false;
  }
  const head = 'Stale since ' + clockTime(stale.since) + ' \u2014 ';
  setText(staleLine, head + why);
  const title = head + (detail || why);
  if (staleLine.title !== title) staleLine.title = title;
}

function clearStale() {
  if (!stale) return;
  stale = null;
  document.body.classList.remove('stale');
  staleLine.hidden = true;
}

function markStaleByFeed(p) {
  if (FRESH_FEED_STATES.has(p.state)) {
    // With no book drawn yet (a session that was still connecting) nothing on screen can be old.
    if (connected && !bookShown) clearStale();
    return;
  }
  const cause = STALE_CAUSES[p.state] || p.state;
  // A gap is a cause of its own; the reason is the last connection failure, which may be long past.
  const reason = p.state === 'gappy' ? '' : textOf(p.reason).trim();
  if (!reason) {
    markStale(cause);
  } else {
    markStale(cause + ': ' + reasonSummary(reason), cause + ': ' + reason);
  }
}

function showCompanyInfo(info) {
  if (!info) {
    setText(companyInfo, '');
    return;
  }
  const industry = textOf(info.industry);
  const category = textOf(info.category);
  let text = textOf(info.long_name);
  if (industry || category) text += ' | ' + industry + ' / ' + category;
  setText(companyInfo, text);
}

function resetLuld() {
  setHidden(luldBar, true);
  setText(luldUp, '--');
  setText(luldDown, '--');
}

function onLuldConnectionStatus(p) {
  const isConnected = !!(p && p.connected);
  setClass(luldDot, 'luld-dot ' + (isConnected ? 'connected' : 'disconnected'));
  if (!isConnected) resetLuld();
}

// REC: ticked while recording is asked for (this session and the next ones); red while a file is being written.
// A recording that ended by itself (a full disk) unticks it, and the reason becomes its tooltip.
function onRecordingStatus(p) {
  if (!p || typeof p !== 'object') return;
  recCheckbox.checked = !!p.enabled;
  recLabel.classList.toggle('recording', !!p.recording);
  if (p.recording && p.path) {
    recLabel.title = 'Recording to ' + textOf(p.path);
  } else if (p.error) {
    recLabel.title = textOf(p.error);
  } else {
    recLabel.title = 'Record this session to a file';
  }
}

async function setRecording(enabled) {
  try {
    await invoke('set_recording', {enabled: enabled});
  } catch (err) {
    console.error('set_recording failed:', err);
    recCheckbox.checked = false;
    recLabel.classList.remove('recording');
    recLabel.title = errorText(err);
  }
}

function onLuldUpdate(p) {
  setText(luldUp, formatPrice(p.limit_up));
  setText(luldDown, formatPrice(p.limit_down));
  setHidden(luldBar, false);
}

function onDepthStatus(payload) {
  const text = textOf(payload);
  setText(depthStatusBar, text);
  setHidden(depthStatusBar, text === '');
}

// ---------------------------------------------------------------------------------------------------------------
// Connect and disconnect

async function connect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (!symbol) return;
  symbolInput.value = symbol;
  setStatus('Connecting\u2026');
  connectBtn.disabled = true;
  clearSessionData(false);
  // The back end forgets the old company at every start; keep the page from showing it beside a new symbol.
  companyInfo.textContent = '';
  try {
    await invoke('connect', {symbol: symbol, depth: currentDepth()});
  } catch (err) {
    setStatus('Error: ' + errorText(err));
    connectBtn.disabled = false;
    markStale('connect failed: ' + errorText(err));
  }
}

async function disconnect() {
  connectBtn.disabled = true;
  try {
    await invoke('disconnect');
    markStale('disconnected');
  } catch (err) {
    setStatus('Error: ' + errorText(err));
  } finally {
    connectBtn.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Depth control

function currentDepth() { return Number(depthSlider.value); }

// Redraws at once from the last book so the control feels immediate, and tells the back end only once the user
// has stopped moving it.
function applyDepth(depth) {
  depthSlider.value = String(depth);
  setText(depthValue, String(depth));
  renderLadder(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  if (depthDebounceTimer !== null) clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(function() {
    depthDebounceTimer = null;
    invokeLogged('set_depth', {depth: depth});
  }, DEPTH_DEBOUNCE_MS);
}

function stepDepth(delta) {
  const next = currentDepth() + delta;
  if (next < DEPTH_MIN || next > DEPTH_MAX) return;
  applyDepth(next);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings dialog

// 'closed' -> 'opening' (waiting for get_settings) -> 'open'. The sequence number lets a close that happens while
// get_settings is still pending win over its late answer.
let settingsState = 'closed';
let settingsSeq = 0;

function showApiKey(show) {
  settingsApikey.type = show ? 'text' : 'password';
  apikeyToggle.title = show ? 'Hide key' : 'Show key';
  apikeyToggle.setAttribute('aria-pressed', show ? 'true' : 'false');
}

function syncTunnelFields() { tunnelFields.hidden = settingsProtocol.value !== 'quic-tunnel'; }

function fillSettings(s) {
  settingsRemote.value = textOf(s.remote);
  settingsApikey.value = textOf(s.api_key);
  const protocol = textOf(s.protocol) || 'quic';
  settingsProtocol.value = protocol;
  // Any protocol text the choice does not list selects the WebSocket relay in the back end.
  if (settingsProtocol.value !== protocol) settingsProtocol.value = 'ws';
  settingsQuicUrl.value = textOf(s.quic_url);
  settingsTunnelQuicUrl.value = textOf(s.tunnel_quic_url);
  settingsTunnelHost.value = textOf(s.tunnel_ibkr_host);
  // The built-in QUIC URL depends on how the back end was built; a back end that does not send it leaves the
  // page's own placeholder.
  const defaultQuicUrl = textOf(s.default_quic_url);
  if (defaultQuicUrl) {
    settingsQuicUrl.placeholder = defaultQuicUrl;
    settingsTunnelQuicUrl.placeholder = defaultQuicUrl;
  }
}

async function openSettings() {
  if (settingsState !== 'closed') return;
  settingsState = 'opening';
  const seq = ++settingsSeq;
  let settings = null;
  try {
    settings = await invoke('get_settings');
  } catch (err) {
    console.error('get_settings failed:', err);
  }
  if (seq !== settingsSeq) return;
  if (settings && typeof settings === 'object') fillSettings(settings);
  syncTunnelFields();
  showApiKey(false);
  settingsOverlay.hidden = false;
  settingsState = 'open';
  settingsApikey.focus();
}

function closeSettings() {
  settingsSeq++;
  showSettingsError('');
  settingsState = 'closed';
  settingsOverlay.hidden = true;
}

async function saveSettings() {
  const seq = settingsSeq;
  settingsSave.disabled = true;
  const args = {
    remote: settingsRemote.value.trim(),
    apiKey: settingsApikey.value,
    protocol: settingsProtocol.value,
    quicUrl: settingsQuicUrl.value.trim(),
    tunnelQuicUrl: settingsTunnelQuicUrl.value.trim(),
    tunnelIbkrHost: settingsTunnelHost.value.trim(),
  };
  // The back end restarts a live session after writing the settings; a failure of either comes back as the same
  // kind of error, so the page tells them apart by what was live before and after.
  const wasConnected = connected;
  showSettingsError('');
  try {
    await invoke('save_settings', args);
    if (seq === settingsSeq) closeSettings();
  } catch (err) {
    const step = await failedSaveStep(wasConnected);
    if (seq === settingsSeq) showSettingsError(step + errorText(err));
  } finally {
    settingsSave.disabled = false;
  }
}

// A failed write leaves the session as it was; a failed restart (after the settings were written) ends it.
async function failedSaveStep(wasConnected) {
  if (wasConnected) {
    try {
      const state = await invoke('get_state');
      if (state && state.connected === false) return 'Settings saved, but the session could not restart: ';
    } catch (err) {
      console.error('get_state failed:', err);
    }
  }
  return 'Settings not saved: ';
}

function showSettingsError(text) {
  settingsError.textContent = text;
  settingsError.hidden = text === '';
}

// ---------------------------------------------------------------------------------------------------------------
// Keyboard

function isTextEntry(node) {
  if (!node || node.nodeType !== 1) return false;
  if (node.isContentEditable) return true;
  const tag = node.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = node.type;
  return type !== 'range' && type !== 'checkbox' && type !== 'radio' && type !== 'button';
}

function onKeyDown(e) {
  const key = e.key;
  if (e.ctrlKey && !e.altKey && !e.metaKey) {
    if (key === 'w' || key === 'W') {
      e.preventDefault();
      invokeLogged('close_window');
      return;
    }
    if (key === ',') {
      e.preventDefault();
      openSettings();
      return;
    }
  }
  if (key === 'Escape') {
    e.preventDefault();
    if (settingsState === 'closed') {
      openSettings();
    } else {
      closeSettings();
    }
    return;
  }
  if (key === 'Enter' && e.target === symbolInput && !e.isComposing) {
    e.preventDefault();
    connect();
    return;
  }
  // The depth keys must not steal characters from any text field (symbol box, settings fields) nor act behind
  // the modal dialog; with a modifier they belong to the browser (zoom).
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  if (settingsState !== 'closed' || isTextEntry(e.target)) return;
  if (key === '+' || key === '=') {
    e.preventDefault();
    stepDepth(1);
  } else if (key === '-') {
    e.preventDefault();
    stepDepth(-1);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Wiring and start-up

function applyState(state) {
  if (!state || typeof state !== 'object') return;
  if (state.symbol) symbolInput.value = String(state.symbol);
  if (state.depth !== null && state.depth !== undefined) {
    // The range input clamps to 10..50; the read-out follows it so it shows what the next connect sends.
    depthSlider.value = String(state.depth);
    depthValue.textContent = depthSlider.value;
  }
  if (state.connected) {
    showConnected(true, state.symbol ? String(state.symbol) : 'Connected');
  }
  if (state.company_info) showCompanyInfo(state.company_info);
  if (typeof state.stats_visible === 'boolean') {
    statsCheckbox.checked = state.stats_visible;
    setStatsVisible(state.stats_visible);
  }
  if (typeof state.always_on_top === 'boolean') aotCheckbox.checked = state.always_on_top;
  if (typeof state.recording_enabled === 'boolean') {
    onRecordingStatus({enabled: state.recording_enabled, recording: !!state.recording, path: state.recording_path});
  }
}

function wire() {
  bridge.listen('depth-update', onDepthUpdate);
  bridge.listen('connection-status', onConnectionStatus);
  bridge.listen('company-info', showCompanyInfo);
  bridge.listen('trade-update', onTradeUpdate);
  bridge.listen('luld-connection-status', onLuldConnectionStatus);
  bridge.listen('luld-update', onLuldUpdate);
  bridge.listen('depth-status', onDepthStatus);
  bridge.listen('feed-health', onFeedHealth);
  bridge.listen('recording-status', onRecordingStatus);

  connectBtn.addEventListener('click', function() {
    if (connected) {
      disconnect();
    } else {
      connect();
    }
  });
  depthSlider.addEventListener('input', function() { applyDepth(currentDepth()); });
  statsCheckbox.addEventListener('change', function() {
    const visible = statsCheckbox.checked;
    setStatsVisible(visible);
    invokeLogged('set_stats_visible', {visible: visible});
  });
  aotCheckbox.addEventListener(
      'change', function() { invokeLogged('set_always_on_top', {enabled: aotCheckbox.checked}); });
  recCheckbox.addEventListener('change', function() { setRecording(recCheckbox.checked); });
  luldCheckbox.addEventListener('change', function() {
    const enabled = luldCheckbox.checked;
    if (!enabled) resetLuld();
    invokeLogged('set_luld_enabled', {enabled: enabled});
  });

  settingsBtn.addEventListener('click', function() { openSettings(); });
  settingsProtocol.addEventListener('change', syncTunnelFields);
  apikeyToggle.addEventListener('click', function() { showApiKey(settingsApikey.type === 'password'); });
  settingsSave.addEventListener('click', saveSettings);
  settingsCancel.addEventListener('click', closeSettings);
  // Only a click that both starts and ends on the backdrop closes: a text selection dragged out of a field
  // must not dismiss the dialog.
  let pressedOnBackdrop = false;
  settingsOverlay.addEventListener('mousedown', function(e) { pressedOnBackdrop = e.target === settingsOverlay; });
  settingsOverlay.addEventListener('click', function(e) {
    if (pressedOnBackdrop && e.target === settingsOverlay) closeSettings();
    pressedOnBackdrop = false;
  });

  document.addEventListener('keydown', onKeyDown);
}

async function start() {
  try {
    const version = await invoke('get_version');
    versionBadge.textContent = 'v' + textOf(version);
  } catch (err) {
    console.error('init failed:', err);
  }
  try {
    applyState(await invoke('get_state'));
  } catch (err) {
    console.error('init failed:', err);
  }
  if (!connected) symbolInput.focus();
}

wire();
start();
})();
