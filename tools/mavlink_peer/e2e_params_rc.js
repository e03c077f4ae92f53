#!/usr/bin/env node
'use strict';
// End-to-end run of the payload's extended parameters and RC override, for the system test:
// PARAM_EXT_REQUEST_LIST, _READ and _SET against the cameras 100 and 101 while the test reports
// device values, then RC_CHANNELS at 50 Hz from the autopilot (1:1) with channel 1 at full
// deflection, released, and the same from a ground station (which must change nothing).
//   node e2e_params_rc.js --bind HOST:0 --payload HOST:PORT
// Prints PASS/FAIL per check and, in order, one "ARRAY dev/msg key=value ..." line per device
// array the parameter sets must publish; the RC phases print "RC <phase> <ms since start>".
const {
  GroundLink, common, sleep, option, firstAnswer, Checks,
} = require('./link');

// Every wait ends with its answer; the bound only matters on a loaded machine.
const ACK_WAIT_MS = 10000;
// How long a request that must stay unanswered is given.
const NO_ANSWER_MS = 500;

const UINT8 = 1;
const UINT16 = 3;

// param_value of a small integer, as node-mavlink carries char[] fields: text up to the first
// zero byte.
const valueText = (v) => (v ? String.fromCharCode(v) : '');
const valueOf = (text) => (text && text.length ? text.charCodeAt(0) : 0);
const idOf = (f) => String(f.data.paramId).replace(/\0.*$/, '');

function paramSet(component, id, value, type = UINT8) {
  const m = new common.ParamExtSet();
  m.targetSystem = 1;
  m.targetComponent = component;
  m.paramId = id;
  m.paramValue = valueText(value);
  m.paramType = type;
  return m;
}

async function main() {
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  const checks = new Checks();
  const check = checks.check.bind(checks);
  await link.open();
  const beat = setInterval(() => { link.heartbeat().catch(() => {}); }, 500);
  const started = Date.now();

  const first = await firstAnswer(link);
  check('payload answers', first !== null);
  if (!first) {
    clearInterval(beat);
    link.close();
    process.exit(1);
  }

  // The whole list of both cameras; parameters waiting for their device value come later.
  const values = new Map();
  const stop = link.onFrame((f) => {
    if (f.msgid === common.ParamExtValue.MSG_ID) {
      values.set(`${f.compid}/${f.data.paramIndex}`, f);
    }
  });
  const list = new common.ParamExtRequestList();
  list.targetSystem = 1;
  list.targetComponent = 0;
  const listSent = process.hrtime.bigint();
  let listDoneUs = null;
  // A parameter waiting for its device value is answered only while the request is fresh (2 s);
  // on a loaded machine the test's device values can reach the manager later than that, so the
  // list is asked for again, as a ground station does, until it is whole.
  for (let attempt = 0; attempt < 10 && values.size < 14; attempt += 1) {
    await link.send(list);
    for (let i = 0; i < 300 && values.size < 14; i += 1) await sleep(10);
  }
  if (values.size === 14) listDoneUs = Number(process.hrtime.bigint() - listSent) / 1000;
  stop();
  check('list of both cameras complete', values.size === 14, `${values.size} of 14`);
  if (listDoneUs !== null) console.log(`LIST_US ${listDoneUs.toFixed(0)}`);
  const expected = {
    '100/0': ['icr_toggle', 1], '100/1': ['wdn_toggle', 0], '100/2': ['power_switch', 1],
    '100/3': ['follow_me', 0], '101/0': ['ir_polarity', 2], '101/1': ['ir_nuc_mode', 0],
    '101/2': ['power_switch', 0], '101/6': ['roll_stab', 0],
  };
  for (const [key, [id, value]] of Object.entries(expected)) {
    const f = values.get(key);
    check(`value ${key}`, f && idOf(f) === id && valueOf(f.data.paramValue) === value
      && f.data.paramCount === 7 && f.data.paramType === UINT8,
    f ? `${idOf(f)}=${valueOf(f.data.paramValue)} count ${f.data.paramCount}` : 'missing');
  }

  const read = new common.ParamExtRequestRead();
  read.targetSystem = 1;
  read.targetComponent = 101;
  read.paramId = 'ir_polarity';
  read.paramIndex = -1;
  const readAnswer = link.waitFrame((f) => f.msgid === common.ParamExtValue.MSG_ID, ACK_WAIT_MS);
  await link.send(read);
  const r = await readAnswer;
  check('read by name', r && r.compid === 101 && idOf(r) === 'ir_polarity'
    && valueOf(r.data.paramValue) === 2 && r.data.paramIndex === 0, r ? idOf(r) : 'no answer');

  // [component, id, value, type, expected result, echo expected, arrays]
  const sets = [
    [100, 'follow_me', 1, UINT8, 0, false, ['128/1 camId=0 trackingState=1 trackerId=#-1']],
    [100, 'follow_me', 7, UINT8, 1, false, []],
    [100, 'icr_toggle', 1, UINT16, 2, false, []],
    // Read only: no deployed rule carries these requests to the turret, so the set is refused.
    [100, 'icr_toggle', 1, UINT8, 2, false, []],
    [101, 'power_switch', 1, UINT8, 2, false, []],
    [101, 'ir_nuc_mode', 1, UINT8, 2, false, []],
    [0, 'ir_nuc_mode', 1, UINT8, null, false, []],
  ];
  for (const [component, id, value, type, result, echo, arrays] of sets) {
    const seen = [];
    const off = link.onFrame((f) => {
      if (f.msgid === common.ParamExtValue.MSG_ID || f.msgid === common.ParamExtAck.MSG_ID) seen.push(f);
    });
    const ack = link.waitFrame((f) => f.msgid === common.ParamExtAck.MSG_ID,
      result === null ? NO_ANSWER_MS : ACK_WAIT_MS);
    await link.send(paramSet(component, id, value, type));
    await ack;
    // A second ACK or a late echo would come before the answer to a probe sent now: the manager
    // answers a link's frames in order.
    const probe = link.waitAck(33999, ACK_WAIT_MS);
    await link.command(33999, 1, 0, []);
    const probed = await probe;
    off();
    check(`set ${id} for component ${component}: probe answered`, probed !== null);
    const acks = seen.filter((f) => f.msgid === common.ParamExtAck.MSG_ID);
    if (result === null) {
      check(`set ${id} for component ${component}: no answer`, seen.length === 0);
    } else {
      const a = acks[0];
      check(`set ${id}=${value} type ${type} for ${component}`, acks.length === 1
        && a.data.paramResult === result && a.compid === component && a.data.paramType === type,
      a ? `result ${a.data.paramResult} from ${a.compid}` : 'no ACK');
      const echoes = seen.filter((f) => f.msgid === common.ParamExtValue.MSG_ID);
      check(`set ${id}: echo ${echo ? 'before the ACK' : 'none'}`, echo
        ? echoes.length === 1 && seen.indexOf(echoes[0]) < seen.indexOf(a)
          && valueOf(echoes[0].data.paramValue) === value
        : echoes.length === 0);
    }
    for (const array of arrays) console.log(`ARRAY ${array}`);
  }

  // RC_CHANNELS at 50 Hz: channel 1 (pan) at full deflection for 1 s, centred for 0.5 s, then a
  // ground station's full deflection for 0.5 s.
  const rc = (chan1) => {
    const m = new common.RcChannels();
    m.timeBootMs = Date.now() - started;
    m.chancount = 8;
    for (let i = 1; i <= 18; i += 1) m[`chan${i}Raw`] = i <= 8 ? 1500 : 65535;
    m.chan1Raw = chan1;
    m.rssi = 255;
    return m;
  };
  const phase = async (name, chan1, sysid, compid, ms) => {
    console.log(`RC ${name} ${Date.now() - started}`);
    const end = Date.now() + ms;
    while (Date.now() < end) {
      await link.send(rc(chan1), sysid, compid);
      await sleep(20);
    }
  };
  await phase('deflect', 2000, 1, 1, 1000);
  await phase('release', 1500, 1, 1, 500);
  await phase('foreign', 2000, 255, 190, 500);
  console.log(`RC end ${Date.now() - started}`);
  await sleep(200);
  checks.finish(link, beat);
}

main().catch((e) => { console.error(e); process.exit(2); });
