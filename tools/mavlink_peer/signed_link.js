#!/usr/bin/env node
'use strict';
// A ground station that signs with node-mavlink (its own SHA-256 signing, not the payload's),
// against a link that has the same key: sends signed COMMAND_LONGs until one is acknowledged,
// then one unsigned (the payload's test reads its refusal in the link's log); every frame from the payload must bear a signature node-mavlink accepts
// for the key. One PASS/FAIL line per check; exit 0 when all passed.
//   node signed_link.js --bind HOST:0 --payload HOST:PORT --key HEX64 [--link 1] [--command 33111]
const dgram = require('dgram');
const {
  MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV2, common,
} = require('node-mavlink');
const { MSG_ID_MAGIC_NUMBER } = require('mavlink-mappings');
const { parseEndpoint, option, sleep } = require('./link');

async function main() {
  const key = Buffer.from(option('key', ''), 'hex');
  if (key.length !== 32) throw new Error('--key wants 64 hexadecimal digits');
  const linkId = Number(option('link', '1'));
  const commandId = Number(option('command', '33111'));
  const bind = parseEndpoint(option('bind', '127.0.0.1:0'));
  const payload = parseEndpoint(option('payload', '127.0.0.1:14555'));

  const frames = [];
  const socket = dgram.createSocket('udp4');
  const splitter = new MavLinkPacketSplitter({}, { magicNumbers: MSG_ID_MAGIC_NUMBER });
  splitter.pipe(new MavLinkPacketParser()).on('data', (packet) => frames.push(packet));
  socket.on('message', (datagram) => splitter.write(datagram));
  await new Promise((resolve) => socket.bind(bind.port, bind.host, resolve));

  let seq = 0;
  let lastStamp = 0;
  const send = (signed) => {
    const c = new common.CommandLong();
    c.targetSystem = 1;
    c.targetComponent = 0;
    c.command = commandId;
    const protocol = new MavLinkProtocolV2(255, 190, signed ? MavLinkProtocolV2.IFLAG_SIGNED : 0);
    let bytes = protocol.serialize(c, seq++ & 0xff);
    if (signed) {
      // Milliseconds would repeat within one; the stream's timestamps must rise.
      lastStamp = Math.max(Date.now(), lastStamp + 1);
      bytes = protocol.sign(bytes, linkId, key, lastStamp);
    }
    return new Promise((resolve, reject) => {
      socket.send(bytes, payload.port, payload.host, (e) => (e ? reject(e) : resolve()));
    });
  };
  const acked = () => frames.some((p) => p.header.msgid === common.CommandAck.MSG_ID);

  const results = [];
  const check = (name, ok, detail = '') => {
    results.push(ok);
    console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail ? `: ${detail}` : ''}`);
  };

  for (let i = 0; i < 50 && !acked(); ++i) {
    await send(true);
    await sleep(100);
  }
  check('signed command answered', acked());
  // Once the link answers: sent before, on a slow machine, it could be lost before the link
  // listened, and its refusal never seen.
  await send(false);
  const signedGood = frames.filter((p) => p.signature && p.signature.matches(key)).length;
  check('every frame back signed with the key', frames.length > 0 && signedGood === frames.length,
    `${signedGood} of ${frames.length}`);
  socket.close();
  process.exit(results.every((ok) => ok) ? 0 : 1);
}

main().catch((e) => { console.error(e); process.exit(2); });
