// How the page keeps a dead feed or an old book from looking live: the feed-health badge in the footer with its
// tooltip, the stale marking of the figures on screen, and their clearing when a new session starts.
import {brokerFeedHealth, closeChecked, depthUpdate, feedHealth, level, openPage, sharedServerAndBrowser} from
    './harness.mjs';

import assert from 'node:assert/strict';
import {after, afterEach, before, beforeEach, describe, it} from 'node:test';

const shared = sharedServerAndBrowser();
let view;

let options = {};

beforeEach(async () => {
  view = await openPage(shared.browser, shared.server.url, options);
});

// Every scenario must run without a script error and without tripping the content security policy.
afterEach(() => closeChecked(view));

const GREEN = 'rgb(0, 200, 80)';
const AMBER = 'rgb(200, 144, 42)';
const RED = 'rgb(220, 50, 50)';

const QUIC_REFUSAL = 'QUIC auth failed: {"status":"error","message":"invalid api key"}';
const WS_REFUSAL =
    'The WebSocket handshake was declined by the remote peer (HTTP 401: {"error":"invalid api key"})';
const BROKER_FAILURE = 'connection to 127.0.0.1:4001 closed before the API handshake finished (early eof)';

function badge() {
  return view.page.evaluate(() => {
    const node = document.getElementById('feed-health');
    return {
      shown: !node.hidden && getComputedStyle(node).display !== 'none',
      text: document.getElementById('feed-health-text').textContent,
      dot: getComputedStyle(document.getElementById('feed-health-dot')).backgroundColor,
      colour: getComputedStyle(document.getElementById('feed-health-text')).color,
      title: node.title,
    };
  });
}

describe('feed health badge', () => {
  it('is hidden until the first report', async () => {
    assert.equal((await badge()).shown, false);
  });

  it('shows each state in words and colour', async () => {
    // [case, report, text, colour of dot and text]
    const cases = [
      ['live, over a thousand a second', feedHealth({messages_per_second: 1200.0}), 'live \u00b7 1.2k/s', GREEN],
      ['live, exactly a thousand', feedHealth({messages_per_second: 1000}), 'live \u00b7 1.0k/s', GREEN],
      ['live, tens of thousands', feedHealth({messages_per_second: 12345.6}), 'live \u00b7 12.3k/s', GREEN],
      ['live, under a thousand', feedHealth({messages_per_second: 850.4}), 'live \u00b7 850/s', GREEN],
      ['live, idle second', feedHealth({messages_per_second: 0}), 'live \u00b7 0/s', GREEN],
      ['live on the broker path', brokerFeedHealth({messages_per_second: 40}), 'live \u00b7 40/s', GREEN],
      ['quiet, whole seconds', feedHealth({state: 'quiet', last_message_age_ms: 12900}), 'quiet 12 s', AMBER],
      [
        'gappy, gaps of the last minute', feedHealth({state: 'gappy', gaps: 9, gaps_60s: 3}), 'gaps: 3 in 60 s',
        AMBER
      ],
      ['connecting', feedHealth({state: 'connecting', last_message_age_ms: null}), 'connecting', AMBER],
      ['reconnecting', feedHealth({state: 'reconnecting', reason: BROKER_FAILURE}), 'reconnecting', AMBER],
      ['refused over QUIC', feedHealth({state: 'refused', reason: QUIC_REFUSAL}), 'refused: invalid api key', RED],
      [
        'refused over WebSocket', feedHealth({state: 'refused', reason: WS_REFUSAL}), 'refused: invalid api key',
        RED
      ],
      [
        'refused by the broker, long reason cut', brokerFeedHealth({state: 'refused', reason: BROKER_FAILURE}),
        'refused: connection to 127.0.0.1:4001 closed bef\u2026', RED
      ],
      [
        'refused, JSON without a message', feedHealth({state: 'refused', reason: 'denied {"status":"error"}'}),
        'refused: denied {"status":"error"}', RED
      ],
      ['refused without a reason', feedHealth({state: 'refused', reason: ''}), 'refused', RED],
      ['ended', feedHealth({state: 'ended', reason: BROKER_FAILURE}), 'ended', RED],
    ];
    for (const [name, report, text, colour] of cases) {
      await view.fire('feed-health', report);
      const got = await badge();
      assert.deepEqual([got.shown, got.text, got.dot, got.colour], [true, text, colour, colour], name);
    }
  });

  it('colours the connection dot by the feed while connected, and greys it when not', async () => {
    const dot = () => view.page.evaluate(
        () => getComputedStyle(document.getElementById('status-dot')).backgroundColor);
    await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'});
    assert.equal(await dot(), GREEN, 'connected, no report yet');
    // [state, colour]
    const cases = [['live', GREEN], ['quiet', AMBER], ['reconnecting', AMBER], ['refused', RED], ['live', GREEN]];
    for (const [state, colour] of cases) {
      await view.fire('feed-health', feedHealth({state}));
      assert.equal(await dot(), colour, state);
    }
    await view.fire('feed-health', feedHealth({state: 'refused'}));
    await view.fire('connection-status', {connected: false, symbol: 'ABAT', ibkr_rows: 0, protocol: null});
    assert.equal(await dot(), 'rgb(85, 85, 85)', 'disconnected');
  });

  it('lists every figure of the report in its tooltip', async () => {
    // [case, report, tooltip lines]
    const cases = [
      [
        'relay feed with sequence numbers', feedHealth(),
        [
          'Feed live for 1.2 s',
          'Rate: 1200 messages in the last second',
          'Last message: 12 ms ago',
          'Gaps since start: 3 (7 messages missed)',
          'Gaps in the last 60 s: 1 (2 messages missed)',
          'Reconnects: 0',
          'Delivery delay over the last 10 s: median 48 ms, p99 97 ms',
          'Last failure: none',
        ]
      ],
      [
        'broker path, reconnecting after a failure', brokerFeedHealth({
          state: 'reconnecting',
          reason: BROKER_FAILURE,
          state_age_ms: 125000,
          messages_per_second: 0,
          last_message_age_ms: 7300,
          reconnects: 2,
          latency_median_ms: null,
          latency_p99_ms: null,
        }),
        [
          'Feed reconnecting for 2 min 5 s',
          'Rate: 0 messages in the last second',
          'Last message: 7.3 s ago',
          'No sequence numbers on this feed',
          'Reconnects: 2',
          'Delivery delay: no messages in the last 10 s',
          'Last failure: ' + BROKER_FAILURE,
        ]
      ],
      [
        'refused before any message, sub-millisecond delays', feedHealth({
          state: 'refused',
          reason: QUIC_REFUSAL,
          state_age_ms: 40,
          last_message_age_ms: null,
          gaps: 0,
          missed: 0,
          gaps_60s: 0,
          missed_60s: 0,
          latency_median_ms: 0.4,
          latency_p99_ms: 2.25,
        }),
        [
          'Feed refused for 40 ms',
          'Rate: 1200 messages in the last second',
          'Last message: none yet',
          'Gaps since start: 0 (0 messages missed)',
          'Gaps in the last 60 s: 0 (0 messages missed)',
          'Reconnects: 0',
          'Delivery delay over the last 10 s: median 0.4 ms, p99 2.3 ms',
          'Last failure: ' + QUIC_REFUSAL,
        ]
      ],
    ];
    for (const [name, report, lines] of cases) {
      await view.fire('feed-health', report);
      assert.deepEqual((await badge()).title.split('\n'), lines, name);
    }
  });

  it('survives reports with members missing or null', async () => {
    for (const junk of [null, 'live', {}, {state: null}, {state: ''}]) {
      await view.fire('feed-health', junk);
      assert.equal((await badge()).shown, false, JSON.stringify(junk));
    }
    const nulls = Object.fromEntries(Object.keys(feedHealth()).map((key) => [key, null]));
    for (const state of ['live', 'quiet', 'gappy', 'refused', 'no-such-state']) {
      await view.fire('feed-health', {...nulls, state});
      await view.fire('feed-health', {state});
    }
    const got = await badge();
    assert.deepEqual([got.shown, got.text], [true, 'no-such-state']);
    assert.match(got.title, /^Feed no-such-state\nRate: \?/);
    await view.fire('feed-health', {...nulls, state: 'live'});
    assert.equal((await badge()).text, 'live');
  });
});

// Everything a session puts on screen besides the company line and the LULD band.
function sessionFigures() {
  return view.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const stats =
        ['pressure', 'zscore', 'cum100', 'cum20', 'cum5', 'ticks', 'vol', 'vwap'].map((s) => $('stat-' + s));
    return {
      ladderRows: $('book-body').childElementCount,
      tob: [$('tob-bid').textContent, $('tob-spread').textContent, $('tob-ask').textContent],
      footer: [$('spread-display').textContent, $('update-count').textContent],
      stats: stats.map((n) => [n.textContent, n.className, n.hasAttribute('title')]),
      notice: [$('depth-status-bar').hidden, $('depth-status-bar').textContent],
      tape: $('tas-body').childElementCount,
      badge: $('feed-health').hidden ? null : $('feed-health-text').textContent,
      stale: document.body.classList.contains('stale'),
    };
  });
}

const NOTHING_SHOWN = {
  ladderRows: 0,
  tob: ['--', '--', '--'],
  footer: ['Spread: --', 'Updates: 0'],
  stats: Array(8).fill(['--', 'stat-value', false]),
  notice: [true, ''],
  tape: 0,
};

// A live session with a book, figures (some rebuilding), a trade and a depth notice on screen.
async function showOldSession() {
  await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'});
  await view.fire('feed-health', feedHealth());
  await view.fire('depth-update', depthUpdate({
                    bids: [level(10, [['NSDQ', 100], ['ARCA', 50]]), level(9.99, [['IEX', 10]])],
                    asks: [level(10.01, [['EDGX', 70]])],
                    best_bid: 10,
                    best_ask: 10.01,
                    spread: 0.01,
                    update_count: 812,
                    pressure: 2,
                    pressure_z: 1.5,
                    cum100: 3,
                    cum20: 1,
                    cum5: -1,
                    upticks: 5,
                    downticks: 1,
                    total_volume: 2500000,
                    vwap: 10.2,
                    rebuilding: {pressure_z: false, cum5: true, cum20: true, cum100: true, ticks: false},
                    rebuild_reason: 'sequence gap',
                  }));
  await view.fire('trade-update', {time: '14:03:01', price: 10.01, size: 100, exchange: 'NSDQ'});
  await view.fire('depth-status', 'Depth limited to 10 levels');
  const before = await sessionFigures();
  assert.equal(before.ladderRows, 3);
  assert.equal(before.tape, 1);
  assert.equal(before.badge, 'live \u00b7 1.2k/s');
}

describe('a new session', () => {
  it('clears the previous session when it announces itself, before any of its data', async () => {
    // [case, events between the old session's data and the new session's status, badge afterwards, stale
    // afterwards (only the new session's own report can say so)]
    const cases = [
      ['restart: the old session signs off first', [['feed-health', feedHealth({state: 'ended'})]], null],
      [
        'restart whose feed reports before its status',
        [['feed-health', feedHealth({state: 'ended'})], ['feed-health', feedHealth({state: 'connecting'})]],
        'connecting', true
      ],
    ];
    for (const [name, events, badge, stale = false] of cases) {
      await showOldSession();
      for (const [event, payload] of events) await view.fire(event, payload);
      await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'ws'});
      assert.deepEqual(await sessionFigures(), {...NOTHING_SHOWN, badge, stale}, name);
      // With no book drawn yet, nothing on screen is old once the new feed is live.
      await view.fire('feed-health', feedHealth());
      assert.equal((await sessionFigures()).stale, false, name);

      // Nothing of the old session comes back: its last trade price, or its book when the depth control moves.
      await view.fire('trade-update', {time: '14:05:00', price: 11, size: 1, exchange: 'X'});
      assert.equal((await view.rows('#tas-body'))[0].cls, 'tas-flat', name);
      const depth = Number(await view.text('#depth-value'));
      await view.page.focus('#depth-slider');
      await view.page.keyboard.press('+');
      assert.equal(await view.text('#depth-value'), String(depth + 1), name);
      assert.equal((await sessionFigures()).ladderRows, 0, name);
    }
  });

  describe('started with Connect', () => {
    before(() => {
      options = {responses: {connect: {result: null, hold: true}}};
    });
    after(() => {
      options = {};
    });

    it('clears the previous session at once, badge included', async () => {
      // [case, how Connect is reached]
      const cases = [
        ['Enter in the symbol box during a session', () => view.page.press('#symbol-input', 'Enter')],
        [
          'the button after the session ended',
          async () => {
            await view.fire('connection-status', {connected: false, symbol: 'ABAT', ibkr_rows: 0, protocol: null});
            await view.page.click('#connect-btn');
          }
        ],
      ];
      for (const [at, [name, connect]] of cases.entries()) {
        await showOldSession();
        await view.page.fill('#symbol-input', 'tsla');
        await connect();
        assert.equal((await view.calls('connect')).length, at + 1, name);
        assert.deepEqual(await sessionFigures(), {...NOTHING_SHOWN, badge: null, stale: false}, name);
        await view.release('connect');
      }
    });
  });
});

function staleMarking() {
  return view.page.evaluate(() => {
    const line = document.getElementById('stale-line');
    const faded = [
      'depth-status-bar', 'stats-bar', 'volume-bar', 'tob-area', 'book-container', 'spread-display'
    ].filter((id) => Number(getComputedStyle(document.getElementById(id)).opacity) < 1);
    return {
      stale: document.body.classList.contains('stale'),
      line: line.hidden || getComputedStyle(line).display === 'none' ? null : line.textContent,
      title: line.title,
      faded: faded.length,
    };
  });
}

const TIME = '\\d\\d:\\d\\d:\\d\\d';

describe('stale marking', () => {
  before(() => {
    options = {responses: {connect: {error: 'API key is required for quic-tunnel mode'}}};
  });
  after(() => {
    options = {};
  });

  it('fades the figures under a line saying since when and why, for every cause', async () => {
    const connectionLost = {connected: false, symbol: 'ABAT', ibkr_rows: 0, protocol: null};
    // [case, what happens to the live session, line after "Stale since hh:mm:ss — " (null: not stale), tooltip's
    // cause when it says more than the line]
    const cases = [
      ['live', () => view.fire('feed-health', feedHealth()), null],
      ['quiet', () => view.fire('feed-health', feedHealth({state: 'quiet', last_message_age_ms: 8000})), null],
      [
        'connecting', () => view.fire('feed-health', feedHealth({state: 'connecting', last_message_age_ms: null})),
        'connecting'
      ],
      [
        'reconnecting', () => view.fire('feed-health', feedHealth({state: 'reconnecting', reason: BROKER_FAILURE})),
        'reconnecting: ' + BROKER_FAILURE
      ],
      [
        'refused', () => view.fire('feed-health', feedHealth({state: 'refused', reason: QUIC_REFUSAL})),
        'refused: invalid api key', 'refused: ' + QUIC_REFUSAL
      ],
      [
        'gappy, with an old failure as reason',
        () => view.fire('feed-health', feedHealth({state: 'gappy', reason: BROKER_FAILURE})), 'sequence gap'
      ],
      ['ended', () => view.fire('feed-health', feedHealth({state: 'ended'})), 'feed ended'],
      ['connection status false', () => view.fire('connection-status', connectionLost), 'disconnected'],
      [
        'Disconnect pressed',
        async () => {
          await view.page.click('#connect-btn');
          await view.settled('disconnect');
        },
        'disconnected'
      ],
      [
        'failed Connect',
        async () => {
          await view.page.press('#symbol-input', 'Enter');
          await view.settled('connect');
        },
        'connect failed: API key is required for quic-tunnel mode'
      ],
    ];
    await view.page.fill('#symbol-input', 'abat');
    for (const [name, happen, why, detail = why] of cases) {
      await showOldSession();
      assert.equal((await staleMarking()).stale, false, name);
      await happen();
      const got = await staleMarking();
      if (why === null) {
        assert.deepEqual(got, {stale: false, line: null, title: '', faded: 0}, name);
        continue;
      }
      assert.equal(got.stale, true, name);
      assert.match(got.line, new RegExp('^Stale since ' + TIME + ' \u2014 '), name);
      assert.equal(got.line.slice(got.line.indexOf('\u2014') + 2), why, name);
      assert.equal(got.title, got.line.slice(0, got.line.indexOf('\u2014') + 2) + detail, name);
      assert.equal(got.faded, 6, name);
    }
  });

  it('lasts until data arrives from a session whose feed is live or quiet again', async () => {
    const book = depthUpdate({bids: [level(10, [['NSDQ', 5]])], best_bid: 10});
    // [event, payload, stale afterwards]
    const steps = [
      ['feed-health', feedHealth({state: 'reconnecting'}), true],
      ['depth-update', book, true],
      ['feed-health', feedHealth(), true],
      ['depth-update', book, false],
      ['feed-health', feedHealth({state: 'gappy'}), true],
      ['feed-health', feedHealth({state: 'quiet'}), true],
      ['depth-update', book, false],
      ['connection-status', {connected: false, symbol: 'ABAT', ibkr_rows: 0, protocol: null}, true],
      ['depth-update', book, true],
    ];
    await showOldSession();
    for (const [at, [event, payload, stale]] of steps.entries()) {
      await view.fire(event, payload);
      const got = await staleMarking();
      assert.deepEqual([got.stale, got.line !== null], [stale, stale], 'step ' + at + ': ' + event);
    }
  });
});

describe('stale marking over time', () => {
  before(() => {
    options = {clock: true};
  });
  after(() => {
    options = {};
  });

  it('keeps the time of the first cause and shows the latest cause', async () => {
    await showOldSession();
    const at = (h, m, s) => view.page.clock.setFixedTime(new Date(2024, 0, 2, h, m, s));
    await at(14, 3, 7);
    await view.fire('feed-health', feedHealth({state: 'reconnecting'}));
    assert.equal((await staleMarking()).line, 'Stale since 14:03:07 \u2014 reconnecting');
    await at(14, 3, 40);
    await view.fire('feed-health', feedHealth({state: 'refused', reason: WS_REFUSAL}));
    assert.equal((await staleMarking()).line, 'Stale since 14:03:07 \u2014 refused: invalid api key');
    await view.fire('feed-health', feedHealth());
    await view.fire('depth-update', depthUpdate({update_count: 900}));
    await at(14, 5, 0);
    await view.fire('feed-health', feedHealth({state: 'ended'}));
    assert.equal((await staleMarking()).line, 'Stale since 14:05:00 \u2014 feed ended');
  });
});

describe('layout', () => {
  it('does not move when the badge and the stale line appear, and nothing animates', async () => {
    const boxes = () => view.page.evaluate(() => {
      const ids = [
        'toolbar', 'depth-status-bar', 'stats-bar', 'book-fixed', 'tob-area', 'book-container', 'book-body',
        'tas-panel', 'footer', 'spread-display', 'update-count', 'version-badge'
      ];
      return Object.fromEntries(ids.map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return [id, [r.left, r.top, r.width, r.height]];
      }));
    });
    // A session on screen as the back end shows it before any report: a book that scrolls, a trade, a notice.
    const bids = [];
    for (let i = 0; i < 50; i++) bids.push(level(20 - i * 0.01, [['NSDQ', 100], ['ARCA', 10]]));
    await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'});
    await view.fire(
        'depth-update', depthUpdate({bids, asks: bids, best_bid: 20, spread: 0.01, update_count: 99999}));
    await view.fire('trade-update', {time: '14:03:01', price: 20, size: 100, exchange: 'NSDQ'});
    await view.fire('depth-status', 'Depth limited to 50 levels');
    const before = await boxes();
    for (const report
             of [feedHealth(), feedHealth({state: 'refused', reason: BROKER_FAILURE}),
                 feedHealth({state: 'reconnecting', reason: BROKER_FAILURE.repeat(3)})]) {
      await view.fire('feed-health', report);
      assert.deepEqual(await boxes(), before, report.state);
    }
    const cover = await view.page.evaluate(() => {
      const rect = (node) => {
        const r = node.getBoundingClientRect();
        return [r.left, r.top, r.height];
      };
      return [rect(document.getElementById('stale-line')), rect(document.querySelector('#book-head table'))];
    });
    assert.deepEqual(cover[0], cover[1], 'the stale line lies over the column header row');
    assert.equal(await view.page.evaluate(() => document.getAnimations().length), 0);
  });
});
