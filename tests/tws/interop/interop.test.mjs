// The fake gateway against an independent client of the socket API: handshake at that client's version cap,
// depth in both forms, tick-by-tick trades, contract details, a client id in use, and recorded cancels.
// Exits 77 (skipped) when the client package is not installed (npm ci in this folder).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import test from "node:test";
import assert from "node:assert/strict";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", "@stoqey", "ib"))) {
  console.log("interop: node_modules missing; run npm ci in tests/tws/interop");
  process.exit(77);
}
const { IBApi, EventName } = await import("@stoqey/ib");

const gatewayBinary = process.env.LV_FAKE_GATEWAY ?? join(process.env.LV_BUILD_DIR ?? "build/default", "bin", "ladderview-fake-gateway");
const limit = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms).unref());

const scenario = {
  live: false,
  ids_in_use: [900],
  depth: [
    { l2: [0, "ARCA", 0, 1, 189.49, 300] },
    { l2: [0, "NSDQ", 0, 0, 189.51, 200] },
    { depth: [1, 1, 1, 189.48, 700] },
  ],
  trades: [{ trade: [1700000000, 189.5, 100, "NASDAQ"] }, { trade: [1700000001, 189.52, 25, "ARCA"] }],
  contracts: { AAPL: [{ long_name: "APPLE INC", industry: "Technology", category: "Computers" }] },
};

async function startGateway() {
  const dir = mkdtempSync(join(tmpdir(), "lv-interop-"));
  const file = join(dir, "scenario.json");
  writeFileSync(file, JSON.stringify(scenario));
  const child = spawn(gatewayBinary, ["--listen", "127.0.0.1:0", "--scenario", file], { stdio: ["ignore", "pipe", "pipe"] });
  const events = [];
  createInterface({ input: child.stderr }).on("line", (line) => {
    if (line.startsWith("{")) events.push(JSON.parse(line));
  });
  const first = await Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve)),
    limit(10000, "gateway listen line"),
  ]);
  const [host, port] = JSON.parse(first).listen.split(":");
  return { child, events, host, port: Number(port) };
}

async function stopGateway(gw) {
  const exited = new Promise((resolve) => gw.child.once("exit", (code) => resolve(code)));
  gw.child.kill("SIGTERM");
  assert.equal(await Promise.race([exited, limit(10000, "gateway exit")]), 0);
}

async function until(pred, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const aapl = { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" };

test("depth, trades and contract details reach an independent client", async () => {
  const gw = await startGateway();
  const ib = new IBApi({ host: gw.host, port: gw.port });
  const depthL2 = [];
  const depthPlain = [];
  const trades = [];
  const details = [];
  let detailsEnded = false;
  let nextId;
  const errors = [];
  ib.on(EventName.nextValidId, (id) => (nextId = id));
  ib.on(EventName.updateMktDepthL2, (...a) => depthL2.push(a));
  ib.on(EventName.updateMktDepth, (...a) => depthPlain.push(a));
  ib.on(EventName.tickByTickAllLast, (...a) => trades.push(a));
  ib.on(EventName.contractDetails, (reqId, d) => details.push([reqId, d]));
  ib.on(EventName.contractDetailsEnd, () => (detailsEnded = true));
  ib.on(EventName.error, (err, code, reqId) => errors.push([code, reqId, String(err?.message ?? err)]));
  try {
    ib.connect(7);
    await until(() => nextId !== undefined, "next valid id");
    ib.reqMktDepth(11, aapl, 5, true);
    ib.reqTickByTickData(12, aapl, "AllLast", 0, false);
    ib.reqContractDetails(13, aapl);
    await until(() => depthL2.length >= 2 && depthPlain.length >= 1 && trades.length >= 2 && detailsEnded, "data");

    assert.deepEqual(depthL2[0].slice(0, 7), [11, 0, "ARCA", 0, 1, 189.49, 300]);
    assert.deepEqual(depthL2[1].slice(0, 7), [11, 0, "NSDQ", 0, 0, 189.51, 200]);
    assert.equal(depthL2[0][7], true);
    assert.deepEqual(depthPlain[0].slice(0, 6), [11, 1, 1, 1, 189.48, 700]);
    assert.equal(trades[0][0], 12);
    assert.equal(Number(trades[0][2]), 1700000000);
    assert.deepEqual([trades[0][3], trades[0][4], trades[0][6]], [189.5, 100, "NASDAQ"]);
    assert.deepEqual([trades[1][3], trades[1][4], trades[1][6]], [189.52, 25, "ARCA"]);
    assert.equal(details.length, 1);
    assert.equal(details[0][0], 13);
    assert.equal(details[0][1].longName, "APPLE INC");
    assert.equal(details[0][1].industry, "Technology");
    assert.equal(details[0][1].category, "Computers");
    assert.equal(details[0][1].contract.symbol, "AAPL");
    assert.deepEqual(errors, []);

    ib.cancelMktDepth(11, true);
    ib.cancelTickByTickData(12);
    await until(() => gw.events.filter((e) => e.event === "cancel").length === 2, "cancels recorded");
    const cancels = gw.events.filter((e) => e.event === "cancel").map((e) => [e.what, e.req_id, e.client_id]);
    assert.deepEqual(cancels, [["mkt_depth", 11, 7], ["tick_by_tick", 12, 7]]);
    const requests = gw.events.filter((e) => e.event === "request").map((e) => [e.what, e.req_id, e.symbol]);
    assert.deepEqual(requests, [["mkt_depth", 11, "AAPL"], ["tick_by_tick", 12, "AAPL"], ["contract_data", 13, "AAPL"]]);
  } finally {
    ib.disconnect();
    await stopGateway(gw);
  }
});

test("a client id in use is refused with 326 and the socket closes", async () => {
  const gw = await startGateway();
  const ib = new IBApi({ host: gw.host, port: gw.port });
  const codes = [];
  let disconnected = false;
  ib.on(EventName.error, (_err, code) => codes.push(code));
  ib.on(EventName.info, (_msg, code) => codes.push(code));
  ib.on(EventName.disconnected, () => (disconnected = true));
  try {
    ib.connect(900);
    await until(() => codes.includes(326) && disconnected, "326 and disconnect");
    assert.ok(gw.events.some((e) => e.event === "refused" && e.client_id === 900));
  } finally {
    ib.disconnect();
    await stopGateway(gw);
  }
});
