// The AI vision plugin's model repository: engine file names, engine path resolution with
// fall-backs, the sizes and precisions present on disk, the metadata file and its class labels;
// and the small helpers of its diagnostics (rate limiters, shape texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "NvInferRuntime.h"
#include "SwString.h"

namespace ia_vision {

// The engine path for the template and the configuration. Task "auto" tries detection, then
// segmentation, then both again with the neighbouring size ("n" <-> "s"); the first existing
// file wins. Without one, the detection path of the requested size. `usedSize` receives the size
// the result names.
std::string resolveModelPath_(const std::string& modelTemplate, int32_t batch,
                              const std::string& task, const std::string& name,
                              const std::string& size, const std::string& precision,
                              std::string* usedSize = nullptr);

// Folders in which engines of the template are searched, without repeats.
std::vector<SwString> guessModelRoots_(const SwString& modelTemplate);

// Reads "<name><size>[-seg].b<anything>[.<precision>].engine" (case-insensitive, file name
// only). The precision ("fp16" or "int8") is required only when `precision` is given.
bool parseModelEngine_(const SwString& path, SwString& name, SwString* size = nullptr,
                       SwString* precision = nullptr);

// Sorted distinct size letters / precisions of the engines of `name` (any name when empty)
// under the template's roots.
std::vector<SwString> collectModelSizesFromRepo_(const SwString& modelTemplate,
                                                 const SwString& name);
std::vector<SwString> collectModelPrecisionsFromRepo_(const SwString& modelTemplate,
                                                      const SwString& name);
void uniqueSort_(std::vector<SwString>& values);

// The engine path's pieces between dots, the extension dropped, joined without the dots, then
// ".metadata.json": models/x/yolom.b1_640.int8.engine -> models/x/yolomb1_640int8.metadata.json.
std::string getModelMetadataPath(const std::string& enginePath);

// Bounds of what a metadata file may hold: the whole file, and one class name.
constexpr size_t kMaxMetadataBytes = 4u << 20;
constexpr size_t kMaxClassNameBytes = 256;

// Class id -> name from the "class_names" object at the top of a metadata file, read with the
// JSON reader; empty when the file or the member is missing. Members whose key is not a decimal
// id, whose id does not fit in 32 bits or whose value is not a quoted string are skipped. A
// file that cannot be used (too large, not JSON, "class_names" not an object) gives an empty
// map, and a name longer than kMaxClassNameBytes is skipped; `problem` then says why.
std::map<int32_t, std::string> getLabelsMap(const std::string& metadataPath,
                                            std::string* problem = nullptr);

bool fileExists_(const std::string& path);
std::string fileNameFromPath_(const SwString& path);
// Replaces every occurrence, never searching the inserted text again.
void replaceAll_(std::string& text, const std::string& pattern, const std::string& replacement);
// "[1,84,8400]"
std::string dimsToString_(const nvinfer1::Dims64& dims);

// Rate limit of one kind of diagnostic line: the first `burst` calls pass, later ones at most
// once per interval. Not synchronised: one thread at a time.
struct IADebugLimiter {
  uint64_t count = 0;
  int64_t last_ns = 0;
  bool shouldLog(int64_t intervalMs, uint64_t burst);
};

// Frame-number gate: passes when `frame` has reached `next`, which then moves `period` frames on
// (one frame for period 0).
bool iaShouldLogFrame(uint64_t frame, uint64_t& next, uint64_t period);

}  // namespace ia_vision
