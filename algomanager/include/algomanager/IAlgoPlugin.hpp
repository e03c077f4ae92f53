// The algorithm plugin contract: the abstract class every algorithm plugin derives from and the
// value types that cross between the algorithm manager (the host) and a plugin library.
//
// Host and plugins are compiled against this one declaration: the order of the virtual
// operations and of the AlgoValue alternatives is part of the contract. A plugin class is
// exported for pluginlib with the base class "IAlgoPlugin":
//
//   #include <pluginlib/class_list_macros.hpp>
//   PLUGINLIB_EXPORT_CLASS(MyAlgo, IAlgoPlugin)
//
// and must be default-constructible. A fresh instance answers isDynamic, getConfigList, getName,
// getUuid and getOutputDeclarations before init and without configuration.
//
// What the host guarantees (see docs/algomanager.md for the full calling order):
// - every call into one instance is serialised: two operations of one instance never overlap;
// - per frame: enableDebug, then init (first cycle) or update, then isAlive after a successful
//   call; *ok is true on entry and outputs are published only when it is still true;
// - a failed init or update (ok false or an exception) and isAlive() == false end the instance;
// - exceptions never leave the host: they are logged with the class and operation name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vision {
class VisionPicture;
}

// Region of interest in pixels of the main picture; four zeros mean "no region given".
struct BBox {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

inline bool operator==(const BBox& a, const BBox& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}
inline bool operator!=(const BBox& a, const BBox& b) {
  return !(a == b);
}

// A JSON-like value: exactly one of bool, 64-bit integer, double, string, object (ordered list of
// key/value pairs, the plugin's order, repeated keys allowed) or array, in this index order.
class AlgoValue {
 public:
  using Object = std::vector<std::pair<std::string, AlgoValue>>;
  using Array = std::vector<AlgoValue>;
  using Storage = std::variant<bool, int64_t, double, std::string, Object, Array>;

  enum Index : std::size_t {
    kBool = 0,
    kInt = 1,
    kDouble = 2,
    kString = 3,
    kObject = 4,
    kArray = 5
  };

  AlgoValue() : storage_(false) {}
  AlgoValue(bool v) : storage_(v) {}  // NOLINT(google-explicit-constructor)
  template <typename I,
            typename std::enable_if<std::is_integral<I>::value && !std::is_same<I, bool>::value,
                                    int>::type = 0>
  AlgoValue(I v) : storage_(static_cast<int64_t>(v)) {}            // NOLINT
  AlgoValue(float v) : storage_(static_cast<double>(v)) {}         // NOLINT
  AlgoValue(double v) : storage_(v) {}                             // NOLINT
  AlgoValue(const char* v) : storage_(std::string(v ? v : "")) {}  // NOLINT
  AlgoValue(std::string v) : storage_(std::move(v)) {}             // NOLINT
  AlgoValue(Object v) : storage_(std::move(v)) {}                  // NOLINT
  AlgoValue(Array v) : storage_(std::move(v)) {}                   // NOLINT

  // Builders that read well at the call site: AlgoValue::object({{"x", 1}, {"y", 2}}).
  static AlgoValue object(Object members = {}) { return AlgoValue(std::move(members)); }
  static AlgoValue array(Array elements = {}) { return AlgoValue(std::move(elements)); }

  std::size_t index() const { return storage_.index(); }
  bool isBool() const { return index() == kBool; }
  bool isInt() const { return index() == kInt; }
  bool isDouble() const { return index() == kDouble; }
  bool isString() const { return index() == kString; }
  bool isObject() const { return index() == kObject; }
  bool isArray() const { return index() == kArray; }

  // Typed access; throws std::bad_variant_access when another alternative is held.
  bool asBool() const { return std::get<bool>(storage_); }
  int64_t asInt() const { return std::get<int64_t>(storage_); }
  double asDouble() const { return std::get<double>(storage_); }
  const std::string& asString() const { return std::get<std::string>(storage_); }
  const Object& asObject() const { return std::get<Object>(storage_); }
  Object& asObject() { return std::get<Object>(storage_); }
  const Array& asArray() const { return std::get<Array>(storage_); }
  Array& asArray() { return std::get<Array>(storage_); }

  const Storage& storage() const { return storage_; }
  Storage& storage() { return storage_; }

 private:
  Storage storage_;
};

using AlgoObject = AlgoValue::Object;
using AlgoArray = AlgoValue::Array;

// One result of one plugin cycle. An output whose type is empty is dropped by the host.
struct AlgoOutput {
  std::string type;  // payload kind, e.g. "detection.v1"
  AlgoValue value;
};

// One payload kind an instance promises to write. count_a and count_b are handed unchanged to
// the imaging library's provider contract (look-back depth and wait budget in ms there); flag
// asks for the slave (second camera) picture as element 1 of the picture list.
struct AlgoOutputDeclaration {
  std::string type;
  uint32_t count_a = 0;
  uint32_t count_b = 0;
  bool flag = false;
};

// Per-frame detection record shared by the plugins (the host never reads it).
struct DetectionResult {
  struct Det {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int32_t class_id = 0;
    std::string class_name;
    std::string class_info;
    int32_t tracker_id = 0;
    float score = 0.0f;
  };
  std::vector<Det> detections;
};

using AlgoPictureList = std::vector<std::shared_ptr<vision::VisionPicture>>;

class IAlgoPlugin {
 public:
  virtual ~IAlgoPlugin() = default;

  // First cycle: pictures[0] is the main picture, pictures[1] the slave picture when the frame
  // carries one. Set *ok to false to report failure (the instance then ends).
  virtual std::vector<AlgoOutput> init(const AlgoPictureList& pictures, const BBox& roi,
                                       bool* ok) = 0;
  // The payload kinds this instance writes; must give the same answer every time.
  virtual std::vector<AlgoOutputDeclaration> getOutputDeclarations() const = 0;
  // Every cycle after a successful init.
  virtual std::vector<AlgoOutput> update(const AlgoPictureList& pictures, bool* ok) = 0;
  // Asked after every successful init/update; false ends the instance.
  virtual bool isAlive() = 0;
  // Class name, e.g. "PipHintAlgo".
  virtual std::string getName() const = 0;
  // Identity of the instance: non-empty, unique, stable.
  virtual std::string getUuid() = 0;
  // True for classes that need a region of interest from add_algo (trackers).
  virtual bool isDynamic() const = 0;
  // Negative: spend less time per frame; positive: more is allowed.
  virtual void changePerformance(int step) = 0;
  virtual void enableDebug(bool enabled) = 0;
  // JSON Schema text of what setConfig accepts; empty when there is none.
  virtual std::string getConfigList() = 0;
  virtual void setConfig(std::string json) = 0;
  // Live properties; never called by the host.
  virtual std::string getPropertyList() = 0;
  virtual void setProperty(std::string name, std::string value) = 0;
  virtual std::string property(std::string name) = 0;
};
