// The HTTP engine module: the libcurl side of the HTTP facility and the one symbol the module
// exports, its entry.
#include "platform/http.h"
#include "platform/module_loader.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace platform {
namespace {

std::string CurlUrlScheme(const std::string& url);

// libcurl's global setup must run once before any handle is made; call_once keeps it to one run
// even when several threads start requests together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state shared between CurlRequest and OnData through CURLOPT_WRITEDATA. It borrows
// the request's handle, options and result, so it lives only for the one curl_easy_perform.
struct Transfer {
  CURL* curl;
  const HttpRequestOptions* options;
  HttpResult* result;
  size_t received = 0;
  bool tooLarge = false;
  bool sinkFailed = false;
  bool errorBodyCut = false;
};

// libcurl calls this for each chunk of the answer. Returning anything other than length makes
// libcurl stop the transfer with a write error, which the flags below let CurlRequest tell apart.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  long status = 0;
  // The status is read again on every chunk, so answers that are not 2xx take the error branch
  // from their first byte.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status <= 299;
  std::vector<uint8_t>& body = t->result->body;
  if (!success) {
    // Only the start of an error answer is of use (the caller logs it); the rest is not read.
    const size_t room = kMaxErrorBodyBytes - body.size();
    body.insert(body.end(), bytes, bytes + std::min(length, room));
    if (length < room) return length;
    t->errorBodyCut = true;
    return 0;  // ends the transfer; the answer counts as complete
  }
  // A maxBodyBytes of 0 means no limit. The check compares the chunk with what is left rather than
  // adding, so received + length cannot overflow. With a 1000 limit, 900 received and a 200-byte
  // chunk, 200 > 100 and the answer is refused.
  if (t->options->maxBodyBytes != 0 &&
      (t->received > t->options->maxBodyBytes || length > t->options->maxBodyBytes - t->received)) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->received += length;
  // With a sink the bytes are streamed out and result.body stays empty; a sink that returns false
  // ends the transfer.
  if (t->options->sink) {
    if (!t->options->sink(bytes, length)) {
      t->sinkFailed = true;
      return 0;
    }
  } else {
    body.insert(body.end(), bytes, bytes + length);
  }
  return length;
}

// Adds the CAs of one PEM file to the trust store libcurl has already set up for the connection;
// a file that does not load fails the connection rather than leaving the store as it was.
CURLcode AddTrustedCas(CURL*, void* sslContext, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

HttpResult CurlRequest(const std::string& url, const HttpRequestOptions& options) {
  HttpResult result;
  // The scheme is judged by curl's own URL parser, so the check and the transfer read the URL the
  // same way. A URL curl cannot parse yields "" and is refused.
  if (CurlUrlScheme(url) != "https") {
    result.error = "refused: not an https URL";
    return result;
  }
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "curl_easy_init failed";
    return result;
  }
  Transfer transfer{curl, &options, &result};
  curl_slist* headers = nullptr;
  for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Redirects are also held to https, at most five hops, and credentials are not resent to a
  // different host.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // caFile replaces the default trust: with CAPATH cleared, only that file's CAs are trusted.
  if (!options.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // extraCaFile adds to whatever trust is set up. The pointer handed over is into options, which
  // outlives the transfer.
  if (!options.extraCaFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddTrustedCas);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options.extraCaFile);
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quorvane/OTA");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // The transfer is aborted once it runs below 1 byte/s for 120 seconds. The overall deadline
  // applies only when deadlineMs is positive.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  if (options.deadlineMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.deadlineMs);
  // Stops libcurl from using signals for timeouts, which is needed when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (options.verb != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.verb.c_str());
  if (!options.body.empty()) {
    // POSTFIELDS is not copied, so options.body must stay alive until perform returns. The
    // explicit size lets a body with zero bytes in it go out whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  }

  // The status is read even after a failure; it is 0 when no answer arrived. A write error caused
  // by cutting an error answer is not reported, so the caller sees the status and the start of the
  // body instead.
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.status = static_cast<uint32_t>(status);
  if (transfer.tooLarge) {
    result.error = "response too large";
  } else if (transfer.sinkFailed) {
    result.error = "could not store the response";
  } else if (code != CURLE_OK && !transfer.errorBodyCut) {
    result.error = std::string(curl_easy_strerror(code)) + " (curl " + std::to_string(static_cast<int>(code)) + ")";
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A parsed absolute URL; null when it does not parse.
UrlHandle ParseUrl(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::string GetPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  // Any failure gives ""; curl's buffer is freed after copying.
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// The transfer's own reading of the scheme: only https is ever sent.
std::string CurlUrlScheme(const std::string& url) {
  UrlHandle u = ParseUrl(url);
  return u ? GetPart(u.get(), CURLUPART_SCHEME) : std::string();
}

// Keeps no state: each Request is an independent transfer with its own handle.
class CurlEngine final : public HttpEngine {
 public:
  HttpResult Request(const std::string& url, const HttpRequestOptions& options) const override {
    return CurlRequest(url, options);
  }
};

}  // namespace
}  // namespace platform

// The single exported symbol the module loader looks up. Default visibility keeps it exported even
// when the rest of the module is hidden.
extern "C" __attribute__((visibility("default"))) const platform::ModuleEntry QvModuleEntry{
    platform::kModuleEntryLayout, platform::kHttpEngineInterface, platform::kHttpEngineFacility, platform::kBuildId,
    &platform::CreateModuleObjectOnce<platform::CurlEngine>};
