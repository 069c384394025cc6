// Rig for driving the page in headless Chromium: a loopback HTTP server for gui/ui that sends the window's
// content security policy, the browser launch, and a stub bridge that stands in for the back end.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import {createRequire} from 'node:module';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../gui/ui');
export const CSP = 'default-src \'self\'; style-src \'self\' \'unsafe-inline\';';

const require = createRequire(import.meta.url);
const {chromium} = require('playwright-core');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};
const SERVED = new Set(['index.html', 'styles.css', 'main.js']);

// Serves the three page files from disk on 127.0.0.1 at a kernel-chosen port; anything else is a 404. With
// isolated, the page is cross-origin isolated, which gives performance.now() its fine resolution.
export async function startServer({isolated = false} = {}) {
  const isolation =
      isolated ? {'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp'} : {};
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url, 'http://127.0.0.1').pathname.replace(/^\/+/, '') || 'index.html';
    if (!SERVED.has(name)) {
      res.writeHead(404, {'Content-Security-Policy': CSP});
      res.end();
      return;
    }
    try {
      const body = await fs.readFile(path.join(UI_DIR, name));
      res.writeHead(200, {
        'Content-Type': CONTENT_TYPES[path.extname(name)],
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
        ...isolation,
      });
      res.end(body);
    } catch (err) {
      res.writeHead(500);
      res.end(String(err));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const {port} = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The page server and the browser shared by the tests of one file: started before the first test, closed after
// the last. Call at the top level of a test file; the members are set once the first test runs.
export function sharedServerAndBrowser() {
  const shared = {server: null, browser: null};
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// Closes a page, then fails the test on any script error it had and, with csp, any content security policy
// violation.
export async function closeChecked(view, {csp = true} = {}) {
  const violations = csp ? await view.cspViolations() : [];
  const errors = view.pageErrors.map(String);
  await view.close();
  assert.deepEqual(errors, []);
  assert.deepEqual(violations, []);
}

// Playwright gives every launch a fresh temporary profile directory of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.LV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const VERSION = '0.9.153 (1a2b3c4d)';

export const DISCONNECTED_STATE = {
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 0,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
  recording: false,
  recording_path: null,
  recording_enabled: false,
};

const DEFAULT_RESPONSES = {
  get_version: {result: VERSION},
  get_state: {result: DISCONNECTED_STATE},
  get_settings: {
    result: {
      remote: 'ws://127.0.0.1:9000/api/ws/l2',
      api_key: 'k-123',
      protocol: 'quic',
      quic_url: 'quic://127.0.0.1:4433',
      tunnel_quic_url: 'quic://127.0.0.1:4433',
      tunnel_ibkr_host: '',
    },
  },
};

// Runs in the page before main.js. Each command is answered from a table of {result} or {error} entries (error
// as an Error, or as a bare text with errorIsString). An entry with hold: true stays unanswered until the test
// calls release(cmd), so a test can look at the page while a command is in flight. Every invocation is recorded
// with its arguments; events are fired through window.__stub.fire.
//
// With config.shell the stub imitates the desktop shell instead of the test bridge: it offers only the
// script-message channel (window.webkit.messageHandlers.bridge), and events go through window.__bridgeEmit,
// which the page itself defines.
function installStub(config) {
  const table = config.responses;
  const handlers = new Map();
  const calls = [];
  const held = [];
  const cspViolations = [];
  let pending = 0;
  document.addEventListener('securitypolicyviolation', (e) => {
    cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  function answer(cmd, args) {
    calls.push({cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args))});
    const reply = table[cmd] || {result: null};
    pending++;
    return new Promise((resolve, reject) => {
      const settle = () => {
        pending--;
        if (!('error' in reply)) {
          resolve(reply.result);
        } else {
          reject(reply.errorIsString ? reply.error : new Error(reply.error));
        }
      };
      if (reply.hold) {
        held.push({cmd, settle});
      } else {
        queueMicrotask(settle);
      }
    });
  }

  window.__stub = {
    calls,
    cspViolations,
    get pending() { return pending; },
    release(cmd) {
      const at = held.findIndex((h) => h.cmd === cmd);
      if (at < 0) throw new Error('no held ' + cmd);
      held.splice(at, 1)[0].settle();
    },
    fire(name, payload) {
      if (config.shell) {
        window.__bridgeEmit(name, payload);
        return;
      }
      for (const handler of handlers.get(name) || []) handler(payload);
    },
  };

  if (config.shell) {
    const channel = {postMessage: (message) => answer(message.cmd, message.args)};
    window.webkit = {messageHandlers: {bridge: channel}};
    return;
  }
  window.ladderviewBridge = {
    invoke: answer,
    listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
    },
  };
}

// Opens the page in a fresh browser context with the stub bridge (see installStub for shell). Unless
// waitForStart is false it returns once the page has asked for its state and every answer has been delivered.
export async function openPage(
    browser, url, {responses = {}, waitForStart = true, clock = false, shell = false} = {}) {
  const context = await browser.newContext({viewport: {width: 760, height: 450}});
  const page = await context.newPage();
  const pageErrors = [];
  const consoleLines = [];
  page.on('pageerror', (err) => pageErrors.push(err));
  page.on('console', (msg) => consoleLines.push({type: msg.type(), text: msg.text()}));
  if (clock) await page.clock.install();
  await page.addInitScript(installStub, {responses: {...DEFAULT_RESPONSES, ...responses}, shell});
  await page.goto(url);
  const view = new PageView(page, context, pageErrors, consoleLines);
  if (waitForStart) await view.settled('get_state');
  return view;
}

export class PageView {
  constructor(page, context, pageErrors, consoleLines) {
    this.page = page;
    this.context = context;
    this.pageErrors = pageErrors;
    this.consoleLines = consoleLines;
  }

  // Waits (bounded) until cmd has been invoked and no answer is outstanding.
  async settled(cmd, timeout = 30000) {
    await this.page.waitForFunction(
        (c) => (!c || window.__stub.calls.some((x) => x.cmd === c)) && window.__stub.pending === 0, cmd,
        {timeout, polling: 10});
  }

  fire(name, payload) { return this.page.evaluate(([n, p]) => window.__stub.fire(n, p), [name, payload]); }

  // Answers the oldest held invocation of cmd and waits until the page has taken the answer.
  async release(cmd) {
    await this.page.evaluate((c) => window.__stub.release(c), cmd);
    await this.settled(cmd);
  }

  // Invocations as [{cmd, args}], optionally only those of one command.
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__stub.calls.map(({cmd, args}) => ({cmd, args})));
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  text(selector) { return this.page.locator(selector).textContent(); }

  // Text content of every cell of the table body, row by row, with each row's class.
  rows(tbodySelector) {
    const describe = (trs) =>
        trs.map((tr) => ({cls: tr.className, cells: Array.from(tr.cells, (c) => c.textContent)}));
    return this.page.$$eval(tbodySelector + ' > tr', describe);
  }

  hidden(selector) {
    return this.page.$eval(selector, (node) => node.hidden || getComputedStyle(node).display === 'none');
  }

  cspViolations() { return this.page.evaluate(() => window.__stub.cspViolations.slice()); }

  close() { return this.context.close(); }
}

// One level of a depth-update as the back end sends it.
export function level(price, exchanges) {
  return {price, total_size: exchanges.reduce((sum, [, size]) => sum + size, 0), exchanges};
}

export function depthUpdate(overrides = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 1,
    pressure: 1.0,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...overrides,
  };
}

// A "feed-health" report of a relay feed with sequence numbers, live and healthy unless overridden.
export function feedHealth(overrides = {}) {
  return {
    state: 'live',
    reason: '',
    state_age_ms: 1234,
    messages_per_second: 1200.0,
    last_message_age_ms: 12,
    sequence_numbers: true,
    gaps: 3,
    missed: 7,
    gaps_60s: 1,
    missed_60s: 2,
    reconnects: 0,
    latency_median_ms: 48.0,
    latency_p99_ms: 97.0,
    ...overrides,
  };
}

// The same report as the broker path sends it: no sequence numbers, so no gap figures.
export function brokerFeedHealth(overrides = {}) {
  return feedHealth(
      {sequence_numbers: false, gaps: null, missed: null, gaps_60s: null, missed_60s: null, ...overrides});
}
