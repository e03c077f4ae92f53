#!/usr/bin/env node
'use strict';
// Benchmark client of the extended parameters and the RC override:
//   node bench_rc_params.js --bind HOST:0 --payload HOST:PORT [--lists 200] [--trips 200]
//                           [--deflections 40]
// Prints "LIST_US t" per complete list of both cameras (14 PARAM_EXT_VALUE), "ACK_US t" per
// COMMAND_LONG/COMMAND_ACK round trip, and "DEFLECT k ns" (monotonic clock, as
// std::chrono::steady_clock) at the first RC_CHANNELS of each stick deflection; RC_CHANNELS go
// out at 50 Hz from the autopilot (1:1): 300 ms with channel 1 at full deflection, 700 ms centred.
const { GroundLink, common, sleep, option, firstAnswer } = require('./link');

function rc(chan1) {
  const m = new common.RcChannels();
  m.timeBootMs = 0;
  m.chancount = 8;
  for (let i = 1; i <= 18; i += 1) m[`chan${i}Raw`] = i <= 8 ? 1500 : 65535;
  m.chan1Raw = chan1;
  m.rssi = 255;
  return m;
}

async function main() {
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  const lists = Number(option('lists', '200'));
  const trips = Number(option('trips', '200'));
  const deflections = Number(option('deflections', '40'));
  await link.open();
  const beat = setInterval(() => { link.heartbeat().catch(() => {}); }, 500);
  if (!await firstAnswer(link)) {
    console.log('no answer');
    process.exit(1);
  }
  // Every parameter ready first (the benchmark reports device values).
  await sleep(1000);

  const request = new common.ParamExtRequestList();
  request.targetSystem = 1;
  request.targetComponent = 0;
  let incomplete = 0;
  for (let i = 0; i < lists; i += 1) {
    const seen = new Set();
    const done = new Promise((resolve) => {
      const stop = link.onFrame((f) => {
        if (f.msgid !== common.ParamExtValue.MSG_ID) return;
        seen.add(`${f.compid}/${f.data.paramIndex}`);
        if (seen.size === 14) { stop(); clearTimeout(timer); resolve(true); }
      });
      const timer = setTimeout(() => { stop(); resolve(false); }, 1000);
    });
    const t0 = process.hrtime.bigint();
    await link.send(request);
    if (await done) {
      console.log(`LIST_US ${(Number(process.hrtime.bigint() - t0) / 1000).toFixed(1)}`);
    } else {
      incomplete += 1;
    }
  }
  for (let i = 0; i < trips; i += 1) {
    const ack = link.waitAck(511, 1000);
    const t0 = process.hrtime.bigint();
    await link.command(511, 1, 0, [9999]);
    if (await ack) console.log(`ACK_US ${(Number(process.hrtime.bigint() - t0) / 1000).toFixed(1)}`);
  }

  const stream = async (chan1, ms, onFirst) => {
    const start = process.hrtime.bigint();
    for (let i = 0; ; i += 1) {
      const due = start + BigInt(i * 20e6);
      if (Number(due - start) / 1e6 >= ms) break;
      const wait = Number(due - process.hrtime.bigint()) / 1e6;
      if (wait > 0) await sleep(wait);
      const t = process.hrtime.bigint();
      await link.send(rc(chan1), 1, 1);
      if (i === 0 && onFirst) onFirst(t);
    }
  };
  await stream(1500, 1000);
  for (let k = 0; k < deflections; k += 1) {
    await stream(2000, 300, (t) => console.log(`DEFLECT ${k} ${t}`));
    await stream(1500, 700);
  }
  console.log(`done, ${incomplete} incomplete lists`);
  clearInterval(beat);
  link.close();
  process.exit(incomplete === 0 ? 0 : 1);
}

main().catch((e) => { console.error(e); process.exit(2); });
