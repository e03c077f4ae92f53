// The plugin's parts on plain data: configuration keys and schema, the model repository and its
// file names, labels, diagnostics gates, element conversions, output layouts, suppression,
// masks, and the tracker's association, assignment and output rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "IaDcfTrackerImpl.hpp"
#include "IaTestSupport.hpp"
#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "ia_vision_plugin/IaDetectorPostprocess.hpp"
#include "ia_vision_plugin/IaModelUtils.hpp"
#include "ia_vision_plugin/IaVisionConfig.hpp"

namespace {

using namespace ia_vision;

// A failed parse is recorded as a test failure without stopping the caller, because EXPECT does
// not return. The document comes back in either case, so later checks run on whatever the reader
// left in it.
SwJsonDocument parse(const std::string& text) {
  SwJsonDocument doc;
  SwString error;
  EXPECT_TRUE(doc.loadFromJson(SwString(text), error)) << text;
  EXPECT_TRUE(error.empty()) << error;
  return doc;
}

// --- Configuration ---------------------------------------------------------------------------

struct KeyCase {
  // The document applied to a default configuration.
  const char* json;
  // The exact value apply() must return. 0 means the configuration ended up as it was, even if the
  // key was present and readable.
  uint16_t flags;
  // Looks at the configuration after apply(), so a row can prove the stored value as well as the
  // flags.
  std::function<bool(const IAVisionConfig&)> check;
};

TEST(Config, KeysConvertClampAndFlag) {
  // In this table a changed key under "model" reports both bits, while changes to the other
  // sections and to max_trackers report kChanged alone.
  const uint16_t both = ia_cfg::kChanged | ia_cfg::kRebuild;
  // Flags follow the value after conversion and clamping, not the text received. max_trackers 99
  // clamps to 15, which is the default, so the result is 0; max_trackers 0 clamps to 1 and reports
  // kChanged. In the same way "YOLO" lower-cases to the default name and counts as no change.
  const KeyCase cases[] = {
      {R"({"model":{"name":"YOLO"}})", 0, [](auto& c) { return c.name == "yolo"; }},
      {R"({"model":{"name":"rtdetr"}})", 0, [](auto& c) { return c.name == "yolo"; }},
      {R"({"model":{"size":"X"}})", both, [](auto& c) { return c.size == "x"; }},
      {R"({"model":{"size":"xl"}})", 0, [](auto& c) { return c.size == "m"; }},
      {R"({"model":{"precision":"FP16"}})", both, [](auto& c) { return c.precision == "fp16"; }},
      {R"({"model":{"batch":4}})", 0, [](auto& c) { return c.batch == 1; }},
      {R"({"model":{"side":10}})", both, [](auto& c) { return c.side == 32; }},
      {R"({"model":{"filtered_classes":[]}})", both,
       [](auto& c) { return c.filtered_classes.empty(); }},
      {R"({"model":{"filtered_classes":"Person, dog ,CAR"}})", both,
       [](auto& c) {
         // The text form is split at commas, and each part is trimmed and lower-cased. "dog" is
         // not one of the allowed names and drops out without spoiling the rest.
         return c.filtered_classes == std::vector<std::string>{"person", "car"};
       }},
      {R"({"model":{"filtered_classes":[" Boat", 3, "cat", "truck"]}})", both,
       [](auto& c) {
         // The array form skips the number 3 and the disallowed "cat" one by one and keeps the
         // order of the others. A value that is neither text nor array, such as the 7 in the next
         // case, leaves the ten default classes in place.
         return c.filtered_classes == std::vector<std::string>{"boat", "truck"};
       }},
      {R"({"model":{"filtered_classes":7}})", 0,
       [](auto& c) { return c.filtered_classes.size() == 10; }},
      {R"({"model":{"color_order":"BGR"}})", both, [](auto& c) { return c.color_bgr; }},
      {R"({"model":{"color_order":"gbr"}})", 0, [](auto& c) { return !c.color_bgr; }},
      {R"({"max_trackers":99})", 0, [](auto& c) { return c.max_trackers == 15; }},
      {R"({"max_trackers":0})", ia_cfg::kChanged, [](auto& c) { return c.max_trackers == 1; }},
      {R"({"infer":{"conf_thresh":"0.5"}})", ia_cfg::kChanged,
       [](auto& c) { return c.conf_thresh == 0.5f; }},
      {R"({"infer":{"frame_stride":0}})", 0, [](auto& c) { return c.frame_stride == 1; }},
      {R"({"infer":{"frame_stride":3}})", ia_cfg::kChanged,
       [](auto& c) { return c.frame_stride == 3; }},
      {R"({"segmentation":{"mask_payload_downscale":40}})", ia_cfg::kChanged,
       [](auto& c) { return c.mask_payload_downscale == 16; }},
      {R"({"tracker":{"id_start":0,"min_hits":1}})", ia_cfg::kChanged,
       [](auto& c) { return c.tracker_config.id_start == 1 && c.tracker_config.min_hits == 1; }},
      {R"({"tracker":{"center_max":50}})", ia_cfg::kChanged,
       [](auto& c) { return c.tracker_config.center_max == 10.0f; }},
      {R"({"misc":{"debug":"On"}})", ia_cfg::kChanged, [](auto& c) { return c.debug.load(); }},
      {R"({"misc":{"debug":0.0}})", 0, [](auto& c) { return !c.debug.load(); }},
      {R"({"misc":{"debug":null}})", 0, [](auto& c) { return !c.debug.load(); }},
      {R"({"unknown":{"key":1}})", 0, [](auto&) { return true; }},
  };
  // Each case starts from a fresh configuration, since the flags compare against the values
  // already held. A shared one would make the result depend on the order of the cases.
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.json);
    IAVisionConfig config;
    EXPECT_EQ(ia_cfg::apply(parse(c.json), config), c.flags);
    EXPECT_TRUE(c.check(config));
  }
}

// Normalising covers values already in the configuration, not just keys of the document: an empty
// document still turns "M" into "m" and reports the change.
TEST(Config, CapitalisedFieldsAreLowerCasedAsARebuild) {
  IAVisionConfig config;
  config.size = "M";
  EXPECT_EQ(ia_cfg::apply(parse("{}"), config), ia_cfg::kChanged | ia_cfg::kRebuild);
  EXPECT_EQ(config.size, "m");
}

TEST(Config, AllowedClassesAreTheTenFilterNames) {
  // The lookup trims and ignores case, as the filter list does.
  EXPECT_TRUE(ia_cfg::isAllowedFilteredClass("  Airplane "));
  EXPECT_FALSE(ia_cfg::isAllowedFilteredClass("dog"));
  EXPECT_EQ(ia_cfg::allowedFilteredClasses().size(), 10u);
}

TEST(Config, BaseSchemaIsAValidDocumentOfEveryKey) {
  SwJsonDocument doc = parse(ia_cfg::kSchema);
  const SwJsonObject root = doc.object();
  EXPECT_EQ(root["title"].toString(), "RAZorureDaro (TRT10+, full-frame)");
  const SwJsonObject props = root["properties"].toObject();
  for (const char* section : {"model", "infer", "segmentation", "tracker", "misc"}) {
    // The flag is compared through its text form. A schema-driven editor refuses unknown keys in
    // these sections, whereas apply() passes over an unknown section with flags 0.
    EXPECT_EQ(props[section].toObject()["additionalProperties"].toString(), "false") << section;
  }
  // The same upper limit that apply() clamps max_trackers to; the two have to change together.
  EXPECT_EQ(props["max_trackers"].toObject()["maximum"].toString(), "15");
  const SwJsonObject model = props["model"].toObject()["properties"].toObject();
  EXPECT_EQ(model["size"].toObject()["default"].toString(), "m");
  // Pretty-printed: one property per line.
  EXPECT_NE(std::string(ia_cfg::kSchema).find("\n    \"max_trackers\""), std::string::npos);
}

TEST(Config, RuntimeSchemaOffersTheModelsFound) {
  IAVisionConfig config;
  // With no models found the base schema comes back unchanged, line breaks included.
  EXPECT_EQ(ia_cfg::buildRuntimeSchema({}, {}, {}, config), ia_cfg::kSchema);
  const std::string text =
      ia_cfg::buildRuntimeSchema({SwString("yolo")}, {SwString("l"), SwString("s")},
                                 {SwString("fp16"), SwString("int8")}, config);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  const SwJsonObject model =
      parse(text).object()["properties"].toObject()["model"].toObject()["properties"].toObject();
  // "m" is not offered: the first size becomes the default; int8 is and stays.
  EXPECT_EQ(model["size"].toObject()["default"].toString(), "l");
  // The choices are replaced by the sizes found, not added to the base list.
  EXPECT_EQ(model["size"].toObject()["enum"].toArray().size(), 2u);
  EXPECT_EQ(model["precision"].toObject()["default"].toString(), "int8");
  EXPECT_EQ(model["name"].toObject()["default"].toString(), "yolo");
}

// --- Model repository ----------------------------------------------------------------------

TEST(ModelRepository, EngineFileNameGrammar) {
  // One path with the parts expected from it. The three texts matter only where ok is true.
  struct Case {
    const char* path;
    // Whether the caller passes a pointer for the precision. With a null pointer a file name
    // without a precision part is accepted; with a pointer the same name is refused.
    bool withPrecision;
    bool ok;
    const char* name;
    const char* size;
    const char* precision;
  };
  // The last letter before the first dot is the size and the rest is the name, once folders and a
  // "-seg" ending are removed: "yolo11x-seg" gives "yolo11" and "x". "yolo" fails because "o" is
  // no size, and "m" fails because no name is left in front of it.
  const Case cases[] = {
      {"models/x/yolom.b1_640.int8.engine", true, true, "yolo", "m", "int8"},
      {"a\\yolo11x-seg.b1_640.fp16.engine", true, true, "yolo11", "x", "fp16"},
      {"YOLOM.B1_640.INT8.ENGINE", true, true, "yolo", "m", "int8"},
      {"yolo.b1_640.int8.engine", true, false, "", "", ""},
      {"m.b1_640.int8.engine", true, false, "", "", ""},
      {"yolom.b1_640.engine", false, true, "yolo", "m", ""},
      {"yolom.b1_640.engine", true, false, "", "", ""},
      {"yolom.b1_640.fp32.engine", true, false, "", "", ""},
      {".b1_640.int8.engine", true, false, "", "", ""},
      {"yolom.b1_640.int8.onnx", true, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SwString name, size, precision;
    EXPECT_EQ(
        parseModelEngine_(SwString(c.path), name, &size, c.withPrecision ? &precision : nullptr),
        c.ok);
    // What a refused path leaves in the output strings is not part of the contract tested here.
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(precision, c.precision);
  }
}

TEST(ModelRepository, ResolvesWithTaskAndSizeFallbacks) {
  // The relative model paths below resolve inside this directory. The files written accumulate, so
  // each expectation depends on the steps before it.
  ia_test::WorkDir dir;
  const std::string tpl = IAVisionConfig().model_template;
  std::string used;
  // Nothing present: the detection path of the requested size.
  EXPECT_EQ(resolveModelPath_(tpl, 1, "auto", "yolo", "N", "INT8", &used),
            "models/IA_engine/detect/yolon.b1_640.int8.engine");
  // The size reported is the lower-cased one, although "N" was requested.
  EXPECT_EQ(used, "n");
  dir.write("models/IA_engine/detect/yolos.b1_640.int8.engine", "x");
  // Size "n" has no file, so the existing "s" engine is taken, and `used` tells the caller which
  // size that was.
  EXPECT_EQ(resolveModelPath_(tpl, 1, "auto", "yolo", "n", "int8", &used),
            "models/IA_engine/detect/yolos.b1_640.int8.engine");
  EXPECT_EQ(used, "s");
  dir.write("models/IA_engine/seg/yolom-seg.b1_640.int8.engine", "x");
  // With task "auto" the segmentation engine of the requested size is chosen, ahead of falling
  // back to the detection engine of size "s".
  EXPECT_EQ(resolveModelPath_(tpl, 1, "auto", "yolo", "m", "int8", &used),
            "models/IA_engine/seg/yolom-seg.b1_640.int8.engine");
  // An explicit task keeps the search out of the other folder. No "m" detection engine exists, yet
  // its path is returned instead of "s", so a returned path is no proof that the file exists.
  EXPECT_EQ(resolveModelPath_(tpl, 1, "detect", "yolo", "m", "int8", &used),
            "models/IA_engine/detect/yolom.b1_640.int8.engine");
  // A folder of the engine's name is no engine.
  std::filesystem::create_directories("models/IA_engine/detect/yolol.b1_640.int8.engine");
  EXPECT_FALSE(fileExists_("models/IA_engine/detect/yolol.b1_640.int8.engine"));
}

TEST(ModelRepository, CollectsSizesAndPrecisionsOfOneName) {
  ia_test::WorkDir dir;
  const SwString tpl(IAVisionConfig().model_template);
  // A repository folder that does not exist yields an empty list, not an error.
  EXPECT_TRUE(collectModelSizesFromRepo_(tpl, SwString("yolo")).empty());
  // The files cover the filters: "yolo11s" belongs to another name, "yolon" has no precision part,
  // and the text file is no engine.
  for (const char* file : {"detect/yolom.b1_640.int8.engine", "detect/yolol.b1_640.fp16.engine",
                           "seg/yolox-seg.b1_640.int8.engine", "detect/yolo11s.b1_640.int8.engine",
                           "detect/yolon.b1_640.engine", "detect/notes.txt"}) {
    dir.write(std::string("models/IA_engine/") + file, "x");
  }
  // Sizes from the detect and seg folders are merged and sorted, and the name matches without
  // regard to case. "n" counts here although its file names no precision.
  const auto sizes = collectModelSizesFromRepo_(tpl, SwString("YOLO"));
  EXPECT_EQ(sizes,
            (std::vector<SwString>{SwString("l"), SwString("m"), SwString("n"), SwString("x")}));
  // The file without a precision adds nothing to this list.
  const auto precisions = collectModelPrecisionsFromRepo_(tpl, SwString("yolo"));
  EXPECT_EQ(precisions, (std::vector<SwString>{SwString("fp16"), SwString("int8")}));
  // The root is the part of the template in front of the task folder. As it equals the built-in
  // root here, it is listed once.
  EXPECT_EQ(guessModelRoots_(tpl), std::vector<SwString>{SwString("models/IA_engine")});
  // Backslashes become slashes and a "detect" folder before the placeholder is dropped, giving
  // "/opt/m". The built-in root follows as a second place to look.
  EXPECT_EQ(guessModelRoots_(SwString("/opt\\m/detect/{task}/x")),
            (std::vector<SwString>{SwString("/opt/m"), SwString("models/IA_engine")}));
}

TEST(ModelRepository, MetadataPathDropsTheDots) {
  // Only the extension's dot would be expected to go, but the dots inside the file name go too.
  // Metadata files must be named this way to be found.
  EXPECT_EQ(getModelMetadataPath("models/IA_engine/detect/yolom.b1_640.int8.engine"),
            "models/IA_engine/detect/yolomb1_640int8.metadata.json");
  // Without a dot there is no stem to keep, and the result is the bare suffix.
  EXPECT_EQ(getModelMetadataPath("noext"), ".metadata.json");
}

TEST(ModelRepository, LabelsComeFromTheClassNamesObjectOnly) {
  ia_test::WorkDir dir;
  // The brace and the escaped quote inside "note" must not end the object early. "note" is no
  // number and 4 is no quoted text, so both entries are skipped, as is the "1" under "other".
  dir.write("a.json", R"({"task":"detect","class_names":{"0":"person", "7" : "truck",)"
                      R"("note":"a } in \" text","9999999999":"huge","3":4},"other":{"1":"x"}})");
  const auto labels = getLabelsMap("a.json");
  // The id beyond 32 bits is skipped instead of ending the call with an exception.
  EXPECT_EQ(labels, (std::map<int32_t, std::string>{{0, "person"}, {7, "truck"}}));
  dir.write("b.json", R"({"task":"detect"})");
  // A file without class names and a missing file give the same empty map.
  EXPECT_TRUE(getLabelsMap("b.json").empty());
  EXPECT_TRUE(getLabelsMap("missing.json").empty());
  EXPECT_EQ(getLabelsMap(ia_test::testModel("with_names.metadata.json")),
            (std::map<int32_t, std::string>{{0, "blob"}, {7, "lorry"}}));
  EXPECT_TRUE(getLabelsMap(ia_test::testModel("without_names.metadata.json")).empty());
}

// Names are the quoted texts as written (the reader would turn "7" into a number), with their
// escapes decoded; values that are not quoted texts are skipped.
TEST(ModelRepository, LabelsAreTheQuotedNamesAsWritten) {
  ia_test::WorkDir dir;
  // Trailing commas are tolerated, "007" is read as decimal 7, and the "class_names" nested under
  // "other" is not picked up. Entries 5 and 6 hold a number and an object, so they yield no label.
  dir.write("a.json",
            R"({"class_names": {"1": "7", "2": "true", "3": "0.5", "4": "a \"b\" \u00e9",)"
            R"( "5": 5, "6": {"0": "x"}, "007": "seven", "x": "no",},)"
            R"( "other": [{"class_names": {"9": "nested"}}]})");
  // The old text must be gone after a successful call, so callers can reuse one string without
  // clearing it first.
  std::string problem = "stale";
  const auto labels = getLabelsMap("a.json", &problem);
  EXPECT_EQ(labels, (std::map<int32_t, std::string>{
                        {1, "7"}, {2, "true"}, {3, "0.5"}, {4, "a \"b\" \xc3\xa9"}, {7, "seven"}}));
  EXPECT_EQ(problem, "");
}

// A metadata file is outside input: a long name, deep nesting or a huge file cost bounded work
// and stack, and the reason reaches the caller. Without a usable "class_names" object the map is
// empty (the built-in names apply); a name over the bound is skipped alone.
TEST(ModelRepository, HostileMetadataIsRefusedWithItsReason) {
  ia_test::WorkDir dir;
  const std::string longName(50000, 'a');
  // The brackets balance, so nothing but the depth can make the reader refuse this text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string text;
    // The labels that must survive the problem; empty when the whole file is refused.
    std::map<int32_t, std::string> labels;
    // The start of the expected reason, or an empty text when none may be reported.
    const char* problem;
  };
  // The bound on names is inclusive: 256 bytes pass without a remark. The padding in the oversized
  // case is already as long as the file limit, so the text around it pushes the file over.
  const std::vector<Case> cases = {
      {"long name",
       R"({"class_names": {"0": ")" + longName + R"(", "1": "car"}})",
       {{1, "car"}},
       "the name of class 0 has 50000 bytes, more than 256: ignored"},
      {"name at the bound",
       R"({"class_names": {"0": ")" + std::string(256, 'b') + R"("}})",
       {{0, std::string(256, 'b')}},
       ""},
      {"long name without the closing quote",
       R"({"class_names": {"0": ")" + longName,
       {},
       "Unterminated string"},
      {"deep nesting beside the names",
       R"({"class_names": {"0": "a"}, "x": )" + deep + "}",
       {},
       "Maximum JSON nesting depth exceeded"},
      {"deep nesting inside the names",
       R"({"class_names": {"0": )" + deep + "}}",
       {},
       "Maximum JSON nesting depth exceeded"},
      {"larger than the bound",
       R"({"class_names": {"0": "a"}, "pad": ")" + std::string(kMaxMetadataBytes, ' ') + R"("})",
       {},
       "larger than 4194304 bytes"},
      {"names not an object",
       R"({"class_names": ["person"]})",
       {},
       "\"class_names\" is not an object"},
      {"root not an object", R"(["class_names"])", {}, "not a JSON object"},
  };
  for (const Case& c : cases) {
    dir.write("m.json", c.text);
    std::string problem;
    EXPECT_EQ(getLabelsMap("m.json", &problem), c.labels) << c.name;
    // An empty reason needs its own comparison: searching for an empty text succeeds at position 0
    // in any string, so the prefix check below would accept every message.
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      // Position 0 means the reason begins with the expected text; what the reader adds after it
      // is left open.
      EXPECT_EQ(problem.find(c.problem), 0u) << c.name << ": " << problem;
    }
  }
}

TEST(ModelRepository, SmallTextHelpers) {
  std::string text = "aaaa";
  // Replaced text is not searched again: the two pairs in "aaaa" become "aa", where a repeated
  // search would shrink it to "a".
  replaceAll_(text, "aa", "a");
  EXPECT_EQ(text, "aa");
  // An empty pattern matches everywhere, so it has to leave the text alone instead of looping.
  replaceAll_(text, "", "b");
  EXPECT_EQ(text, "aa");
  // Both kinds of slash separate folders, whatever the platform.
  EXPECT_EQ(fileNameFromPath_(SwString("a/b\\c.engine")), "c.engine");
  EXPECT_EQ(fileNameFromPath_(SwString("a/")), "");
  nvinfer1::Dims64 dims{};
  dims.nbDims = 3;
  dims.d[0] = 1, dims.d[1] = 84, dims.d[2] = 8400;
  EXPECT_EQ(dimsToString_(dims), "[1,84,8400]");
  // nbDims alone decides what is printed; the old values still in d[] do not show.
  dims.nbDims = 0;
  EXPECT_EQ(dimsToString_(dims), "[]");
}

TEST(Diagnostics, FrameGateAndRateLimiter) {
  // The gate keeps its state in this variable of the caller: a frame at or past it passes and
  // moves it on by the interval. From 0 with interval 300 that lets 0, 300 and 600 through.
  uint64_t next = 0;
  std::vector<uint64_t> passed;
  for (uint64_t f = 0; f <= 600; ++f) {
    if (iaShouldLogFrame(f, next, 300)) passed.push_back(f);
  }
  EXPECT_EQ(passed, (std::vector<uint64_t>{0, 300, 600}));
  next = 0;
  // Interval 0 switches the gate off, so neighbouring frames both pass.
  EXPECT_TRUE(iaShouldLogFrame(5, next, 0));
  EXPECT_TRUE(iaShouldLogFrame(6, next, 0));

  IADebugLimiter limiter;
  int allowed = 0;
  // The first argument is the window in milliseconds and the second the number of messages allowed
  // in it. The loop finishes well within 60 seconds, so three of the ten calls pass.
  for (int i = 0; i < 10; ++i) allowed += limiter.shouldLog(60'000, 3) ? 1 : 0;
  EXPECT_EQ(allowed, 3);
  IADebugLimiter fast;
  EXPECT_TRUE(fast.shouldLog(1, 1));
  // The window length belongs to the call, not to the limiter. The one message is spent, and under
  // a 60 second window it still counts.
  EXPECT_FALSE(fast.shouldLog(60'000, 1));
  // Three milliseconds outlast the 1 ms window of the next call, which therefore starts a new
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_TRUE(fast.shouldLog(1, 1));
}

// --- Element types --------------------------------------------------------------------------

TEST(ElementTypes, ExactSizesForEveryType) {
  using nvinfer1::DataType;
  const std::pair<DataType, size_t> sizes[] = {
      {DataType::kFLOAT, 4}, {DataType::kHALF, 2},  {DataType::kINT8, 1}, {DataType::kINT32, 4},
      {DataType::kBOOL, 1},  {DataType::kUINT8, 1}, {DataType::kFP8, 1},  {DataType::kBF16, 2},
      {DataType::kINT64, 8}, {DataType::kINT4, 1}};
  for (const auto& [type, bytes] : sizes)
    EXPECT_EQ(typeSize(type), bytes) << static_cast<int>(type);
  // An unknown type has size 0, which callers can tell from every real type.
  EXPECT_EQ(typeSize(static_cast<DataType>(42)), 0u);
  // tensorBytes is not typeSize times the count for 4-bit values: two share a byte and an odd
  // count rounds up, so 3 values take 2 bytes, although typeSize reports 1.
  EXPECT_EQ(tensorBytes(DataType::kINT64, 3), 24u);
  EXPECT_EQ(tensorBytes(DataType::kINT4, 3), 2u);
}

TEST(ElementTypes, ConversionsToFloat) {
  using nvinfer1::DataType;
  EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
  // The smallest subnormal half: exponent bits 0, mantissa 1/1024, times 2^-14.
  EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(halfToFloat(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
  EXPECT_EQ(halfToFloat(0x8000), 0.0f);
  // -0.0 compares equal to 0.0, so the sign needs a separate check.
  EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
  // Sign 1, exponent 17 - 15 = 2, mantissa 256/1024: -(1 + 0.25) x 4 = -5.
  EXPECT_EQ(halfToFloat(0xC500), -5.0f);
  EXPECT_EQ(bf16ToFloat(0x3FC0), 1.5f);
  EXPECT_EQ(fp8e4m3ToFloat(0x38), 1.0f);  // exponent 7, mantissa 0
  // Exponent 15 - 7 = 8, mantissa 6/8: 1.75 x 256 = 448. This format has no infinity, so the top
  // exponent still holds numbers, and mantissa 7 is the NaN checked below.
  EXPECT_EQ(fp8e4m3ToFloat(0x7E), 448.0f);
  // Subnormal: 1/8 x 2^-6 = 2^-9.
  EXPECT_EQ(fp8e4m3ToFloat(0x01), std::ldexp(1.0f, -9));
  EXPECT_TRUE(std::isnan(fp8e4m3ToFloat(0x7F)));

  float out[4] = {};
  // 2^40 does not fit in 32 bits but is exact as a float, so a conversion that read or narrowed to
  // 32 bits would show.
  const int64_t big[2] = {-7, 1LL << 40};
  ASSERT_TRUE(convertToFloat(DataType::kINT64, big, 2, out));
  EXPECT_EQ(out[0], -7.0f);
  EXPECT_EQ(out[1], std::ldexp(1.0f, 40));
  // The low half of a byte comes first: 0x9F gives F = -1, then 9 = -7. With a count of 3 the high
  // half of the second byte is padding and is not written out.
  const uint8_t nibbles[2] = {0x9F, 0x07};  // -1, -7, 7
  ASSERT_TRUE(convertToFloat(DataType::kINT4, nibbles, 3, out));
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], -7.0f);
  EXPECT_EQ(out[2], 7.0f);
  const uint8_t bytes[2] = {200, 1};
  ASSERT_TRUE(convertToFloat(DataType::kUINT8, bytes, 2, out));
  EXPECT_EQ(out[0], 200.0f);
  // The same byte read as signed: 200 - 256 = -56.
  ASSERT_TRUE(convertToFloat(DataType::kINT8, bytes, 1, out));
  EXPECT_EQ(out[0], -56.0f);
  EXPECT_FALSE(convertToFloat(static_cast<DataType>(42), bytes, 1, out));
}

// --- Decoding -------------------------------------------------------------------------------

nvinfer1::Dims64 dims3(int64_t a, int64_t b, int64_t c) {
  nvinfer1::Dims64 d{};
  d.nbDims = 3;
  d.d[0] = a, d.d[1] = b, d.d[2] = c;
  return d;
}

// A [1, C, N] (or [1, N, C]) tensor of candidates given as rows of C values.
std::vector<float> tensorOf(const std::vector<std::vector<float>>& rows, int64_t n,
                            bool channelMajor) {
  // There must be at least one row, all rows must be as long as the first, and there may be no
  // more rows than n; otherwise the copy below leaves the buffers.
  const size_t c = rows.front().size();
  // Candidates beyond the given rows stay zero, with a zero-sized box and zero scores.
  std::vector<float> data(c * static_cast<size_t>(n), 0.0f);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t k = 0; k < c; ++k) {
      // Value k of row i sits at k * n + i when channels come first, and at i * c + k otherwise.
      // With n = 100 and 84 channels, value 9 of row 0 is at 900 or at 9.
      data[channelMajor ? k * static_cast<size_t>(n) + i : i * c + k] = rows[i][k];
    }
  }
  return data;
}

std::vector<float> candidate(float cx, float cy, float w, float h, int cls, float score,
                             size_t classes) {
  // Centre and size come first, then one score per class. `cls` must be below `classes`, since it
  // indexes the row directly.
  std::vector<float> row = {cx, cy, w, h};
  row.resize(4 + classes, 0.0f);
  row[4 + static_cast<size_t>(cls)] = score;
  return row;
}

TEST(Decode, RecognisesTheLayoutsByShape) {
  // One box at (320, 320), 64 x 32 network pixels, class 5, in an 80-class tensor.
  const auto row = candidate(320, 320, 64, 32, 5, 0.9f, 80);
  std::vector<RawDet> out;
  for (bool channelMajor : {true, false}) {
    SCOPED_TRACE(channelMajor);
    const auto data = tensorOf({row}, 100, channelMajor);
    const auto shape = channelMajor ? dims3(1, 84, 100) : dims3(1, 100, 84);
    // The region is 1280 x 640 for a 640 network, so x doubles and y stays: the box's left edge is
    // 288 x 2 = 576 and its lower edge 336.
    ASSERT_TRUE(decodeRawTensor_(data.data(), data.size(), shape, 1280, 640, 640, 0.4f, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].class_id, 5);
    EXPECT_FLOAT_EQ(out[0].x1, (320 - 32) * 2.0f);
    EXPECT_FLOAT_EQ(out[0].y2, 320 + 16);
  }
  // Two dimensions, or a batch of two: no layout.
  const std::vector<float> data(600, 0.0f);
  // Both refused shapes describe exactly 600 values, as many as the buffer holds, so the refusal
  // comes from the shape and not from a size mismatch.
  nvinfer1::Dims64 two{};
  two.nbDims = 2, two.d[0] = 100, two.d[1] = 6;
  // A marker entry, to show that a refused tensor does not clear the caller's list.
  out = {RawDet{}};
  EXPECT_FALSE(decodeRawTensor_(data.data(), data.size(), two, 640, 640, 640, 0.4f, out));
  EXPECT_FALSE(
      decodeRawTensor_(data.data(), data.size(), dims3(2, 6, 50), 640, 640, 640, 0.4f, out));
  EXPECT_EQ(out.size(), 1u);  // untouched
  // Other shapes: the smaller side up to 512 is the channel count.
  const auto few = tensorOf({candidate(100, 100, 20, 20, 1, 0.8f, 3)}, 600, false);
  ASSERT_TRUE(decodeRawTensor_(few.data(), few.size(), dims3(1, 600, 7), 640, 640, 640, 0.4f, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].class_id, 1);
}

TEST(Decode, SixValueRowsAreEndToEndOnlyWithIntegralClasses) {
  std::vector<std::vector<float>> rows;
  // Rows hold two corners, a score and a class. Row 3 is (30, 10) to (38, 30), and its x1 must
  // come out as 30 without any centre conversion.
  for (int i = 0; i < 10; ++i) rows.push_back({10.0f * i, 10, 10.0f * i + 8, 30, 0.9f, 2.0f});
  auto data = tensorOf(rows, 300, false);
  std::vector<RawDet> out;
  ASSERT_TRUE(
      decodeRawTensor_(data.data(), data.size(), dims3(1, 300, 6), 640, 640, 640, 0.4f, out));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[3].class_id, 2);
  EXPECT_FLOAT_EQ(out[3].x1, 30.0f);
  // [1, 6, N] with fractional sixth values: boxes and two class scores.
  std::vector<std::vector<float>> fractional;
  // 0.35 cannot be a class number, so the row is read as centre, size and two scores: class 0 wins
  // with 0.7 and x1 is 100 - 20 / 2 = 90. All ten boxes coincide and all ten are returned, which
  // shows that decoding leaves suppression to a later step.
  for (int i = 0; i < 10; ++i) fractional.push_back({100, 100, 20, 20, 0.7f, 0.35f});
  data = tensorOf(fractional, 8400, true);
  ASSERT_TRUE(
      decodeRawTensor_(data.data(), data.size(), dims3(1, 6, 8400), 640, 640, 640, 0.4f, out));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0].class_id, 0);
  EXPECT_FLOAT_EQ(out[0].x1, 90.0f);
}

TEST(Decode, ScoresAreSquashedOnlyWhenOutsideTheUnitRange) {
  auto rows = std::vector<std::vector<float>>{candidate(100, 100, 10, 10, 0, 0.6f, 80),
                                              candidate(300, 300, 10, 10, 0, 0.3f, 80)};
  std::vector<RawDet> out;
  auto data = tensorOf(rows, 64, true);
  ASSERT_TRUE(
      decodeRawTensor_(data.data(), data.size(), dims3(1, 84, 64), 640, 640, 640, 0.4f, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].score, 0.6f);
  // One score above 1 marks the whole tensor as unsquashed, so the two earlier rows change too:
  // 0.6 becomes about 0.646. The 61 zero rows would squash to 0.5, above the threshold, but with
  // their zero-sized boxes they must not appear in the result.
  rows.push_back(candidate(500, 500, 10, 10, 1, 1.2f, 80));
  data = tensorOf(rows, 64, true);
  ASSERT_TRUE(
      decodeRawTensor_(data.data(), data.size(), dims3(1, 84, 64), 640, 640, 640, 0.4f, out));
  ASSERT_EQ(out.size(), 3u);  // logistic(0.3) = 0.574 now passes
  EXPECT_NEAR(out[0].score, 1.0f / (1.0f + std::exp(-0.6f)), 1e-6);
}

TEST(Decode, CoordinateScaleFollowsTheLargestBoxValue) {
  struct Case {
    float cx, w;
    float expectedX1;
  };
  // Region 1920 x 1080, network side 640.
  const Case cases[] = {{0.5f, 0.25f, (0.5f - 0.125f) * 1920},  // normalised
                        {320, 128, (320 - 64) * 3.0f},          // network pixels
                        {1000, 1000, 500}};                     // region pixels already
  for (const Case& c : cases) {
    const auto data = tensorOf({candidate(c.cx, c.cx, c.w, c.w, 0, 0.9f, 80)}, 10, true);
    std::vector<RawDet> out;
    ASSERT_TRUE(
        decodeRawTensor_(data.data(), data.size(), dims3(1, 84, 10), 1920, 1080, 640, 0.4f, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].x1, c.expectedX1) << c.cx;
  }
}

TEST(Suppression, ThresholdIsStrictAndClassWise) {
  // IoU of these two is exactly 0.5: the second is the left half of the first.
  std::vector<RawDet> boxes = {{0, 0, 100, 100, 0.9f, 0}, {0, 0, 50, 100, 0.8f, 0}};
  // The overlap is 5000 of 10000. A box is dropped when its IoU is above the threshold, so 0.5
  // keeps both and 0.49 removes the lower-scored one.
  EXPECT_EQ(nms_indices(boxes, 0.5f).size(), 2u);
  EXPECT_EQ(nms_indices(boxes, 0.49f), std::vector<int32_t>{0});
  boxes[1] = {0, 0, 100, 100, 0.95f, 1};
  // Identical boxes of different classes both stay even at 0.1. The result holds indices into the
  // input by decreasing score, hence 1 before 0.
  EXPECT_EQ(nms_indices(boxes, 0.1f), (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(nms_indices({}, 0.5f).empty());
  std::vector<SegDet> seg = {{50, 50, 100, 100, 0, 0.9f, {}},
                             {55, 50, 100, 100, 0, 0.8f, {}},
                             {500, 500, 10, 10, 0, 0.7f, {}}};
  // The first two overlap by 95 / 105 = 0.90, so the second gives way. The third is far off and
  // keeps its index 2 from the input list.
  EXPECT_EQ(seg_nms_indices(seg, 0.5f), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(seg_nms_indices({seg[2]}, 0.5f), std::vector<int32_t>{0});
}

// --- Masks ----------------------------------------------------------------------------------

TEST(Masks, Packing) {
  MaskU8 mask(2, 3, 0);  // rows, columns
  // Row by row. Taken from the lowest bit upwards, the set pixels are bits 0, 2, 4 and 5: 1 + 4 +
  // 16 + 32 = 0x35. The second row follows on directly, without starting a new byte.
  const uint8_t pixels[6] = {255, 0, 255, 0, 255, 255};
  std::memcpy(mask.data.data(), pixels, 6);
  // The header gives width before height, the reverse of the constructor's order.
  EXPECT_EQ(maskText(mask, 1), "SEG1|3|2|NQ==");  // the single byte 0x35
  EXPECT_EQ(ia_test::decodeMask(maskText(mask, 1)).at<uint8_t>(1, 1), 255);
}

TEST(Masks, DownscaleRoundsUp) {
  for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(1918, 1078)}) {
    MaskU8 mask(size.height, size.width, 255);
    // 1918 / 4 = 479.5 and 1078 / 4 = 269.5 round up to the size of the full frame. Searching
    // backwards from position 0 is a test for the prefix.
    EXPECT_EQ(maskText(mask, 4).rfind("SEG1|480|270|", 0), 0u) << size;
  }
  // Rounding up also keeps a mask smaller than the factor at one pixel instead of none.
  MaskU8 tiny(1, 1, 255);
  EXPECT_EQ(maskText(tiny, 16).rfind("SEG1|1|1|", 0), 0u);
}

TEST(Masks, NearestResize) {
  MaskU8 source(2, 2, 0);
  source.data = {1, 2, 3, 4};
  // The target is given as width, then height, unlike the MaskU8 constructor.
  const MaskU8 up = resizeNearestU8(source, 4, 3);
  ASSERT_EQ(up.width, 4);
  ASSERT_EQ(up.height, 3);
  EXPECT_EQ(std::vector<uint8_t>(up.data.begin(), up.data.begin() + 4),
            (std::vector<uint8_t>{1, 1, 2, 2}));
  // Last row, last column: the lower right source pixel.
  EXPECT_EQ(up.ptr(2)[3], 4);
  // A zero target, an empty source and a negative size all end in an empty mask, so callers have
  // one condition to test.
  EXPECT_TRUE(resizeNearestU8(source, 0, 3).empty());
  EXPECT_TRUE(resizeNearestU8(MaskU8(), 2, 2).empty());
  EXPECT_TRUE(MaskU8(-1, 5, 0).empty());
}

// --- Track table ----------------------------------------------------------------------------

DetectionResult::Det det(int x, int y, int w, int h, float score, int cls = 0, int id = -1) {
  DetectionResult::Det d;
  d.x = x, d.y = y, d.w = w, d.h = h;
  d.score = score;
  d.class_id = cls;
  // -1 stands for a detection without a track.
  d.tracker_id = id;
  return d;
}

// Runs the tracker's bookkeeping without any image: tests feed detections through frame() and then
// look at the slots directly. The table persists between the calls of one test, and each test gets
// a new fixture.
class TrackTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slots must exist before the first frame; their number matches the default maxTrackers.
    impl_.slots.assign(15, IADcfTracker::Impl::Slot());
    impl_.width = 1920;
    impl_.height = 1080;
  }

  // One detection frame: association, new tracks, output.
  std::vector<DetectionResult::Det> frame(std::vector<DetectionResult::Det> dets,
                                          int maxTrackers = 15) {
    // One entry per detection, -1 while unmatched. The order of the calls matters: association
    // fills in the matches, and creation opens tracks for what is still -1. Run the other way
    // round, known objects would get a second track. Output comes last, so that it sees the tracks
    // of this frame.
    std::vector<int32_t> matches(dets.size(), -1);
    impl_.associateDetections(dets, matches, 1920, 1080, config_);
    impl_.createTracksForUnmatchedDetections(dets, matches, 1920, 1080, config_, maxTrackers);
    impl_.retire(config_, true);
    impl_.writeOutputs(dets, matches, nullptr, config_, maxTrackers, 1920, 1080);
    // The list is the caller's copy with identifiers and names filled in. It can be shorter than
    // the input, since the output step removes entries.
    return dets;
  }

  std::vector<int32_t> ids() const {
    std::vector<int32_t> out;
    for (const auto& s : impl_.slots) {
      // Identifiers come in slot order, skipping free slots.
      if (s.active) out.push_back(s.track_id);
    }
    return out;
  }

  IADcfTracker::Impl impl_;
  TrackerConfig config_;
};

TEST_F(TrackTable, NewTracksAreConfirmedByTheSecondMatch) {
  const std::vector<DetectionResult::Det> three = {
      det(100, 100, 50, 50, 0.8f), det(400, 100, 50, 50, 0.9f), det(800, 100, 50, 50, 0.85f)};
  auto first = frame(three);
  EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2, 3}));
  // Identifiers by decreasing score: the 0.9 detection took id 1.
  EXPECT_EQ(impl_.slots[0].score, 0.9f);
  // The tracks exist after one frame but are held back until min_hits is reached.
  for (const auto& d : first) EXPECT_EQ(d.tracker_id, -1);
  auto second = frame(three);
  ASSERT_EQ(second.size(), 3u);
  // Output keeps the order of the detections, while identifiers follow the scores: 0.8 has id 3,
  // 0.9 has id 1 and 0.85 has id 2.
  EXPECT_EQ(second[0].tracker_id, 3);
  EXPECT_EQ(second[1].tracker_id, 1);
  EXPECT_EQ(second[2].tracker_id, 2);
  // frame() passes a null pointer as the third argument, so the name is built from the class
  // number.
  EXPECT_EQ(second[0].class_name, "cls_0");
}

TEST_F(TrackTable, MinHitsOneReportsAtOnceWithinTheIdWindow) {
  config_.min_hits = 1;
  config_.id_start = 100;
  std::vector<DetectionResult::Det> dets;
  // Boxes 40 wide at steps of 100 do not overlap, so no detection is lost as a duplicate.
  for (int i = 0; i < 16; ++i) dets.push_back(det(100 * i, 500, 40, 40, 0.9f));
  const auto out = frame(dets);
  // Fifteen slots: one detection is left without a track and keeps tracker_id -1.
  ASSERT_EQ(out.size(), 16u);
  int tracked = 0;
  for (const auto& d : out) {
    if (d.tracker_id < 0) continue;
    ++tracked;
    EXPECT_GE(d.tracker_id, 100);
    // The window is id_start to id_start + 15 - 1.
    EXPECT_LE(d.tracker_id, 114);
  }
  EXPECT_EQ(tracked, 15);
  // Identifiers outside the window are removed from the output.
  std::vector<DetectionResult::Det> stray = {det(10, 10, 5, 5, 0.9f, 0, 99),
                                             det(900, 900, 5, 5, 0.9f, 0, 115),
                                             det(500, 10, 5, 5, 0.9f, 0, 0)};
  std::vector<int32_t> none(3, -1);
  // A table without tracks leaves the output rules to act on the identifiers given: 99 lies just
  // below the window and 115 just above it.
  IADcfTracker::Impl empty;
  empty.writeOutputs(stray, none, nullptr, config_, 15, 1920, 1080);
  ASSERT_EQ(stray.size(), 1u);
  // 0 is not treated as an identifier outside the window.
  EXPECT_EQ(stray[0].tracker_id, 0);
}

TEST_F(TrackTable, LowScoresKeepTracksAliveButNeverOpenThem) {
  frame({det(100, 100, 50, 50, 0.9f)});
  // Set by hand so that the reset by the next match can be seen.
  impl_.slots[0].misses = 5;
  // 0.15 next to the track is enough to continue it, but the same score elsewhere opens nothing.
  // 0.05 leaves no trace either.
  frame({det(102, 100, 50, 50, 0.15f), det(900, 900, 50, 50, 0.15f), det(500, 500, 50, 50, 0.05f)});
  EXPECT_EQ(ids(), std::vector<int32_t>{1});
  EXPECT_EQ(impl_.slots[0].misses, 0);
  EXPECT_EQ(impl_.slots[0].hits, 2);
  EXPECT_EQ(impl_.slots[0].box.x, 102);
}

TEST_F(TrackTable, OtherClassesMatchOnlyWhenTheyAreClearlyTheSameObject) {
  frame({det(100, 100, 100, 100, 0.9f, 0)});
  std::vector<DetectionResult::Det> shifted = {det(130, 100, 100, 100, 0.9f, 1)};  // IoU 0.54
  // Slot numbers and detection numbers to pair up. The result has one entry per listed track, -1
  // where nothing fits.
  std::vector<int32_t> tracks = {0}, dets = {0};
  EXPECT_EQ(impl_.associate(tracks, dets, shifted, 2203, config_), std::vector<int32_t>{-1});
  shifted = {det(110, 100, 100, 100, 0.9f, 1)};  // IoU 0.82
  EXPECT_EQ(impl_.associate(tracks, dets, shifted, 2203, config_), std::vector<int32_t>{0});
  // The cross-class pair costs 0.05 more: a same-class detection a little further wins.
  std::vector<DetectionResult::Det> two = {det(110, 100, 100, 100, 0.9f, 1),
                                           det(111, 100, 100, 100, 0.9f, 0)};
  dets = {0, 1};
  // The overlaps are about 0.82 and 0.80, closer together than the surcharge, so the same class
  // decides.
  EXPECT_EQ(impl_.associate(tracks, dets, two, 2203, config_), std::vector<int32_t>{1});
}

TEST_F(TrackTable, DuplicatesGiveWayToTrackedAndHigherScored) {
  IADcfTracker::Impl empty;
  // 100 x 100 boxes shifted by 25: IoU 0.6.
  std::vector<DetectionResult::Det> dets = {det(0, 0, 100, 100, 0.5f, 0, -1),
                                            det(25, 0, 100, 100, 0.4f, 0, 3)};
  std::vector<int32_t> none(2, -1);
  // The entry with a track stays in spite of its lower score, 0.4 against 0.5.
  empty.writeOutputs(dets, none, nullptr, config_, 15, 1920, 1080);
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].tracker_id, 3);
  dets = {det(0, 0, 100, 100, 0.5f), det(25, 0, 100, 100, 0.7f), det(600, 600, 50, 50, 0.2f)};
  none.assign(3, -1);
  // With no track on either side the score decides. The third box overlaps neither and stays,
  // however low its score.
  empty.writeOutputs(dets, none, nullptr, config_, 15, 1920, 1080);
  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(dets[0].score, 0.7f);
  EXPECT_EQ(dets[1].x, 600);
  // A track's box twice the size around a vehicle's (IoU 0.21, a fifth of its area), centred on
  // it, is that vehicle again: the better-scored box stays. A small box in the corner of a large
  // one, and one around a box of another class, are other objects.
  dets = {det(917, 519, 68, 35, 0.88f, 0, 1),  det(876, 499, 150, 75, 0.52f, 0, 2),
          det(100, 100, 30, 30, 0.9f, 0, 3),   det(100, 100, 150, 150, 0.6f, 0, 4),
          det(1500, 500, 68, 35, 0.88f, 0, 5), det(1459, 480, 150, 75, 0.52f, 1, 6)};
  none.assign(dets.size(), -1);
  empty.writeOutputs(dets, none, nullptr, config_, 15, 1920, 1080);
  std::vector<int64_t> kept;
  for (const auto& d : dets) kept.push_back(d.tracker_id);
  // Track 2 is the one removed: both its box and that of track 1 are centred on (951, 536.5).
  // Tracks 5 and 6 share a centre in the same way but differ in class.
  EXPECT_EQ(kept, (std::vector<int64_t>{1, 3, 4, 5, 6}));
}

TEST_F(TrackTable, FullTableOpensNoMoreTracks) {
  std::vector<DetectionResult::Det> dets;
  for (int i = 0; i < 15; ++i) dets.push_back(det(120 * i, 100, 40, 40, 0.9f));
  frame(dets);
  EXPECT_EQ(ids().size(), 15u);
  // Even the best score of the frame does not push out an existing track.
  dets.push_back(det(100, 900, 40, 40, 0.99f));
  frame(dets);
  EXPECT_EQ(ids().size(), 15u);
}

TEST_F(TrackTable, StaleTracksAreRetired) {
  config_.max_age = 2;
  frame({det(100, 100, 50, 50, 0.9f)});
  // Two empty frames reach max_age without exceeding it; the third goes over and frees the slot.
  for (int i = 0; i < 2; ++i) frame({});
  EXPECT_EQ(ids().size(), 1u);
  frame({});
  EXPECT_TRUE(ids().empty());
}

TEST(Geometry, ClampSimilarityAndPlausibleSteps) {
  const auto eq = [](BBox a, BBox b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
  };
  // A box wholly outside is pulled to the nearest corner and keeps at least one pixel each way. A
  // frame of width 0 gives the same minimal box, so later divisions by the size do not meet zero.
  EXPECT_TRUE(eq(clampBox({-50, -50, 20, 20}, 100, 100), {0, 0, 1, 1}));
  EXPECT_TRUE(eq(clampBox({90, 90, 50, 50}, 100, 100), {90, 90, 10, 10}));
  EXPECT_TRUE(eq(clampBox({10, 10, 5, 5}, 0, 100), {0, 0, 1, 1}));
  // 50 shared of 100 + 100 - 50.
  EXPECT_FLOAT_EQ(iou({0, 0, 10, 10}, {5, 0, 10, 10}), 1.0f / 3.0f);
  // The ratio of the areas, 100 / 400; position plays no part.
  EXPECT_FLOAT_EQ(sizeSimilarity({0, 0, 10, 10}, {0, 0, 20, 20}), 0.25f);
  const BBox box{500, 500, 100, 100};
  // The diagonal is 141, so up to about 177 pixels are allowed: 100 passes and 180 does not.
  EXPECT_TRUE(plausibleDcfStep(box, {600, 500, 100, 100}, 1920, 1080));
  EXPECT_FALSE(plausibleDcfStep(box, {680, 500, 100, 100}, 1920, 1080));  // > 1.25 diagonals
  const BBox big{500, 300, 400, 400};  // diagonal 566: the frame bound (397) is the smaller
  // 1.25 diagonals would allow 707 pixels here, so the frame bound is what separates 380 from 400.
  EXPECT_TRUE(plausibleDcfStep(big, {880, 300, 400, 400}, 1920, 1080));
  EXPECT_FALSE(plausibleDcfStep(big, {900, 300, 400, 400}, 1920, 1080));
  // The centre moves by just 15 pixels in each direction, so the growth in area is the reason for
  // the refusal. In the next case the centre does not move at all.
  EXPECT_FALSE(plausibleDcfStep(box, {450, 450, 230, 230}, 1920, 1080));  // 5.3 x the area
  EXPECT_FALSE(plausibleDcfStep(box, {530, 530, 40, 40}, 1920, 1080));    // 0.16 x
  EXPECT_FALSE(plausibleDcfStep(box, {500, 500, 0, 100}, 1920, 1080));
}

TEST(Hungarian, FindsTheMinimumCostAssignment) {
  // Costs are listed row by row, and the result names the column for each row. 2 + 1 = 3 beats 1 +
  // 4 = 5, so row 0 gives up its cheapest column.
  EXPECT_EQ(hungarianMin({1, 2, 3, 1, 4, 6}, 2, 3), (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(hungarianMin({}, 0, 3).empty());
  // 3 x 3 where the greedy choice (row 0 to column 0) is wrong.
  EXPECT_EQ(hungarianMin({1, 2, 9, 2, 9, 9, 9, 9, 1}, 3, 3), (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(hungarianMin({5}, 1, 1), std::vector<int32_t>{0});
}

}  // namespace
