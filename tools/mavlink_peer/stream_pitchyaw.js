#!/usr/bin/env node
'use strict';
// Latency probe of the setpoint path: takes gimbal control (DO_GIMBAL_MANAGER_CONFIGURE), then
// streams GIMBAL_MANAGER_SET_PITCHYAW at a fixed rate, each with its own yaw (message i: yaw
// i x 0.1 degree, so the receiver recognises it by the pan it publishes), and prints the
// monotonic clock (the same clock as std::chrono::steady_clock) at each send:
//   node stream_pitchyaw.js --bind HOST:0 --payload HOST:PORT [--count 1000] [--rate 50]
// Output: "SENT i ns" per message, then "sent N".
const { GroundLink, common, sleep, option } = require('./link');

async function main() {
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  const count = Number(option('count', '1000'));
  const periodMs = 1000 / Number(option('rate', '50'));
  await link.open();
  let control = null;
  const deadline = Date.now() + 30000;
  while (!control && Date.now() < deadline) {
    const ack = link.waitAck(1001, 300);
    await link.command(1001, 1, 171, [-2, -2, -1, -1, 0, 0, NaN]);
    control = await ack;
  }
  if (!control || control.data.result !== 0) {
    console.log('no control of the gimbal manager');
    process.exit(1);
  }
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i += 1) {
    const due = start + BigInt(Math.round(i * periodMs * 1e6));
    const wait = Number(due - process.hrtime.bigint()) / 1e6;
    if (wait > 0) await sleep(wait);
    const m = new common.GimbalManagerSetPitchyaw();
    m.targetSystem = 1;
    m.targetComponent = 171;
    m.flags = 0;
    m.gimbalDeviceId = 0;
    m.pitch = 0;
    m.yaw = ((i % 3000) * 0.1 * Math.PI) / 180;
    m.pitchRate = NaN;
    m.yawRate = NaN;
    const t = process.hrtime.bigint();
    await link.send(m);
    console.log(`SENT ${i} ${t}`);
  }
  console.log(`sent ${count}`);
  link.close();
  process.exit(0);
}

main().catch((e) => { console.error(e); process.exit(2); });
