// The page's own bridge over the desktop shell's script-message channel: the message shape of a command, how
// replies and errors come back, event delivery through window.__bridgeEmit and in batches through
// window.__bridgeDeliver, and that page code cannot take those entry points over.
import {closeChecked, depthUpdate, level, openPage, sharedServerAndBrowser, VERSION} from './harness.mjs';

import assert from 'node:assert/strict';
import {afterEach, describe, it} from 'node:test';

const shared = sharedServerAndBrowser();
const views = [];

async function open(options) {
  const view = await openPage(shared.browser, shared.server.url, {shell: true, ...options});
  views.push(view);
  return view;
}

afterEach(async () => {
  while (views.length) await closeChecked(views.pop(), {csp: false});
});

describe('shell bridge', () => {
  it('posts each command as {cmd, args} with an object for no arguments', async () => {
    const view = await open();
    assert.equal(await view.text('#version-badge'), 'v' + VERSION);
    await view.page.fill('#symbol-input', 'abat');
    await view.page.click('#connect-btn');
    await view.settled('connect');
    assert.deepEqual(await view.calls(), [
      {cmd: 'get_version', args: {}},
      {cmd: 'get_state', args: {}},
      {cmd: 'connect', args: {symbol: 'ABAT', depth: 10}},
    ]);
  });

  it('turns a rejected reply into the status text', async () => {
    const view = await open({responses: {connect: {error: 'Tunnel IBKR Host is required for quic-tunnel mode'}}});
    await view.page.fill('#symbol-input', 'abat');
    await view.page.press('#symbol-input', 'Enter');
    await view.settled('connect');
    assert.equal(await view.text('#status-text'), 'Error: Tunnel IBKR Host is required for quic-tunnel mode');
  });

  it('delivers events through __bridgeEmit', async () => {
    const view = await open();
    await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic-tunnel'});
    await view.fire('depth-update', depthUpdate({bids: [level(2, [['NSDQ', 10]])], best_bid: 2}));
    await view.fire('no-such-event', {});
    assert.equal(await view.text('#status-text'), 'Tunnel');
    assert.equal(await view.text('#tob-bid'), '2.00');
    assert.equal((await view.rows('#book-body')).length, 1);
  });

  it('applies a delivered batch in its order, as the same events one by one would', async () => {
    const view = await open();
    // A session announces itself, draws two books and trades, ends: only the order makes the end state right.
    const batch = [
      ['connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'}],
      ['depth-update', depthUpdate({bids: [level(2, [['NSDQ', 10]])], best_bid: 2, update_count: 1})],
      ['trade-update', {time: '09:30:00', price: 2.0, size: 100, exchange: 'NSDQ'}],
      ['no-such-event', {}],
      ['depth-update', depthUpdate({bids: [level(2.01, [['ARCA', 5]]), level(2, [['NSDQ', 10]])], best_bid: 2.01,
                                    update_count: 2})],
      ['trade-update', {time: '09:30:01', price: 2.01, size: 200, exchange: 'ARCA'}],
      ['depth-status', 'from the batch'],
    ];
    await view.page.evaluate((text) => window.__bridgeDeliver(text), JSON.stringify(batch));
    assert.equal(await view.text('#status-text'), 'QUIC');
    assert.equal(await view.text('#tob-bid'), '2.01');
    assert.equal(await view.text('#update-count'), 'Updates: 2');
    assert.equal((await view.rows('#book-body')).length, 2);
    const tape = await view.rows('#tas-body');
    assert.deepEqual(tape.map((row) => row.cells[1]), ['2.01', '2.00']);
    assert.equal(await view.text('#depth-status-bar'), 'from the batch');
  });

  for (const entry of ['__bridgeEmit', '__bridgeDeliver']) {
    it(`keeps ${entry} out of reach of page code`, async () => {
      const view = await open();
      const attempts = await view.page.evaluate((name) => {
        const original = window[name];
        window[name] = () => {};
        let redefined = 'allowed';
        try {
          Object.defineProperty(window, name, {value: () => {}});
        } catch (err) {
          redefined = err.constructor.name;
        }
        return {same: window[name] === original, redefined, deleted: delete window[name]};
      }, entry);
      assert.deepEqual(attempts, {same: true, redefined: 'TypeError', deleted: false});
      await view.page.evaluate(() => window.__bridgeDeliver(JSON.stringify([['depth-status', 'still delivered']])));
      assert.equal(await view.text('#depth-status-bar'), 'still delivered');
    });
  }
});
