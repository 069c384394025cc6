// The page's own bridge over the desktop shell's script-message channel: the message shape of a command, how
// replies and errors come back, event delivery through window.__bridgeEmit, and that page code cannot take
// that entry point over.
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

  it('keeps __bridgeEmit out of reach of page code', async () => {
    const view = await open();
    const attempts = await view.page.evaluate(() => {
      const original = window.__bridgeEmit;
      window.__bridgeEmit = () => {};
      let redefined = 'allowed';
      try {
        Object.defineProperty(window, '__bridgeEmit', {value: () => {}});
      } catch (err) {
        redefined = err.constructor.name;
      }
      return {same: window.__bridgeEmit === original, redefined, deleted: delete window.__bridgeEmit};
    });
    assert.deepEqual(attempts, {same: true, redefined: 'TypeError', deleted: false});
    await view.fire('depth-status', 'still delivered');
    assert.equal(await view.text('#depth-status-bar'), 'still delivered');
  });
});
