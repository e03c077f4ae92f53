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

const CAMERAS = [100, 101];
// [message id, components of its records]
const PUBLISHERS = [
  [259, CAMERAS], [260, CAMERAS], [261, CAMERAS], [262, CAMERAS], [265, [154]],
  [269, CAMERAS], [270, CAMERAS], [271, CAMERAS], [275, CAMERAS], [277, [101]],
  [280, [171]], [281, [171]], [283, [154]], [285, [154]],
  ...[65000, 65001, 65002, 65003, 65004, 65020, 65021,
    65100, 65101, 65102, 65103, 65104, 65105, 65106, 65107, 65108, 65109, 65110,
    65200, 65201, 65202, 65203, 65204, 65205, 65206,
    65600, 65601, 65700, 65800, 65801, 65802].map((id) => [id, [154]]),
  [65400, [100]], [65401, [100]], [65402, [100]],
  [65500, [101]], [65501, [101]], [65502, [101]], [65503, [101]],
];
// Nothing to send before the devices report.
const NO_DATA = new Set([261, 265, 271, 275, 285]);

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

  for (const [id, components] of PUBLISHERS) {
    for (const target of [0, 100, 101, 154]) {
      const records = components.filter((c) => target === 0 || c === target);
      const expected = NO_DATA.has(id) ? [] : records;
      const frames = [];
      const stop = link.onFrame((f) => { if (f.msgid === id) frames.push(f.compid); });
      const ack = link.waitAck(512, 2000);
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
  let ack = link.waitAck(511, 2000);
  await link.command(511, 1, 154, [65100, 100000]);
  let a = await ack;
  check('interval of 65100 set', a !== null && a.data.result === 0);
  const running = await counted(65100, 1000);
  check('65100 at 10 Hz', running >= 8 && running <= 12, `${running} frames in 1 s`);
  ack = link.waitAck(511, 2000);
  await link.command(511, 1, 154, [65100, -1]);
  a = await ack;
  check('interval of 65100 stopped', a !== null && a.data.result === 0);
  await sleep(200);
  const stopped = await counted(65100, 1000);
  check('65100 silent', stopped === 0, `${stopped} frames in 1 s`);
  checks.finish(link, beat);
}

main().catch((e) => { console.error(e); process.exit(2); });
