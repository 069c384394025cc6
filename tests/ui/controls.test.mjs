// The page's side of the command traffic: start-up from the back end's state, connect and disconnect, the
// depth control with its delayed set_depth, the keyboard, the check boxes and the settings dialog.
import {closeChecked, depthUpdate, DISCONNECTED_STATE, level, openPage, sharedServerAndBrowser, VERSION} from
    './harness.mjs';

import assert from 'node:assert/strict';
import {afterEach, describe, it} from 'node:test';

const shared = sharedServerAndBrowser();
const views = [];

async function open(options) {
  const view = await openPage(shared.browser, shared.server.url, options);
  views.push(view);
  return view;
}

// Every scenario must run without a script error and without tripping the content security policy.
afterEach(async () => {
  while (views.length) await closeChecked(views.pop());
});

function snapshot(view) {
  return view.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      symbol: $('symbol-input').value,
      status: $('status-text').textContent,
      dot: $('status-dot').className,
      button: $('connect-btn').textContent,
      buttonDisabled: $('connect-btn').disabled,
      depth: $('depth-slider').value,
      readout: $('depth-value').textContent,
      focus: document.activeElement ? document.activeElement.id : '',
    };
  });
}

// Stops the page's clock so that timers only run when the test advances it.
async function freezeClock(view) { await view.page.clock.pauseAt(Date.now() + 1000); }

describe('page start', () => {
  it('asks for the version and then the state, and waits for a symbol when disconnected', async () => {
    const view = await open();
    assert.deepEqual((await view.calls()).map((c) => c.cmd), ['get_version', 'get_state']);
    assert.equal(await view.text('#version-badge'), 'v' + VERSION);
    assert.deepEqual(await snapshot(view), {
      symbol: '',
      status: 'Disconnected',
      dot: 'disconnected',
      button: 'Connect',
      buttonDisabled: false,
      depth: '10',
      readout: '10',
      focus: 'symbol-input',
    });
    for (const id
             of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks', 'stat-vol',
                 'stat-vwap', 'tob-bid', 'tob-spread', 'tob-ask']) {
      assert.equal(await view.text('#' + id), '--', id);
    }
    assert.equal(await view.text('#spread-display'), 'Spread: --');
    assert.equal(await view.text('#update-count'), 'Updates: 0');
  });

  it('restores a live session from the state', async () => {
    const state = {
      symbol: 'ABAT',
      connected: true,
      depth: 25,
      ibkr_rows: 0,
      company_info: {long_name: 'Abat Corp', industry: 'Energy', category: 'Batteries'},
      stats_visible: false,
      always_on_top: true,
    };
    const view = await open({responses: {get_state: {result: state}}});
    const {focus, ...snap} = await snapshot(view);
    assert.notEqual(focus, 'symbol-input');
    assert.deepEqual(snap, {
      symbol: 'ABAT',
      status: 'ABAT',
      dot: 'connected',
      button: 'Disconnect',
      buttonDisabled: false,
      depth: '25',
      readout: '25',
    });
    assert.equal(await view.text('#company-info'), 'Abat Corp | Energy / Batteries');
    assert.equal(await view.hidden('#stats-bar'), true);
    assert.equal(await view.hidden('#volume-bar'), true);
    const boxes = await view.page.evaluate(
        () => ['stats-checkbox', 'aot-checkbox', 'luld-checkbox'].map((id) => document.getElementById(id).checked));
    assert.deepEqual(boxes, [false, true, false]);
  });

  it('says Connected for a live session without a symbol', async () => {
    const view = await open({responses: {get_state: {result: {...DISCONNECTED_STATE, connected: true}}}});
    assert.equal((await snapshot(view)).status, 'Connected');
  });

  it('goes on when the back end cannot answer', async () => {
    const view = await open({responses: {get_version: {error: 'no version'}, get_state: {error: 'state locked'}}});
    const lines = view.consoleLines.filter((l) => l.type === 'error' && l.text.startsWith('init failed:'));
    assert.equal(lines.length, 2);
    assert.match(lines[1].text, /state locked/);
    const snap = await snapshot(view);
    assert.equal(snap.focus, 'symbol-input');
    assert.equal(snap.status, 'Disconnected');
  });
});

describe('connect and disconnect', () => {
  it('cleans the symbol, clears the old session and waits for the connection status', async () => {
    const view = await open({responses: {connect: {result: null, hold: true}}});
    await view.fire('trade-update', {time: 't1', price: 10, size: 1, exchange: 'X'});
    await view.fire('depth-update', depthUpdate({pressure: 3, total_volume: 5000, vwap: 2}));
    await view.fire('company-info', {long_name: 'Old Corp', industry: '', category: ''});
    await view.page.fill('#symbol-input', '  abat ');
    await view.page.click('#connect-btn');

    assert.deepEqual(await view.calls('connect'), [{cmd: 'connect', args: {symbol: 'ABAT', depth: 10}}]);
    const during = await snapshot(view);
    assert.equal(during.symbol, 'ABAT');
    assert.equal(during.status, 'Connecting\u2026');
    assert.equal(during.buttonDisabled, true);
    assert.deepEqual(await view.rows('#tas-body'), []);
    for (const id of ['stat-pressure', 'stat-vol', 'stat-vwap']) {
      assert.deepEqual(
          await view.page.$eval('#' + id, (n) => [n.textContent, n.className]), ['--', 'stat-value'], id);
    }
    assert.equal(await view.text('#company-info'), '');

    await view.release('connect');
    assert.equal((await snapshot(view)).buttonDisabled, true, 'stays disabled until the status event');
    await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'});
    const live = await snapshot(view);
    assert.equal(live.buttonDisabled, false);
    assert.equal(live.button, 'Disconnect');
    assert.equal(live.status, 'QUIC');

    // The first trade of the new session has nothing to compare with.
    await view.fire('trade-update', {time: 't2', price: 11, size: 1, exchange: 'X'});
    assert.equal((await view.rows('#tas-body'))[0].cls, 'tas-flat');
  });

  it('connects on Enter in the symbol box with the current depth', async () => {
    const view = await open({responses: {get_state: {result: {...DISCONNECTED_STATE, depth: 30}}}});
    await view.page.fill('#symbol-input', 'tsla');
    await view.page.press('#symbol-input', 'Enter');
    await view.settled('connect');
    assert.deepEqual((await view.calls('connect')).map((c) => c.args), [{symbol: 'TSLA', depth: 30}]);
  });

  it('ignores a blank symbol', async () => {
    const view = await open();
    await view.page.fill('#symbol-input', '   ');
    await view.page.click('#connect-btn');
    await view.page.press('#symbol-input', 'Enter');
    assert.deepEqual(await view.calls('connect'), []);
    assert.equal((await snapshot(view)).status, 'Disconnected');
  });

  it('shows a failed connect in the status line and re-enables the button', async () => {
    const cases = [
      {name: 'Error object', reply: {error: 'API key is required for quic-tunnel mode'}},
      {name: 'bare text', reply: {error: 'API key is required for quic-tunnel mode', errorIsString: true}},
    ];
    for (const c of cases) {
      const view = await open({responses: {connect: c.reply}});
      await view.page.fill('#symbol-input', 'abat');
      await view.page.click('#connect-btn');
      await view.settled('connect');
      const snap = await snapshot(view);
      assert.equal(snap.status, 'Error: API key is required for quic-tunnel mode', c.name);
      assert.equal(snap.buttonDisabled, false, c.name);
      assert.equal(snap.button, 'Connect', c.name);
    }
  });

  it('disconnects with the button disabled while the call runs', async () => {
    for (const failure of [null, 'session stuck']) {
      const reply = failure ? {error: failure, hold: true} : {result: null, hold: true};
      const view = await open({responses: {disconnect: reply}});
      await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'ws'});
      await view.page.click('#connect-btn');
      assert.equal((await snapshot(view)).buttonDisabled, true);
      await view.release('disconnect');
      const snap = await snapshot(view);
      assert.equal(snap.buttonDisabled, false);
      assert.equal(snap.status, failure ? 'Error: ' + failure : 'WebSocket');
      assert.deepEqual((await view.calls()).map((c) => c.cmd).filter((c) => c.endsWith('connect')), ['disconnect']);
    }
  });
});

describe('depth control', () => {
  const bids = [];
  const asks = [];
  for (let i = 0; i < 30; i++) {
    bids.push(level(50 - i * 0.01, [['NSDQ', 100]]));
    asks.push(level(50.01 + i * 0.01, [['ARCA', 100]]));
  }

  it('redraws at once and sends one set_depth with the last value 300 ms after the last change', async () => {
    const view = await open({clock: true});
    await freezeClock(view);
    await view.fire('depth-update', depthUpdate({bids: bids.slice(0, 20), asks: asks.slice(0, 20)}));
    await view.page.focus('#depth-slider');
    for (const value of [14, 17, 12]) {
      await view.page.$eval('#depth-slider', (node, v) => {
        node.value = String(v);
        node.dispatchEvent(new Event('input', {bubbles: true}));
      }, value);
      await view.page.clock.runFor(200);
    }
    assert.equal(await view.text('#depth-value'), '12');
    assert.equal((await view.rows('#book-body')).length, 12);
    assert.deepEqual(await view.calls('set_depth'), []);
    await view.page.clock.runFor(99);
    assert.deepEqual(await view.calls('set_depth'), []);
    await view.page.clock.runFor(1);
    assert.deepEqual(await view.calls('set_depth'), [{cmd: 'set_depth', args: {depth: 12}}]);
    await view.page.clock.runFor(5000);
    assert.equal((await view.calls('set_depth')).length, 1);

    // Growing the depth shows no more than the last update carried.
    await view.page.keyboard.press('+');
    assert.equal((await view.rows('#book-body')).length, 13);
    await view.page.$eval('#depth-slider', (node) => {
      node.value = '50';
      node.dispatchEvent(new Event('input', {bubbles: true}));
    });
    assert.equal((await view.rows('#book-body')).length, 20);
  });

  it('steps with the + = and - keys and stays within 10..50', async () => {
    const cases = [
      {name: 'plus', start: 20, keys: ['+'], depth: '21', sent: [21]},
      {name: 'equals', start: 20, keys: ['='], depth: '21', sent: [21]},
      {name: 'minus', start: 20, keys: ['-', '-'], depth: '18', sent: [18]},
      {name: 'minus at the floor', start: 10, keys: ['-'], depth: '10', sent: []},
      {name: 'plus at the ceiling', start: 50, keys: ['+'], depth: '50', sent: []},
      {name: 'back inside the range', start: 50, keys: ['+', '-'], depth: '49', sent: [49]},
    ];
    for (const c of cases) {
      const view =
          await open({clock: true, responses: {get_state: {result: {...DISCONNECTED_STATE, depth: c.start}}}});
      await freezeClock(view);
      await view.page.focus('#connect-btn');
      for (const key of c.keys) await view.page.keyboard.press(key);
      await view.page.clock.runFor(1000);
      assert.equal(await view.text('#depth-value'), c.depth, c.name);
      assert.equal(await view.page.$eval('#depth-slider', (n) => n.value), c.depth, c.name);
      assert.deepEqual((await view.calls('set_depth')).map((x) => x.args.depth), c.sent, c.name);
    }
  });

  it('leaves + and - to the symbol box when typing there', async () => {
    const view = await open({clock: true});
    await freezeClock(view);
    await view.page.focus('#symbol-input');
    await view.page.keyboard.type('brk+a-');
    await view.page.clock.runFor(1000);
    assert.equal(await view.page.$eval('#symbol-input', (n) => n.value), 'brk+a-');
    assert.equal(await view.text('#depth-value'), '10');
    assert.deepEqual(await view.calls('set_depth'), []);
  });
});

describe('keyboard', () => {
  it('closes the window with Ctrl+W from anywhere, the symbol box included', async () => {
    const view = await open();
    await view.page.focus('#symbol-input');
    await view.page.keyboard.press('Control+w');
    await view.page.focus('#depth-slider');
    await view.page.keyboard.press('Control+W');
    await view.settled('close_window');
    assert.equal((await view.calls('close_window')).length, 2);
  });

  it('opens settings with Ctrl+, and toggles them with Escape', async () => {
    const view = await open();
    await view.page.keyboard.press('Control+,');
    await view.settled('get_settings');
    assert.equal(await view.hidden('#settings-overlay'), false);
    await view.page.keyboard.press('Escape');
    assert.equal(await view.hidden('#settings-overlay'), true);
    await view.page.keyboard.press('Escape');
    await view.page.waitForFunction(
        () => !document.getElementById('settings-overlay').hidden, null, {timeout: 30000});
    assert.equal((await view.calls('get_settings')).length, 2);
    await view.page.keyboard.press('Escape');
    assert.equal(await view.hidden('#settings-overlay'), true);
    assert.deepEqual(await view.calls('save_settings'), []);
  });

  it('does not change the depth while the settings dialog has the keyboard', async () => {
    const view = await open();
    await view.page.click('#settings-btn');
    await view.settled('get_settings');
    await view.page.fill('#settings-quic-url', '');
    await view.page.keyboard.type('quic://relay-1.example:4433');
    assert.equal(await view.page.$eval('#settings-quic-url', (n) => n.value), 'quic://relay-1.example:4433');
    await view.page.focus('#settings-save');
    await view.page.keyboard.press('-');
    await view.page.keyboard.press('+');
    assert.equal(await view.text('#depth-value'), '10');
  });
});

describe('check boxes', () => {
  it('send their commands; Stats hides both bars, unticking LULD hides its line', async () => {
    const view = await open();
    await view.fire('luld-update', {symbol: 'ABAT', limit_up: 11, limit_down: 9, indicator: null});
    await view.page.click('#stats-checkbox');
    await view.page.click('#aot-checkbox');
    await view.page.click('#luld-checkbox');
    assert.equal(await view.hidden('#luld-bar'), false, 'ticking LULD keeps the band');
    await view.page.click('#luld-checkbox');
    await view.settled();
    const sent = (await view.calls()).filter((c) => c.cmd.startsWith('set_'));
    assert.deepEqual(sent, [
      {cmd: 'set_stats_visible', args: {visible: false}},
      {cmd: 'set_always_on_top', args: {enabled: true}},
      {cmd: 'set_luld_enabled', args: {enabled: true}},
      {cmd: 'set_luld_enabled', args: {enabled: false}},
    ]);
    assert.equal(await view.hidden('#stats-bar'), true);
    assert.equal(await view.hidden('#volume-bar'), true);
    assert.equal(await view.hidden('#luld-bar'), true);
    assert.equal(await view.text('#luld-up'), '--');
    assert.equal(await view.text('#luld-down'), '--');
    await view.page.click('#stats-checkbox');
    assert.equal(await view.hidden('#stats-bar'), false);
    assert.equal(await view.hidden('#volume-bar'), false);
  });
});

describe('record toggle', () => {
  it('asks for recording, turns red while a file is written and unticks with the reason when it stops', async () => {
    const view = await open();
    assert.equal(await view.page.$eval('#rec-checkbox', (n) => n.checked), false);
    await view.page.click('#rec-checkbox');
    await view.settled();
    assert.deepEqual((await view.calls()).filter((c) => c.cmd === 'set_recording'),
                     [{cmd: 'set_recording', args: {enabled: true}}]);
    const look = () => view.page.$eval('#rec-label', (n) => ({
      checked: n.querySelector('input').checked, red: n.classList.contains('recording'), title: n.title}));
    await view.fire('recording-status', {enabled: true, recording: true, path: '/r/ABAT-1.lvrec', error: null});
    assert.deepEqual(await look(), {checked: true, red: true, title: 'Recording to /r/ABAT-1.lvrec'});
    const full = 'Recording stopped: cannot write /r/ABAT-1.lvrec: No space left on device';
    await view.fire('recording-status', {enabled: false, recording: false, path: null, error: full});
    assert.deepEqual(await look(), {checked: false, red: false, title: full});
  });

  it('shows a recording already running at start, and a refused start unticks the box', async () => {
    const running = {...DISCONNECTED_STATE, connected: true, symbol: 'ABAT', recording: true,
                     recording_path: '/r/ABAT-2.lvrec', recording_enabled: true};
    const view = await open({responses: {
      get_state: {result: running},
      set_recording: {error: 'Recording not started: cannot create /r: Permission denied', errorIsString: true},
    }});
    assert.equal(await view.page.$eval('#rec-label', (n) => n.classList.contains('recording')), true);
    await view.page.click('#rec-checkbox');  // off, then on again: this stub refuses both
    await view.page.click('#rec-checkbox');
    await view.settled();
    assert.equal(await view.page.$eval('#rec-checkbox', (n) => n.checked), false);
    assert.equal(await view.page.$eval('#rec-label', (n) => n.title),
                 'Recording not started: cannot create /r: Permission denied');
  });
});

describe('settings dialog', () => {
  async function openDialog(view) {
    await view.page.click('#settings-btn');
    await view.page.waitForFunction(
        () => !document.getElementById('settings-overlay').hidden, null, {timeout: 30000});
  }

  function fields(view) {
    return view.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        remote: $('settings-remote').value,
        apiKey: $('settings-apikey').value,
        protocol: $('settings-protocol').value,
        quicUrl: $('settings-quic-url').value,
        tunnelQuicUrl: $('settings-tunnel-quic-url').value,
        tunnelHost: $('settings-tunnel-host').value,
        tunnelShown: !$('tunnel-fields').hidden,
        focus: document.activeElement.id,
      };
    });
  }

  it('fills the fields from get_settings and shows the tunnel block only for quic-tunnel', async () => {
    const cases = [
      {
        name: 'tunnel',
        settings: {
          remote: 'ws://a/l2',
          api_key: 'secret',
          protocol: 'quic-tunnel',
          quic_url: 'quic://a:4433',
          tunnel_quic_url: 'quic://b:4433',
          tunnel_ibkr_host: 'gw:4001',
        },
        want: {
          remote: 'ws://a/l2',
          apiKey: 'secret',
          protocol: 'quic-tunnel',
          quicUrl: 'quic://a:4433',
          tunnelQuicUrl: 'quic://b:4433',
          tunnelHost: 'gw:4001',
          tunnelShown: true,
          focus: 'settings-apikey',
        },
      },
      {
        name: 'empty protocol and missing values',
        settings: {remote: 'ws://a/l2', protocol: ''},
        want: {
          remote: 'ws://a/l2',
          apiKey: '',
          protocol: 'quic',
          quicUrl: '',
          tunnelQuicUrl: '',
          tunnelHost: '',
          tunnelShown: false,
          focus: 'settings-apikey',
        },
      },
      {
        name: 'websocket',
        settings:
            {remote: '', api_key: '', protocol: 'ws', quic_url: '', tunnel_quic_url: '', tunnel_ibkr_host: ''},
        want: {
          remote: '',
          apiKey: '',
          protocol: 'ws',
          quicUrl: '',
          tunnelQuicUrl: '',
          tunnelHost: '',
          tunnelShown: false,
          focus: 'settings-apikey',
        },
      },
    ];
    for (const c of cases) {
      const view = await open({responses: {get_settings: {result: c.settings}}});
      await openDialog(view);
      assert.deepEqual(await fields(view), c.want, c.name);
    }
  });

  it('shows the placeholders and switches the tunnel block with the protocol at once', async () => {
    const view = await open();
    await openDialog(view);
    const placeholders = await view.page.evaluate(
        () => ['settings-quic-url', 'settings-tunnel-quic-url', 'settings-tunnel-host'].map(
            (id) => document.getElementById(id).placeholder));
    assert.equal(placeholders[0], placeholders[1]);
    assert.match(placeholders[0], /^quic:\/\/.+:4433$/);
    assert.match(placeholders[2], /^[^:\s]+:\d+$/);
    await view.page.selectOption('#settings-protocol', 'quic-tunnel');
    assert.equal(await view.hidden('#tunnel-fields'), false);
    await view.page.selectOption('#settings-protocol', 'ws');
    assert.equal(await view.hidden('#tunnel-fields'), true);
  });

  it('takes the QUIC URL placeholders from the default the back end names', async () => {
    const quicPlaceholders = (view) => view.page.evaluate(
        () => ['settings-quic-url', 'settings-tunnel-quic-url'].map(
            (id) => document.getElementById(id).placeholder));
    const settings = {
      remote: 'wss://relay.example.net/api/ws/l2',
      api_key: '',
      protocol: 'quic-tunnel',
      quic_url: '',
      tunnel_quic_url: '',
      tunnel_ibkr_host: '',
    };
    const cases = [
      {name: 'named by the back end', defaultQuicUrl: 'quic://relay.example.net:4433', own: false},
      {name: 'empty', defaultQuicUrl: '', own: true},
      {name: 'absent (an older back end)', defaultQuicUrl: undefined, own: true},
    ];
    for (const c of cases) {
      const result = c.defaultQuicUrl === undefined ? settings : {...settings, default_quic_url: c.defaultQuicUrl};
      const view = await open({responses: {get_settings: {result}}});
      const own = await quicPlaceholders(view);
      await openDialog(view);
      const want = c.own ? own : [c.defaultQuicUrl, c.defaultQuicUrl];
      assert.deepEqual(await quicPlaceholders(view), want, c.name);
    }
  });

  it('opens even when get_settings fails', async () => {
    const view = await open({responses: {get_settings: {error: 'locked'}}});
    await openDialog(view);
    assert.ok(view.consoleLines.some((l) => l.type === 'error' && l.text.startsWith('get_settings failed:')));
  });

  it('toggles the API key between hidden and shown', async () => {
    const view = await open();
    await openDialog(view);
    const state = () => view.page.evaluate(
        () => [document.getElementById('settings-apikey').type, document.getElementById('apikey-toggle').title]);
    assert.deepEqual(await state(), ['password', 'Show key']);
    await view.page.click('#apikey-toggle');
    assert.deepEqual(await state(), ['text', 'Hide key']);
    await view.page.click('#apikey-toggle');
    assert.deepEqual(await state(), ['password', 'Show key']);
  });

  it('saves trimmed URLs and host with the key as typed, Save disabled meanwhile', async () => {
    const view = await open({responses: {save_settings: {result: null, hold: true}}});
    await openDialog(view);
    await view.page.fill('#settings-remote', '  ws://relay/l2  ');
    await view.page.fill('#settings-apikey', ' key with blanks ');
    await view.page.selectOption('#settings-protocol', 'quic-tunnel');
    await view.page.fill('#settings-quic-url', ' quic://a:4433');
    await view.page.fill('#settings-tunnel-quic-url', 'quic://b:4433 ');
    await view.page.fill('#settings-tunnel-host', '\tgw:4001 ');
    await view.page.click('#settings-save');
    assert.equal(await view.page.$eval('#settings-save', (n) => n.disabled), true);
    const saves = await view.calls('save_settings');
    assert.equal(saves.length, 1);
    assert.deepEqual(saves[0].args, {
      remote: 'ws://relay/l2',
      apiKey: ' key with blanks ',
      protocol: 'quic-tunnel',
      quicUrl: 'quic://a:4433',
      tunnelQuicUrl: 'quic://b:4433',
      tunnelIbkrHost: 'gw:4001',
    });
    assert.equal(await view.hidden('#settings-overlay'), false);
    await view.release('save_settings');
    assert.equal(await view.hidden('#settings-overlay'), true);
    assert.equal(await view.page.$eval('#settings-save', (n) => n.disabled), false);
  });

  // The back end answers a failed file write and a failed restart alike; the page says which step failed from
  // what was live before (a restart happens only then) and after (a failed restart ends the session).
  for (const [name, live, after, message] of [
    ['not live: the write failed', false, {connected: false}, 'Settings not saved: Permission denied'],
    ['live and still live: the write failed', true, {connected: true}, 'Settings not saved: Permission denied'],
    ['live, then not: the restart failed', true, {connected: false},
     'Settings saved, but the session could not restart: Permission denied'],
  ]) {
    it(`says which step of a failed save failed, in the dialog (${name})`, async () => {
      const view = await open({responses: {save_settings: {error: 'Permission denied'}, get_state: {result: after}}});
      const alerts = [];
      view.page.on('dialog', async (dialog) => {
        alerts.push(dialog.message());
        await dialog.dismiss();
      });
      if (live) await view.fire('connection-status', {connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic'});
      await openDialog(view);
      await view.page.click('#settings-save');
      await view.page.waitForFunction(
          () => !document.getElementById('settings-save').disabled, null, {timeout: 30000});
      assert.equal(await view.text('#settings-error'), message);
      assert.equal(await view.hidden('#settings-error'), false);
      assert.equal(await view.hidden('#settings-overlay'), false);
      assert.deepEqual(alerts, []);
      // The message belongs to that attempt: gone once the dialog closes and opens again.
      await view.page.click('#settings-cancel');
      await openDialog(view);
      assert.equal(await view.hidden('#settings-error'), true);
    });
  }

  it('closes without saving on Cancel and on a backdrop click, not on a click inside', async () => {
    const view = await open();
    await openDialog(view);
    await view.page.click('#settings-dialog', {position: {x: 5, y: 5}});
    assert.equal(await view.hidden('#settings-overlay'), false);
    await view.page.click('#settings-overlay', {position: {x: 5, y: 5}});
    assert.equal(await view.hidden('#settings-overlay'), true);
    await openDialog(view);
    await view.page.click('#settings-cancel');
    assert.equal(await view.hidden('#settings-overlay'), true);
    assert.deepEqual(await view.calls('save_settings'), []);
  });

  it('stays closed when Escape cancels it before get_settings answers', async () => {
    const view = await open({responses: {get_settings: {result: {protocol: 'ws'}, hold: true}}});
    await view.page.click('#settings-btn');
    await view.page.keyboard.press('Escape');
    await view.release('get_settings');
    assert.equal(await view.hidden('#settings-overlay'), true);
  });
});
