'use strict';
// A MAVLink ground-station endpoint over UDP for the payload's tests and tools: every datagram
// goes through node-mavlink's splitter (which checks each frame's CRC with the message's CRC
// extra) and parser; frames are sent as MAVLink 2 with one sequence counter per sender.
const dgram = require('dgram');
const {
  MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV2, minimal, common,
} = require('node-mavlink');
const { MSG_ID_MAGIC_NUMBER } = require('mavlink-mappings');
const dialect = require('./dialect');

// A reader that has read enough (`node ping.js | head -3`) closes the output: every tool of this
// folder then ends quietly, as a pipe's writer should, instead of throwing on the next line.
process.stdout.on('error', (e) => {
  if (e.code === 'EPIPE') process.exit(0);
  throw e;
});

const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY, ...dialect.REGISTRY };
const MAGIC_NUMBERS = { ...MSG_ID_MAGIC_NUMBER, ...dialect.MAGIC_NUMBERS };

function parseEndpoint(text) {
  const colon = text.lastIndexOf(':');
  if (colon < 0) throw new Error(`expected HOST:PORT, got '${text}'`);
  return { host: text.slice(0, colon), port: Number(text.slice(colon + 1)) };
}

class GroundLink {
  // bind: 'HOST:PORT' of this end (port 0: any); payload: 'HOST:PORT' of the payload's link.
  constructor(bind, payload) {
    this.bind = parseEndpoint(bind);
    this.payload = parseEndpoint(payload);
    this.crcErrors = 0;
    this.sequences = new Map();
    this.listeners = [];
    this.socket = dgram.createSocket('udp4');
    this.splitter = new MavLinkPacketSplitter({}, {
      onCrcError: () => { this.crcErrors += 1; },
      magicNumbers: MAGIC_NUMBERS,
    });
    const parser = this.splitter.pipe(new MavLinkPacketParser());
    parser.on('data', (packet) => this.deliver(packet));
    this.socket.on('message', (datagram) => this.splitter.write(datagram));
  }

  open() {
    return new Promise((resolve, reject) => {
      this.socket.once('error', reject);
      this.socket.bind(this.bind.port, this.bind.host, () => resolve());
    });
  }

  close() {
    this.socket.close();
  }

  get invalidFrames() {
    return this.splitter.invalidPackages;
  }

  get unknownFrames() {
    return this.splitter.unknownPackagesCount;
  }

  deliver(packet) {
    const clazz = REGISTRY[packet.header.msgid];
    const frame = {
      msgid: packet.header.msgid,
      sysid: packet.header.sysid,
      compid: packet.header.compid,
      seq: packet.header.seq,
      name: clazz ? clazz.MSG_NAME : `#${packet.header.msgid}`,
      data: clazz ? packet.protocol.data(packet.payload, clazz) : null,
      at: Date.now(),
    };
    for (const listener of this.listeners) listener(frame);
  }

  onFrame(listener) {
    this.listeners.push(listener);
    return () => { this.listeners = this.listeners.filter((l) => l !== listener); };
  }

  send(message, sysid = 255, compid = 190) {
    const key = `${sysid}:${compid}`;
    const seq = this.sequences.get(key) || 0;
    this.sequences.set(key, (seq + 1) & 0xff);
    const bytes = new MavLinkProtocolV2(sysid, compid).serialize(message, seq);
    return new Promise((resolve, reject) => {
      this.socket.send(bytes, this.payload.port, this.payload.host, (e) => (e ? reject(e) : resolve()));
    });
  }

  heartbeat(sysid = 255, compid = 190) {
    const hb = new minimal.Heartbeat();
    hb.type = minimal.MavType.GCS;
    hb.autopilot = minimal.MavAutopilot.INVALID;
    hb.systemStatus = minimal.MavState.ACTIVE;
    hb.mavlinkVersion = 3;
    return this.send(hb, sysid, compid);
  }

  // A COMMAND_LONG (or COMMAND_INT when asInt) with params [p1..p7].
  command(id, targetSystem, targetComponent, params = [], { asInt = false, sysid = 255, compid = 190 } = {}) {
    const p = [...params, 0, 0, 0, 0, 0, 0, 0].slice(0, 7);
    const c = asInt ? new common.CommandInt() : new common.CommandLong();
    c.targetSystem = targetSystem;
    c.targetComponent = targetComponent;
    c.command = id;
    [c._param1, c._param2, c._param3, c._param4] = p.slice(0, 4);
    if (asInt) {
      c.frame = 0;
      c._param5 = Math.trunc(p[4]);
      c._param6 = Math.trunc(p[5]);
    } else {
      c._param5 = p[4];
      c._param6 = p[5];
    }
    c._param7 = p[6];
    return this.send(c, sysid, compid);
  }

  // The first frame for which `match` holds within `ms`, or null.
  waitFrame(match, ms) {
    return new Promise((resolve) => {
      const stop = this.onFrame((f) => {
        if (match(f)) {
          clearTimeout(timer);
          stop();
          resolve(f);
        }
      });
      const timer = setTimeout(() => { stop(); resolve(null); }, ms);
    });
  }

  // The first COMMAND_ACK for `command` within `ms`, or null.
  waitAck(command, ms) {
    return this.waitFrame((f) => f.msgid === common.CommandAck.MSG_ID && f.data.command === command, ms);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The value after --name on the command line, or the fallback.
function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The payload answers once its link learned us and the manager's pipeline runs: sends commands
// no dialect defines (each try its own id, 33000 and up, answered UNSUPPORTED and changing
// nothing) until one is acknowledged, for at most `ms`. The ACK, or null. Each try has an id of
// its own so that a late answer to an earlier try is never taken for the answer to a command a
// script sends next.
async function firstAnswer(link, ms = 30000) {
  const deadline = Date.now() + ms;
  for (let attempt = 0; Date.now() < deadline; ++attempt) {
    const probe = 33000 + (attempt % 1000);
    const answer = link.waitAck(probe, 300);
    await link.command(probe, 1, 0, []);
    const a = await answer;
    if (a) return a;
  }
  return null;
}

// One PASS/FAIL line per check. `finish` adds the checks of every frame the link received,
// closes it and exits: 0 when every check passed.
class Checks {
  constructor() { this.results = []; }

  check(name, ok, detail = '') {
    this.results.push(ok);
    console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail ? `: ${detail}` : ''}`);
  }

  finish(link, beat) {
    this.check('every CRC good', link.crcErrors === 0 && link.invalidFrames === 0,
      `${link.crcErrors} CRC errors, ${link.invalidFrames} invalid`);
    this.check('only known messages', link.unknownFrames === 0, `${link.unknownFrames} unknown`);
    clearInterval(beat);
    link.close();
    const failed = this.results.filter((ok) => !ok).length;
    console.log(`${this.results.length - failed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
  }
}

module.exports = {
  GroundLink, REGISTRY, common, minimal, dialect, sleep, parseEndpoint, option, firstAnswer, Checks,
};
