#!/usr/bin/env node
'use strict';
// The payload's extended parameters (PARAM_EXT) from the command line:
//   node params.js list [COMPONENT]              every value of component 100, 101 or both (0)
//   node params.js get COMPONENT NAME            one value by name
//   node params.js set COMPONENT NAME VALUE      a UINT8 value, then the PARAM_EXT_ACK
// Options: --payload HOST:PORT (127.0.0.1:14555), --listen HOST:PORT (127.0.0.1:14550),
//   --wait MS (1500). Prints one line per PARAM_EXT_VALUE or PARAM_EXT_ACK heard.
const { GroundLink, common, option } = require('./link');

const UINT8 = 1;
const ACK_RESULTS = ['ACCEPTED', 'VALUE_UNSUPPORTED', 'FAILED', 'IN_PROGRESS'];

// param_value as node-mavlink carries char[] fields: text up to the first zero byte. The
// parameters are UINT8, one byte.
const byteOf = (text) => (text && text.length ? text.charCodeAt(0) : 0);
const idOf = (data) => String(data.paramId).replace(/\0.*$/, '');

async function main() {
  const args = process.argv.slice(2).filter((a, i, all) => !a.startsWith('--')
    && !(i > 0 && all[i - 1].startsWith('--')));
  const [verb, component = '0', name, value] = args;
  const link = new GroundLink(option('listen', '127.0.0.1:14550'), option('payload', '127.0.0.1:14555'));
  await link.open();
  link.onFrame((f) => {
    if (f.msgid === common.ParamExtValue.MSG_ID) {
      console.log(`${f.compid} ${idOf(f.data)} = ${byteOf(f.data.paramValue)} `
        + `(${f.data.paramIndex}/${f.data.paramCount}, type ${f.data.paramType})`);
    } else if (f.msgid === common.ParamExtAck.MSG_ID) {
      console.log(`${f.compid} ${idOf(f.data)}: ${ACK_RESULTS[f.data.paramResult] || f.data.paramResult}`);
    }
  });
  let message;
  if (verb === 'list') {
    message = new common.ParamExtRequestList();
  } else if (verb === 'get' && name) {
    message = new common.ParamExtRequestRead();
    message.paramId = name;
    message.paramIndex = -1;
  } else if (verb === 'set' && name && value !== undefined) {
    const v = Number(value);
    if (!Number.isInteger(v) || v < 0 || v > 255) throw new Error(`'${value}' is not a UINT8 value`);
    message = new common.ParamExtSet();
    message.paramId = name;
    message.paramValue = v ? String.fromCharCode(v) : '';
    message.paramType = UINT8;
  } else {
    throw new Error('usage: params.js list [COMPONENT] | get COMPONENT NAME | set COMPONENT NAME VALUE');
  }
  message.targetSystem = 1;
  message.targetComponent = Number(component);
  await link.send(message);
  await new Promise((r) => setTimeout(r, Number(option('wait', '1500'))));
  link.close();
  process.exit(0);
}

main().catch((e) => { console.error(`params.js: ${e.message}`); process.exit(2); });
