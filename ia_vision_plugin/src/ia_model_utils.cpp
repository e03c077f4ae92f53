// Model repository, engine path resolution, metadata labels and diagnostic helpers.
#include "ia_vision_plugin/IaModelUtils.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "SwJsonDocument.h"
#include "SwJsonObject.h"
#include "SwJsonValue.h"

namespace fs = std::filesystem;

namespace ia_vision {

namespace {

// The cast to unsigned char is needed: std::tolower is undefined for the negative values a plain
// char may hold, as in accented names.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Fills the placeholders one after the other, so text put in by an earlier step is scanned by the
// later ones. Any task but "segment" gives the detect form. With
// "m/{task}/{name}{size}{seg}.b{batch}.{prec}.engine", segment, v8, n, batch 4 and fp16 the result
// is "m/seg/v8n-seg.b4.fp16.engine".
std::string candidatePath(const std::string& modelTemplate, int32_t batch, const std::string& task,
                          const std::string& name, const std::string& size,
                          const std::string& precision) {
  const bool segment = task == "segment";
  std::string path = modelTemplate;
  replaceAll_(path, "{task}", segment ? "seg" : "detect");
  replaceAll_(path, "{seg}", segment ? "-seg" : "");
  replaceAll_(path, "{name}", name);
  replaceAll_(path, "{size}", size);
  replaceAll_(path, "{batch}", std::to_string(batch));
  replaceAll_(path, "{prec}", precision);
  return path;
}

enum class Collect { kSizes, kPrecisions };

std::vector<SwString> collectFromRepo(const SwString& modelTemplate, const SwString& name,
                                      Collect what) {
  // parseModelEngine_ gives names in lower case, so the filter must be lowered too. An empty name
  // lets every model through.
  const std::string wanted = lower(name);
  std::set<SwString> found;
  for (const SwString& root : guessModelRoots_(modelTemplate)) {
    std::error_code ec;
    if (!fs::is_directory(root.toStdString(), ec)) continue;
    fs::recursive_directory_iterator it(root.toStdString(),
                                        fs::directory_options::skip_permission_denied, ec);
    // A failed step ends the walk of this root only; what was found so far is kept and the next
    // root is still tried.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Kept apart from ec, so one unreadable entry is skipped without ending the loop.
      std::error_code fileError;
      if (!it->is_regular_file(fileError)) continue;
      SwString parsedName, size, precision;
      // The output not asked for is passed as null, which also turns off its check:
      // "v8n.b1.engine" counts for the sizes but has no precision to list.
      const bool parsed =
          what == Collect::kSizes
              ? parseModelEngine_(SwString(it->path().string()), parsedName, &size, nullptr)
              : parseModelEngine_(SwString(it->path().string()), parsedName, nullptr, &precision);
      if (!parsed || (!wanted.empty() && parsedName != wanted)) continue;
      found.insert(what == Collect::kSizes ? size : precision);
    }
  }
  std::vector<SwString> values(found.begin(), found.end());
  uniqueSort_(values);
  return values;
}

bool isJsonSpace(char c) {
  // Wider than the four blanks of the JSON standard: 0x09 to 0x0D also takes in vertical tab and
  // form feed.
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

size_t skipSpace(const std::string& text, size_t at) {
  while (at < text.size() && isJsonSpace(text[at])) ++at;
  return at;
}

// Just past the JSON value that starts at `at`, in text the JSON reader has accepted: strings
// skipped, brackets counted, so a deep value costs no stack.
size_t valueEnd(const std::string& text, size_t at) {
  const size_t n = text.size();
  // Expects i on the opening quote. The character after a backslash is jumped, so \" does not end
  // the string.
  const auto stringEnd = [&](size_t i) {
    for (++i; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return n;
  };
  if (at >= n) return n;
  if (text[at] == '"') return stringEnd(at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < n && !isJsonSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
           text[at] != ']') {
      ++at;
    }
    return at;
  }
  // One counter serves both bracket kinds, which is enough because accepted text closes them in
  // matching pairs. For {"a":[1]} the depth runs 1, 2, 1, 0 and the result is index 9.
  size_t depth = 0;
  for (size_t i = at; i < n;) {
    const char c = text[i];
    if (c == '"') {
      // Strings are jumped whole, or a bracket inside a name would upset the depth.
      i = stringEnd(i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return n;
}

// Calls visit(key, start of the value) for each member of the object that opens at `open`, in
// text order; the text is one the JSON reader has accepted.
template <typename Visit>
void forEachMember(const SwJsonDocument& reader, const SwString& text, size_t open, Visit visit) {
  size_t i = open + 1;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return;  // '}' (after a trailing comma too)
    SwString error;
    // The steps below rely on parseString leaving i just behind the key's closing quote.
    const SwString key = reader.parseString(text, i, error);
    if (!error.empty()) return;
    i = skipSpace(text, skipSpace(text, i) + 1);  // past ':'
    visit(key, i);
    // The end is measured from i again whatever visit did, so a visitor may ignore a value or read
    // only part of it.
    i = skipSpace(text, valueEnd(text, i));
    if (i < text.size() && text[i] == ',') ++i;
  }
}

}  // namespace

void replaceAll_(std::string& text, const std::string& pattern, const std::string& replacement) {
  // find matches an empty pattern at every position, so the loop below would not end properly.
  if (pattern.empty()) return;
  size_t at = text.find(pattern);
  while (at != std::string::npos) {
    text.replace(at, pattern.size(), replacement);
    // Resumes behind the inserted text, so a replacement that contains the pattern cannot loop:
    // "a" to "aa" turns "aba" into "aabaa".
    at = text.find(pattern, at + replacement.size());
  }
}

std::string fileNameFromPath_(const SwString& path) {
  const size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return path;
  return path.substr(sep + 1);
}

bool fileExists_(const std::string& path) {
  std::error_code ec;
  // Tested first because on some platforms a directory can be opened as a stream. A file that
  // exists but cannot be opened for reading counts as absent.
  if (fs::is_directory(path, ec)) return false;
  std::ifstream file(path, std::ios::binary);
  return file.is_open();
}

std::string resolveModelPath_(const std::string& modelTemplate, int32_t batch,
                              const std::string& task, const std::string& name,
                              const std::string& size, const std::string& precision,
                              std::string* usedSize) {
  const std::string t = lower(task);
  const std::string s = lower(size);
  const std::string p = lower(precision);
  // Only n and s stand in for each other; other sizes have no fallback.
  const std::string alternative = s == "n" ? "s" : s == "s" ? "n" : "";
  std::vector<std::pair<std::string, std::string>> tries;  // (task, size)
  if (t == "auto") {
    // The requested size outranks the task: "auto" with n tries detect n, segment n, detect s,
    // then segment s.
    tries = {{"detect", s}, {"segment", s}};
    if (!alternative.empty()) {
      tries.emplace_back("detect", alternative);
      tries.emplace_back("segment", alternative);
    }
  } else {
    tries = {{t, s}};
    if (!alternative.empty()) tries.emplace_back(t, alternative);
  }
  for (const auto& attempt : tries) {
    const std::string path =
        candidatePath(modelTemplate, batch, attempt.first, name, attempt.second, p);
    if (fileExists_(path)) {
      if (usedSize != nullptr) *usedSize = attempt.second;
      return path;
    }
  }
  // Nothing was found: the path of the first choice is returned though no such file could be
  // opened, so a caller must not take a returned path as proof that the model is there.
  if (usedSize != nullptr) *usedSize = s;
  return candidatePath(modelTemplate, batch, t == "auto" ? "detect" : t, name, s, p);
}

std::vector<SwString> guessModelRoots_(const SwString& modelTemplate) {
  std::vector<SwString> candidates;
  const size_t task = modelTemplate.find("{task}");
  // Without "{task}" the position is npos and the whole template becomes the candidate root.
  std::string root = modelTemplate.substr(0, task);
  if (!root.empty()) {
    std::replace(root.begin(), root.end(), '\\', '/');
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string lowered = lower(root);
    auto endsWith = [&](const std::string& tail) {
      return lowered.size() >= tail.size() &&
             lowered.compare(lowered.size() - tail.size(), tail.size(), tail) == 0;
    };
    // A fixed task folder at the end is dropped so that the walk covers its siblings too:
    // "repo/Detect/" becomes "repo". The test uses the lowered copy, while root keeps its own
    // case.
    if (endsWith("/detect")) {
      root.resize(root.size() - 7);
    } else if (endsWith("/seg")) {
      root.resize(root.size() - 4);
    }
    candidates.emplace_back(root);
  }
  candidates.emplace_back("models/IA_engine");
  std::vector<SwString> roots;
  for (SwString candidate : candidates) {
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    // Drops repeats but keeps the order, with the template's root ahead of the default. A root of
    // just "/detect" was cut down to nothing above and is dropped here.
    if (candidate.empty() || std::find(roots.begin(), roots.end(), candidate) != roots.end()) {
      continue;
    }
    roots.push_back(candidate);
  }
  return roots;
}

// Splits "v8n-seg.b4.fp16.engine" into name "v8", size "n" and precision "fp16", all in lower
// case. Read the outputs only after a true result, as precision can be written before a later
// check fails.
bool parseModelEngine_(const SwString& path, SwString& name, SwString* size, SwString* precision) {
  const std::string file = fileNameFromPath_(path);
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || lower(file.substr(dot + 1)) != "engine") return false;
  const std::string stem = lower(file.substr(0, dot));
  const size_t b = stem.find(".b");
  if (b == std::string::npos || b == 0) return false;
  if (precision != nullptr) {
    const size_t last = stem.rfind('.');
    // The last dot must come after the one of ".b"; in "v8n.b4.engine" they are the same dot, so
    // there is no precision.
    if (last == std::string::npos || last <= b) return false;
    const std::string p = stem.substr(last + 1);
    if (p != "fp16" && p != "int8") return false;
    *precision = p;
  }
  std::string head = stem.substr(0, b);
  // The suffix has to go before the size letter is read, or the letter would be the g of "-seg".
  if (head.size() >= 4 && head.compare(head.size() - 4, 4, "-seg") == 0)
    head.resize(head.size() - 4);
  if (head.empty()) return false;
  const char letter = head.back();
  // At least two characters are needed, so that a name remains once the size letter is taken off.
  if (std::string("nsmlx").find(letter) == std::string::npos || head.size() < 2) return false;
  name = head.substr(0, head.size() - 1);
  if (size != nullptr) *size = std::string(1, letter);
  return true;
}

void uniqueSort_(std::vector<SwString>& values) {
  // std::unique removes only neighbouring repeats, so the sort must come first.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

std::vector<SwString> collectModelSizesFromRepo_(const SwString& modelTemplate,
                                                 const SwString& name) {
  return collectFromRepo(modelTemplate, name, Collect::kSizes);
}

std::vector<SwString> collectModelPrecisionsFromRepo_(const SwString& modelTemplate,
                                                      const SwString& name) {
  return collectFromRepo(modelTemplate, name, Collect::kPrecisions);
}

// Cuts the path at its dots, drops the last piece and joins the rest without dots:
// "m/v8n.b4.fp16.engine" gives "m/v8nb4fp16.metadata.json". Metadata files must be named to match.
std::string getModelMetadataPath(const std::string& enginePath) {
  std::vector<std::string> pieces;
  std::stringstream in(enginePath);
  std::string piece;
  while (std::getline(in, piece, '.')) pieces.push_back(piece);
  // getline yields no empty piece after a final dot; adding it makes pop_back remove that one and
  // not the real text before it.
  if (!enginePath.empty() && enginePath.back() == '.') pieces.emplace_back();
  if (!pieces.empty()) pieces.pop_back();
  std::string path;
  for (const std::string& p : pieces) path += p;
  return path + ".metadata.json";
}

// An empty map has two meanings: with problem empty there was no file to open or no labels in it,
// with problem set the file was refused. An over-long name also sets problem, but the other labels
// are still returned.
std::map<int32_t, std::string> getLabelsMap(const std::string& metadataPath, std::string* problem) {
  std::map<int32_t, std::string> labels;
  const auto refuse = [&](const std::string& why) {
    if (problem != nullptr) *problem = why;
    return std::map<int32_t, std::string>();
  };
  if (problem != nullptr) problem->clear();
  std::ifstream file(metadataPath, std::ios::binary);
  if (!file.is_open()) return labels;
  SwString text;
  char chunk[16384];
  // The last, short read fails yet delivers bytes, hence the gcount test: a file of 20000 bytes
  // comes as 16384 and then 3616.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(file.gcount()));
    // Checked per chunk, so an oversized file is given up at most one chunk past the limit.
    if (text.size() > kMaxMetadataBytes) {
      return refuse("larger than " + std::to_string(kMaxMetadataBytes) + " bytes");
    }
  }
  SwJsonDocument doc;
  SwString error;
  // Must precede the text walks below, since forEachMember and valueEnd count on accepted text.
  if (!doc.loadFromJson(text, error)) return refuse(error);
  if (!doc.root().isObject()) return refuse("not a JSON object");
  const SwJsonValue& names = doc.root().toObject()["class_names"];
  if (names.isNull()) return labels;
  if (!names.isObject()) return refuse("\"class_names\" is not an object");

  // The names are taken from the text with the reader's string step: the whole-document read
  // turns a quoted "7" or "true" into a number or a boolean. Of repeated keys the last counts,
  // as in the document.
  size_t classNames = std::string::npos;
  forEachMember(doc, text, skipSpace(text, 0), [&](const SwString& key, size_t at) {
    if (key == "class_names" && at < text.size() && text[at] == '{') classNames = at;
  });
  if (classNames == std::string::npos) return labels;
  forEachMember(doc, text, classNames, [&](const SwString& key, size_t at) {
    if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos) return;
    if (at >= text.size() || text[at] != '"') return;
    std::string digits = key;
    // Strips leading zeros but keeps one digit: "007" becomes "7" and "000" becomes "0". The empty
    // key was turned away above, so size() - 1 cannot wrap.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // An id beyond 32 bits names no class the detector can report.
    if (digits.size() > 10 || std::stoll(digits) > INT32_MAX) return;
    const int32_t id = static_cast<int32_t>(std::stoll(digits));
    SwString nameError;
    const SwString name = doc.parseString(text, at, nameError);
    if (!nameError.empty()) return;
    if (name.size() > kMaxClassNameBytes) {
      // Only the first over-long name is reported.
      if (problem != nullptr && problem->empty()) {
        *problem = "the name of class " + std::to_string(id) + " has " +
                   std::to_string(name.size()) + " bytes, more than " +
                   std::to_string(kMaxClassNameBytes) + ": ignored";
      }
      return;
    }
    // "7" and "07" are the same id, and the later usable name replaces the earlier one.
    labels[id] = name;
  });
  return labels;
}

std::string dimsToString_(const nvinfer1::Dims64& dims) {
  std::string text = "[";
  for (int i = 0; i < dims.nbDims; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(dims.d[i]);
  }
  return text + "]";
}

// Lets the first burst calls through, then at most one per interval. With 1000 ms and a burst of
// 3, the fourth call passes only if a second has gone by since the third.
bool IADebugLimiter::shouldLog(int64_t intervalMs, uint64_t burst) {
  ++count;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (count > burst && last_ns != 0 && now - last_ns < intervalMs * 1'000'000) return false;
  // Moved only when a call passes; if refused calls moved it too, a steady stream would stay
  // silent for good.
  last_ns = now;
  return true;
}

bool iaShouldLogFrame(uint64_t frame, uint64_t& next, uint64_t period) {
  if (frame < next) return false;
  // Counts on from the frame seen, not from the old mark, so skipped frames cause no catching up:
  // with period 30, frame 45 sets 75. A caller whose frame numbers restart must reset next, or
  // nothing passes until the old mark is reached.
  next = frame + (period == 0 ? 1 : period);
  return true;
}

}  // namespace ia_vision
