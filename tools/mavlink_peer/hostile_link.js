#!/usr/bin/env node
'use strict';
// Tries the radio link as a hostile peer would, against a running payload, and prints one
// PASS/FAIL line per check with what it measured:
// - three bytes "FD FF 00" from another address at 20 Hz while the station sends 30 commands;
// - one heartbeat from a fresh address, then the bytes that address receives in 3 s;
// - one PING of a system that is not accepted (77) from a fresh address, and the bytes back;
// - 40 heartbeat-only senders, then a station on a new address that talks;
// - 64 source ports of another address (--other-host, 127.0.0.2) sending PINGs, then the
//   station's answers;
// - DO_GIMBAL_MANAGER_PITCHYAW with pitch -1e30, -100 and +60, and the published limits.
//   node hostile_link.js [--payload HOST:PORT (127.0.0.1:14555)] [--host 127.0.0.1]
const dgram = require('dgram');
const { MavLinkProtocolV2 } = require('node-mavlink');
const { GroundLink, common, sleep, option, firstAnswer, Checks } = require('./link');

const PAYLOAD = option('payload', '127.0.0.1:14555');
const HOST = option('host', '127.0.0.1');
const OTHER_HOST = option('other-host', '127.0.0.2');
const RESULTS = ['ACCEPTED', 'TEMPORARILY_REJECTED', 'DENIED', 'UNSUPPORTED', 'FAILED'];

function rawSocket(host = HOST) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.bind(0, host, () => resolve(s));
  });
}

// A PING of system `sysid` as bytes: 21 bytes on the wire.
function pingBytes(sysid) {
  const p = new common.Ping();
  p.timeUsec = 123456n;
  p.seq = 7;
  p.targetSystem = 0;
  p.targetComponent = 0;
  return new MavLinkProtocolV2(sysid, 1).serialize(p, 0);
}

async function acked(link, command, target, params) {
  const answer = link.waitAck(command, 1500);
  await link.command(command, 1, target, params);
  const a = await answer;
  return a ? a.data.result : -1;
}

async function main() {
  const checks = new Checks();
  const station = new GroundLink(`${HOST}:0`, PAYLOAD);
  await station.open();
  const beat = setInterval(() => { station.heartbeat().catch(() => {}); }, 1000);
  if (!(await firstAnswer(station))) {
    console.log('payload does not answer');
    process.exit(2);
  }
  const payloadHost = PAYLOAD.slice(0, PAYLOAD.lastIndexOf(':'));
  const payloadPort = Number(PAYLOAD.slice(PAYLOAD.lastIndexOf(':') + 1));

  // 1. False starts from another address.
  const noisy = await rawSocket();
  const noise = setInterval(() => noisy.send(Buffer.from([0xfd, 0xff, 0x00]), payloadPort, payloadHost), 50);
  let answered = 0;
  for (let i = 0; i < 30; i += 1) {
    if ((await acked(station, 511, 0, [9999])) >= 0) answered += 1;
  }
  clearInterval(noise);
  checks.check('commands answered beside "FD FF 00" at 20 Hz', answered === 30, `${answered}/30`);

  // 2. One heartbeat from a fresh address: what comes back.
  const victim = await rawSocket();
  let reflected = 0;
  victim.on('message', (m) => { reflected += m.length; });
  const hbLink = new GroundLink(`${HOST}:0`, PAYLOAD);
  await hbLink.open();
  // The heartbeat goes out of the victim's own socket: its bytes, its address.
  hbLink.socket.close();
  hbLink.socket = victim;
  await hbLink.heartbeat(254, 190);
  await sleep(3000);
  checks.check('one 21-byte heartbeat brings at most 63 bytes', reflected <= 63, `${reflected} bytes in 3 s`);

  // 2b. One PING of a system that is not accepted: a reflector only within 3x its bytes.
  const pinged = await rawSocket();
  let pingReflected = 0;
  pinged.on('message', (m) => { pingReflected += m.length; });
  const ping = pingBytes(77);
  pinged.send(ping, payloadPort, payloadHost);
  await sleep(3000);
  checks.check(`one ${ping.length}-byte PING of system 77 brings at most ${3 * ping.length} bytes`,
    pingReflected <= 3 * ping.length, `${pingReflected} bytes in 3 s`);
  pinged.close();

  // 3. Strangers fill the peer table; a station that talks still gets answers.
  const strangers = [];
  for (let i = 0; i < 40; i += 1) {
    const s = new GroundLink(`${HOST}:0`, PAYLOAD);
    await s.open();
    await s.heartbeat(200, 1 + i);
    strangers.push(s);
  }
  const late = new GroundLink(`${HOST}:0`, PAYLOAD);
  await late.open();
  let lateAnswers = 0;
  for (let i = 0; i < 10; i += 1) {
    if ((await acked(late, 511, 0, [9999])) >= 0) lateAnswers += 1;
  }
  checks.check('a station after 40 heartbeat-only senders is answered', lateAnswers === 10, `${lateAnswers}/10`);
  for (const s of strangers) s.close();
  late.close();

  // 3b. One other address cycling 64 source ports never pushes the station out.
  for (let i = 0; i < 64; i += 1) {
    const s = await rawSocket(OTHER_HOST);
    await new Promise((resolve) => s.send(pingBytes(77), payloadPort, payloadHost, resolve));
    s.close();
  }
  let stationAnswers = 0;
  for (let i = 0; i < 10; i += 1) {
    if ((await acked(station, 511, 0, [9999])) >= 0) stationAnswers += 1;
  }
  checks.check('the station is answered after 64 ports of another address',
    stationAnswers === 10, `${stationAnswers}/10`);

  // 4. Gimbal angles outside the gimbal's limits.
  await acked(station, 1001, 171, [-2, -2, -1, -1, 0, 0, NaN]);
  for (const pitch of [-1e30, -100, 60]) {
    const r = await acked(station, 1000, 171, [pitch, 0, NaN, NaN, 0, 0, NaN]);
    checks.check(`pitch ${pitch} refused`, r === 2, RESULTS[r] || String(r));
  }
  const infoAnswer = station.waitFrame((f) => f.msgid === 280, 3000);
  await station.command(512, 1, 171, [280]);
  const info = await infoAnswer;
  const limits = info ? [info.data.pitchMin, info.data.pitchMax, info.data.yawMin, info.data.yawMax] : [];
  checks.check('GIMBAL_MANAGER_INFORMATION limits are numbers', limits.length === 4 && limits.every(Number.isFinite),
    limits.map((v) => (v * 180 / Math.PI).toFixed(1)).join(' '));
  await acked(station, 1000, 171, [0, 0, NaN, NaN, 0, 0, NaN]);

  noisy.close();
  victim.close();
  checks.finish(station, beat);
}

main().catch((e) => { console.error(e); process.exit(2); });
