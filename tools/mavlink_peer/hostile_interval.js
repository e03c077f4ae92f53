#!/usr/bin/env node
'use strict';
// The status path at rest before and after hostile message intervals: waits until the payload
// answers, prints "REST" and stays quiet (heartbeats only) for --seconds, then sends
// MAV_CMD_SET_MESSAGE_INTERVAL of 5e12 us for GIMBAL_MANAGER_STATUS (281), of +infinity for
// GIMBAL_MANAGER_INFORMATION (280) and MAV_CMD_VIDEO_START_CAPTURE with a status frequency of
// 1e-9 Hz for camera 100, prints their ACKs and "HOSTILE", and stays quiet as long again
// before printing "DONE". The caller measures the payload's CPU between the markers.
//   node hostile_interval.js --bind HOST:0 --payload HOST:PORT [--seconds 10]
const { GroundLink, sleep, option, firstAnswer } = require('./link');

const RESULTS = ['ACCEPTED', 'TEMPORARILY_REJECTED', 'DENIED', 'UNSUPPORTED', 'FAILED'];

async function main() {
  const seconds = Number(option('seconds', '10'));
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  await link.open();
  const beat = setInterval(() => { link.heartbeat().catch(() => {}); }, 1000);
  if (!(await firstAnswer(link))) {
    console.log('payload does not answer');
    process.exit(1);
  }
  await sleep(1000);
  console.log('REST');
  await sleep(seconds * 1000);
  console.log('RESTED');
  const ask = async (name, id, target, params) => {
    const ack = link.waitAck(id, 2000);
    await link.command(id, 1, target, params);
    const a = await ack;
    console.log(`${name}: ${a ? RESULTS[a.data.result] || a.data.result : 'no ACK'}`);
    return a !== null;
  };
  let answered = await ask('SET_MESSAGE_INTERVAL 281 5e12 us', 511, 0, [281, 5e12]);
  answered = await ask('SET_MESSAGE_INTERVAL 280 +inf', 511, 0, [280, Infinity]) && answered;
  answered = await ask('VIDEO_START_CAPTURE status at 1e-9 Hz', 2500, 100, [0, 1e-9, 0])
    && answered;
  await sleep(1000);
  console.log('HOSTILE');
  await sleep(seconds * 1000);
  console.log('DONE');
  clearInterval(beat);
  link.close();
  process.exit(answered ? 0 : 1);
}

main().catch((e) => { console.error(e); process.exit(2); });
