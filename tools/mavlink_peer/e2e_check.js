#!/usr/bin/env node
'use strict';
// End-to-end checks of the payload's MAVLink side, run by the system test against the
// deployed transport and manager:
//   node e2e_check.js --bind HOST:0 --payload HOST:PORT [--refused 42] [--filtered 2000]
//     (the payload must take commands from systems 255 and 1, as deployed, and answer those of
//     the refused system DENIED)
//   node e2e_check.js --bind HOST:0 --payload HOST:PORT --round-trips N [--echo] [--pace-ms MS]
//     (ACK latency figures; with --echo, to an echo of the command instead of its ACK; with
//     --pace-ms, one trip every MS milliseconds instead of back to back)
// Prints one line per check and exits 0 when all passed.
const {
  GroundLink, common, sleep, option, Checks,
} = require('./link');

const checks = new Checks();
const check = checks.check.bind(checks);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Sequential COMMAND_LONG round trips: to the ACK, or with `echo` to the same frame coming back
// (the transport's echo component, the reference path).
async function roundTrips(link, n, echo, paceMs) {
  const micros = [];
  for (let i = 0; i < n; i += 1) {
    if (paceMs > 0) await sleep(paceMs);
    const answer = echo ? link.waitFrame((f) => f.msgid === common.CommandLong.MSG_ID, 1000)
      : link.waitAck(511, 1000);
    const t0 = process.hrtime.bigint();
    await link.command(511, 1, 0, [9999]);
    if (await answer) micros.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  micros.sort((x, y) => x - y);
  console.log(`round trips: ${micros.length}/${n} answered, p50 ${percentile(micros, 50).toFixed(1)} us, `
    + `p99 ${percentile(micros, 99).toFixed(1)} us`);
  return micros.length === n;
}

async function main() {
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  const refused = Number(option('refused', '42'));
  const filtered = Number(option('filtered', '2000'));
  const frames = [];
  link.onFrame((f) => frames.push(f));
  await link.open();
  const beat = setInterval(() => { link.heartbeat().catch(() => {}); }, 200);

  // The payload answers once the link learned us and the manager's pipeline runs.
  const echo = process.argv.includes('--echo');
  const deadline = Date.now() + 30000;
  let first = null;
  while (!first && Date.now() < deadline) {
    const answer = echo ? link.waitFrame((f) => f.msgid === common.CommandLong.MSG_ID, 300)
      : link.waitAck(511, 300);
    await link.command(511, 1, 0, [9999]);
    first = await answer;
  }
  check('payload answers', first !== null);
  if (!first) {
    clearInterval(beat);
    link.close();
    console.log(`0 passed, ${checks.results.length} failed`);
    process.exit(1);
  }

  const rounds = Number(option('round-trips', '0'));
  if (rounds > 0) {
    const ok = await roundTrips(link, rounds, echo, Number(option('pace-ms', '0')));
    clearInterval(beat);
    link.close();
    process.exit(ok ? 0 : 1);
  }

  const expectAck = async (name, id, sys, comp, params, asInt, result, from, sender = {}) => {
    const ack = link.waitAck(id, 1500);
    await link.command(id, sys, comp, params, { asInt, ...sender });
    const a = await ack;
    check(name, a !== null && a.data.result === result && a.compid === from
      && a.data.targetSystem === (sender.sysid || 255),
    a ? `result ${a.data.result} from ${a.compid}` : 'no ACK');
  };
  const expectSilence = async (name, id, sys, comp, params, asInt, sender = {}) => {
    const ack = link.waitAck(id, 700);
    await link.command(id, sys, comp, params, { asInt, ...sender });
    const a = await ack;
    check(name, a === null, a ? `answered ${a.data.result} from ${a.compid}` : '');
  };

  await expectAck('COMMAND_LONG 512 for GIMBAL_DEVICE_INFORMATION, broadcast', 512, 1, 0, [283], false, 0, 154);
  await expectAck('COMMAND_INT 512 for GIMBAL_MANAGER_INFORMATION to 171', 512, 1, 171, [280], true, 0, 171);
  await expectAck('COMMAND_LONG 521 to camera 100', 521, 1, 100, [1], false, 0, 100);
  await expectAck('COMMAND_INT 521 to camera 101', 521, 0, 101, [1], true, 0, 101);
  await expectAck('COMMAND_LONG 511 for an unknown message', 511, 1, 0, [9999, 1000], false, 2, 154);
  await expectAck('COMMAND_INT filtered, for us', filtered, 1, 0, [], true, 3, 154);
  await expectSilence('COMMAND_LONG for system 2', 511, 2, 0, [281, 100000], false);
  await expectSilence('COMMAND_INT for system 2', 511, 2, 0, [281, 100000], true);
  await expectSilence('COMMAND_INT filtered, for system 2', filtered, 2, 0, [], true);
  await expectSilence('COMMAND_LONG for component 1', 511, 1, 1, [281, 100000], false);
  await expectAck(`COMMAND_LONG from refused system ${refused}: DENIED`, 512, 1, 0, [283], false, 2,
    154, { sysid: refused, compid: 190 });
  await expectAck('COMMAND_LONG from the autopilot (system 1)', 512, 1, 0, [283], false, 0, 154,
    { sysid: 1, compid: 1 });
  const requested = frames.filter((f) => f.msgid === 283 || f.msgid === 280).length;
  check('requested messages arrived', requested >= 2, `${requested}`);

  // Heartbeats: four components at 1 Hz, one burst a second.
  let t0 = Date.now();
  await sleep(3000);
  const window = (msgid, from, to) => frames.filter((f) => f.msgid === msgid && f.at >= from && f.at < to);
  const beats = window(0, t0, Date.now());
  for (const comp of [154, 171, 100, 101]) {
    const n = beats.filter((f) => f.compid === comp && f.sysid === 1).length;
    check(`heartbeats of component ${comp} at 1 Hz`, n >= 2 && n <= 4, `${n} in 3 s`);
  }
  check('four heartbeats a second', beats.length >= 10 && beats.length <= 14, `${beats.length} in 3 s`);
  // The state says what is heard: with no gimbal and no camera behind the pair, only the gimbal
  // manager (the payload's own component) is ACTIVE (4); the others are CRITICAL (5).
  const wellFormed = beats.every((f) => f.data.mavlinkVersion === 3 && f.data.autopilot === 8
    && f.data.systemStatus === (f.compid === 171 ? 4 : 5) && f.data.type === (f.compid >= 154 ? 26 : 30));
  check('heartbeat fields (type, autopilot, state, version)', wellFormed,
    [...new Set(beats.map((f) => `${f.compid}:${f.data.systemStatus}`))].join(' '));

  // GIMBAL_MANAGER_STATUS at 5 Hz, then 10 Hz after SET_MESSAGE_INTERVAL.
  const slow = window(281, t0 + 500, t0 + 2500).length;
  check('GIMBAL_MANAGER_STATUS at 5 Hz', slow >= 8 && slow <= 12, `${slow} in 2 s`);
  await expectAck('SET_MESSAGE_INTERVAL 281 at 100 ms', 511, 1, 171, [281, 100000], false, 0, 171);
  t0 = Date.now();
  await sleep(2500);
  const fast = window(281, t0 + 250, t0 + 2250).length;
  check('GIMBAL_MANAGER_STATUS at 10 Hz', fast >= 17 && fast <= 23, `${fast} in 2 s`);

  // Hostile intervals: an infinite one is refused, a huge one is bounded at an hour (so the
  // status stops for that long instead of the schedule spinning).
  await expectAck('SET_MESSAGE_INTERVAL 281 at +infinity: DENIED', 511, 1, 171, [281, Infinity],
    false, 2, 171);
  await expectAck('SET_MESSAGE_INTERVAL 281 at 5e12 us', 511, 1, 171, [281, 5e12], false, 0, 171);
  t0 = Date.now();
  await sleep(1500);
  const held = window(281, t0 + 250, Date.now()).length;
  check('GIMBAL_MANAGER_STATUS after 5e12 us: none within the hour', held === 0, `${held}`);

  // Sequences: every frame of one component, whatever sent it, continues one counter.
  const byComponent = new Map();
  for (const f of frames.filter((x) => x.sysid === 1)) {
    if (!byComponent.has(f.compid)) byComponent.set(f.compid, []);
    byComponent.get(f.compid).push(f.seq);
  }
  for (const [comp, seqs] of byComponent) {
    let gaps = 0;
    for (let i = 1; i < seqs.length; i += 1) if (((seqs[i - 1] + 1) & 0xff) !== seqs[i]) gaps += 1;
    check(`unbroken sequence of component ${comp}`, gaps === 0, `${seqs.length} frames, ${gaps} gaps`);
  }
  checks.finish(link, beat);
}

main().catch((e) => { console.error(e); process.exit(2); });
