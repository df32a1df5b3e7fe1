#include "platform/http.h"

#include "base/never_destroyed.h"
#include "platform/module_loader.h"

namespace platform {
namespace {

ModuleSlot<HttpEngine>& Slot() {
  static base::NeverDestroyed<ModuleSlot<HttpEngine>> slot(
      ModuleSpec{kHttpEngineModule, kHttpEngineFacility, kHttpEngineInterface});
  return *slot;
}

}  // namespace

void InstallHttpEngineLoader(std::function<const HttpEngine*(std::string* error)> loader) {
  Slot().Install(std::move(loader));
}

const HttpEngine* LoadHttpEngineModule(const std::string& file, std::string* error) {
  return Slot().LoadFile(file, error);
}

HttpResult HttpRequest(const std::string& url, const HttpRequestOptions& options) {
  std::string error;
  if (const HttpEngine* engine = Slot().Get(&error)) return engine->Request(url, options);
  HttpResult result;
  result.error = "HTTP engine unavailable: " + error;
  return result;
}

}  // namespace platform
