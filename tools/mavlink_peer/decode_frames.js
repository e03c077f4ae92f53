#!/usr/bin/env node
'use strict';
// Decodes a file of MAVLink frames as they go on the wire (concatenated) with node-mavlink and
// prints one line per frame: "ID@COMPONENT len=N field=value ..." (fields in node-mavlink's
// order; floats with 6 significant digits, texts quoted, uint64 in decimal), then one line
// "frames=N crcErrors=N unknown=N". Used by the status tests to check frames field by field
// against an independent decoder.
const fs = require('fs');
const { Readable } = require('stream');
const { MavLinkPacketSplitter, MavLinkPacketParser } = require('node-mavlink');
const { MSG_ID_MAGIC_NUMBER } = require('mavlink-mappings');
const { REGISTRY, dialect } = require('./link');

function format(value, type) {
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'string') return JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map((v) => format(v, type)).join(',')}]`;
  if (typeof value === 'number') {
    if (Number.isNaN(value)) return 'nan';
    if (type && type.startsWith('float')) return String(Number(value.toPrecision(6)));
    return String(value);
  }
  return String(value);
}

async function main() {
  const file = process.argv[2];
  if (!file) throw new Error('usage: decode_frames.js FILE');
  const counts = { frames: 0, crcErrors: 0 };
  const splitter = new MavLinkPacketSplitter({}, {
    onCrcError: () => { counts.crcErrors += 1; },
    magicNumbers: { ...MSG_ID_MAGIC_NUMBER, ...dialect.MAGIC_NUMBERS },
  });
  const parser = splitter.pipe(new MavLinkPacketParser());
  const lines = [];
  parser.on('data', (packet) => {
    counts.frames += 1;
    const clazz = REGISTRY[packet.header.msgid];
    let line = `${packet.header.msgid}@${packet.header.compid} len=${packet.header.payloadLength}`;
    if (clazz) {
      const data = packet.protocol.data(packet.payload, clazz);
      for (const field of clazz.FIELDS) {
        line += ` ${field.name}=${format(data[field.name], field.type)}`;
      }
    } else {
      line += ' unknown';
    }
    lines.push(line);
  });
  const done = new Promise((resolve) => parser.on('end', resolve));
  Readable.from([fs.readFileSync(file)]).pipe(splitter);
  await done;
  for (const line of lines) console.log(line);
  console.log(`frames=${counts.frames} crcErrors=${counts.crcErrors} unknown=${splitter.unknownPackagesCount}`);
}

main().catch((e) => { console.error(e.message); process.exit(1); });
