// The 52 status publishers through the coordinator: every record requested on a full cache, on an
// empty one and on a stale one, each frame decoded by node-mavlink (common messages from its
// mappings, dialect classes of tools/mavlink_peer) and compared field by field with the golden
// lines below. Edge cases of the camera, dialect and registration tables follow.
#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "mavlink_manager/dialect_catalogue.hpp"
#include "mavlink_manager/status/camera_status_publishers.hpp"
#include "mavlink_manager/status/dialect_status_publishers.hpp"
#include "status_fixtures.hpp"
#include "status_frames.hpp"

namespace mavlink_manager_test {
namespace {

// Decoded frames of every record on the full cache and registries (host 10.1.2.3, port 8080).
const std::vector<std::string> kFullCacheFrames = {
    "259@100 len=236 timeBootMs=0 firmwareVersion=0 focalLength=nan sensorSizeH=nan "
    "sensorSizeV=nan flags=1887 resolutionH=1920 resolutionV=1080 camDefinitionVersion=0 "
    "vendorName=[75,97,108,118,111,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0] "
    "modelName=[81,117,105,108,108,111,109,97,114,32,68,97,121,67,97,109,0,0,0,0,0,0,0,0,0,0,0,0,0,"
    "0,0,0] lensId=0 camDefinitionUri=\"\" gimbalDeviceId=154 cameraDeviceId=0",
    "259@101 len=236 timeBootMs=0 firmwareVersion=0 focalLength=nan sensorSizeH=nan "
    "sensorSizeV=nan flags=5471 resolutionH=65535 resolutionV=480 camDefinitionVersion=0 "
    "vendorName=[75,97,108,118,111,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0] "
    "modelName=[81,117,105,108,108,111,109,97,114,32,73,82,67,97,109,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
    "0,0] lensId=0 camDefinitionUri=\"\" gimbalDeviceId=154 cameraDeviceId=0",
    "260@100 len=13 timeBootMs=0 modeId=1 zoomLevel=50 focusLevel=nan cameraDeviceId=0",
    "260@101 len=13 timeBootMs=0 modeId=1 zoomLevel=50 focusLevel=nan cameraDeviceId=0",
    "261@100 len=61 timeBootMs=0 totalCapacity=2048 usedCapacity=512 availableCapacity=1536 "
    "readSpeed=nan writeSpeed=nan storageId=1 storageCount=1 status=2 type=254 name=\"Quillomar "
    "Recorder\" storageUsage=5",
    "261@101 len=61 timeBootMs=0 totalCapacity=2048 usedCapacity=512 availableCapacity=1536 "
    "readSpeed=nan writeSpeed=nan storageId=1 storageCount=1 status=2 type=254 name=\"Quillomar "
    "Recorder\" storageUsage=5",
    "262@100 len=16 timeBootMs=0 imageInterval=0 recordingTimeMs=10000 availableCapacity=512 "
    "imageStatus=0 videoStatus=0 imageCount=0 cameraDeviceId=0",
    "262@101 len=18 timeBootMs=0 imageInterval=0 recordingTimeMs=20000 availableCapacity=512 "
    "imageStatus=0 videoStatus=1 imageCount=0 cameraDeviceId=0",
    "265@154 len=20 timeBootMs=0 roll=0 pitch=-30 yaw=-90 yawAbsolute=nan",
    "269@100 len=214 framerate=nan bitrate=4000000 flags=1 resolutionH=1920 resolutionV=1080 "
    "rotation=0 hfov=30 streamId=1 count=1 type=0 name=\"daycam\" uri=\"\" encoding=2 "
    "cameraDeviceId=0",
    "269@101 len=214 framerate=nan bitrate=2000000 flags=0 resolutionH=65535 resolutionV=480 "
    "rotation=0 hfov=21 streamId=2 count=1 type=3 name=\"ir-stream\" uri=\"udp://10.0.0.9:5600\" "
    "encoding=1 cameraDeviceId=0",
    "270@100 len=19 framerate=nan bitrate=4000000 flags=1 resolutionH=1920 resolutionV=1080 "
    "rotation=0 hfov=30 streamId=1 cameraDeviceId=0",
    "270@101 len=19 framerate=nan bitrate=2000000 flags=0 resolutionH=65535 resolutionV=480 "
    "rotation=0 hfov=21 streamId=2 cameraDeviceId=0",
    "271@100 len=52 timeBootMs=0 latCamera=2147483647 lonCamera=25000000 altCamera=120250 "
    "latImage=481234567 lonImage=27654321 altImage=-3500 q=[0.707107,0,0,0.707107] hfov=30 vfov=17 "
    "cameraDeviceId=0",
    "275@100 len=31 pointX=0.5 pointY=0.25 radius=0.1 recTopX=nan recTopY=nan recBottomX=nan "
    "recBottomY=nan trackingStatus=1 trackingMode=1 targetData=4 cameraDeviceId=0",
    "275@101 len=32 pointX=nan pointY=nan radius=nan recTopX=nan recTopY=nan recBottomX=nan "
    "recBottomY=nan trackingStatus=0 trackingMode=0 targetData=4 cameraDeviceId=1",
    "277@101 len=29 timeBootMs=0 max=0 maxPointX=nan maxPointY=nan min=0 minPointX=nan "
    "minPointY=nan streamId=1 cameraDeviceId=0",
    "280@171 len=33 timeBootMs=0 capFlags=10248 rollMin=0 rollMax=0 pitchMin=-1.5708 "
    "pitchMax=0.785398 yawMin=-3.14159 yawMax=3.14159 gimbalDeviceId=154",
    "281@171 len=9 timeBootMs=0 flags=0 gimbalDeviceId=154 primaryControlSysid=0 "
    "primaryControlCompid=0 secondaryControlSysid=0 secondaryControlCompid=0",
    "283@154 len=89 uid=0 timeBootMs=0 firmwareVersion=256 hardwareVersion=256 rollMin=0 rollMax=0 "
    "pitchMin=-1.5708 pitchMax=0.785398 yawMin=-3.14159 yawMax=3.14159 capFlags=2056 "
    "customCapFlags=0 vendorName=\"Kalvo\" modelName=\"Quillomar\" customName=\"\" "
    "gimbalDeviceId=0",
    "285@154 len=48 timeBootMs=0 q=[0.683013,-0.183013,-0.183013,-0.683013] angularVelocityX=nan "
    "angularVelocityY=nan angularVelocityZ=nan failureFlags=0 flags=8 targetSystem=0 "
    "targetComponent=0 deltaYaw=nan deltaYawVelocity=nan gimbalDeviceId=0",
    "65000@154 len=5 activatedModes=9 mainCamId=1 detectionCamMask=2 stabilizationCamMask=3 "
    "numTrackers=4",
    "65001@154 len=33 recordTimeSec=[10,20,0,0,0,0,0,0] recordingCamMask=2",
    "65002@154 len=135 networkIp=\"192.168.1.10\" networkMask=\"255.255.255.0\" "
    "networkGateway=\"192.168.1.1\" networkDns=\"9.9.9.9\" networkInfo=\"eth0 up\"",
    "65003@154 len=1 rollStabEnabled=1",
    "65004@154 len=20 diskMaxBytes=1073741824 diskRemainingBytes=536870912 diskPercentUsed=50 "
    "diskQuotaExceeded=0",
    "65020@154 len=223 port=8554 bitrate=4000000 presetLevel=1 encoderProfile=2 "
    "controlRatePolicy=3 iframeInterval=30 idrInterval=60 tsPatInterval=100 tsPcrInterval=40 "
    "tsPmtInterval=101 mtu=1400 protocol=\"RTSP\" mode=\"unicast\" codec=\"HEVC\" "
    "videoPath=\"/cam0\" address=\"10.0.0.5\" rtspTransport=\"tcp\"",
    "65021@154 len=80 port=5600 bitrate=2000000 presetLevel=0 encoderProfile=0 controlRatePolicy=0 "
    "iframeInterval=0 idrInterval=0 tsPatInterval=0 tsPcrInterval=0 tsPmtInterval=0 mtu=0 "
    "protocol=\"Udp\" mode=\"\" codec=\"h264\" videoPath=\"\" address=\"\" rtspTransport=\"\"",
    "65100@154 len=17 deviceComStatus=7 generalStatus=16384 innerComStatus=3 tiltTemperature=-5 "
    "tempTimer=120 gimbalState=4 gimbalMode=1 panTemperature=35",
    "65101@154 len=13 availableModes=15 cam0Model=1 cam1Model=2 irLensModel=3 lrfModel=4 "
    "gimbalModel=5 pointerModel=6 designatorModel=7 imuPanModel=8 tiltGyroModel=9",
    "65102@154 len=6 epoch=1700000000123",
    "65103@154 len=6 mainSoftwareVersion=\"v2.1.0\"",
    "65104@154 len=32 partNumber=\"PN-0123456789-ABCDEFGHIJ-0123456\"",
    "65105@154 len=7 serialNumber=\"SN-0042\"",
    "65106@154 len=9 year=2026 millisecond=250 month=12 day=17 hour=9 minute=30 second=15",
    "65107@154 len=8 panDeg=270 tiltDeg=-30",
    "65108@154 len=24 gyroPanRate=0.5 gyroTiltRate=-0.25 gyroRollRate=0.125 gyroPanAngle=10 "
    "gyroTiltAngle=-20 gyroRollAngle=1.5",
    "65109@154 len=12 geoTrackLat=48.8566 geoTrackLon=2.3522 geoTrackAlt=35",
    "65110@154 len=1 errors=0",
    "65200@154 len=15 pdop=1.5 statusFlags1=129 statusFlags2=2 modeRequested=3 state=4 satCount=12",
    "65201@154 len=12 gimbalLat=43.6 gimbalLon=1.44 gimbalAlt=150",
    "65202@154 len=12 targetLatH0=43.61 targetLonH0=1.45 targetAltH0=140",
    "65203@154 len=17 targetLatLrf=43.62 targetLonLrf=1.46 targetAltLrf=141 targetAgeLrf=0.5 "
    "targetStampLrf=7",
    "65204@154 len=4 q1=1 q2=0 q3=0 q4=0",
    "65205@154 len=12 navRoll=1 navPitch=2 navYaw=3",
    "65206@154 len=13 biasGyroX=0.01 biasGyroY=0.02 biasGyroZ=0.03 biasStatusFlags=5",
    "65400@100 len=13 fieldOfView=30 digitalZoomLevel=150 zoomRatio=4 opticalZoomLevel=3",
    "65401@100 len=5 camStatus=1 focusMode=2",
    "65402@100 len=13 maxOpt=60 minOpt=2 numericZoom=1.5 flag=1",
    "65500@101 len=13 fieldOfView=20.5 digitalZoomLevel=-5 zoomRatio=2 opticalZoomLevel=1",
    "65501@101 len=5 temperature=36.5 palette=3",
    "65502@101 len=8 enhancedContrast=10 dismiss=0 mode=1 brightness=-20 contrast=50 camId=1",
    "65503@101 len=12 maxOpt=24 minOpt=12 numericZoom=2 flag=0",
    "65600@154 len=4 minRange=50 maxRange=32767",
    "65601@154 len=2 measuredDistance=1234",
    "65700@154 len=6 pointerFlags=1 mode=2 power=80",
    "65800@154 len=2 pulseCodeReturn=1111",
    "65801@154 len=6 sn0=1 sn1=2 fv0=3 fv1=4 fv2=5 fv3=6",
    "65802@154 len=8 statusFlags=3 innerStatus0=1 innerStatus1=2 errorCode=0 timeout=10",
};

// The same on an empty cache: the defaults of each message, or no frame where the message has
// none to send (storage without disk data, FOV without telemetry, tracking without a tracker
// state, gimbal attitude and mount orientation without a pose).
const std::vector<std::string> kEmptyCacheFrames = {
    "259@100 len=236 timeBootMs=0 firmwareVersion=0 focalLength=nan sensorSizeH=nan "
    "sensorSizeV=nan flags=1887 resolutionH=0 resolutionV=0 camDefinitionVersion=0 "
    "vendorName=[75,97,108,118,111,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0] "
    "modelName=[81,117,105,108,108,111,109,97,114,32,68,97,121,67,97,109,0,0,0,0,0,0,0,0,0,0,0,0,0,"
    "0,0,0] lensId=0 camDefinitionUri=\"\" gimbalDeviceId=154 cameraDeviceId=0",
    "259@101 len=236 timeBootMs=0 firmwareVersion=0 focalLength=nan sensorSizeH=nan "
    "sensorSizeV=nan flags=5471 resolutionH=0 resolutionV=0 camDefinitionVersion=0 "
    "vendorName=[75,97,108,118,111,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0] "
    "modelName=[81,117,105,108,108,111,109,97,114,32,73,82,67,97,109,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
    "0,0] lensId=0 camDefinitionUri=\"\" gimbalDeviceId=154 cameraDeviceId=0",
    "260@100 len=13 timeBootMs=0 modeId=1 zoomLevel=nan focusLevel=nan cameraDeviceId=0",
    "260@101 len=13 timeBootMs=0 modeId=1 zoomLevel=nan focusLevel=nan cameraDeviceId=0",
    "262@100 len=1 timeBootMs=0 imageInterval=0 recordingTimeMs=0 availableCapacity=0 "
    "imageStatus=0 videoStatus=0 imageCount=0 cameraDeviceId=0",
    "262@101 len=1 timeBootMs=0 imageInterval=0 recordingTimeMs=0 availableCapacity=0 "
    "imageStatus=0 videoStatus=0 imageCount=0 cameraDeviceId=0",
    "269@100 len=27 framerate=nan bitrate=0 flags=0 resolutionH=0 resolutionV=0 rotation=0 hfov=0 "
    "streamId=1 count=1 type=0 name=\"daycam\" uri=\"\" encoding=0 cameraDeviceId=0",
    "269@101 len=26 framerate=nan bitrate=0 flags=0 resolutionH=0 resolutionV=0 rotation=0 hfov=0 "
    "streamId=2 count=1 type=0 name=\"ircam\" uri=\"\" encoding=0 cameraDeviceId=0",
    "270@100 len=19 framerate=nan bitrate=0 flags=0 resolutionH=0 resolutionV=0 rotation=0 hfov=0 "
    "streamId=1 cameraDeviceId=0",
    "270@101 len=19 framerate=nan bitrate=0 flags=0 resolutionH=0 resolutionV=0 rotation=0 hfov=0 "
    "streamId=2 cameraDeviceId=0",
    "275@100 len=31 pointX=nan pointY=nan radius=nan recTopX=nan recTopY=nan recBottomX=nan "
    "recBottomY=nan trackingStatus=0 trackingMode=0 targetData=4 cameraDeviceId=0",
    "275@101 len=31 pointX=nan pointY=nan radius=nan recTopX=nan recTopY=nan recBottomX=nan "
    "recBottomY=nan trackingStatus=0 trackingMode=0 targetData=4 cameraDeviceId=0",
    "277@101 len=29 timeBootMs=0 max=0 maxPointX=nan maxPointY=nan min=0 minPointX=nan "
    "minPointY=nan streamId=1 cameraDeviceId=0",
    "280@171 len=33 timeBootMs=0 capFlags=10248 rollMin=0 rollMax=0 pitchMin=-1.5708 "
    "pitchMax=0.785398 yawMin=-3.14159 yawMax=3.14159 gimbalDeviceId=154",
    "281@171 len=9 timeBootMs=0 flags=0 gimbalDeviceId=154 primaryControlSysid=0 "
    "primaryControlCompid=0 secondaryControlSysid=0 secondaryControlCompid=0",
    "283@154 len=89 uid=0 timeBootMs=0 firmwareVersion=256 hardwareVersion=256 rollMin=0 rollMax=0 "
    "pitchMin=-1.5708 pitchMax=0.785398 yawMin=-3.14159 yawMax=3.14159 capFlags=2056 "
    "customCapFlags=0 vendorName=\"Kalvo\" modelName=\"Quillomar\" customName=\"\" "
    "gimbalDeviceId=0",
    "65000@154 len=1 activatedModes=0 mainCamId=0 detectionCamMask=0 stabilizationCamMask=0 "
    "numTrackers=0",
    "65001@154 len=1 recordTimeSec=[0,0,0,0,0,0,0,0] recordingCamMask=0",
    "65002@154 len=1 networkIp=\"\" networkMask=\"\" networkGateway=\"\" networkDns=\"\" "
    "networkInfo=\"\"",
    "65003@154 len=1 rollStabEnabled=0",
    "65004@154 len=1 diskMaxBytes=0 diskRemainingBytes=0 diskPercentUsed=0 diskQuotaExceeded=0",
    "65020@154 len=1 port=0 bitrate=0 presetLevel=0 encoderProfile=0 controlRatePolicy=0 "
    "iframeInterval=0 idrInterval=0 tsPatInterval=0 tsPcrInterval=0 tsPmtInterval=0 mtu=0 "
    "protocol=\"\" mode=\"\" codec=\"\" videoPath=\"\" address=\"\" rtspTransport=\"\"",
    "65021@154 len=1 port=0 bitrate=0 presetLevel=0 encoderProfile=0 controlRatePolicy=0 "
    "iframeInterval=0 idrInterval=0 tsPatInterval=0 tsPcrInterval=0 tsPmtInterval=0 mtu=0 "
    "protocol=\"\" mode=\"\" codec=\"\" videoPath=\"\" address=\"\" rtspTransport=\"\"",
    "65100@154 len=17 deviceComStatus=0 generalStatus=0 innerComStatus=0 tiltTemperature=32767 "
    "tempTimer=65535 gimbalState=255 gimbalMode=255 panTemperature=127",
    "65101@154 len=13 availableModes=0 cam0Model=255 cam1Model=255 irLensModel=255 lrfModel=255 "
    "gimbalModel=255 pointerModel=255 designatorModel=255 imuPanModel=255 tiltGyroModel=255",
    "65102@154 len=8 epoch=18446744073709551615",
    "65103@154 len=1 mainSoftwareVersion=\"\"",
    "65104@154 len=1 partNumber=\"\"",
    "65105@154 len=1 serialNumber=\"\"",
    "65106@154 len=9 year=32767 millisecond=65535 month=127 day=127 hour=127 minute=127 second=127",
    "65107@154 len=8 panDeg=nan tiltDeg=nan",
    "65108@154 len=24 gyroPanRate=nan gyroTiltRate=nan gyroRollRate=nan gyroPanAngle=nan "
    "gyroTiltAngle=nan gyroRollAngle=nan",
    "65109@154 len=12 geoTrackLat=nan geoTrackLon=nan geoTrackAlt=nan",
    "65110@154 len=4 errors=4294967295",
    "65200@154 len=15 pdop=nan statusFlags1=0 statusFlags2=0 modeRequested=255 state=255 "
    "satCount=255",
    "65201@154 len=12 gimbalLat=nan gimbalLon=nan gimbalAlt=nan",
    "65202@154 len=12 targetLatH0=nan targetLonH0=nan targetAltH0=nan",
    "65203@154 len=17 targetLatLrf=nan targetLonLrf=nan targetAltLrf=nan targetAgeLrf=nan "
    "targetStampLrf=255",
    "65204@154 len=16 q1=nan q2=nan q3=nan q4=nan",
    "65205@154 len=12 navRoll=nan navPitch=nan navYaw=nan",
    "65206@154 len=12 biasGyroX=nan biasGyroY=nan biasGyroZ=nan biasStatusFlags=0",
    "65400@100 len=13 fieldOfView=nan digitalZoomLevel=nan zoomRatio=nan opticalZoomLevel=255",
    "65401@100 len=5 camStatus=0 focusMode=255",
    "65402@100 len=12 maxOpt=nan minOpt=nan numericZoom=nan flag=0",
    "65500@101 len=13 fieldOfView=nan digitalZoomLevel=nan zoomRatio=nan opticalZoomLevel=255",
    "65501@101 len=5 temperature=nan palette=255",
    "65502@101 len=8 enhancedContrast=65535 dismiss=65535 mode=255 brightness=127 contrast=255 "
    "camId=255",
    "65503@101 len=12 maxOpt=nan minOpt=nan numericZoom=nan flag=0",
    "65600@154 len=4 minRange=32767 maxRange=32767",
    "65601@154 len=4 measuredDistance=4294967295",
    "65700@154 len=6 pointerFlags=0 mode=255 power=255",
    "65800@154 len=4 pulseCodeReturn=4294967295",
    "65801@154 len=6 sn0=255 sn1=255 fv0=255 fv1=255 fv2=255 fv3=255",
    "65802@154 len=8 statusFlags=0 innerStatus0=255 innerStatus1=255 errorCode=255 timeout=255",
};

// A harness whose picture folders are empty temporary ones, so the image counts do not depend on
// what other programs left in /tmp.
struct StatusHarness : Harness {
  // The base constructor has already built the coordinator when this body runs, so the paths are
  // in place before a test can request a frame.
  StatusHarness() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char tmpl[] = "/tmp/status_picturesXXXXXX";
    folder = ::mkdtemp(tmpl);
    // Both cameras share the one temporary folder and differ in the prefix of the path. Nothing is
    // created under either prefix, which is why the 262 lines expect imageCount=0.
    coordinator->setCameraImageStorageBasePath(100, folder + "/day_");
    coordinator->setCameraImageStorageBasePath(101, folder + "/ir_");
  }
  // Runs before the destructor of Harness, so the folder is removed while the coordinator still
  // exists.
  ~StatusHarness() { std::filesystem::remove_all(folder); }

  // Every record of every publisher requested once, in id order.
  std::vector<mavlink_message_t> requestEveryRecord() {
    // Collects the frames in the order of the requests: registrations first, then the components
    // within each. The golden lists are compared by index, so they depend on this order. A record
    // with nothing to send adds no frame, so the result can be shorter than the number of
    // requests: the full cache takes 60 requests and yields 59 frames.
    std::vector<mavlink_message_t> out;
    for (const auto& r : coordinator->statusPublishers().registrations()) {
      for (const auto& p : r.publications) {
        // Cleared before each request so that what is appended below belongs to that request
        // alone. Without it, two requests of one frame each would add 1 + 2 = 3 frames. It also
        // drops whatever was sent earlier, for example while a test advanced the clock.
        frames.clear();
        // The result is ignored on purpose: a record without data is a valid case here, and it
        // shows as a line absent from the golden list.
        coordinator->requestMessage(r.messageId, p.componentId);
        out.insert(out.end(), frames.begin(), frames.end());
      }
    }
    return out;
  }
  // Set once by the constructor and removed with its contents by the destructor.
  std::string folder;
};

// Takes the text before the '@': "65104@154 len=32 ..." gives "65104". The component is dropped,
// which is enough for the dialect messages because each has one line per list. A line without '@',
// such as the closing counts line, comes back whole and is not a number that std::stoul could
// read.
std::string idOf(const std::string& line) {
  return line.substr(0, line.find('@'));
}

// Expects one decoded line per golden line plus the closing counts line. The ASSERT macros leave
// just this helper, not the test that called it, so a caller goes on with its next statement after
// a failure here.
void expectLines(const std::vector<std::string>& decoded, const std::vector<std::string>& golden) {
  // Has to come first: back() and end() - 1 below need at least one line, and decodeWithPeer
  // returns none when the decoder fails.
  ASSERT_FALSE(decoded.empty()) << "the node-mavlink decoder did not run";
  // Checks the decoder's own tally, for example "frames=59 crcErrors=0 unknown=0" for the full
  // cache. EXPECT rather than ASSERT lets the comparison of the lines go on and show which frame
  // is off.
  EXPECT_EQ(decoded.back(), "frames=" + std::to_string(golden.size()) + " crcErrors=0 unknown=0");
  // Leaves out the counts line, so that index i means the same frame in both lists.
  const std::vector<std::string> frames(decoded.begin(), decoded.end() - 1);
  // Stops before the loop on a difference in length, since the loop indexes frames by the size of
  // golden.
  ASSERT_EQ(frames.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) {
    // The whole text is compared, including len. MAVLink 2 drops trailing zero bytes, so len also
    // depends on the values: 262 has len=16 for component 100, whose videoStatus is 0, and len=18
    // for component 101, where videoStatus=1 is the last byte that is not zero.
    EXPECT_EQ(frames[i], golden[i]);
  }
}

// Base of the tests that need the external decoder. The registration and catalogue tests further
// down use plain TEST, since they read tables and decode no frames.
class StatusGolden : public ::testing::Test {
 protected:
  // Runs before each test body. Without this check a machine lacking node or the package would get
  // no decoded lines, and the tests would fail in expectLines instead of naming the missing
  // dependency.
  void SetUp() override {
    if (!peerInstalled()) {
      PAYLOAD_SKIP_MISSING_DEPENDENCY() << "node-mavlink peer not installed in tools/mavlink_peer: "
                                           "run scripts/setup-test-deps.sh";
    }
  }
};

TEST_F(StatusGolden, FullCache) {
  // Everything is set up before the first request, and the clock is not moved afterwards, so no
  // reading has aged when it is published.
  StatusHarness h;
  // No golden line contains this address: camDefinitionUri and the day camera's uri are expected
  // to be empty although the host is known.
  h.coordinator->setHostIp("10.1.2.3");
  fill(h, fullCache());
  fillRegistries(h);
  // Of the 60 records, just 271 for component 101 stays silent, because the registries hold
  // telemetry for the day camera alone. That leaves 59 lines.
  expectLines(decodeWithPeer(h.requestEveryRecord()), kFullCacheFrames);
}

TEST_F(StatusGolden, EmptyCache) {
  // Nothing is filled in, so the 54 lines show defaults. Fields without a reading carry markers
  // such as nan, 255 or 65535, while some others, such as masks and flags, are 0. The payloads
  // made up of zeros alone shrink to len=1. Messages 261, 265, 271 and 285 have no line at all.
  StatusHarness h;
  expectLines(decodeWithPeer(h.requestEveryRecord()), kEmptyCacheFrames);
}

// Values older than a message's maximum age go out as its defaults: after 3.001 s every dialect
// message of a 3 s reading carries its empty-cache line, the recording state (65001, renewed
// every second while ground control lives) among them, while the payload application's other
// messages (no limit), the gimbal status (10 s), the Photolance identity (no limit) and the
// lenses' zoom (65400, 65500: the turret reports a lens only when it moves) keep theirs.
TEST_F(StatusGolden, StaleCache) {
  // The registries stay empty here, because just the dialect messages are compared.
  StatusHarness h;
  fill(h, fullCache());
  // One millisecond past the 3 s limit, so a limit that was raised even slightly would show as
  // values that should have gone.
  h.advance(3001ms);
  // Ids whose full-cache line is still expected at this age. They are held as text because idOf
  // returns text. When the maximum age of a message changes, its place in or out of this set has
  // to follow.
  const std::set<std::string> kept = {"65000", "65002", "65003", "65004", "65020",
                                      "65021", "65100", "65400", "65500", "65801"};
  std::vector<std::string> golden;
  // The empty-cache list serves as the skeleton: it holds each of the 38 dialect messages once and
  // in request order, so the list built from it has the right order as well.
  for (const auto& line : kEmptyCacheFrames) {
    const std::string id = idOf(line);
    // Skips the common messages. The bound must stay the same as the one that filters the frames
    // below, or the two lists would differ in length.
    if (std::stoul(id) < 65000) {
      continue;
    }
    if (kept.count(id)) {
      // The result of the search is dereferenced without a test for end(), so an id added to kept
      // must have a line in kFullCacheFrames. The first match is enough, since a dialect message
      // has a single component.
      golden.push_back(*std::find_if(kFullCacheFrames.begin(), kFullCacheFrames.end(),
                                     [&](const std::string& l) { return idOf(l) == id; }));
    } else if (id == "65402") {  // the lens ranges hold whatever their age
      // The range no longer comes from dayMaxOpt 60 and dayMinOpt 2, which are too old by now. It
      // is 50 and 10, the wideFieldOfView and teleFieldOfView of the zoom message 65400, whose
      // values are kept. With flag back at 0 its byte is trimmed, so len is 12 instead of 13.
      golden.push_back("65402@100 len=12 maxOpt=50 minOpt=10 numericZoom=nan flag=0");
    } else if (id == "65503") {
      // The same for the infrared camera: 40.5 and 0.5 from its wide and tele fields of view, in
      // place of irMaxOpt 24 and irMinOpt 12.
      golden.push_back("65503@101 len=12 maxOpt=40.5 minOpt=0.5 numericZoom=nan flag=0");
    } else {
      // Too old counts as never received: the line is the one of the empty cache, unchanged.
      golden.push_back(line);
    }
  }
  // Requests go to every record, but the common messages are left out, since no golden lines for
  // them at this age are built above.
  std::vector<mavlink_message_t> dialect;
  for (const auto& f : h.requestEveryRecord()) {
    if (f.msgid >= 65000) {
      dialect.push_back(f);
    }
  }
  expectLines(decodeWithPeer(dialect), golden);
  // The gimbal status keeps its values for 10 s.
  h.advance(7000ms);
  // The clock now stands 3001 + 7000 = 10001 ms after the fill, one millisecond past the limit of
  // this message. The list is cleared so that back() below can only be the answer to the next
  // request.
  h.frames.clear();
  // Fatal on purpose: if the request is refused, the test ends before back() is called on a list
  // that may be empty.
  ASSERT_TRUE(h.coordinator->requestMessage(65100, 154));
  mavlink_kalvo_gimbal_status_t s{};
  // Read with the generated C decoder, so this last step needs no external process.
  mavlink_msg_kalvo_gimbal_status_decode(&h.frames.back(), &s);
  // The fixtures gave 4 and 35, and these were still expected at 3001 ms. Now both fields must
  // show the defaults of the empty-cache line.
  EXPECT_EQ(s.gimbalState, 255);
  EXPECT_EQ(s.panTemperature, 127);
}

// ---------------------------------------------------------------------------------------------
// Registration and catalogue

TEST(StatusRegistration, FiftyTwoPublishersAsTabled) {
  // The plain harness is enough: no request is made, so the picture folders play no part.
  Harness h;
  // A local constant, so the iterators found below stay valid through the loop.
  const auto registrations = h.coordinator->statusPublishers().registrations();
  // The 52 are the 14 rows of the table below plus the 38 dialect messages. Adding a publisher
  // changes this number and the log text checked at the end of the test.
  ASSERT_EQ(registrations.size(), 52u);
  // One expected registration. A single period stands for all its components, so a message with a
  // different period per component would need another column.
  struct Row {
    uint32_t id;
    const char* name;
    std::vector<uint8_t> components;
    uint32_t periodMs;
  };
  const Row standard[] = {
      {259, "camera_information", {100, 101}, 1000},
      {260, "camera_settings", {100, 101}, 0},
      {261, "storage_information", {100, 101}, 1000},
      {262, "camera_capture_status", {100, 101}, 1000},
      {265, "mount_orientation", {154}, 200},
      {269, "video_stream_information", {100, 101}, 1000},
      {270, "video_stream_status", {100, 101}, 1000},
      {271, "camera_fov_status", {100, 101}, 0},
      {275, "camera_tracking_image_status", {100, 101}, 0},
      {277, "camera_thermal_range", {101}, 0},
      {280, "gimbal_manager_info", {171}, 1000},
      {281, "gimbal_manager_status", {171}, 200},
      {283, "gimbal_device_info", {154}, 1000},
      {285, "gimbal_device_status", {154}, 200},
  };
  for (const Row& row : standard) {
    // Adds the message id to failures inside the loop, which would otherwise not tell which row
    // they belong to.
    SCOPED_TRACE(row.id);
    // Looked up by id, so this test does not depend on the order of registration; the golden lists
    // do.
    const auto it = std::find_if(registrations.begin(), registrations.end(),
                                 [&](const auto& r) { return r.messageId == row.id; });
    ASSERT_NE(it, registrations.end());
    EXPECT_EQ(it->name, row.name);
    // Fatal, because the loop below indexes publications by the number of expected components.
    ASSERT_EQ(it->publications.size(), row.components.size());
    for (size_t i = 0; i < row.components.size(); ++i) {
      // The position counts too: component 100 has to come before 101, the order in which the
      // golden lines list them.
      EXPECT_EQ(it->publications[i].componentId, row.components[i]);
      EXPECT_EQ(it->publications[i].periodMs, row.periodMs);
      // On a coordinator that nobody has reconfigured, the current and the default period have to
      // be equal.
      EXPECT_EQ(it->publications[i].defaultPeriodMs, row.periodMs);
    }
  }
  // The dialect's 38 are checked against the catalogue (names, one component, period 0).
  std::vector<std::string> lines;
  // A second coordinator is built by hand because the message is logged during construction. The
  // callback has to be set before that, and lines is declared before the coordinator so that it
  // outlives the reference held by the callback.
  MavlinkCoordinator::Callbacks callbacks;
  callbacks.log = [&](const std::string& l) { lines.push_back(l); };
  MavlinkCoordinator c(Harness::defaultConfig(), callbacks,
                       std::make_shared<VideoEndpointRegistry>(),
                       std::make_shared<CameraStatusRegistry>(), std::make_shared<DebugLogs>());
  // Matches a whole log line, not a part of it, so a change in wording fails as well as a change
  // in the count.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Registered 52 status publishers"), lines.end());
}

TEST(DialectCatalogue, RegistrationsAndCodecAgree) {
  Harness h;
  // The sizes are fixed separately because a comparison of two tables can still agree when an
  // entry is dropped from both. The 38 sent messages are the dialect share of the 52 publishers.
  EXPECT_EQ(dialect::commands().size(), 45u);
  EXPECT_EQ(dialect::receivedMessages().size(), 12u);
  EXPECT_EQ(dialect::sentMessages().size(), 38u);
  const auto mismatches = dialect::catalogueMismatches(*h.coordinator);
  // Prints the mismatches on failure, so the entries that disagree can be read from the test
  // output.
  EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
  // The check sees a disagreement: a publisher under another name at a catalogue id would be
  // reported, as is a dialect id the catalogue does not list.
  Harness other;
  // A minimal publisher whose sole oddity is its id, 65999. With one component and period 0 it
  // looks like the other dialect messages, so one complaint is expected and no more.
  class Extra : public StatusPublisher {
   public:
    Extra() : StatusPublisher(65999, "extra", publicationsFor({154}, 0)) {}
    std::optional<mavlink_message_t> createMessage(DeviceMessageCacheView&, uint8_t, uint32_t,
                                                   const std::string&, uint16_t, uint8_t) override {
      // Just the registration is compared, so there is no frame to build.
      return std::nullopt;
    }
  };
  // Goes into a harness of its own, which leaves the one checked above unchanged. The move hands
  // ownership of the publisher to the registry.
  other.coordinator->statusPublishers().registerPublisher(std::make_unique<Extra>());
  const auto extra = dialect::catalogueMismatches(*other.coordinator);
  // Exactly one entry: the regular messages must still agree, and the fatal check protects the
  // access to extra[0] that follows.
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0], "status 65999: registered, not in the catalogue");
}

}  // namespace
}  // namespace mavlink_manager_test
