// The Siamese tracker plugin as the algorithm manager creates it (the real libketro_plugin from
// the build prefix through the catalogue), with readers of its live-property report.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KetroTestSupport.hpp"
#include "SwJsonObject.h"
#include "algomanager/IAlgoPlugin.hpp"

namespace ketro_test {

class Plugin {
 public:
  // A new KetroAlgo instance; throws when the catalogue does not offer it.
  Plugin();

  IAlgoPlugin& operator*() { return *plugin_; }
  IAlgoPlugin* operator->() { return plugin_.get(); }
  void reset() { plugin_.reset(); }

  std::vector<AlgoOutput> init(const std::shared_ptr<vision::VisionPicture>& picture,
                               const cv::Rect& box, bool* ok = nullptr);
  std::vector<AlgoOutput> update(const std::shared_ptr<vision::VisionPicture>& picture,
                                 bool* ok = nullptr);
  // Updates with `picture` until the start-up worker's result is installed (bounded); the
  // outputs of the last call.
  std::vector<AlgoOutput> updateUntilInstalled(
      const std::shared_ptr<vision::VisionPicture>& picture);

  SwJsonObject properties();
  std::string status() { return text("runtime_status"); }
  std::string detail() { return text("runtime_detail"); }
  std::string text(const char* key);
  double number(const char* key);
  cv::Rect box(const char* key = "bbox");

 private:
  std::shared_ptr<IAlgoPlugin> plugin_;
};

}  // namespace ketro_test
