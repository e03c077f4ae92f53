// What the plugin hosts (algorithm manager, render node) share on top of pluginlib:
// - one process-wide loader cache per plugin base class, never destroyed;
// - instances that keep the loader that made them and carry one lock for the calls on them;
// - the rule that settles a class exported by two loader packages.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <pluginlib/class_loader.hpp>

namespace node_utility {

template <class T>
using PluginLoader = pluginlib::ClassLoader<T>;

// Loaders by loader package. Creating a loader parses description files, so a process keeps one
// per package; the cache is leaked on purpose because instances may still be released by other
// static destructors at exit, and a loader must outlive them.
template <class T>
struct PluginLoaderCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<PluginLoader<T>>> loaders;
};

template <class T>
PluginLoaderCache<T>& processLoaderCache() {
  static auto* cache = new PluginLoaderCache<T>();
  return *cache;
}

// The deleter of a hosted instance. Destroying the loader unloads the library, so the loader is
// released only after the instance. The call lock lets a host serialise every call on one
// instance (plugins take no lock of their own).
template <class T>
class PluginInstanceKeeper {
 public:
  PluginInstanceKeeper(std::shared_ptr<T> inner, std::shared_ptr<PluginLoader<T>> loader)
      : inner_(std::move(inner)),
        loader_(std::move(loader)),
        callMutex_(std::make_unique<std::mutex>()) {}

  void operator()(T*) noexcept {
    inner_.reset();
    loader_.reset();
  }
  std::mutex& callMutex() const { return *callMutex_; }

 private:
  std::shared_ptr<T> inner_;
  std::shared_ptr<PluginLoader<T>> loader_;
  std::unique_ptr<std::mutex> callMutex_;
};

// A new instance of `lookupName` that keeps `loader` alive; null when the loader gives none.
// Loader and constructor exceptions reach the caller.
template <class T>
std::shared_ptr<T> createKeptInstance(const std::shared_ptr<PluginLoader<T>>& loader,
                                      const std::string& lookupName) {
  if (!loader) return nullptr;
  std::shared_ptr<T> inner = loader->createSharedInstance(lookupName);
  if (!inner) return nullptr;
  T* raw = inner.get();
  return std::shared_ptr<T>(raw, PluginInstanceKeeper<T>(std::move(inner), loader));
}

// The call lock of an instance made by createKeptInstance; null for any other pointer.
template <class T>
std::mutex* pluginCallMutex(const std::shared_ptr<T>& instance) {
  const auto* keeper = std::get_deleter<PluginInstanceKeeper<T>>(instance);
  return keeper ? &keeper->callMutex() : nullptr;
}

// Holds the instance's call lock (when it has one) for the life of the guard.
template <class T>
std::unique_lock<std::mutex> lockPluginCalls(const std::shared_ptr<T>& instance) {
  std::mutex* mutex = pluginCallMutex(instance);
  return mutex ? std::unique_lock<std::mutex>(*mutex) : std::unique_lock<std::mutex>();
}

// A class token declared by two loaders. A loader package named like the package that declares
// the class is that package's own export and wins; otherwise the entry met first stays.
enum class DuplicateExport { kSame, kKeepStored, kPreferCandidate };

inline DuplicateExport settleDuplicateExport(const std::string& storedPackage,
                                             const std::string& storedLoader,
                                             const std::string& candidatePackage,
                                             const std::string& candidateLoader) {
  if (storedPackage == candidatePackage && storedLoader == candidateLoader)
    return DuplicateExport::kSame;
  if (storedLoader == storedPackage) return DuplicateExport::kKeepStored;
  if (candidateLoader == candidatePackage) return DuplicateExport::kPreferCandidate;
  return DuplicateExport::kKeepStored;
}

}  // namespace node_utility
