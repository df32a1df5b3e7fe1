/*
 * Tests the HTTP side of the platform layer. An HttpEngineProvider whose loader points at a
 * missing file, or at a module of another build, refuses each request with an error that names the
 * file and the reason, while the default provider loads the real module and answers. The URL
 * helpers run on the host's side, so they are checked with no module involved.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/module_loader.h"
#include "platform/url.h"

namespace {

// Without its engine module, or with one of another build, a request says so and sends nothing;
// the module beside the program (where the host finds it too) answers once it is the one loaded.
TEST(HttpEngine, AMissingOrForeignModuleIsAClearErrorAndTheModuleBesideTheProgramAnswers) {
  // This test module's entry states "another-build" as its build, which the expected error quotes
  // next to this host's build id.
  const std::string foreign = std::string(QV_BUILD_DIR) + "/tests/platform/libqv_test_http_other_build.so";
  const struct {
    std::string file, error;
  } cases[] = {
      {"/nonexistent/libqv_http_curl.so", "HTTP engine unavailable: /nonexistent/libqv_http_curl.so: cannot open"},
      {foreign, "HTTP engine unavailable: " + foreign + " is from another build (build another-build, this host's " +
                    platform::kBuildId + ")"},
  };
  for (const auto& c : cases) {
    platform::HttpEngineProvider unavailable(
        [&c](std::string* error) { return platform::LoadHttpEngineModule(c.file, error); });
    // A status of 0 means no response came back.
    const platform::HttpResult refused = unavailable.Request("https://127.0.0.1:1/", {});
    EXPECT_EQ(refused.status, 0u);
    // rfind(prefix, 0) == 0 checks only that the error starts with the expected text, so a reason
    // added after "cannot open" still passes.
    EXPECT_EQ(refused.error.rfind(c.error, 0), 0u) << refused.error;
  }

  platform::HttpEngineProvider beside;
  // This plain-http refusal, rather than an "unavailable" error, shows that the module beside the
  // program was loaded and answered.
  EXPECT_EQ(beside.Request("http://127.0.0.1:1/", {}).error, "refused: not an https URL");
}

// URLs are built on the host's side, so they are there whatever the module's state.
TEST(Url, ResolvesAppendsAndReadsSchemesAsRfc3986Says) {
  const std::string base = "https://u.example.invalid/api/v1/manifest?x=1";
  const struct {
    std::string reference, resolved;
  } cases[] = {
      {"download?v=2", "https://u.example.invalid/api/v1/download?v=2"},
      {"", base},
      {"?y=2", "https://u.example.invalid/api/v1/manifest?y=2"},
      {"#f", base + "#f"},
      {"../../a/./b/../c", "https://u.example.invalid/a/c"},
      {"/../../x", "https://u.example.invalid/x"},
      {".", "https://u.example.invalid/api/v1/"},
      {"..", "https://u.example.invalid/api/"},
      {"//Other.Example.INVALID", "https://other.example.invalid/"},
      {"HTTPS://User@Host.INVALID:8443/A/./B", "https://User@host.invalid:8443/A/B"},
      {"g:h", "g:h"},
      {"a b", ""},
      {"a\\b", ""},
      {"1x:y", "https://u.example.invalid/api/v1/1x:y"},
  };
  // An empty expected result marks a rejected reference, such as one holding a space or a
  // backslash. "1x:y" resolves as a path because a scheme must begin with a letter.
  for (const auto& c : cases) EXPECT_EQ(platform::ResolveUrl(base, c.reference), c.resolved) << c.reference;
  EXPECT_EQ(platform::ResolveUrl("relative/base", "x"), "");
  EXPECT_EQ(platform::ResolveUrl("https://h.invalid", "x"), "https://h.invalid/x");

  // The parameter goes before the fragment, with reserved characters and the UTF-8 bytes of é
  // percent-encoded and '~' kept as is.
  EXPECT_EQ(platform::AppendQueryParameter("https://h.invalid/p#f", "v", "a b&c=d/é~"),
            "https://h.invalid/p?v=a%20b%26c%3Dd%2F%C3%A9~#f");
  EXPECT_EQ(platform::AppendQueryParameter("https://h.invalid/p?a=1", "b", "2"), "https://h.invalid/p?a=1&b=2");
  EXPECT_EQ(platform::AppendQueryParameter("", "b", "2"), "");
  EXPECT_EQ(platform::UrlScheme("HTTPS://h.invalid/"), "https");
  EXPECT_EQ(platform::UrlScheme("/just/a/path"), "");
  EXPECT_EQ(platform::UrlScheme("ht tp://h.invalid/"), "");
}

}  // namespace
