// Snapshot files read back the way their users read them: OpenCV decodes the picture, the marker
// segments are walked, exiv2 prints the XMP packet, and the project's JSON reader parses the
// joined comment chunks.

#include <gtest/gtest.h>
#include "payload_test/missing_dependency.hpp"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "SwJsonDocument.h"
#include "test_support.hpp"
#include "vectors.hpp"
#include "video_recorder/SnapshotWriter.hpp"

namespace fs = std::filesystem;
using video_recorder::snapshot::SnapshotMetadata;
using video_recorder::snapshot::SnapshotWriteResult;
using video_recorder::snapshot::writeJpegWithMetadata;
using video_recorder::snapshot::writeSnapshot;

namespace {

const video_recorder::time::TimePoint kT(std::chrono::microseconds(1741064767089000LL));

struct Segment {
  uint8_t marker = 0;
  std::string payload;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The marker segments before the scan.
std::vector<Segment> headerSegments(const std::string& jpeg) {
  std::vector<Segment> segments;
  size_t p = 2;
  while (p + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[p]) == 0xFF) {
    const uint8_t marker = static_cast<uint8_t>(jpeg[p + 1]);
    if (marker == 0xDA || marker == 0xD9) break;
    const size_t length =
        (static_cast<uint8_t>(jpeg[p + 2]) << 8) | static_cast<uint8_t>(jpeg[p + 3]);
    segments.push_back({marker, jpeg.substr(p + 4, length - 2)});
    p += 2 + length;
  }
  return segments;
}

// The reader of this format: comment chunks joined in the order of their numbers.
std::string joinedJson(const std::vector<Segment>& segments, size_t* chunkCount = nullptr) {
  const std::string header = video_recorder::snapshot::kChunkHeader;
  std::map<int, std::string> parts;
  for (const Segment& s : segments) {
    if (s.marker != 0xFE || s.payload.compare(0, header.size(), header) != 0) continue;
    const size_t colon = s.payload.find(": ");
    const int index = std::stoi(s.payload.substr(header.size()));
    parts[index] = s.payload.substr(colon + 2);
  }
  if (chunkCount != nullptr) *chunkCount = parts.size();
  std::string json;
  for (const auto& part : parts) json += part.second;
  return json;
}

SwJsonObject parsed(const std::string& json) {
  SwString error;
  SwJsonDocument document;
  EXPECT_TRUE(document.loadFromJson(SwString(json), error)) << error << "\n" << json;
  return document.object();
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

cv::Mat testImage(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), 128);
    }
  }
  return image;
}

SnapshotMetadata sampleMetadata(const std::string& path) {
  SnapshotMetadata md;
  md.cameraId = "cam \"A\" & <B>'s";
  md.cameraName = md.cameraId;
  md.createdAt = "2025-03-04T05:06:07.089Z";
  md.imagePath = path;
  md.stanagJson = "{\"Precision Time Stamp\":1231798102000000}";
  md.klvPacket = {0x06, 0x0E, 0x2B};
  md.framePtsMs = 123456;
  md.klvPtsMs = 123456;
  md.ptsDeltaMs = -5;
  return md;
}

const std::string kExpectedXmp =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "    <rdf:Description rdf:about=\"\" "
    "xmlns:XMP-gimbal=\"http://ns.ormiscope.local/gimbal/1.0/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
    "      <xmp:CreatorTool>Ormiscope</xmp:CreatorTool>\n"
    "      <xmp:CreateDate>2025-03-04T05:06:07.089Z</xmp:CreateDate>\n"
    "      <xmp:MetadataDate>2025-03-04T05:06:07.089Z</xmp:MetadataDate>\n"
    "      <dc:description>\n"
    "        <rdf:Alt>\n"
    "          <rdf:li xml:lang=\"x-default\">Ormiscope snapshot metadata; camera=cam "
    "&quot;A&quot; "
    "&amp; &lt;B&gt;&apos;s; cameraId=cam &quot;A&quot; &amp; &lt;B&gt;&apos;s; klvBytes=3; "
    "framePtsMs=123456; klvPtsMs=123456; ptsDeltaMs=-5</rdf:li>\n"
    "        </rdf:Alt>\n"
    "      </dc:description>\n"
    "      <XMP-gimbal:cameraId>cam &quot;A&quot; &amp; &lt;B&gt;&apos;s</XMP-gimbal:cameraId>\n"
    "      <XMP-gimbal:cameraName>cam &quot;A&quot; &amp; "
    "&lt;B&gt;&apos;s</XMP-gimbal:cameraName>\n"
    "      <XMP-gimbal:createdAt>2025-03-04T05:06:07.089Z</XMP-gimbal:createdAt>\n"
    "      <XMP-gimbal:framePtsMs>123456</XMP-gimbal:framePtsMs>\n"
    "      <XMP-gimbal:imageFormat>jpeg</XMP-gimbal:imageFormat>\n"
    "      <XMP-gimbal:imagePath>IMAGE_PATH</XMP-gimbal:imagePath>\n"
    "      <XMP-gimbal:klv>[stored in Ormiscope metadata JSON comment chunks]</XMP-gimbal:klv>\n"
    "      <XMP-gimbal:klvPtsMs>123456</XMP-gimbal:klvPtsMs>\n"
    "      <XMP-gimbal:packetBytes>3</XMP-gimbal:packetBytes>\n"
    "      <XMP-gimbal:ptsDeltaMs>-5</XMP-gimbal:ptsDeltaMs>\n"
    "      <XMP-gimbal:rawKlvBase64>[stored in Ormiscope metadata JSON comment chunks]"
    "</XMP-gimbal:rawKlvBase64>\n"
    "      <XMP-gimbal:type>snapshot_metadata</XMP-gimbal:type>\n"
    "    </rdf:Description>\n"
    "  </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

const std::string kLosslessOf3Bytes =
    "{\"checksumCalculated\":1536,\"checksumOk\":false,\"checksumPresent\":true,"
    "\"checksumStored\":3627,\"hasOuterUasUl\":false,\"ok\":false}";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class SnapshotFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = recorder_test::makeTestFolder("recorder_snapshot"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes a snapshot of `md` and returns the joined JSON of the file.
  std::string writtenJson(const SnapshotMetadata& md, const std::string& name) {
    const std::string path = (dir_ / name).string();
    const SnapshotWriteResult result = writeJpegWithMetadata(path, testImage(32, 16), md, 80);
    EXPECT_TRUE(result.ok) << result.error;
    return joinedJson(headerSegments(readFile(path)));
  }

  fs::path dir_;
};

TEST_F(SnapshotFiles, FileHoldsThePictureTheXmpPacketAndTheJson) {
  const std::string path = (dir_ / "snap.jpg").string();
  const cv::Mat image = testImage(64, 48);
  const SnapshotWriteResult result = writeJpegWithMetadata(path, image, sampleMetadata(path), 95);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.error, "");

  const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.size(), image.size());
  EXPECT_LT(cv::norm(decoded, image, cv::NORM_L1) / image.total() / 3, 4.0);

  const std::string bytes = readFile(path);
  const std::vector<Segment> segments = headerSegments(bytes);
  ASSERT_GE(segments.size(), 4u);
  // JFIF header first, density patched to 96 dots per inch.
  EXPECT_EQ(segments[0].marker, 0xE0);
  EXPECT_EQ(segments[0].payload.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(segments[0].payload.substr(7, 5), std::string("\x01\x00\x60\x00\x60", 5));
  // Then the XMP packet and the one comment chunk, then the encoder's own segments.
  EXPECT_EQ(segments[1].marker, 0xE1);
  const std::string expectedXmp = replaced(kExpectedXmp, "IMAGE_PATH", path);
  EXPECT_EQ(segments[1].payload, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + expectedXmp);
  EXPECT_EQ(segments[2].marker, 0xFE);
  EXPECT_EQ(segments[2].payload.substr(0, 35), "Ormiscope metadata JSON chunk 1/1: ");
  EXPECT_NE(segments[3].marker, 0xFE);

  const std::string json = joinedJson(segments);
  EXPECT_EQ(json,
            "{\"cameraId\":\"cam \\\"A\\\" & <B>'s\",\"cameraName\":\"cam \\\"A\\\" & <B>'s\","
            "\"createdAt\":\"2025-03-04T05:06:07.089Z\",\"framePtsMs\":\"123456\","
            "\"imageFormat\":\"jpeg\",\"imagePath\":\"" +
                path +
                "\",\"klv\":{\"ST0601\":"
                "{\"Precision Time Stamp\":1231798102000000,\"_lossless\":" +
                kLosslessOf3Bytes +
                "}},\"klvPtsMs\":\"123456\",\"packetBytes\":3,\"ptsDeltaMs\":\"-5\","
                "\"rawKlvBase64\":\"Bg4r\",\"type\":\"snapshot_metadata\"}");
  const SwJsonObject root = parsed(json);
  EXPECT_EQ(root["cameraName"].toString(), "cam \"A\" & <B>'s");
  EXPECT_EQ(root["klv"]
                .toObject()["ST0601"]
                .toObject()["_lossless"]
                .toObject()["checksumStored"]
                .toInteger(),
            3627);

  // exiv2 finds the same packet, and reads its properties.
  EXPECT_EQ(recorder_test::commandOutput("exiv2 -pX '" + path + "' 2>&1"), expectedXmp);
  std::map<std::string, std::string> properties;
  std::istringstream lines(recorder_test::commandOutput("exiv2 -PXkv '" + path + "' 2>&1"));
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find(' ');
    properties[line.substr(0, gap)] = line.substr(line.find_first_not_of(' ', gap));
  }
  EXPECT_EQ(properties["Xmp.xmp.CreatorTool"], "Ormiscope");
  EXPECT_EQ(properties["Xmp.XMP-gimbal.cameraName"], "cam \"A\" & <B>'s");
  EXPECT_EQ(properties["Xmp.XMP-gimbal.imagePath"], path);
  EXPECT_EQ(properties["Xmp.XMP-gimbal.ptsDeltaMs"], "-5");
}

TEST_F(SnapshotFiles, LongJsonIsCutIntoCommentChunksOfAtMost60000Bytes) {
  SnapshotMetadata md = sampleMetadata("x");
  md.stanagJson = "{\"pad\":\"\"}";
  const size_t bare = writtenJson(md, "bare.jpg").size();
  constexpr size_t kJsonBytes = 150000;
  md.stanagJson = "{\"pad\":\"" + std::string(kJsonBytes - bare, 'p') + "\"}";
  const std::string path = (dir_ / "long.jpg").string();
  ASSERT_TRUE(writeJpegWithMetadata(path, testImage(32, 16), md, 80).ok);
  const std::vector<Segment> segments = headerSegments(readFile(path));
  std::vector<size_t> chunkSizes;
  for (const Segment& s : segments) {
    if (s.marker == 0xFE) chunkSizes.push_back(s.payload.size());
  }
  EXPECT_EQ(chunkSizes, (std::vector<size_t>{60000, 60000, 35 + kJsonBytes - 2 * 59965}));
  size_t chunks = 0;
  const std::string json = joinedJson(segments, &chunks);
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(json.size(), kJsonBytes);
  EXPECT_EQ(parsed(json)["klv"].toObject()["ST0601"].toObject()["pad"].toString().size(),
            kJsonBytes - bare);
  EXPECT_FALSE(cv::imread(path).empty());
}

TEST_F(SnapshotFiles, KlvObjectForEveryKindOfDecodedText) {
  const std::string emptyLossless =
      "{\"checksumCalculated\":0,\"checksumOk\":false,\"checksumPresent\":false,"
      "\"checksumStored\":0,\"hasOuterUasUl\":false,\"ok\":false}";
  const struct {
    const char* name;
    std::string stanag;
    std::string klv;
  } cases[] = {
      {"nothing decoded", "", "{\"ST0601\":{\"_lossless\":" + emptyLossless + "}}"},
      {"object with blanks around", " \t{\"a\":1}\r\n",
       "{\"ST0601\":{\"a\":1,\"_lossless\":" + emptyLossless + "}}"},
      {"empty object with a blank inside", "{ }",
       "{\"ST0601\":{ \"_lossless\":" + emptyLossless + "}}"},
      {"bare string", "\"free\ttext\"",
       "{\"ST0601\":{\"decodeError\":\"stanag payload is not a JSON object\",\"rawPayload\":"
       "\"\\\"free\\ttext\\\"\",\"_lossless\":" +
           emptyLossless + "}}"},
      {"number", "42",
       "{\"ST0601\":{\"decodeError\":\"stanag payload is not a JSON object\",\"rawPayload\":"
       "\"42\",\"_lossless\":" +
           emptyLossless + "}}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotMetadata md = sampleMetadata("p");
    md.klvPacket.clear();
    md.stanagJson = c.stanag;
    md.cameraId = "ctl\x01\x1f\b\f\n\r\\ \xc3\xa9\x7f";
    const std::string json = writtenJson(md, "k" + std::to_string(n++) + ".jpg");
    EXPECT_NE(json.find(",\"klv\":" + c.klv + ","), std::string::npos) << json;
    EXPECT_NE(json.find("\"cameraId\":\"ctl\\u0001\\u001F\\b\\f\\n\\r\\\\ \xc3\xa9\x7f\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"packetBytes\":0,\"ptsDeltaMs\":\"-5\",\"rawKlvBase64\":\"\""),
              std::string::npos);
    parsed(json);
  }
}

TEST_F(SnapshotFiles, LosslessFactsOfPublishedPackets) {
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    int calculated;
    int stored;
    bool ok;
    bool outerKey;
  } cases[] = {
      {"ST 0601 B", fromHex(vectors::kPacketB), 0xDE18, 0xDE18, true, true},
      {"ST 0902 C1", fromHex(vectors::kPacketC1), 0xC850, 0xC850, true, true},
      {"C2, stored sum wrong", fromHex(vectors::kPacketC2), 0x3E1E, 0xAA43, false, true},
      {"ST 0903 F1, other key", fromHex(vectors::kVmtiStandaloneF1), 0x9F97, 0x9F97, true, false},
      {"two zero bytes", {0x00, 0x00}, 0, 0, true, false},
      {"two bytes", {0x00, 0x01}, 0, 1, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotMetadata md = sampleMetadata("p");
    md.klvPacket = c.packet;
    md.stanagJson.clear();
    const SwJsonObject root = parsed(writtenJson(md, "v" + std::to_string(n++) + ".jpg"));
    const SwJsonObject lossless =
        root["klv"].toObject()["ST0601"].toObject()["_lossless"].toObject();
    EXPECT_EQ(lossless["checksumCalculated"].toInteger(), c.calculated);
    EXPECT_EQ(lossless["checksumStored"].toInteger(), c.stored);
    EXPECT_TRUE(lossless["checksumPresent"].toBool());
    EXPECT_EQ(lossless["checksumOk"].toBool(), c.ok);
    EXPECT_EQ(lossless["ok"].toBool(), c.ok);
    EXPECT_EQ(lossless["hasOuterUasUl"].toBool(), c.outerKey);
    EXPECT_EQ(root["packetBytes"].toInteger(), static_cast<int64_t>(c.packet.size()));
    EXPECT_EQ(root["rawKlvBase64"].toString().size(), (c.packet.size() + 2) / 3 * 4);
  }
  for (const auto& [bytes, text] : std::vector<std::pair<std::vector<uint8_t>, std::string>>{
           {{0x06}, "Bg=="}, {{0x06, 0x0E}, "Bg4="}, {{0xFF, 0xEF, 0xBE, 0x00}, "/+++AA=="}}) {
    SnapshotMetadata md = sampleMetadata("p");
    md.klvPacket = bytes;
    const std::string json = writtenJson(md, "b" + std::to_string(n++) + ".jpg");
    EXPECT_NE(json.find("\"rawKlvBase64\":\"" + text + "\""), std::string::npos) << json;
  }
}

TEST_F(SnapshotFiles, QualityIsClampedToOneToHundred) {
  int n = 0;
  auto quantTables = [&](int quality) {
    const std::string path = (dir_ / ("q" + std::to_string(n++) + ".jpg")).string();
    EXPECT_TRUE(writeJpegWithMetadata(path, testImage(64, 48), sampleMetadata(path), quality).ok);
    std::string tables;
    for (const Segment& s : headerSegments(readFile(path))) {
      if (s.marker == 0xDB) tables += s.payload;
    }
    return tables;
  };
  EXPECT_EQ(quantTables(0), quantTables(1));
  EXPECT_EQ(quantTables(-7), quantTables(1));
  EXPECT_EQ(quantTables(150), quantTables(100));
  EXPECT_NE(quantTables(1), quantTables(100));
}

TEST_F(SnapshotFiles, NamesAreNeverReusedAndNothingIsReplaced) {
  const std::string base = (dir_ / "snap_").string();
  std::string first;
  std::string second;
  ASSERT_TRUE(writeSnapshot(base, kT, testImage(32, 16), sampleMetadata(""), 90, &first).ok);
  const std::string firstBytes = readFile(first);
  // A picture series: the next picture within the same second.
  ASSERT_TRUE(writeSnapshot(base, kT, testImage(16, 16), sampleMetadata(""), 90, &second).ok);
  EXPECT_EQ(first, video_recorder::time::makeSnapshotPath(base, kT));
  EXPECT_EQ(second, video_recorder::time::makeSnapshotPath(base, kT, 1));
  EXPECT_EQ(readFile(first), firstBytes) << "the first picture is untouched";
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(parsed(joinedJson(headerSegments(readFile(path))))["imagePath"].toString(), path);
  }

  // Writing to a taken name fails and leaves the file (or a link's target) as it was.
  const SnapshotWriteResult taken =
      writeJpegWithMetadata(first, testImage(8, 8), sampleMetadata(first), 90);
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.error, "Impossible d'ouvrir " + first);
  EXPECT_EQ(readFile(first), firstBytes);
  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", dir_ / "link.jpg");
  EXPECT_FALSE(
      writeJpegWithMetadata((dir_ / "link.jpg").string(), testImage(8, 8), sampleMetadata(""), 90)
          .ok);
  EXPECT_EQ(readFile(dir_ / "target"), "keep");
  std::vector<std::string> expected = {fs::path(first).filename(), fs::path(second).filename(),
                                       "link.jpg", "target"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(), expected) << "no temporary file left behind";
}

TEST_F(SnapshotFiles, FailuresLeaveNoFile) {
  const SnapshotWriteResult empty =
      writeJpegWithMetadata((dir_ / "e.jpg").string(), cv::Mat(), sampleMetadata(""), 90);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "Image snapshot vide");
  const std::string missing = (dir_ / "no_such_folder" / "m.jpg").string();
  const SnapshotWriteResult unopened =
      writeJpegWithMetadata(missing, testImage(8, 8), sampleMetadata(""), 90);
  EXPECT_EQ(unopened.error, "Impossible d'ouvrir " + missing);
  SnapshotMetadata huge = sampleMetadata("");
  huge.cameraName = std::string(70000, 'n');
  EXPECT_EQ(writeJpegWithMetadata((dir_ / "h.jpg").string(), testImage(8, 8), huge, 90).error,
            "Bloc XMP trop grand pour JPEG APP1");
  EXPECT_TRUE(listing().empty());
}

// A volume that fills up during the write (run by the test below in its own tmpfs).
TEST(SnapshotFullVolume, Child) {
  const std::string dir = recorder_test::privateTmpfsDir();
  if (dir.empty()) GTEST_SKIP() << "runs inside FailedWriteOnAFullVolumeLeavesNoFile";
  cv::Mat noise(480, 640, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
  const std::string path = dir + "/snap.jpg";
  const SnapshotWriteResult result = writeJpegWithMetadata(path, noise, sampleMetadata(path), 95);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Impossible d'ecrire " + path);
  EXPECT_TRUE(fs::is_empty(dir)) << "neither the picture nor its temporary file is left";
}

TEST_F(SnapshotFiles, FailedWriteOnAFullVolumeLeavesNoFile) {
  std::string output;
  const auto outcome = recorder_test::runWithPrivateTmpfs("SnapshotFullVolume.Child", dir_.string(),
                                                          64 * 1024, output);
  if (outcome == recorder_test::ChildOutcome::Unavailable) {
    PAYLOAD_SKIP_MISSING_DEPENDENCY() << "no private mount namespace here: " << output;
  }
  EXPECT_EQ(outcome, recorder_test::ChildOutcome::Passed) << output;
  EXPECT_TRUE(listing().empty()) << "the tmpfs stayed private";
}

}  // namespace
