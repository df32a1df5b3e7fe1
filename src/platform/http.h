#pragma once
// Blocking HTTPS requests for the update check, over libcurl. Only https is spoken: a URL of
// another scheme is refused before anything is sent, and a redirect is followed only to https.
// The peer's certificate and host name are always verified (against the system's trust store,
// or only against caFile when one is given; extraCaFile adds its CAs to either, it never
// loosens a check). Custom headers (the bearer token) are never sent
// to a host other than the one asked. User agent "Quorvane/OTA"; resolve and connect within
// 15 s together; a transfer that moves no byte for 120 s is cut, and one that outlasts its
// deadline too. Of an answer that is not 2xx only the first kMaxErrorBodyBytes are read.
//
// libcurl and the libraries it brings are a module of their own (kHttpEngineModule). Its user
// (the update check) is handed an HttpEngineProvider, which loads the module on the first
// request (after the page's first load), so the host does not map them at start-up. Without
// the module, or with one of another build (platform/module_loader.h), a request fails with
// "HTTP engine unavailable: <why>". URLs are built on the host's side (platform/url.h), so the
// caller can name the URL it could not fetch.
//
// Threads: any thread; each request is self-contained (a provider loads the module once,
// libcurl's global start-up runs once).
// Ownership: the composition root makes the host's one provider, loading the module beside the
// executable; a test makes its own with a loader of its choosing. The engine belongs to the
// module, which is never unloaded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/module_loader.h"

namespace platform {

inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;

struct HttpResult {
  uint32_t status = 0;        // the HTTP status; 0 when no response came
  std::vector<uint8_t> body;  // empty when the body went to a sink
  std::string error;          // empty when the exchange completed
};

struct HttpRequestOptions {
  std::string verb = "GET";
  std::vector<std::string> headers;  // "Name: value", without line ends
  std::string body;
  std::string caFile;  // empty: the system's trust store
  std::string extraCaFile;  // PEM CAs trusted besides those; unreadable: the request fails
  // When set, the body of a 2xx answer is handed here in pieces instead of kept (any other
  // answer's body stays in the result, for the caller's error text); returning false ends the
  // transfer with an error.
  std::function<bool(const uint8_t* data, size_t length)> sink;
  // A 2xx body larger than this ends the transfer with "response too large" (0: no limit).
  size_t maxBodyBytes = 0;
  // The whole exchange, redirects included, ends with an error after this long (0: no deadline).
  long deadlineMs = 0;
};

// What the module provides: one request.
class HttpEngine {
 public:
  virtual ~HttpEngine() = default;
  virtual HttpResult Request(const std::string& url, const HttpRequestOptions& options) const = 0;
};

// The module's file, facility name and interface version (platform/module_loader.h). Raise the
// version with any change to HttpEngine or the types it takes and gives.
inline constexpr const char* kHttpEngineModule = "libqv_http_curl.so";
inline constexpr const char* kHttpEngineFacility = "http";
inline constexpr uint32_t kHttpEngineInterface = 2;

// Loads the engine; null with *error saying why (the file, the loader's words).
using HttpEngineLoader = std::function<const HttpEngine*(std::string* error)>;
// dlopen of a module file, its entry checked and its engine made.
const HttpEngine* LoadHttpEngineModule(const std::string& file, std::string* error);
// The module beside the running executable (the installed layout, and where the build puts it
// for the tests).
const HttpEngine* LoadHttpEngineBesideExecutable(std::string* error);

// The engine for its user, loaded through the loader by the first request.
class HttpEngineProvider {
 public:
  explicit HttpEngineProvider(HttpEngineLoader loader = LoadHttpEngineBesideExecutable);

  // The exchange described above; without the engine, no status and the error
  // "HTTP engine unavailable: <the loader's words>".
  HttpResult Request(const std::string& url, const HttpRequestOptions& options);

 private:
  LazyModule<HttpEngine> module_;
};

}  // namespace platform
