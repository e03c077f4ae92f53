// Video and ground endpoint lists derived from followed parameters and the host address.
#include <gtest/gtest.h>

#include <string>

#include "EndpointDerivation.hpp"
#include "SwJsonObject.h"

using namespace node_utility;
using namespace node_utility::detail;

namespace {

// Means that the parameter is absent from its list, which differs from an empty text that is
// present.
const char* const kMissing = nullptr;
constexpr char kHost[] = "10.1.2.3";

// Builds one element of a followed parameter list. The value is always text, even for ports, so
// parsing is left to the code under test.
SwJsonValue entry(const std::string& name, const std::string& fqn, const std::string& value) {
  SwJsonObject obj;
  obj.insert("name", SwJsonValue(name));
  obj.insert("fqn", SwJsonValue(fqn));
  obj.insert("value", SwJsonValue(value));
  return SwJsonValue(obj);
}

// The field order matches both the braces in the test tables and the list order
// buildVideoEndpoints expects, so reordering the fields would silently shift values.
struct StreamParams {
  const char* protocol;
  const char* address;
  const char* port;
  const char* videoPath;
  const char* transport;
};

// One streaming node "RtspServer" in /camera0 (or `fqn`) with the given parameters.
std::vector<VideoEndpoint> derive(const StreamParams& p, const std::string& host = kHost,
                                  const std::string& fqn = "/camera0/RtspServer") {
  // One list per parameter, each with at most one element. The elements carry the same full name,
  // which is what ties the five values to one node, and a null value leaves its list empty.
  SwJsonArray lists[5];
  const char* values[5] = {p.protocol, p.address, p.port, p.videoPath, p.transport};
  for (int i = 0; i < 5; ++i) {
    if (values[i]) lists[i].push_back(entry("RtspServer", fqn, values[i]));
  }
  return buildVideoEndpoints(lists[0], lists[1], lists[2], lists[3], lists[4], host);
}

}  // namespace

TEST(EndpointDerivation, WorkedExamples) {
  const struct {
    StreamParams in;
    const char* transport;
    const char* address;
    const char* url;
    const char* videoPath;
  } cases[] = {
      {{"rtsp", "0.0.0.0", "8554", "stream", kMissing},
       "udp",
       "10.1.2.3",
       "rtsp://10.1.2.3:8554/stream",
       "/stream"},
      {{"RTSP", "192.168.5.9", "8554", "/cam", "TCP"},
       "tcp",
       "192.168.5.9",
       "rtsp://10.1.2.3:8554/cam",
       "/cam"},
      {{"http", "0.0.0.0", "8080", kMissing, kMissing},
       "tcp",
       "10.1.2.3",
       "http://10.1.2.3:8080",
       "/video"},
      {{"udp", "239.0.0.1", "5600", kMissing, kMissing},
       "udp",
       "239.0.0.1",
       "udp://239.0.0.1:5600",
       "/video"},
      {{"udp", "0.0.0.0", "5600", kMissing, kMissing}, "udp", "0.0.0.0", "", "/video"},
      {{"rtpudp", "192.168.5.20", "0", kMissing, kMissing},
       "udp",
       "192.168.5.20",
       "rtpudp://192.168.5.20",
       "/video"},
      {{"srt", "192.168.5.20", "9000", "x", kMissing},
       "",
       "192.168.5.20",
       "srt://192.168.5.20:9000/x",
       "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.protocol + std::string(" ") + c.in.address);
    const auto eps = derive(c.in);
    ASSERT_EQ(eps.size(), 1u);
    const VideoEndpoint& ep = eps[0];
    EXPECT_EQ(ep.name, "camera0");
    EXPECT_EQ(ep.cameraIndex, 0);
    EXPECT_EQ(ep.nodeFqn, "/camera0/RtspServer");
    // The protocol keeps its received spelling, so "RTSP" stays in capitals while the URL scheme
    // is lower case.
    EXPECT_EQ(ep.protocol, c.in.protocol);
    EXPECT_EQ(ep.transport, c.transport);
    EXPECT_EQ(ep.address, c.address);
    EXPECT_EQ(ep.url, c.url);
    EXPECT_EQ(ep.videoPath, c.videoPath);
  }
}

// Leading blanks are accepted and trailing ones are not. Port 0 counts as a valid number but is
// left out of the URL, just like a port that cannot be parsed.
TEST(EndpointDerivation, PortTexts) {
  const struct {
    const char* text;
    bool has;
    int port;
    const char* url;
  } cases[] = {{"70000", false, 0, "udp://1.2.3.4"}, {"-1", false, 0, "udp://1.2.3.4"},
               {"8554 ", false, 0, "udp://1.2.3.4"}, {" 8554", true, 8554, "udp://1.2.3.4:8554"},
               {"0", true, 0, "udp://1.2.3.4"},      {"abc", false, 0, "udp://1.2.3.4"}};
  for (const auto& c : cases) {
    const auto eps = derive({"udp", "1.2.3.4", c.text, kMissing, kMissing});
    ASSERT_EQ(eps.size(), 1u) << c.text;
    EXPECT_EQ(eps[0].hasPort, c.has) << c.text;
    EXPECT_EQ(eps[0].port, c.port) << c.text;
    // The raw text is kept even when parsing fails, so a reader can still see what was configured.
    EXPECT_EQ(eps[0].portText, c.text);
    EXPECT_EQ(eps[0].url, c.url) << c.text;
  }
  // Protocol and port must both be present, and an empty port counts as missing. An unreadable
  // port such as "abc" still yields an endpoint, as the table above shows.
  EXPECT_TRUE(derive({"udp", "1.2.3.4", kMissing, kMissing, kMissing}).empty());
  EXPECT_TRUE(derive({"udp", "1.2.3.4", "", kMissing, kMissing}).empty());
  EXPECT_TRUE(derive({kMissing, "1.2.3.4", "5", kMissing, kMissing}).empty());
}

TEST(EndpointDerivation, HostAddressAndSchemes) {
  // No host address: server protocols lose address and URL, other protocols are unaffected.
  auto eps = derive({"rtsp", "0.0.0.0", "8554", kMissing, kMissing}, "");
  EXPECT_EQ(eps.at(0).address, "");
  EXPECT_EQ(eps.at(0).url, "");
  eps = derive({"udp", "239.0.0.1", "5600", kMissing, kMissing}, "");
  EXPECT_EQ(eps.at(0).url, "udp://239.0.0.1:5600");
  // A complete URL as address is advertised as it stands.
  eps = derive({"rtsp", " rtsp://cam.local:554/live ", "554", kMissing, kMissing}, "");
  // Surrounding blanks are trimmed, and the port parameter is not appended to a URL that already
  // has one.
  EXPECT_EQ(eps.at(0).address, "rtsp://cam.local:554/live");
  EXPECT_EQ(eps.at(0).url, "rtsp://cam.local:554/live");
  // Protocol kept as received, derived as its normalised form.
  eps = derive({" Rtsp ", "::", "8554", kMissing, kMissing});
  EXPECT_EQ(eps.at(0).protocol, " Rtsp ");
  EXPECT_EQ(eps.at(0).address, kHost);
  EXPECT_EQ(eps.at(0).url, "rtsp://10.1.2.3:8554");
  EXPECT_EQ(eps.at(0).transport, "udp");
}

// The name is the namespace without its leading slash, or the node name at the root. An index is
// read only from names such as camera12; 255 stands for no index, so camera300 and camera255 both
// end there.
TEST(EndpointDerivation, NamesAndCameraIndex) {
  const struct {
    const char* fqn;
    const char* name;
    int index;
  } cases[] = {{"/camera0/RtspServer", "camera0", 0},
               {"/camera12/RtspServer", "camera12", 12},
               {"/camera300/RtspServer", "camera300", 255},
               {"/front_camera/RtspServer", "front_camera", 255},
               {"/camera255/RtspServer", "camera255", 255},
               {"/a/b/RtspServer", "a/b", 255},
               {"/cam/RtspServer", "cam", 255},
               {"/RtspServer", "RtspServer", 255}};
  for (const auto& c : cases) {
    const auto eps = derive({"udp", "1.2.3.4", "1", kMissing, kMissing}, kHost, c.fqn);
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(eps[0].name, c.name) << c.fqn;
    EXPECT_EQ(eps[0].cameraIndex, c.index) << c.fqn;
  }
}

TEST(EndpointDerivation, ListsAreSortedAndSkipUnusableElements) {
  SwJsonArray protocol, address, port, empty;
  // Inserted in reverse, so the sorted result cannot come from insertion order.
  for (const char* ns : {"camera1", "camera0"}) {
    const std::string fqn = std::string("/") + ns + "/RtspServer";
    protocol.push_back(entry("RtspServer", fqn, "udp"));
    address.push_back(entry("RtspServer", fqn, "1.2.3.4"));
    port.push_back(entry("RtspServer", fqn, "5600"));
  }
  protocol.push_back(SwJsonValue(7));  // not an object
  // This element has a full name but no value, and it must be skipped without disturbing the two
  // good ones.
  SwJsonObject noValue;
  noValue.insert("fqn", SwJsonValue("/x/RtspServer"));
  protocol.push_back(SwJsonValue(noValue));
  // The path and transport lists are empty, which does not stop an endpoint from being built.
  const auto video = buildVideoEndpoints(protocol, address, port, empty, empty, kHost);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].name, "camera0");
  EXPECT_EQ(video[1].name, "camera1");
  EXPECT_FALSE(sameVideoEndpoint(video[0], video[1]));
  EXPECT_TRUE(sameVideoEndpoint(video[0], video[0]));

  // Sorting by full name would put /controlStation first; the expected order a, b, c shows that
  // the name decides.
  SwJsonArray links;
  links.push_back(entry("NetworkLayer_b", "/controlStation/NetworkLayer", "not a port"));
  links.push_back(entry("NetworkLayer_a", "/gimbal/NetworkLayer", "14550"));
  links.push_back(entry("NetworkLayer_c", "/x/NetworkLayer", ""));
  const auto ground = buildGroundEndpoints(links);
  // Ground entries survive an unreadable or empty port and are only marked as having none, whereas
  // an empty port drops a video endpoint.
  ASSERT_EQ(ground.size(), 3u);
  EXPECT_EQ(ground[0].name, "NetworkLayer_a");
  EXPECT_TRUE(ground[0].hasPort);
  EXPECT_EQ(ground[0].port, 14550);
  EXPECT_FALSE(ground[1].hasPort);
  EXPECT_EQ(ground[1].portText, "not a port");
  EXPECT_FALSE(ground[2].hasPort);
  // Empty input gives an empty result, not an error.
  EXPECT_TRUE(buildVideoEndpoints(empty, empty, empty, empty, empty, kHost).empty());
  EXPECT_TRUE(buildGroundEndpoints(empty).empty());
}
