/*
 * Parses URLs into scheme, authority, path, query and fragment with Split, and builds them back
 * with Recompose; every public function goes through that pair. ResolveUrl joins two splits by the
 * reference-resolution rules, passing paths through Merge and RemoveDotSegments.
 * AppendQueryParameter changes only the query, and UrlScheme reads only the scheme. Because
 * Recompose lowers the host and writes an empty path after a host as "/", URLs built here come out
 * in that form.
 */
#include "platform/url.h"

#include <optional>

namespace platform {
namespace {

// An absent optional means its delimiter never occurred, while an engaged empty string means it
// did, so "x?" still ends in "?" when recomposed.
struct UrlParts {
  std::string scheme;  // lower case; empty: a relative reference
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// ASCII only and independent of locale: any byte outside 'A' to 'Z', UTF-8 bytes included, is
// returned unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string LowerCase(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

// The split of RFC 3986 appendix B, after the characters no URL of ours may hold are refused.
std::optional<UrlParts> Split(const std::string& text) {
  // Read as unsigned so UTF-8 bytes above 0x7f pass and only blanks, controls, DEL and backslash
  // are refused.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  UrlParts parts;
  std::string rest = text;
  // The fragment is cut before the query, so a '?' after the '#' stays in the fragment: "a#b?c"
  // gives fragment "b?c" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (const size_t question = rest.find('?'); question != std::string::npos) {
    parts.query = rest.substr(question + 1);
    rest.resize(question);
  }
  const size_t colon = rest.find(':');
  // A colon ends a scheme only when it is not first, comes before any '/', and follows a letter:
  // "1a:b" and "a/b:c" stay paths. Once those hold, any other character in the scheme, as in
  // "ab_c:x", refuses the whole URL.
  if (colon != std::string::npos && colon < rest.find('/') && colon > 0 && IsAlpha(rest[0])) {
    for (size_t i = 1; i < colon; ++i) {
      const char c = rest[i];
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = LowerCase(rest.substr(0, colon));
    rest.erase(0, colon + 1);
  }
  // The authority runs from "//" to the next '/' or the end, so "//h" gives authority "h" and an
  // empty path.
  if (rest.rfind("//", 0) == 0) {
    const size_t end = rest.find('/', 2);
    parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  parts.path = rest;
  return parts;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string input) {
  auto startsWith = [&input](const char* prefix) { return input.rfind(prefix, 0) == 0; };
  auto dropLastSegment = [](std::string& output) {
    const size_t last = output.rfind('/');
    output.resize(last == std::string::npos ? 0 : last);
  };
  std::string output;
  while (!input.empty()) {
    if (startsWith("../")) {
      input.erase(0, 3);
    } else if (startsWith("./") || startsWith("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (startsWith("/../")) {
      input.erase(0, 3);
      dropLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      dropLastSegment(output);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      const size_t next = input.find('/', 1);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string Merge(const UrlParts& base, const std::string& path) {
  if (base.authority && base.path.empty()) return "/" + path;
  const size_t slash = base.path.rfind('/');
  return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + path;
}

// The host part of an authority in lower case; user information and port as written.
std::string NormaliseAuthority(const std::string& authority) {
  // The host starts after the last '@', so "U@Host:80" becomes "U@host:80" and the user part keeps
  // its case.
  const size_t at = authority.rfind('@');
  const size_t hostStart = at == std::string::npos ? 0 : at + 1;
  return authority.substr(0, hostStart) + LowerCase(authority.substr(hostStart));
}

std::string Recompose(const UrlParts& parts) {
  std::string url = parts.scheme + ":";
  if (parts.authority) url += "//" + NormaliseAuthority(*parts.authority);
  url += parts.authority && parts.path.empty() ? "/" : parts.path;
  if (parts.query) url += "?" + *parts.query;
  if (parts.fragment) url += "#" + *parts.fragment;
  return url;
}

// Keeps letters, digits and "-._~" and writes any other byte as '%' plus two upper-case hex
// digits: "a b" becomes "a%20b".
std::string PercentEncode(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string ResolveUrl(const std::string& base, const std::string& reference) {
  std::optional<UrlParts> b = Split(base);
  std::optional<UrlParts> r = Split(reference);
  // The base must carry a scheme; a relative base gives "".
  if (!b || !r || b->scheme.empty()) return {};
  UrlParts t;
  t.fragment = r->fragment;
  if (!r->scheme.empty()) {
    t = *r;
    t.path = RemoveDotSegments(r->path);
  } else if (r->authority) {
    t = *r;
    t.scheme = b->scheme;
    t.path = RemoveDotSegments(r->path);
  } else {
    t.scheme = b->scheme;
    t.authority = b->authority;
    // An empty reference path keeps the base path, and keeps the base query unless the reference
    // has its own; "#f" therefore gives the base with only a new fragment.
    if (r->path.empty()) {
      t.path = b->path;
      t.query = r->query ? r->query : b->query;
    } else {
      t.path = RemoveDotSegments(r->path[0] == '/' ? r->path : Merge(*b, r->path));
      t.query = r->query;
    }
  }
  return Recompose(t);
}

std::string AppendQueryParameter(const std::string& url, const std::string& name, const std::string& value) {
  std::optional<UrlParts> parts = Split(url);
  if (!parts || parts->scheme.empty()) return {};
  // Only the value is encoded; name goes in as given.
  const std::string pair = name + "=" + PercentEncode(value);
  // An absent or empty query takes the pair alone; "?a=1" becomes "?a=1&pair".
  parts->query = parts->query && !parts->query->empty() ? *parts->query + "&" + pair : pair;
  return Recompose(*parts);
}

std::string UrlScheme(const std::string& url) {
  std::optional<UrlParts> parts = Split(url);
  return parts ? parts->scheme : std::string();
}

}  // namespace platform
