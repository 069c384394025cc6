// How the page draws the back end's events: the ladder, top of book, statistics, tape, company line, notices,
// connection state and LULD band, and that relay text is never interpreted as markup.
import {closeChecked, depthUpdate, level, openPage, sharedServerAndBrowser} from './harness.mjs';

import assert from 'node:assert/strict';
import {afterEach, beforeEach, describe, it} from 'node:test';

const shared = sharedServerAndBrowser();
let view;

beforeEach(async () => {
  view = await openPage(shared.browser, shared.server.url);
});

// Every scenario must run without a script error and without tripping the content security policy.
afterEach(() => closeChecked(view));

async function statOf(id) {
  return view.page.$eval('#' + id, (node) => ({text: node.textContent, cls: node.className}));
}

describe('number formats', () => {
  it('formats prices, spreads and volumes', async () => {
    // [case, payload fields, element, text]
    const cases = [
      ['price just below one', {best_bid: 0.9999}, 'tob-bid', '0.9999'],
      ['price of exactly one', {best_bid: 1.0}, 'tob-bid', '1.00'],
      ['half', {best_ask: 0.5}, 'tob-ask', '0.5000'],
      ['price rounds to cents', {best_ask: 123.456}, 'tob-ask', '123.46'],
      ['missing best bid', {best_bid: null}, 'tob-bid', '--'],
      ['missing best ask', {best_ask: null}, 'tob-ask', '--'],
      ['spread always four places', {spread: 1.5}, 'tob-spread', '1.5000'],
      ['footer spread uses price format', {spread: 1.5}, 'spread-display', 'Spread: $1.50'],
      ['small footer spread', {spread: 0.01}, 'spread-display', 'Spread: $0.0100'],
      ['crossed book', {spread: -0.02}, 'tob-spread', '-0.0200'],
      ['no spread on top of book', {spread: null}, 'tob-spread', '--'],
      ['no spread in footer', {spread: null}, 'spread-display', 'Spread: --'],
      ['update count', {update_count: 4711}, 'update-count', 'Updates: 4711'],
      ['volume in thousands rounds', {total_volume: 1500}, 'stat-vol', '2K'],
      ['volume of exactly a thousand', {total_volume: 1000}, 'stat-vol', '1K'],
      ['volume in millions', {total_volume: 2500000}, 'stat-vol', '2.5M'],
      ['small volume', {total_volume: 999}, 'stat-vol', '999'],
      ['vwap uses price format', {vwap: 12.3456}, 'stat-vwap', '12.35'],
    ];
    for (const [name, fields, id, want] of cases) {
      await view.fire('depth-update', depthUpdate(fields));
      assert.equal(await view.text('#' + id), want, name);
    }
  });

  it('keeps the last volume and VWAP when the update carries none', async () => {
    await view.fire('depth-update', depthUpdate({total_volume: 2500000, vwap: 4.25}));
    await view.fire('depth-update', depthUpdate({total_volume: 0, vwap: 0}));
    assert.equal(await view.text('#stat-vol'), '2.5M');
    assert.equal(await view.text('#stat-vwap'), '4.25');
    await view.fire('depth-update', depthUpdate({total_volume: 1200, vwap: 0}));
    assert.equal(await view.text('#stat-vol'), '1K');
    assert.equal(await view.text('#stat-vwap'), '4.25');
  });
});

describe('statistics bar', () => {
  const plain = 'stat-value';
  const bull = 'stat-value stat-bull';
  const bear = 'stat-value stat-bear';
  // [case, payload fields, element, text, class]
  const cases = [
    ['pressure at the bull threshold', {pressure: 1.05}, 'stat-pressure', '1.05', plain],
    ['pressure above it', {pressure: 1.0501}, 'stat-pressure', '1.05', bull],
    ['pressure at the bear threshold', {pressure: 0.95}, 'stat-pressure', '0.95', plain],
    ['pressure below it', {pressure: 0.9499}, 'stat-pressure', '0.95', bear],
    ['no z-score yet', {pressure_z: null}, 'stat-zscore', '--', plain],
    ['zero z-score has no sign', {pressure_z: 0}, 'stat-zscore', '0.00', plain],
    ['z-score of one', {pressure_z: 1}, 'stat-zscore', '+1.00', plain],
    ['z-score above one', {pressure_z: 1.01}, 'stat-zscore', '+1.01', bull],
    ['z-score of minus one', {pressure_z: -1}, 'stat-zscore', '-1.00', plain],
    ['z-score below minus one', {pressure_z: -1.5}, 'stat-zscore', '-1.50', bear],
    ['zero delta has no sign', {cum100: 0}, 'stat-cum100', '0.0', plain],
    ['delta at the bull threshold', {cum20: 0.5}, 'stat-cum20', '+0.5', plain],
    ['delta above it', {cum20: 0.54}, 'stat-cum20', '+0.5', bull],
    ['delta at the bear threshold', {cum5: -0.5}, 'stat-cum5', '-0.5', plain],
    ['delta below it', {cum5: -0.56}, 'stat-cum5', '-0.6', bear],
    ['two more upticks', {upticks: 5, downticks: 3}, 'stat-ticks', '\u21915 \u21933', plain],
    ['three more upticks', {upticks: 6, downticks: 3}, 'stat-ticks', '\u21916 \u21933', bull],
    ['two more downticks', {upticks: 1, downticks: 3}, 'stat-ticks', '\u21911 \u21933', plain],
    ['three more downticks', {upticks: 0, downticks: 3}, 'stat-ticks', '\u21910 \u21933', bear],
  ];

  it('applies the formats and the bull/bear thresholds', async () => {
    for (const [name, fields, id, text, cls] of cases) {
      await view.fire('depth-update', depthUpdate(fields));
      assert.deepEqual(await statOf(id), {text, cls}, name);
    }
  });

  it('drops a previous trend class when the value turns neutral', async () => {
    await view.fire('depth-update', depthUpdate({pressure: 2, pressure_z: 3}));
    assert.equal((await statOf('stat-pressure')).cls, bull);
    await view.fire('depth-update', depthUpdate({pressure: 1, pressure_z: null}));
    assert.deepEqual(await statOf('stat-pressure'), {text: '1.00', cls: plain});
    assert.deepEqual(await statOf('stat-zscore'), {text: '--', cls: plain});
  });

  it('colours bullish and bearish values', async () => {
    await view.fire('depth-update', depthUpdate({pressure: 2, pressure_z: -3}));
    const colours = await view.page.evaluate(
        () =>
            [getComputedStyle(document.getElementById('stat-pressure')).color,
             getComputedStyle(document.getElementById('stat-zscore')).color,
    ]);
    assert.deepEqual(colours, ['rgb(0, 200, 80)', 'rgb(220, 50, 50)']);
  });
});

describe('statistics rebuilding after a break in the feed', () => {
  // Each rebuilding flag of a depth-update and the figure it dims.
  const figureOf = {
    pressure_z: 'stat-zscore',
    cum100: 'stat-cum100',
    cum20: 'stat-cum20',
    cum5: 'stat-cum5',
    ticks: 'stat-ticks',
  };
  const ids = Object.values(figureOf);
  // Values whose trends stay the same throughout: z, cum100 and ticks bullish, cum20 bearish, cum5 neutral.
  const figures = {pressure_z: 3, cum100: 2, cum20: -2, cum5: 0, upticks: 6, downticks: 0};
  const trendOf = {
    'stat-zscore': ' stat-bull',
    'stat-cum100': ' stat-bull',
    'stat-cum20': ' stat-bear',
    'stat-cum5': '',
    'stat-ticks': ' stat-bull',
  };
  const members = (flagged, reason) => ({
    rebuilding: Object.fromEntries(Object.keys(figureOf).map((key) => [key, flagged.includes(key)])),
    rebuild_reason: reason,
  });
  const note = (what) => 'Rebuilding after ' + what + ': this window still holds samples from before it';
  // [case, extra payload members, tooltip of the flagged figures]; each step starts from the last. Every flag is
  // set in a different set of steps, so a flag that dims the wrong figure shows.
  const steps = [
    ['long windows after a gap', members(['cum100', 'cum20'], 'sequence gap'), note('a sequence gap')],
    ['cum100 and ticks after a reconnect', members(['cum100', 'ticks'], 'reconnect'), note('a reconnect')],
    ['payload without the new members', {}, null],
    ['everything after a new snapshot', members(Object.keys(figureOf), 'new snapshot'), note('a new snapshot')],
    ['z-score without a reason', members(['pressure_z'], null), note('a break in the feed')],
    ['cum5 after a gap', members(['cum5'], 'sequence gap'), note('a sequence gap')],
    ['all flags cleared', members([], null), null],
  ];

  it('dims each flagged figure with a tooltip, keeps its trend colour, and restores it when cleared', async () => {
    for (const [name, extra, tooltip] of steps) {
      await view.fire('depth-update', {...depthUpdate(figures), ...extra});
      const got = await view.page.evaluate(
          (ids) => ids.map((id) => {
            const node = document.getElementById(id);
            return [node.className, node.getAttribute('title'), getComputedStyle(node).opacity !== '1'];
          }),
          ids);
      const dimmed = Object.keys(figureOf).filter((key) => extra.rebuilding?.[key]).map((key) => figureOf[key]);
      const want = ids.map((id) => {
        const on = dimmed.includes(id);
        return ['stat-value' + trendOf[id] + (on ? ' stat-rebuilding' : ''), on ? tooltip : null, on];
      });
      assert.deepEqual(got, want, name);
      assert.equal(await view.text('#stat-cum100'), '+2.0', name);
    }
    assert.equal(await view.page.$eval('#stat-pressure', (n) => n.hasAttribute('title')), false);
  });
});

describe('ladder', () => {
  const SEP = '\u2502';

  it('draws one row per exchange of the busier side, prices only on the first', async () => {
    await view.fire('depth-update', depthUpdate({
                      bids: [
                        level(10.0, [['NSDQ', 300], ['', 200], ['ARCA', 100]]),
                        level(9.99, []),
                      ],
                      asks: [
                        level(10.01, [['EDGX', 50]]),
                        level(10.02, [['', 70], ['BATS', 20]]),
                        level(10.03, [['IEX', 5]]),
                      ],
                    }));
    assert.deepEqual(await view.rows('#book-body'), [
      {cls: 'price-color-0', cells: ['300', 'NSDQ', '10.00', SEP, '10.01', 'EDGX', '50']},
      {cls: 'price-color-0', cells: ['200', 'L1', '', SEP, '', '', '']},
      {cls: 'price-color-0', cells: ['100', 'ARCA', '', SEP, '', '', '']},
      {cls: 'price-color-1', cells: ['', '', '9.99', SEP, '10.02', 'L1', '70']},
      {cls: 'price-color-1', cells: ['', '', '', SEP, '', 'BATS', '20']},
      {cls: 'price-color-2', cells: ['', '', '', SEP, '10.03', 'IEX', '5']},
    ]);
  });

  it('cycles six level colours and paints them', async () => {
    const bids = [];
    for (let i = 0; i < 8; i++) bids.push(level(20 - i, [['NSDQ', 100]]));
    await view.fire('depth-update', depthUpdate({bids}));
    const classes = (await view.rows('#book-body')).map((r) => r.cls);
    assert.deepEqual(classes, [0, 1, 2, 3, 4, 5, 0, 1].map((i) => 'price-color-' + i));
    const paint = await view.page.$$eval('#book-body > tr', (trs) => trs.slice(0, 6).map((tr) => {
      const style = getComputedStyle(tr.cells[0]);
      return [getComputedStyle(tr).backgroundColor, style.color];
    }));
    assert.deepEqual(paint, [
      ['rgb(47, 151, 85)', 'rgb(0, 0, 0)'],
      ['rgb(56, 94, 199)', 'rgb(255, 255, 255)'],
      ['rgb(199, 170, 37)', 'rgb(0, 0, 0)'],
      ['rgb(160, 56, 151)', 'rgb(255, 255, 255)'],
      ['rgb(37, 161, 179)', 'rgb(0, 0, 0)'],
      ['rgb(199, 94, 47)', 'rgb(0, 0, 0)'],
    ]);
  });

  it('redraws every row from the new update, whatever the previous one drew', async () => {
    await view.fire('depth-update', depthUpdate({
                      bids: [level(5, [['A', 1], ['B', 2]]), level(4, [['C', 3]]), level(3, [['D', 4]])],
                      asks: [level(6, [['E', 5]])],
                    }));
    await view.fire('depth-update', depthUpdate({
                      bids: [level(5.5, [['A', 9]])],
                      asks: [level(6, [['E', 5]]), level(7, [['F', 6], ['', 7]])],
                    }));
    assert.deepEqual(await view.rows('#book-body'), [
      {cls: 'price-color-0', cells: ['9', 'A', '5.50', SEP, '6.00', 'E', '5']},
      {cls: 'price-color-1', cells: ['', '', '', SEP, '7.00', 'F', '6']},
      {cls: 'price-color-1', cells: ['', '', '', SEP, '', 'L1', '7']},
    ]);
    await view.fire('depth-update', depthUpdate());
    assert.deepEqual(await view.rows('#book-body'), []);
    await view.fire('depth-update', depthUpdate({bids: [level(0.25, [['G', 1]])]}));
    assert.deepEqual(
        await view.rows('#book-body'), [{cls: 'price-color-0', cells: ['1', 'G', '0.2500', SEP, '', '', '']}]);
  });

  it('skips layout of rows far from the view and brings them back when scrolled to', async () => {
    const bids = [];
    for (let i = 0; i < 50; i++) bids.push(level(100 - i, [['NSDQ', 1], ['ARCA', 2], ['EDGX', 3]]));
    await view.fire('depth-update', depthUpdate({bids, asks: bids}));
    // The rows' marks follow the view once the browser has drawn a frame or two.
    const marks = () => view.page.evaluate(async () => {
      for (let i = 0; i < 3; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
      const rows = Array.from(document.querySelectorAll('#book-body > tr'));
      const drawn = (tr) => tr.cells[0].getBoundingClientRect().width > 0;
      return {
        first: [rows[0].hasAttribute('data-far'), drawn(rows[0])],
        last: [
          rows[rows.length - 1].hasAttribute('data-far'),
          getComputedStyle(rows[rows.length - 1]).contentVisibility,
          rows[rows.length - 1].cells[0].textContent,
        ],
        near: rows.filter((tr) => !tr.hasAttribute('data-far')).length,
      };
    });
    const top = await marks();
    assert.deepEqual(top.first, [false, true]);
    assert.deepEqual(top.last, [true, 'hidden', '3']);
    assert.ok(top.near < 100, `${top.near} of 150 rows laid out`);

    await view.page.$eval('#book-container', (node) => { node.scrollTop = node.scrollHeight; });
    const bottom = await marks();
    assert.deepEqual(bottom.first, [true, true]);
    assert.deepEqual(bottom.last, [false, 'auto', '3']);
    const lastCell = await view.page.$eval('#book-body > tr:last-child', (tr) => {
      const r = tr.cells[6].getBoundingClientRect();
      const box = document.getElementById('book-container').getBoundingClientRect();
      return r.width > 0 && r.bottom <= box.bottom + 1 && r.top >= box.top;
    });
    assert.equal(lastCell, true, 'the last row is drawn inside the scrolled view');

    // Rows that leave the ladder stop being watched; a shorter book is drawn whole.
    await view.fire('depth-update', depthUpdate({bids: bids.slice(0, 2), asks: bids.slice(0, 2)}));
    await view.page.$eval('#book-container', (node) => { node.scrollTop = 0; });
    const short = await marks();
    assert.equal(short.near, 6);
  });

  it('keeps the header columns above the ladder columns, also when the ladder scrolls', async () => {
    const bids = [];
    for (let i = 0; i < 50; i++) bids.push(level(100 - i, [['NSDQ', 1], ['ARCA', 2]]));
    await view.fire('depth-update', depthUpdate({bids, asks: bids}));
    const geometry = await view.page.evaluate(() => {
      const container = document.getElementById('book-container');
      const head = document.querySelector('#book-fixed thead tr');
      const body = document.querySelector('#book-body tr');
      const edges = (tr) => Array.from(tr.cells, (c) => Math.round(c.getBoundingClientRect().left));
      const total = head.getBoundingClientRect().width;
      return {
        scrolls: container.scrollHeight > container.clientHeight,
        // The seven shares add up to 92%; a fixed-layout table spreads the rest in proportion.
        share: Array.from(head.cells, (c) => Math.round(c.getBoundingClientRect().width / total * 92)),
        head: edges(head),
        body: edges(body),
      };
    });
    assert.equal(geometry.scrolls, true);
    assert.deepEqual(geometry.share, [18, 13, 14, 2, 14, 13, 18]);
    assert.deepEqual(geometry.body, geometry.head);
  });
});

describe('time and sales', () => {
  it('colours each trade against the previous price and puts it on top', async () => {
    const trades = [
      {time: '09:30:00', price: 10.0, size: 100, exchange: 'NSDQ'},
      {time: '09:30:01', price: 10.5, size: 200, exchange: 'ARCA'},
      {time: '09:30:02', price: 10.5, size: 300},
      {time: '09:30:03', price: 0.75, size: 400, exchange: 'IEX'},
    ];
    for (const t of trades) await view.fire('trade-update', t);
    assert.deepEqual(await view.rows('#tas-body'), [
      {cls: 'tas-down', cells: ['09:30:03', '0.7500', '400', 'IEX']},
      {cls: 'tas-flat', cells: ['09:30:02', '10.50', '300', '']},
      {cls: 'tas-up', cells: ['09:30:01', '10.50', '200', 'ARCA']},
      {cls: 'tas-flat', cells: ['09:30:00', '10.00', '100', 'NSDQ']},
    ]);
    const backgrounds =
        await view.page.$$eval('#tas-body > tr', (trs) => trs.map((tr) => getComputedStyle(tr).backgroundColor));
    assert.deepEqual(
        backgrounds.slice(0, 3), ['rgba(220, 50, 50, 0.4)', 'rgba(0, 0, 0, 0)', 'rgba(0, 200, 80, 0.4)']);
  });

  it('keeps the newest 200 trades', async () => {
    await view.page.evaluate(() => {
      for (let i = 1; i <= 201; i++)
        window.__stub.fire('trade-update', {time: 't' + i, price: 10, size: i, exchange: 'X'});
    });
    const times = (await view.rows('#tas-body')).map((r) => r.cells[0]);
    assert.equal(times.length, 200);
    assert.equal(times[0], 't201');
    assert.equal(times[199], 't2');
  });

  it('reuses its rows once full, oldest first, and starts empty after a new session', async () => {
    const fill = (from, to) => view.page.evaluate(([from, to]) => {
      for (let i = from; i <= to; i++) {
        window.__stub.fire('trade-update', {time: 't' + i, price: 10 + (i % 3), size: i, exchange: 'X' + (i % 2)});
      }
    }, [from, to]);
    await fill(1, 200);
    await view.page.evaluate(() => { window.__tapeRows = new Set(document.querySelectorAll('#tas-body > tr')); });
    await fill(201, 450);
    const state = await view.page.evaluate(() => {
      const rows = Array.from(document.querySelectorAll('#tas-body > tr'));
      return {count: rows.length, same: rows.every((tr) => window.__tapeRows.has(tr))};
    });
    assert.deepEqual(state, {count: 200, same: true});
    const tape = await view.rows('#tas-body');
    assert.deepEqual(tape[0], {cls: 'tas-down', cells: ['t450', '10.00', '450', 'X0']});
    assert.deepEqual(tape[1], {cls: 'tas-up', cells: ['t449', '12.00', '449', 'X1']});
    assert.deepEqual(tape[199].cells, ['t251', '12.00', '251', 'X1']);
    assert.deepEqual(tape.map((r) => r.cells[0]), Array.from({length: 200}, (_, i) => 't' + (450 - i)));

    await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'});
    assert.deepEqual(await view.rows('#tas-body'), []);
    await fill(1, 3);
    assert.deepEqual((await view.rows('#tas-body')).map((r) => [r.cls, r.cells[0]]),
                     [['tas-down', 't3'], ['tas-up', 't2'], ['tas-flat', 't1']]);
  });
});

describe('connection, company, notices and LULD', () => {
  it('names the transport of a live session', async () => {
    const cases = [
      {payload: {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'}, text: 'QUIC'},
      {payload: {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic-tunnel'}, text: 'Tunnel'},
      {payload: {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'ws'}, text: 'WebSocket'},
      {payload: {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'direct'}, text: 'WebSocket'},
      {payload: {connected: false, symbol: 'ABAT', ibkr_rows: 0, protocol: null}, text: 'Disconnected'},
    ];
    for (const c of cases) {
      await view.fire('connection-status', c.payload);
      const state = await view.page.evaluate(
          () => ({
            text: document.getElementById('status-text').textContent,
            dot: document.getElementById('status-dot').className,
            button: document.getElementById('connect-btn').textContent,
            buttonConnected: document.getElementById('connect-btn').classList.contains('connected'),
            disabled: document.getElementById('connect-btn').disabled,
          }));
      const on = c.payload.connected;
      const want = {
        text: c.text,
        dot: on ? 'connected' : 'disconnected',
        button: on ? 'Disconnect' : 'Connect',
        buttonConnected: on,
        disabled: false,
      };
      assert.deepEqual(state, want, c.text + ' for ' + c.payload.protocol);
    }
  });

  it('writes the company line', async () => {
    const cases = [
      {
        info: {long_name: 'Abat Corp', industry: 'Energy', category: 'Batteries'},
        want: 'Abat Corp | Energy / Batteries'
      },
      {info: {long_name: 'Abat Corp', industry: '', category: ''}, want: 'Abat Corp'},
      {info: {long_name: 'Abat Corp', industry: 'Energy', category: ''}, want: 'Abat Corp | Energy / '},
      {info: {long_name: 'Abat Corp', industry: '', category: 'Batteries'}, want: 'Abat Corp |  / Batteries'},
    ];
    for (const c of cases) {
      await view.fire('company-info', c.info);
      assert.equal(await view.text('#company-info'), c.want);
    }
  });

  it('shows and hides the depth warning bar', async () => {
    assert.equal(await view.hidden('#depth-status-bar'), true);
    await view.fire('depth-status', 'Depth not available for this symbol');
    assert.equal(await view.hidden('#depth-status-bar'), false);
    assert.equal(await view.text('#depth-status-bar'), 'Depth not available for this symbol');
    for (const empty of ['', null]) {
      await view.fire('depth-status', 'again');
      await view.fire('depth-status', empty);
      assert.equal(await view.hidden('#depth-status-bar'), true);
      assert.equal(await view.text('#depth-status-bar'), '');
    }
  });

  it('shows the LULD band while its feed is up', async () => {
    assert.equal(await view.hidden('#luld-bar'), true);
    await view.fire('luld-connection-status', {connected: true});
    assert.equal(await view.page.$eval('#luld-dot', (n) => n.className), 'luld-dot connected');
    await view.fire('luld-update', {symbol: 'ABAT', limit_up: 12.345, limit_down: 0.9876, indicator: null});
    assert.equal(await view.hidden('#luld-bar'), false);
    assert.equal(await view.text('#luld-up'), '12.35');
    assert.equal(await view.text('#luld-down'), '0.9876');
    await view.fire('luld-connection-status', {connected: false});
    assert.equal(await view.page.$eval('#luld-dot', (n) => n.className), 'luld-dot disconnected');
    assert.equal(await view.hidden('#luld-bar'), true);
    assert.equal(await view.text('#luld-up'), '--');
    assert.equal(await view.text('#luld-down'), '--');
  });
});

describe('relay text', () => {
  it('is shown as text, never parsed as markup', async () => {
    const hostile = '<img src=x id=injected><b>bold</b>';
    await view.fire('company-info', {long_name: hostile, industry: '<i>x</i>', category: '&amp;'});
    await view.fire('depth-status', hostile);
    await view.fire('trade-update', {time: '<u>t</u>', price: 1, size: 1, exchange: hostile});
    await view.fire(
        'depth-update', depthUpdate({bids: [level(1, [[hostile, 1]])], asks: [level(2, [['<s>y</s>', 2]])]}));
    assert.equal(await view.text('#company-info'), hostile + ' | <i>x</i> / &amp;');
    assert.equal(await view.text('#depth-status-bar'), hostile);
    const tape = await view.rows('#tas-body');
    assert.deepEqual(tape[0].cells, ['<u>t</u>', '1.00', '1', hostile]);
    const ladder = await view.rows('#book-body');
    assert.equal(ladder[0].cells[1], hostile);
    assert.equal(ladder[0].cells[5], '<s>y</s>');
    const injected = await view.page.evaluate(() => document.querySelectorAll('img, b, i, u, s').length);
    assert.equal(injected, 0);
  });
});
