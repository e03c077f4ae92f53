#!/usr/bin/env node
'use strict';
// Prints what the payload sends, and the ACK of one MAV_CMD_REQUEST_MESSAGE.
//   node ping.js [--listen 127.0.0.1:14550] [--payload 127.0.0.1:14555] [--seconds 5]
//                [--request 280]
// With the README's deployment the payload sends to 127.0.0.1:14550 and listens on 14555.
const { GroundLink, common, sleep, option } = require('./link');

async function main() {
  const link = new GroundLink(option('listen', '127.0.0.1:14550'), option('payload', '127.0.0.1:14555'));
  const seconds = Number(option('seconds', '5'));
  const request = Number(option('request', '280'));
  link.onFrame((f) => {
    const detail = f.msgid === common.CommandAck.MSG_ID
      ? ` command=${f.data.command} result=${f.data.result}` : '';
    console.log(`${(f.at / 1000).toFixed(3)} ${f.sysid}:${f.compid} seq=${f.seq} ${f.name}${detail}`);
  });
  await link.open();
  await link.heartbeat();
  const ack = link.waitAck(512, 2000);
  await link.command(512, 0, 0, [request]);
  const answer = await ack;
  console.log(answer ? `ACK of REQUEST_MESSAGE ${request}: result ${answer.data.result} from component ${answer.compid}`
    : `no ACK of REQUEST_MESSAGE ${request} within 2 s`);
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    await link.heartbeat();
    await sleep(1000);
  }
  console.log(`CRC errors: ${link.crcErrors}`);
  link.close();
  process.exit(answer ? 0 : 1);
}

main().catch((e) => { console.error(e); process.exit(2); });
