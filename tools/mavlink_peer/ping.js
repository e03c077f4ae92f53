#!/usr/bin/env node
'use strict';
// Prints what the payload sends, each message with its fields, and the ACK of one
// MAV_CMD_REQUEST_MESSAGE.
//   node ping.js [--listen 127.0.0.1:14550] [--payload 127.0.0.1:14555] [--seconds 5]
//                [--request 280]
// With the README's deployment the payload sends to 127.0.0.1:14550 and listens on 14555.
const { GroundLink, common, sleep, option } = require('./link');

// One field as text: floats to 4 decimals, arrays in brackets, text without its padding.
function formatValue(v) {
  if (Array.isArray(v)) return `[${v.map(formatValue).join(',')}]`;
  if (typeof v === 'number' && !Number.isInteger(v)) return Number.isFinite(v) ? String(Number(v.toFixed(4))) : String(v);
  if (typeof v === 'string') return JSON.stringify(v.replace(/\0+$/, ''));
  return String(v);
}

function formatFields(data) {
  if (!data) return '';
  return Object.keys(data).map((k) => ` ${k}=${formatValue(data[k])}`).join('');
}

async function main() {
  const link = new GroundLink(option('listen', '127.0.0.1:14550'), option('payload', '127.0.0.1:14555'));
  const seconds = Number(option('seconds', '5'));
  const request = Number(option('request', '280'));
  link.onFrame((f) => {
    console.log(`${(f.at / 1000).toFixed(3)} ${f.sysid}:${f.compid} seq=${f.seq} ${f.name}${formatFields(f.data)}`);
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
