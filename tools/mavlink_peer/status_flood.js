#!/usr/bin/env node
'use strict';
// Every status publication of the payload at the 10 ms floor: MAV_CMD_SET_MESSAGE_INTERVAL of
// 10000 us for each of the 52 ids (all components), then frames counted for --seconds. The
// frames each component published in that window are known from its sequence numbers (one
// counter per component, no other sender), so lost frames are counted too.
//   node status_flood.js --bind HOST:0 --payload HOST:PORT [--seconds 10]
// Prints "received R published P ratio X" and the rate per second; exits 0 when the payload
// answered every interval command.
const { GroundLink, sleep, option, firstAnswer } = require('./link');
const { PUBLISHERS } = require('./status_table');

async function main() {
  const seconds = Number(option('seconds', '10'));
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  await link.open();
  const beat = setInterval(() => { link.heartbeat().catch(() => {}); }, 500);
  if (!(await firstAnswer(link))) {
    console.log('payload does not answer');
    process.exit(1);
  }
  let refused = 0;
  for (const [id] of PUBLISHERS) {
    const ack = link.waitAck(511, 2000);
    await link.command(511, 1, 0, [id, 10000]);
    const a = await ack;
    if (!a || a.data.result !== 0) refused += 1;
  }
  await sleep(500);
  // Per component: frames received, first and last sequence (mod 256 steps summed).
  const seen = new Map();
  let received = 0;
  let counting = true;
  link.onFrame((f) => {
    if (!counting) return;
    received += 1;
    const s = seen.get(f.compid);
    if (!s) {
      seen.set(f.compid, { last: f.seq, steps: 1 });
    } else {
      s.steps += ((f.seq - s.last) & 0xff) || 256;
      s.last = f.seq;
    }
  });
  const start = Date.now();
  console.log('COUNTING');
  await sleep(seconds * 1000);
  counting = false;
  const elapsed = (Date.now() - start) / 1000;
  let published = 0;
  for (const s of seen.values()) published += s.steps;
  console.log('COUNTED');
  console.log(`received ${received} published ${published} ratio ${(received / published).toFixed(4)}`
    + ` rate ${(received / elapsed).toFixed(0)}/s over ${elapsed.toFixed(1)} s, ${refused} refused`);
  for (const [id] of PUBLISHERS) await link.command(511, 1, 0, [id, 0]);
  clearInterval(beat);
  link.close();
  process.exit(refused === 0 ? 0 : 1);
}

main().catch((e) => { console.error(e); process.exit(2); });
