// The page at every window size and in the states where text used to be cut, covered or unreadable: a busy
// market at the smallest window, one-line statistics, dark native controls, whole status texts, the ladder's
// contrast, the company line, and signed zeros. Screenshots of a busy market at three sizes go to the build's
// artifacts folder (or $LADDERVIEW_ARTIFACTS).
import {closeChecked, depthUpdate, feedHealth, level, openPage, sharedServerAndBrowser} from './harness.mjs';

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {afterEach, beforeEach, describe, it} from 'node:test';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.LADDERVIEW_ARTIFACTS || path.resolve(here, '../../build/default/artifacts');

const shared = sharedServerAndBrowser();
let view;

beforeEach(async () => {
  view = await openPage(shared.browser, shared.server.url);
});

afterEach(() => closeChecked(view));

// 50 levels a side, up to three exchanges each, with the widest figures the columns promise to hold whole.
function busyBook() {
  const side = (sign) => Array.from({length: 50}, (_, i) => level(1234.56 + sign * (0.01 + i * 0.01), [
    ['NSDQ', 999999], ['ARCA', 100 + i], ['EDGX', 7],
  ].slice(0, 1 + (i % 3))));
  const bids = side(-1);
  const asks = side(+1);
  return depthUpdate({bids, asks, best_bid: bids[0].price, best_ask: asks[0].price, spread: 0.02, update_count: 123456,
                      pressure: 12.34, pressure_z: -1.23, cum100: -14.6, cum20: 2.8, cum5: -1.2, upticks: 123,
                      downticks: 45, total_volume: 123456789, vwap: 1234.56});
}

async function showBusyMarket() {
  await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic-tunnel'});
  await view.fire('company-info', {long_name: 'Abat Holdings Group', industry: 'Typography', category: 'Paging'});
  await view.fire('feed-health', feedHealth({messages_per_second: 5000}));
  await view.fire('depth-update', busyBook());
  for (let i = 0; i < 30; i++) {
    await view.fire('trade-update', {time: '15:59:59', price: 1234.56 + (i % 3) / 100, size: 99999, exchange: 'EDGX'});
  }
}

// What is cut off or out of reach (see cut_off.js, which the window test runs in the real view too).
const CUT_OFF = fs.readFileSync(path.join(here, 'cut_off.js'), 'utf8');

function cutOff() { return view.page.evaluate('(() => {\n' + CUT_OFF + '\n})()'); }

// WCAG contrast of two CSS colours given as rgb()/rgba() texts (alpha ignored: the colours here are opaque).
function contrast(a, b) {
  const luminance = (text) => {
    const [r, g, bl] = text.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('every size', () => {
  it('keeps every figure whole and every control in reach, and leaves a screenshot of each size', async () => {
    await showBusyMarket();
    fs.mkdirSync(ARTIFACTS, {recursive: true});
    for (const [width, height] of [[1280, 800], [760, 450], [500, 300]]) {
      await view.page.setViewportSize({width, height});
      assert.deepEqual(await cutOff(), [], `${width}x${height}`);
      await view.page.screenshot({path: path.join(ARTIFACTS, `page-${width}x${height}.png`)});
    }
  });

  it('keeps the statistics bars one line high whatever the figures', async () => {
    const heights = [];
    for (const [width, fields] of [
      [760, {pressure: 1, cum100: 0, cum20: 0, cum5: 0, upticks: 0, downticks: 0}],
      [760, {pressure: 12.34, pressure_z: -12.34, cum100: -14.6, cum20: -12.8, cum5: -11.2, upticks: 1234,
             downticks: 5678, total_volume: 123456789, vwap: 1234.56}],
      [500, {pressure: 12.34, pressure_z: -12.34, cum100: -14.6, cum20: -12.8, cum5: -11.2}],
    ]) {
      await view.page.setViewportSize({width, height: 450});
      await view.fire('depth-update', depthUpdate(fields));
      heights.push(await view.page.evaluate(() => [
        document.getElementById('stats-bar').getBoundingClientRect().height,
        document.getElementById('volume-bar').getBoundingClientRect().height,
        document.getElementById('book-container').getBoundingClientRect().top,
      ]));
    }
    // The bars keep their height at both sizes, and at one size the ladder stays where it was.
    for (const h of heights) assert.deepEqual(h.slice(0, 2), heights[0].slice(0, 2));
    assert.equal(heights[1][2], heights[0][2]);
    // One line of the bar's 16 px, with its padding and border.
    assert.ok(heights[0][0] <= 21, String(heights[0]));
  });
});

describe('readable states', () => {
  it('draws the settings drop-down and its options light on dark', async () => {
    await view.page.keyboard.press('Escape');
    await view.page.waitForSelector('#settings-overlay:not([hidden])');
    const colours = await view.page.evaluate(() => {
      const scheme = getComputedStyle(document.documentElement).colorScheme;
      const pairs = [document.getElementById('settings-protocol'), ...document.querySelectorAll('#settings-protocol option')]
          .map((node) => [getComputedStyle(node).color, getComputedStyle(node).backgroundColor]);
      return {scheme, pairs};
    });
    assert.equal(colours.scheme, 'dark');
    for (const [fg, bg] of colours.pairs) assert.ok(contrast(fg, bg) >= 4.5, `${fg} on ${bg}`);
  });

  it('holds the whole status text in its tooltip, however narrow the window', async () => {
    const error = 'Tunnel IBKR Host is required for quic-tunnel mode, and the relay said so at some length';
    await view.close();
    view = await openPage(shared.browser, shared.server.url, {responses: {connect: {error}}});
    await view.page.setViewportSize({width: 500, height: 300});
    await view.page.fill('#symbol-input', 'abat');
    await view.page.press('#symbol-input', 'Enter');
    await view.settled('connect');
    const status = await view.page.$eval('#status-text', (n) => ({text: n.textContent, title: n.title,
                                                                  cut: n.scrollWidth > n.clientWidth}));
    assert.deepEqual(status, {text: 'Error: ' + error, title: 'Error: ' + error, cut: true});
  });

  it('gives the figures of every ladder colour at least 4.5:1 contrast', async () => {
    await view.fire('depth-update', busyBook());
    const pairs = await view.page.evaluate(() => {
      const out = {};
      for (const tr of document.querySelectorAll('#book-body > tr')) {
        const td = tr.cells[2];
        out[tr.className] = [getComputedStyle(td).color, getComputedStyle(tr).backgroundColor];
      }
      return out;
    });
    assert.equal(Object.keys(pairs).length, 6);
    for (const [cls, [fg, bg]] of Object.entries(pairs)) {
      assert.ok(contrast(fg, bg) >= 4.5, `${cls}: ${fg} on ${bg} is ${contrast(fg, bg).toFixed(2)}:1`);
    }
  });

  it('shows the company line with its descenders whole', async () => {
    await view.fire('company-info', {long_name: 'Gypsy Pygmy Jiggly', industry: 'Typography', category: 'qjpgy'});
    const box = await view.page.$eval('#company-info', (n) => {
      const range = document.createRange();
      range.selectNodeContents(n);
      const text = range.getBoundingClientRect();
      const line = n.getBoundingClientRect();
      return {textBottom: text.bottom, lineBottom: line.bottom, overflow: n.scrollHeight > n.clientHeight};
    });
    assert.equal(box.overflow, false);
    assert.ok(box.textBottom <= box.lineBottom, JSON.stringify(box));
  });

  it('writes a sum or score that rounds to zero without a sign', async () => {
    // [value, one decimal (sums), two decimals (score)]
    const cases = [
      [-0.04, '0.0', '-0.04'],
      [-0, '0.0', '0.00'],
      [0, '0.0', '0.00'],
      [0.004, '0.0', '0.00'],
      [-0.004, '0.0', '0.00'],
      [0.04, '0.0', '+0.04'],
      [0.05, '+0.1', '+0.05'],
      [-0.06, '-0.1', '-0.06'],
      [1.25, '+1.3', '+1.25'],
      [-14.6, '-14.6', '-14.60'],
    ];
    for (const [value, sum, score] of cases) {
      await view.fire('depth-update', depthUpdate({cum100: value, cum20: value, cum5: value, pressure_z: value}));
      const shown = await view.page.evaluate(() => ['stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-zscore'].map(
          (id) => document.getElementById(id).textContent));
      assert.deepEqual(shown, [sum, sum, sum, score], String(value));
    }
  });
});
