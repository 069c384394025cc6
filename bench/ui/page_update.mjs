// Measures, inside headless Chromium, how long the page takes to apply one full display update: a depth-update
// of 50 levels per side with three exchanges each plus the statistics, followed by one trade.
//
//   node bench/ui/page_update.mjs [--iterations N] [--note "what changed"] [--machine "remark"] [--no-record]
//
// Prints the median, 95th percentile and maximum over N updates (default 1000, after 100 warm-up updates) of
// the script time, and of the script time plus the style and layout work the update causes, and adds a dated
// entry at the top of bench/RESULTS.md unless --no-record is given. Needs `npm ci` in tests/ui.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {parseArgs} from 'node:util';

import {launchBrowser, openPage, startServer} from '../../tests/ui/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const RESULTS = path.resolve(here, '../RESULTS.md');

const {values: opts} = parseArgs({
  options: {
    iterations: {type: 'string', default: '1000'},
    warmup: {type: 'string', default: '100'},
    note: {type: 'string', default: 'page update measured'},
    machine: {type: 'string', default: ''},
    'no-record': {type: 'boolean', default: false},
  },
});
const iterations = Number(opts.iterations);
const warmup = Number(opts.warmup);

// Runs in the page. Every update moves the prices and sizes so that each one really changes the ladder, the
// statistics take values on both sides of their thresholds, and each trade differs from the last.
async function measure({iterations, warmup}) {
  const LEVELS = 50;
  const EXCHANGES = ['NSDQ', 'ARCA', 'EDGX'];
  function side(mid, sign, i) {
    const levels = [];
    for (let l = 0; l < LEVELS; l++) {
      const price = mid + sign * (0.01 + l * 0.01);
      const exchanges =
          EXCHANGES.map((name, e) => [e === 2 && l % 7 === 0 ? '' : name, 100 * (3 - e) + ((i + l) % 50)]);
      levels.push({price, total_size: exchanges.reduce((s, [, n]) => s + n, 0), exchanges});
    }
    return levels;
  }
  function update(i) {
    const mid = 12.5 + (i % 20) * 0.01;
    const bids = side(mid, -1, i);
    const asks = side(mid, +1, i);
    return {
      bids,
      asks,
      spread: asks[0].price - bids[0].price,
      best_bid: bids[0].price,
      best_ask: asks[0].price,
      update_count: i * 7,
      pressure: 0.9 + (i % 4) * 0.05,
      pressure_z: i % 5 === 0 ? null : (i % 9) - 4.5,
      cum100: ((i % 11) - 5) / 5,
      cum20: ((i % 7) - 3) / 3,
      cum5: ((i % 3) - 1) * 0.6,
      upticks: i % 9,
      downticks: (i * 3) % 9,
      total_volume: 1000 * i,
      vwap: 12.4 + (i % 10) * 0.001,
    };
  }
  function trade(i) {
    return {
      time: '10:00:' + String(i % 60).padStart(2, '0'),
      price: 12.5 + (i % 5) * 0.01,
      size: 100 + i,
      exchange: 'NSDQ'
    };
  }

  const fire = window.__stub.fire;
  const script = [];
  const withLayout = [];
  for (let i = 0; i < warmup + iterations; i++) {
    const u = update(i);
    const t = trade(i);
    const t0 = performance.now();
    fire('depth-update', u);
    fire('trade-update', t);
    const t1 = performance.now();
    void document.body.offsetHeight;  // forces the style recalculation and layout the update caused
    const t2 = performance.now();
    if (i >= warmup) {
      script.push(t1 - t0);
      withLayout.push(t2 - t0);
    }
    // Give the browser its turn between updates, as between two events from the back end.
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return {
    script,
    withLayout,
    rows: document.getElementById('book-body').rows.length,
    tape: document.getElementById('tas-body').rows.length,
    isolated: window.crossOriginIsolated,
  };
}

function summary(samples) {
  const sorted = samples.slice().sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return {median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1]};
}

const ms = (v) => v.toFixed(3) + ' ms';

const server = await startServer({isolated: true});
const browser = await launchBrowser();
const version = 'Chromium ' + browser.version();
let result;
try {
  const view = await openPage(browser, server.url);
  await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'});
  result = await view.page.evaluate(measure, {iterations, warmup});
  if (view.pageErrors.length) throw view.pageErrors[0];
  await view.close();
} finally {
  await browser.close();
  await server.close();
}

const script = summary(result.script);
const layout = summary(result.withLayout);
const timer = result.isolated ? 'fine (isolated)' : 'coarse';
console.log(`${version}; ${result.rows} ladder rows, ${result.tape} tape rows; timer ${timer}`);
console.log(`${iterations} updates (50 levels/side x 3 exchanges + statistics, plus one trade):`);
console.log(`  script only           median ${ms(script.median)}  p95 ${ms(script.p95)}  max ${ms(script.max)}`);
console.log(`  script + style/layout median ${ms(layout.median)}  p95 ${ms(layout.p95)}  max ${ms(layout.max)}`);

if (!opts['no-record']) {
  const date = new Date().toISOString().slice(0, 10);
  const cpus = os.cpus();
  const load = os.loadavg()[0].toFixed(1);
  const rows = result.rows;
  const entry = [
    `## ${date}: page update in Chromium (bench/ui/page_update.mjs)`,
    '',
    `What changed: ${opts.note}.`,
    '',
    `Machine: ${cpus.length} vCPU ${cpus[0].model.trim()}, ${version}, headless; load average ${load} when the run`,
    `ended${opts.machine ? '; ' + opts.machine : ''}. ${iterations} updates after ${warmup} warm-up ones, each one`,
    `"depth-update" of 50 levels per side with 3 exchanges (${rows} ladder rows) plus the statistics, then one`,
    '"trade-update", every value changing each time; timed in the page with performance.now(). "script" is the two',
    'event handlers; "+ style/layout" adds the style and layout work they cause, forced right after them.',
    '',
    '| figure | median | p95 | max |',
    '|---|---|---|---|',
    `| script | ${ms(script.median)} | ${ms(script.p95)} | ${ms(script.max)} |`,
    `| script + style/layout | ${ms(layout.median)} | ${ms(layout.p95)} | ${ms(layout.max)} |`,
    '',
  ].join('\n');
  record(entry);
  console.log(`recorded in ${path.relative(process.cwd(), RESULTS)}`);
}

// Puts the entry above the newest one (the first "## " heading), keeping whatever precedes it.
function record(entry) {
  let text = fs.existsSync(RESULTS) ?
      fs.readFileSync(RESULTS, 'utf8') :
      '# Benchmark results\n\nNewest first; each entry dated, with one line on what changed.\n\n';
  const at = text.search(/^## /m);
  text = at < 0 ? text.replace(/\n*$/, '\n\n') + entry : text.slice(0, at) + entry + '\n' + text.slice(at);
  fs.writeFileSync(RESULTS, text);
}
