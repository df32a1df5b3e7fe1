#include "platform/module_loader.h"

#include <dlfcn.h>

#include <cstring>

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

}  // namespace

const void* LoadModuleObject(const std::string& path, const ModuleSpec& spec, std::string* error) {
  // Never closed: what the module's object hands out points into the module's code.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
