#!/usr/bin/env node
'use strict';
// Sends one command or one message to the payload and prints the answer.
//   node send.js [options] COMMAND [p1 ... p7]        COMMAND_LONG (COMMAND_INT with --int)
//   node send.js [options] MESSAGE_NAME [field=value ...]
// Options: --payload HOST:PORT (127.0.0.1:14555), --listen HOST:PORT (127.0.0.1:14550),
//   --to COMPONENT (0), --system ID (1), --from SYS:COMP (255:190), --int, --wait MS (2000).
// A command prints its COMMAND_ACK (MAV_CMD_REQUEST_MESSAGE, 512, also the frames it brought);
// a message (common or dialect, by name) prints what the
// payload sends back within --wait, since messages are not answered. "nan" and "inf" are
// accepted as numbers. Examples:
//   node send.js --to 154 60105 20 -10 30 0             turn the gimbal to pan 20, tilt -10 at 30 deg/s
//   node send.js QUILLOMAR_SET_TRACKER_TARGET_MSG trackingPosX=0.5 trackingPosY=0.5 \
//       roiWidth=0.1 roiHeight=0.1 targetCamMask=1 algorithmName=CSRTTrackingAlgo
const { GroundLink, REGISTRY, common } = require('./link');

const RESULTS = ['ACCEPTED', 'TEMPORARILY_REJECTED', 'DENIED', 'UNSUPPORTED', 'FAILED',
  'IN_PROGRESS', 'CANCELLED'];

function parseArgs(argv) {
  const options = {
    payload: '127.0.0.1:14555', listen: '127.0.0.1:14550', to: '0', system: '1', from: '255:190',
    wait: '2000', int: false,
  };
  const rest = [];
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--int') {
      options.int = true;
    } else if (arg.startsWith('--')) {
      const name = arg.slice(2);
      if (!(name in options) || i + 1 >= argv.length) throw new Error(`unknown or empty option ${arg}`);
      options[name] = argv[i += 1];
    } else {
      rest.push(arg);
    }
  }
  if (rest.length === 0) throw new Error('nothing to send: give a command id or a message name');
  return { options, what: rest[0], values: rest.slice(1) };
}

function number(text) {
  const lower = text.toLowerCase();
  if (lower === 'nan') return NaN;
  if (lower === 'inf' || lower === '+inf') return Infinity;
  if (lower === '-inf') return -Infinity;
  const n = Number(text);
  if (text.trim() === '' || Number.isNaN(n)) throw new Error(`'${text}' is not a number`);
  return n;
}

// A message class from its name, with each field=value set by the field's type.
function buildMessage(name, assignments) {
  const clazz = Object.values(REGISTRY).find((c) => c.MSG_NAME === name.toUpperCase());
  if (!clazz) throw new Error(`no message named ${name}`);
  const message = new clazz();
  for (const assignment of assignments) {
    const eq = assignment.indexOf('=');
    if (eq <= 0) throw new Error(`expected field=value, got '${assignment}'`);
    const key = assignment.slice(0, eq);
    const text = assignment.slice(eq + 1);
    const field = clazz.FIELDS.find((f) => f.name === key || f.source === key);
    if (!field) {
      throw new Error(`${clazz.MSG_NAME} has no field ${key} (fields: ${
        clazz.FIELDS.map((f) => f.name).join(', ')})`);
    }
    if (field.type === 'char[]') {
      message[field.name] = text;
    } else if (field.type.endsWith('64_t')) {
      message[field.name] = BigInt(text);
    } else if (field.type.endsWith('[]')) {
      message[field.name] = text.split(',').map(number);
    } else {
      message[field.name] = number(text);
    }
  }
  return message;
}

async function main() {
  const { options, what, values } = parseArgs(process.argv.slice(2));
  const [sysid, compid] = options.from.split(':').map(Number);
  const wait = Number(options.wait);
  const link = new GroundLink(options.listen, options.payload);
  await link.open();
  let ok = true;
  if (/^\d+$/.test(what)) {
    const id = Number(what);
    // MAV_CMD_REQUEST_MESSAGE: the requested frames come before the ACK; print them too.
    const requested = id === 512 && values.length > 0 ? Number(values[0]) : null;
    const answers = [];
    link.onFrame((f) => { if (f.msgid === requested) answers.push(f); });
    const ack = link.waitAck(id, wait);
    await link.command(id, Number(options.system), Number(options.to), values.map(number),
      { asInt: options.int, sysid, compid });
    const a = await ack;
    for (const f of answers) {
      const fields = f.data ? Object.entries(f.data).map(([k, v]) => `${k}=${
        typeof v === 'string' ? JSON.stringify(v) : String(v)}`).join(' ') : '';
      console.log(`${f.name} (${f.msgid}) from ${f.sysid}:${f.compid} ${fields}`);
    }
    if (a) {
      console.log(`ACK of command ${id}: result ${a.data.result} (${RESULTS[a.data.result] || '?'}) `
        + `from ${a.sysid}:${a.compid}`);
    } else {
      console.log(`no ACK of command ${id} within ${wait} ms`);
      ok = false;
    }
  } else {
    const message = buildMessage(what, values);
    const heard = [];
    link.onFrame((f) => { if (f.msgid !== 0) heard.push(f); });
    await link.send(message, sysid, compid);
    console.log(`sent ${message.constructor.MSG_NAME} (${message.constructor.MSG_ID}) from ${sysid}:${compid}`);
    await new Promise((r) => setTimeout(r, wait));
    for (const f of heard) {
      const detail = f.msgid === common.CommandAck.MSG_ID ? ` command=${f.data.command}` : '';
      console.log(`heard ${f.name} from ${f.sysid}:${f.compid}${detail}`);
    }
  }
  link.close();
  process.exit(ok ? 0 : 1);
}

main().catch((e) => { console.error(`send.js: ${e.message}`); process.exit(2); });
