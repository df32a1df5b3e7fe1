#include "platform/module_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/paths.h"

namespace platform {
namespace {

// Why entry is not the module spec asks for; "" when it is.
std::string EntryMismatch(const ModuleEntry& entry, const ModuleSpec& spec) {
  if (entry.layout != kModuleEntryLayout) {
    return "entry layout " + std::to_string(entry.layout) + ", this host's " + std::to_string(kModuleEntryLayout);
  }
  if (!entry.facility || std::strcmp(entry.facility, spec.facility) != 0) {
    return std::string("a ") + (entry.facility ? entry.facility : "nameless") + " module, not " + spec.facility;
  }
  if (entry.interfaceVersion != spec.interfaceVersion) {
    return "interface " + std::to_string(entry.interfaceVersion) + ", this host's " +
           std::to_string(spec.interfaceVersion);
  }
  if (!entry.buildId || std::strcmp(entry.buildId, kBuildId) != 0) {
    return std::string("build ") + (entry.buildId ? entry.buildId : "unnamed") + ", this host's " + kBuildId;
  }
  if (!entry.create) return "no object";
  return {};
}

// Held across every module's dlopen. The loads run on whichever thread first needs a module
// (a worker, the update thread), while the libraries they bring are finalised by the main thread
// at exit: the process waits here for a load in progress before it finalises anything, which
// also orders each library's constructor before its destructor where ThreadSanitizer can see it
// (it cannot see the dynamic loader's own lock).
std::mutex& ModuleLoadLock() {
  static auto* lock = new std::mutex;  // never destroyed: taken again at exit
  return *lock;
}

void WaitForLoadsAtExit() { std::lock_guard<std::mutex> wait(ModuleLoadLock()); }

}  // namespace

const void* LoadModuleObject(const std::string& path, const ModuleSpec& spec, std::string* error) {
  std::lock_guard<std::mutex> loading(ModuleLoadLock());
  // Never closed: what the module's object hands out points into the module's code.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Registered after the libraries this load brought registered their finalisers, so it runs
  // before them. Once per load: the libraries of a later load register theirs after any wait
  // registered before it.
  std::atexit(WaitForLoadsAtExit);
  if (!module) {
    if (error) *error = dlerror();
    return nullptr;
  }
  const auto* entry = static_cast<const ModuleEntry*>(dlsym(module, kModuleEntrySymbol));
  const std::string mismatch =
      entry ? EntryMismatch(*entry, spec) : std::string("no ") + kModuleEntrySymbol;
  if (!mismatch.empty()) {
    if (error) *error = path + " is from another build (" + mismatch + ")";
    return nullptr;
  }
  const void* object = entry->create();
  if (!object && error) *error = path + ": " + spec.facility + " module made nothing";
  return object;
}

std::string ModuleBesideExecutable(const char* file) { return JoinPath(ExecutableDir(), file); }

}  // namespace platform
