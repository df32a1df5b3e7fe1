#pragma once
// Modules: shared objects of the host's own that hold a facility whose libraries start-up does
// not need (FFmpeg, libcurl), loaded the first time the facility is used so the host does not
// map them at start.
//
// A module file beside the executable may come from another build than the running host (an
// upgrade installed while it runs, a copy from another install). Each module therefore exports
// one plain-data symbol, its ModuleEntry under kModuleEntrySymbol, which the host reads before
// it calls anything of the module: the facility it holds, the version of that facility's
// interface and the build that made it. Only when all three are the host's own is the entry's
// create() called for the facility's object (const T*); otherwise the module counts as
// unavailable, with the reason, as a missing one does.
//
// Threads: any thread may ask a LazyModule for its object; the first ask loads under its mutex,
// and every later one returns the same answer (the object, or the same load error).
// Ownership: a loaded module is never unloaded, so its object and everything it hands out stay
// valid for the life of the process. A refused one stays mapped too: dlopen has run its static
// initialisers (our modules' are trivial), and unloading a library after that is not safe in
// general; nothing else of it is ever called.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "build_config.h"

namespace platform {

// What a module exports under kModuleEntrySymbol. The layout of this struct is fixed for every
// build to come: a later one that needs more adds fields after these and raises layout, and the
// host reads nothing past layout when it is not kModuleEntryLayout.
struct ModuleEntry {
  uint32_t layout;            // kModuleEntryLayout
  uint32_t interfaceVersion;  // the facility's interface version (its header's constant)
  const char* facility;       // the facility's name ("media", "http")
  const char* buildId;        // kBuildId of the build that made the module
  const void* (*create)();    // the facility's object; called only when all of the above match
};
inline constexpr uint32_t kModuleEntryLayout = 1;
inline constexpr const char* kModuleEntrySymbol = "QvModuleEntry";
// The build's identity, shared by the host and the modules built with it (a build setting,
// unique to each configured build folder by default).
inline constexpr const char* kBuildId = QV_BUILD_ID;

// In a module: a create() for its entry that makes its one Object on the first call and never
// destroys it (the module stays loaded for the process's life).
template <typename Object>
const void* CreateModuleObjectOnce() {
  static const Object* object = new Object();
  return object;
}

// What the host expects of one module.
struct ModuleSpec {
  const char* file;  // its file name beside the executable
  const char* facility;
  uint32_t interfaceVersion;
};

// dlopen of path, then its entry checked against spec and its object made; null with *error
// saying why (the loader's words; "<path> is from another build (...)" when the entry is
// missing or does not match).
const void* LoadModuleObject(const std::string& path, const ModuleSpec& spec, std::string* error);
// The path of a module file beside the running executable (the installed layout, and where the
// build puts modules for the tests and benchmarks).
std::string ModuleBesideExecutable(const char* file);

// The object of one module, loaded by the first Get through the loader it was made with. Not a
// process-wide slot: its owner (the composition root, or a test with a loader of its own) makes
// it and hands it to the facility's users, which share it.
template <typename T>
class LazyModule {
 public:
  using Loader = std::function<const T*(std::string* error)>;

  // file names the module in the error when the loader fails without saying why.
  LazyModule(const char* file, Loader loader) : file_(file), loader_(std::move(loader)) {}
  LazyModule(const LazyModule&) = delete;
  LazyModule& operator=(const LazyModule&) = delete;

  // The object, loaded on the first call; null with *error when it cannot be loaded.
  const T* Get(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tried_) {
      tried_ = true;
      std::string why;
      object_ = loader_ ? loader_(&why) : nullptr;
      if (!object_) error_ = why.empty() ? std::string(file_) + " did not load" : why;
    }
    if (!object_ && error) *error = error_;
    return object_;
  }

 private:
  const char* const file_;
  const Loader loader_;
  std::mutex mutex_;
  bool tried_ = false;
  const T* object_ = nullptr;
  std::string error_;
};

}  // namespace platform
