/*
 * Loads the HTTP engine as a module object described by kSpec, either from a given file or from
 * beside the executable. HttpEngineProvider passes each request on to whatever engine its module_
 * yields.
 */
#include "platform/http.h"

namespace platform {
namespace {

constexpr ModuleSpec kSpec{kHttpEngineModule, kHttpEngineFacility, kHttpEngineInterface};

}  // namespace

const HttpEngine* LoadHttpEngineModule(const std::string& file, std::string* error) {
  return static_cast<const HttpEngine*>(LoadModuleObject(file, kSpec, error));
}

const HttpEngine* LoadHttpEngineBesideExecutable(std::string* error) {
  return LoadHttpEngineModule(ModuleBesideExecutable(kHttpEngineModule), error);
}

HttpEngineProvider::HttpEngineProvider(HttpEngineLoader loader) : module_(kHttpEngineModule, std::move(loader)) {}

HttpResult HttpEngineProvider::Request(const std::string& url, const HttpRequestOptions& options) {
  std::string error;
  // When no engine is obtained, the request is not attempted and the result carries the load
  // error.
  if (const HttpEngine* engine = module_.Get(&error)) return engine->Request(url, options);
  HttpResult result;
  result.error = "HTTP engine unavailable: " + error;
  return result;
}

}  // namespace platform
