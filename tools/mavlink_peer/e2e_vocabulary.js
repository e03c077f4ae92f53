#!/usr/bin/env node
'use strict';
// End-to-end run of the payload's MAVLink vocabulary, for the system test: each command family
// as COMMAND_LONG and as COMMAND_INT, each received dialect message (with the catalogue's CRC
// extras), and navigation from the autopilot and from another system.
//   node e2e_vocabulary.js --bind HOST:0 --payload HOST:PORT
// Prints PASS/FAIL per ACK and, in order, one "ARRAY dev/msg key=value ..." line per device
// array the payload must publish on "/mavlink/commandes" (the test compares them with what it
// received). Exits 0 when every ACK was as expected.
const {
  GroundLink, common, minimal, dialect, sleep, option, firstAnswer, Checks,
} = require('./link');

// Every command here is answered: the wait ends with the ACK, and its bound only matters on a
// loaded machine, where the first answers took more than 2 s.
const ACK_WAIT_MS = 10000;

const N = NaN;
const bits = (mask) => [0, 1, 2, 3, 4, 5, 6, 7].map((i) => ` .camera${i}=${(mask >> i) & 1 ? 'T' : 'F'}`)
  .join('');
const POSE = '144/5 panPose=45 tiltPose=-20 velocity=60 poseFlags=0 .panFrame=F .tiltFrame=#0';

// [command, target component, params, expected result, ACK component, arrays]
const COMMANDS = [
  [1001, 171, [-2, -2, -1, -1, 0, 0, N], 0, 171, []],
  [1000, 171, [-20, 45, N, N, 0, 0, N], 0, 171, [POSE]],
  [1000, 154, [-20, 45, N, N, 0, 0, N], 2, 171, []],
  [60100, 0, [1], 3, 154, []],
  [60102, 154, [5], 3, 154, []],
  [60105, 0, [10, 20, 30, 1], 0, 154,
    ['144/5 panPose=10 tiltPose=20 velocity=30 poseFlags=1 .panFrame=T .tiltFrame=#0']],
  [60200, 0, [-180, 0, 180], 3, 154, []],
  [60208, 0, [3, 1], 3, 154, []],
  [60601, 0, [500, 100], 3, 154, []],
  [60700, 0, [1, 0.5], 3, 154, []],
  [60801, 154, [1, 5], 3, 154, []],
  [60801, 100, [1, 5], 2, 154, []],
  [530, 0, [0, 1], 0, 154, []],
  [531, 101, [1, 0.5], 0, 101, ['160/6 camId=1 zoomVelocity=50 timeout=0.4']],
  [2000, 100, [0, 0, 1, 0], 0, 100, [`128/33 targetCamMask=1${bits(1)}`]],
  [2000, 100, [0, 0, 5], 2, 100, []],
  [2500, 101, [0, 0, 0], 0, 101, [`128/32 targetCamMask=2${bits(2)} recording=#1`]],
  [2005, 100, [0.2, 0.3, 0.4, 0.7], 0, 100,
    [`128/0 targetCamMask=1${bits(1)} trackingPosX=0.2 trackingPosY=0.3 roiWidth=0.2 `
      + "roiHeight=0.4 algorithmName='CSRTTrackingAlgo'"]],
  [2010, 0, [], 2, 154, []],
  [60301, 154, [1], 3, 154, []],  // no lens here has a focus to move
  [60301, 101, [0], 2, 101, []],
  [60401, 0, [1], 3, 100, []],  // nothing on board carries out ICR or the image settings
  [60502, 101, [N, 10, N, N, 0], 3, 101, []],
  [60000, 0, [1, 1, -1.7], 0, 154, ['128/1 camId=1 trackingState=1 trackerId=#-1']],
  [60003, 0, [1, 0.5], 2, 154, []],
  [60020, 154, [3, 1], 0, 154, [`128/32 targetCamMask=3${bits(3)} recording=#1`]],
  [60052, 0, [1.9, 4000000, 2, 1], 0, 154,
    ['128/82 camId=#1 bitrate=i4000000 presetLevel=i2 encoderProfile=i1']],
  [60002, 0, [], 3, 154, []],
];

function message(clazz, fields) {
  const m = new clazz();
  Object.assign(m, fields);
  return m;
}

// [message, sender, arrays]
function messages() {
  const d = dialect;
  const autopilot = [1, 1];
  const ground = [255, 190];
  return [
    [message(d.QuillomarSetTrackerTargetMsg, {
      trackingPosX: 0.25, trackingPosY: 0.5, roiWidth: 0.125, roiHeight: 0.25, targetCamMask: 2,
      algorithmName: 'CSRTTrackingAlgo',
    }), ground, [`128/0 targetCamMask=2${bits(2)} trackingPosX=0.25 trackingPosY=0.5 `
      + "roiWidth=0.125 roiHeight=0.25 algorithmName='CSRTTrackingAlgo'"]],
    [message(d.QuillomarEnableDetectionAlgoMsg, {
      targetCamMask: 1, detectionEnabled: 1, algorithmName: 'RAZorureDaro',
    }), ground, [`128/4 targetCamMask=1${bits(1)} detectionEnabled=#1 algorithmName='RAZorureDaro'`]],
    [message(d.QuillomarEnableStabilizationAlgoMsg, {
      targetCamMask: 3, stabilization: 0, algorithmName: 'SimpleStabAlgo',
    }), ground, [`128/5 targetCamMask=3${bits(3)} stabilization=#0 algorithmName='SimpleStabAlgo'`]],
    [message(d.QuillomarSetNetworkConfigurationMsg, {
      ipCidr: '192.168.1.20/24', gateway: '192.168.1.1', dnsServers: '192.168.1.1 8.8.8.8',
    }), ground,
    ["128/80 ipCidr='192.168.1.20/24' gateway='192.168.1.1' dnsServers='192.168.1.1 8.8.8.8'"]],
    [message(d.QuillomarSetNetworkConfigurationMsg, { ipCidr: '10.0.0.2/24', gateway: '10.0.0.1\n' }),
      ground, []],
    [message(d.QuillomarSetStreamingParamsMsg, {
      port: 5004, bitrate: 4294967295, presetLevel: 1, encoderProfile: 2, controlRatePolicy: 3,
      iframeInterval: 30, idrInterval: 60, tsPatInterval: 100, tsPcrInterval: 40,
      tsPmtInterval: 100, mtu: 1400, camId: 1, protocol: 'rtsp', mode: 'server', codec: 'h264',
      videoPath: '/video', address: '0.0.0.0', rtspTransport: 'udp',
    }), ground, ["128/81 camId=#1 protocol='rtsp' mode='server' codec='h264' port=5004 "
      + "videoPath='/video' address='0.0.0.0' bitrate=4294967295 presetLevel=1 encoderProfile=2 "
      + 'controlRatePolicy=3 iframeInterval=30 idrInterval=60 tsPatInterval=100 '
      + "tsPcrInterval=40 tsPmtInterval=100 rtsp_transport='udp' mtu=1400"]],
    [message(d.QuillomarSetStreamingEncoderMsg, { bitrate: -1, presetLevel: 2, encoderProfile: 1, camId: 0 }),
      ground, ['128/82 camId=#0 bitrate=i-1 presetLevel=i2 encoderProfile=i1']],
    [message(d.QuillomarSetStreamingIntervalsMsg, { iframeInterval: 30, idrInterval: 60, camId: 1 }),
      ground, ['128/83 camId=#1 iframeInterval=i30 idrInterval=i60 tsPatInterval=i0 '
        + 'tsPcrInterval=i0 tsPmtInterval=i0']],
    [message(d.QuillomarSetStreamingEndpointMsg, { port: 5600, mtu: 1200, camId: 0, protocol: 'udp' }),
      ground, ["128/84 camId=#0 protocol='udp' mode='' codec='' port=i5600 videoPath='' "
        + "address='' rtsp_transport='' mtu=i1200"]],
    [message(d.QuillomarSetSystemTimeMsg, { systemEpoch: 1700000000n }), ground,
      ['128/48 systemEpoch=#1700000000']],
    [message(d.QuillomarSetSystemTimeMsg, { systemEpoch: 5n, targetComponent: 171 }), ground, []],
    [message(d.GimbalSetEpochMillisMsg, { epochMs: 1700000000123n, targetSystem: 1, targetComponent: 154 }),
      ground, ['144/4 epochMillis=#1700000000123']],
    [message(d.GimbalSetGeoTrackingPoseMsg, { lat: 900000000, lon: -1800000000, alt: 1500 }),
      ground, ['144/7 geoTrackLat=90 geoTrackLon=-180 geoTrackAlt=1.5']],
    [message(d.NavigationSetRawGpsPositionMsg, { lat: 473977418, lon: 85455939, alt: 488123 }),
      ground, ['145/5 rawGpsLat=47.3977418 rawGpsLon=8.5455939 rawGpsAlt=488.123']],
    [message(d.NavigationSetRawGpsPositionMsg, { lat: 900000001 }), ground, []],
    [message(common.Attitude, { roll: Math.PI / 2, pitch: 0, yaw: 0 }), autopilot,
      ['145/0 navRoll=90 navPitch=0 navYaw=0']],
    // Navigation from a system other than the autopilot changes nothing.
    [message(common.Attitude, { roll: 1, pitch: 1, yaw: 1 }), ground, []],
    [message(common.GimbalManagerSetPitchyaw, {
      targetSystem: 1, targetComponent: 171, flags: 0, pitch: N, yaw: N, pitchRate: N,
      yawRate: 0.5,
    }), ground, ['144/6 panVelocity=28.64789 tiltVelocity=0 velocityTimeout=0.6 velocityFlags=0 '
      + '.propZoom=F .propZoomSource=#0']],
  ];
}

async function main() {
  const link = new GroundLink(option('bind', '127.0.0.1:0'), option('payload', '127.0.0.1:14555'));
  const checks = new Checks();
  const check = checks.check.bind(checks);
  await link.open();
  const beat = setInterval(() => { link.heartbeat().catch(() => {}); }, 500);

  const first = await firstAnswer(link);
  check('payload answers', first !== null);
  if (!first) {
    clearInterval(beat);
    link.close();
    process.exit(1);
  }
  // Gimbal commands are refused while the gimbal is not heard: the test reports its pose over
  // DDS, whose discovery can still be under way here. The gimbal device announces itself active
  // (heartbeat, 1 Hz) once the manager has the pose.
  const active = await link.waitFrame((f) => f.msgid === minimal.Heartbeat.MSG_ID && f.compid === 154
    && f.data.systemStatus === minimal.MavState.ACTIVE, 30000);
  check('gimbal device active', active !== null, active ? '' : 'no active heartbeat in 30 s');

  for (const [id, target, params, result, from, arrays] of COMMANDS) {
    for (const asInt of [false, true]) {
      const ack = link.waitAck(id, ACK_WAIT_MS);
      await link.command(id, 1, target, params, { asInt });
      const a = await ack;
      check(`${asInt ? 'COMMAND_INT' : 'COMMAND_LONG'} ${id} to ${target}`,
        a !== null && a.data.result === result && a.compid === from,
        a ? `result ${a.data.result} from ${a.compid}` : 'no ACK');
      for (const array of arrays) console.log(`ARRAY ${array}`);
    }
  }
  for (const [m, [sysid, compid], arrays] of messages()) {
    await link.send(m, sysid, compid);
    await sleep(50);
    for (const array of arrays) console.log(`ARRAY ${array}`);
  }
  checks.finish(link, beat);
}

main().catch((e) => { console.error(e); process.exit(2); });
