#!/usr/bin/env node
'use strict';
// End-to-end run of the payload's status messages, for the system test: MAV_CMD_REQUEST_MESSAGE
// for each of the 52 status ids and components 0, 100, 101 and 154, then
// MAV_CMD_SET_MESSAGE_INTERVAL starting a dialect status and -1 stopping it.
//   node e2e_status.js --bind HOST:0 --payload HOST:PORT
// With no device reporting, a request is answered ACCEPTED with one frame per record of the
// component asked (0: every record), the dialect messages carrying their defaults; a message
// with nothing to send (no disk, pose, KLV telemetry or tracker state) and a component the
// message is not published for are answered UNSUPPORTED. Prints PASS/FAIL lines; exits 0 when
// all passed.
const {
  GroundLink, sleep, option, firstAnswer, Checks,
} = require('./link');

// Every command here is answered: the wait ends with the ACK, and its bound only matters on a
// loaded machine, where the first answers took more than 2 s.
const ACK_WAIT_MS = 10000;

const { PUBLISHERS, NO_DATA } = require('./status_table');

async function main() {
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  const checks = new Checks();
  const check = checks.check.bind(checks);
  await link.open();
  const beat = setInterval(() => { link.heartbeat().catch(() => {}); }, 500);
  const first = await firstAnswer(link);
  check('payload answers', first !== null);
  if (!first) {
    clearInterval(beat);
    link.close();
    process.exit(1);
  }
  check('52 status publishers listed', PUBLISHERS.length === 52);
  // The periodic defaults off first, so that every frame of a request is the request's.
  const PERIODIC = [259, 261, 262, 265, 269, 270, 280, 281, 283, 285];
  for (const id of PERIODIC) {
    const ack = link.waitAck(511, ACK_WAIT_MS);
    await link.command(511, 1, 0, [id, -1]);
    const a = await ack;
    check(`periodic ${id} stopped`, a !== null && a.data.result === 0);
  }
  await sleep(300);

  for (const [id, components] of PUBLISHERS) {
    for (const target of [0, 100, 101, 154]) {
      const records = components.filter((c) => target === 0 || c === target);
      const expected = NO_DATA.has(id) ? [] : records;
      const frames = [];
      const stop = link.onFrame((f) => { if (f.msgid === id) frames.push(f.compid); });
      const ack = link.waitAck(512, ACK_WAIT_MS);
      await link.command(512, 1, target, [id]);
      const a = await ack;
      // Status frames go out before the ACK; a little more for stragglers.
      await sleep(30);
      stop();
      const result = expected.length > 0 ? 0 : 3;
      const got = frames.sort().join(',');
      check(`request ${id} from ${target}`,
        a !== null && a.data.result === result && got === expected.join(','),
        `${a ? `result ${a.data.result}` : 'no ACK'}, frames from [${got}]`);
    }
  }

  // A dialect status on a period, then stopped.
  const counted = (id, ms) => new Promise((resolve) => {
    let n = 0;
    const stop = link.onFrame((f) => { if (f.msgid === id) n += 1; });
    setTimeout(() => { stop(); resolve(n); }, ms);
  });
  let ack = link.waitAck(511, ACK_WAIT_MS);
  await link.command(511, 1, 154, [65100, 100000]);
  let a = await ack;
  check('interval of 65100 set', a !== null && a.data.result === 0);
  const running = await counted(65100, 1000);
  // Started (10 a second asked; never more than that, and a loaded machine delivers fewer: 4
  // at a load of 270 on 15 cores). The stop below is told from a start by silence.
  check('65100 periodic', running >= 1 && running <= 15, `${running} frames in 1 s`);
  ack = link.waitAck(511, ACK_WAIT_MS);
  await link.command(511, 1, 154, [65100, -1]);
  a = await ack;
  check('interval of 65100 stopped', a !== null && a.data.result === 0);
  await sleep(200);
  const stopped = await counted(65100, 1000);
  check('65100 silent', stopped === 0, `${stopped} frames in 1 s`);
  checks.finish(link, beat);
}

main().catch((e) => { console.error(e); process.exit(2); });
