/*
 * Checks a plugin package zip against a signed manifest and builds the exact text that the
 * signature covers. VerifySignedManifest first compares the id, version and hash against the
 * expected install and the zip's own SHA-256. It then decodes the base64 signature and checks it
 * with libsodium's crypto_sign_open and the build's public key over "v=3\n" plus the canonical
 * JSON of the normalised manifest. Last, it reads plugin.json from the zip through ReadPackageZip,
 * copies in sha256 and sigVersion from the signed copy, and requires the same text. Canonical JSON
 * sorts keys by UTF-16 code units, escapes every non-ASCII character and writes numbers in
 * ECMAScript form.
 */
#include "plugins/signed_manifest.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "build_config.h"
#include "bridge/tokens/ed25519.h"
#include "plugins/package_zip.h"
#include "plugins/sha256.h"
#include "base/strings.h"

using nlohmann::json;

namespace {

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }
// Throws ManifestFieldError, which carries the offending key along with the message.
[[noreturn]] void FailField(const char* text, const char* field) { throw ManifestFieldError(text, field); }

// Code points of UTF-8 text; a byte that does not start a valid sequence becomes U+FFFD.
std::vector<char32_t> CodePoints(const std::string& s) {
  std::vector<char32_t> out;
  // Each byte yields at most one code point, so the input size is an upper bound.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A len of 0 means a stray continuation byte or a lead byte of 0xF8 or above; a sequence cut
    // off by the end of the text also fails here.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      // For "é" (C3 A9), cp = 0x03 << 6 | 0x29 = 0xE9, which passes the 0x80 minimum.
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum), values past U+10FFFF
    // and surrogate code points.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is consumed, so each following byte is judged again; a lone lead byte
      // followed by two continuation bytes gives three U+FFFD.
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// UTF-16 units are used only to order object keys. For example, U+1F600 becomes 0xF600 after
// subtracting 0x10000, giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
std::u16string Utf16Units(const std::string& s) {
  std::u16string out;
  for (char32_t cp : CodePoints(s)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

void WriteUnitEscape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFF);
  out += buf;
}

void WriteString(std::string& out, const std::string& s) {
  out += '"';
  for (char32_t cp : CodePoints(s)) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
          WriteUnitEscape(out, cp);
        } else if (cp > 0xFFFF) {
          const char32_t v = cp - 0x10000;
          WriteUnitEscape(out, 0xD800 + (v >> 10));
          WriteUnitEscape(out, 0xDC00 + (v & 0x3FF));
        } else {
          out += char(cp);
        }
    }
  }
  out += '"';
}

// The number as ECMAScript's Number-to-String writes it.
void WriteNumber(std::string& out, double value) {
  if (!std::isfinite(value)) Fail("invalid manifest number");
  // Both +0 and -0 print as "0".
  if (value == 0) {
    out += '0';
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest round-trip digits in the form d[.ddd]e[+-]x.
  char buf[64];
  // to_chars with scientific format and no precision gives the shortest digits that read back to
  // the same double.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string text(buf, result.ptr);
  const size_t e = text.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = int(digits.size());
  // For 1234.5 the text is "1.2345e+03", so digits is "12345", k = 5 and n = 4; the second branch
  // then prints "1234.5".
  const int n = std::stoi(text.substr(e + 1)) + 1;  // value = 0.d1..dk * 10^n
  // For 100, digits is "1", k = 1 and n = 3, so this branch prints "100". For 1e21, n = 22 falls
  // through to the exponent form "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, size_t(n));
    out += '.';
    out += digits.substr(size_t(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(size_t(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    if (n - 1 >= 0) out += '+';
    out += std::to_string(n - 1);
  }
}

void WriteCanonical(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      // Each key is paired with its UTF-16 form for sorting and with a pointer to its original
      // UTF-8 text for writing.
      std::vector<std::pair<std::u16string, const std::string*>> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.emplace_back(Utf16Units(it.key()), &it.key());
      // UTF-16 order differs from byte order. U+1F600 (0xD83D...) sorts before U+FF01, although
      // its UTF-8 bytes (F0...) sort after U+FF01's (EF...).
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        WriteString(out, *keys[i].second);
        out += ':';
        WriteCanonical(out, value.at(*keys[i].second));
      }
      out += '}';
      break;
    }
    case json::value_t::array:
      out += '[';
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        WriteCanonical(out, value[i]);
      }
      out += ']';
      break;
    case json::value_t::string:
      WriteString(out, value.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    // Integers are written through double, so they use the same number form as floats, for example
    // 3 prints as "3".
    case json::value_t::number_integer:
      WriteNumber(out, double(value.get<int64_t>()));
      break;
    case json::value_t::number_unsigned:
      WriteNumber(out, double(value.get<uint64_t>()));
      break;
    case json::value_t::number_float:
      WriteNumber(out, value.get<double>());
      break;
    case json::value_t::null:
      out += "null";
      break;
    default:  // binary and discarded values have no JSON text
      Fail("invalid manifest number");
  }
}

// Returns "" when the value is not an object, the key is absent or the member is not a string, so
// a missing member compares equal to an empty one.
std::string StringMember(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Every top-level manifest key must be in this list or normalisation throws. "signature" is
// allowed but never copied, so the signature is not part of the text it signs.
const char* const kAllowedKeys[] = {"id",          "name",        "version",   "minAppVersion", "runtime",
                                    "entry",       "sandbox",     "sha256",    "author",        "homepage",
                                    "description", "extensions",  "mimeHints", "capabilities",  "signature",
                                    "sigVersion",  "contractVersion", "permissions", "realtime", "platforms",
                                    "launch",      "settings"};

}  // namespace

const std::array<uint8_t, 32>& PackageSigningPublicKey() {
  // Decoded once, on first use, from the hex string in the build configuration.
  static const std::array<uint8_t, 32> key = Ed25519KeyFromHex(QV_PACKAGE_SIGNING_PUBLIC_KEY_HEX);
  return key;
}

json NormaliseSignedManifest(const json& manifest) {
  if (!manifest.is_object()) Fail("invalid signed manifest");
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    if (std::find(std::begin(kAllowedKeys), std::end(kAllowedKeys), it.key()) == std::end(kAllowedKeys)) {
      Fail("unsupported signed manifest field");
    }
  }
  // Present version fields must be numbers equal to 3 and 2; when absent they are still written
  // below, so absence and the fixed values give the same text.
  if (manifest.contains("sigVersion") && !(manifest["sigVersion"].is_number() && manifest["sigVersion"] == 3)) {
    Fail("unsupported signature payload format");
  }
  if (manifest.contains("contractVersion") &&
      !(manifest["contractVersion"].is_number() && manifest["contractVersion"] == 2)) {
    Fail("unsupported contract version");
  }
  json out = json::object();
  // These must be strings. The last four default to "" when absent, and the rest are required.
  for (const char* key : {"id", "name", "version", "minAppVersion", "runtime", "entry", "sandbox", "sha256", "author",
                          "homepage", "description"}) {
    const auto it = manifest.find(key);
    if (it != manifest.end()) {
      if (!it->is_string()) FailField("invalid manifest field", key);
      out[key] = *it;
    } else if (std::string_view(key) == "sha256" || std::string_view(key) == "author" ||
               std::string_view(key) == "homepage" || std::string_view(key) == "description") {
      out[key] = "";
    } else {
      FailField("missing manifest field", key);
    }
  }
  // extensions and capabilities must be present; mimeHints defaults to an empty array. Every
  // element must be a string.
  for (const char* key : {"extensions", "mimeHints", "capabilities"}) {
    const auto it = manifest.find(key);
    const bool required = std::string_view(key) != "mimeHints";
    if (it == manifest.end()) {
      if (required) FailField("invalid manifest array", key);
      out[key] = json::array();
      continue;
    }
    if (!it->is_array()) FailField("invalid manifest array", key);
    for (const json& element : *it) {
      if (!element.is_string()) FailField("invalid manifest array", key);
    }
    out[key] = *it;
  }
  out["sigVersion"] = 3;
  out["contractVersion"] = 2;
  // Copied as-is with any JSON type; when absent they are left out, so absence differs from an
  // explicit null.
  for (const char* key : {"permissions", "realtime", "platforms", "launch", "settings"}) {
    const auto it = manifest.find(key);
    if (it != manifest.end()) out[key] = *it;
  }
  return out;
}

std::string CanonicalJson(const json& value) {
  std::string out;
  WriteCanonical(out, value);
  return out;
}

std::string SignedManifestText(const json& manifest) { return "v=3\n" + CanonicalJson(NormaliseSignedManifest(manifest)); }

// Accepts both the standard and the URL-safe alphabet and skips any other byte, such as
// whitespace. Returns false and clears out when the kept characters do not form whole groups of
// four, so unpadded "TQ" fails.
bool DecodeBase64Loose(const std::string& text, std::string& out) {
  // Value of each kept character ('=' counts as zero bits); -1 for the ones that are dropped.
  // The plain table also gives -1 for '=': four plain characters are one whole group.
  static const auto kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 26; ++i) v['A' + i] = int8_t(i), v['a' + i] = int8_t(26 + i);
    for (int i = 0; i < 10; ++i) v['0' + i] = int8_t(52 + i);
    v['+'] = v['-'] = 62;
    v['/'] = v['_'] = 63;
    v['='] = 0;
    return v;
  }();
  static const auto kPlain = [] {
    std::array<int8_t, 256> v = kValues;
    v['='] = -1;
    return v;
  }();
  // Written through a pointer into room for every group: a package's text is tens of MiB.
  out.clear();
  // Every four input characters yield at most three bytes; the surplus is trimmed at the end.
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  unsigned bits = 0;
  int held = 0;
  bool padThird = false;
  for (size_t i = 0; i < n;) {
    // Fast path, used only when no partial group is held. A group with '=' or a skipped byte goes
    // through the slow path one character at a time.
    if (held == 0 && i + 4 <= n) {
      const int8_t a = kPlain[p[i]], b = kPlain[p[i + 1]], c = kPlain[p[i + 2]], d = kPlain[p[i + 3]];
      if ((a | b | c | d) >= 0) {
        const unsigned group = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        *o++ = char(group >> 16);
        *o++ = char((group >> 8) & 0xFF);
        *o++ = char(group & 0xFF);
        i += 4;
        continue;
      }
    }
    const unsigned char c = p[i++];
    const int8_t value = kValues[c];
    if (value < 0) continue;
    bits = bits << 6 | unsigned(value);
    // Records whether the third kept character was '=', which drops the group's middle byte.
    if (held == 2) padThird = c == '=';
    if (++held < 4) continue;
    *o++ = char(bits >> 16);
    if (!padThird) *o++ = char((bits >> 8) & 0xFF);
    if (c != '=') *o++ = char(bits & 0xFF);
    bits = 0;
    held = 0;
  }
  if (held != 0) {
    out.clear();
    return false;
  }
  out.resize(size_t(o - out.data()));
  return true;
}

// Rejects empty or over-512-byte paths, a leading slash or backslash, bytes below 0x20, any colon,
// and empty, "." or ".." segments under either separator.
bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.size() > 512) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  size_t segmentStart = 0;
  // The extra pass at i == size closes the last segment, so a trailing separator, as in "a/",
  // leaves an empty segment and fails.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size()) {
      const unsigned char c = static_cast<unsigned char>(path[i]);
      if (c < 0x20 || c == ':') return false;
      if (c != '/' && c != '\\') continue;
    }
    const std::string_view segment(path.data() + segmentStart, i - segmentStart);
    if (segment.empty() || segment == "." || segment == "..") return false;
    segmentStart = i + 1;
  }
  return true;
}

bool ReadPackageZip(const std::string& zipBytes, json* manifest, PackageFileHashes* hashes) {
  plugins::PackageZip zip;
  if (!zip.Open(zipBytes)) return false;
  plugins::PackageEntryWalk walk;
  bool foundManifest = false;
  const uint64_t count = zip.EntryCount();
  for (uint64_t i = 0; i < count; ++i) {
    plugins::PackageZipEntry entry;
    if (!zip.Entry(i, entry)) return false;
    // kSkip entries are passed over; any verdict other than kTake fails the whole read.
    const auto verdict = walk.Admit(entry);
    if (verdict == plugins::PackageEntryWalk::Verdict::kSkip) continue;
    if (verdict != plugins::PackageEntryWalk::Verdict::kTake) return false;
    const bool isManifest = entry.name == "plugin.json";
    // Asked for the manifest alone, the other files are not inflated: extraction reads them
    // (and checks their CRC) once, and nothing is kept when it fails.
    if (manifest && !hashes && !isManifest) continue;
    plugins::Sha256 hasher;
    std::string content;
    // The entry is streamed in chunks; the callback hashes each chunk when hashes are wanted and
    // keeps the bytes only for plugin.json.
    const bool ok = zip.Read(i, entry.size, [&](const char* data, size_t length) {
      if (hashes) hasher.Update(data, length);
      if (isManifest && manifest) content.append(data, length);
      return true;
    });
    if (!ok) return false;
    if (hashes) {
      const auto digest = hasher.Finish();
      (*hashes)[entry.name] = HexLower(digest.data(), digest.size());
    }
    if (isManifest && manifest) {
      *manifest = json::parse(content, nullptr, false);
      if (manifest->is_discarded()) return false;
      foundManifest = true;
    }
  }
  // With a manifest requested, plugin.json must have been found; with only hashes, success means
  // every admitted entry was read.
  return !manifest || foundManifest;
}

std::string VerifySignedManifest(const InstalledPackage& expected, const std::string& zipBytes,
                                 const json& signedManifest) {
  // Hashes the whole zip here; the other overload takes a precomputed digest.
  return VerifySignedManifest(expected, zipBytes, Sha256Hex(zipBytes), signedManifest);
}

std::string VerifySignedManifest(const InstalledPackage& expected, const std::string& zipBytes,
                                 const std::string& zipSha256, const json& signedManifest) {
  // Most failures, including exceptions thrown during normalisation, return this one message.
  const std::string invalid = "package signature invalid";
  try {
    if (!signedManifest.is_object() || !signedManifest.contains("sigVersion") ||
        !signedManifest["sigVersion"].is_number() || signedManifest["sigVersion"] != 3) {
      return invalid;
    }
    // The signed hash and the zip's real hash must both equal the expected hash.
    if (StringMember(signedManifest, "id") != expected.pluginId ||
        StringMember(signedManifest, "version") != expected.version ||
        StringMember(signedManifest, "sha256") != expected.packageSha256 ||
        zipSha256 != expected.packageSha256) {
      return invalid;
    }
    std::string signature;
    if (!DecodeBase64Loose(StringMember(signedManifest, "signature"), signature) ||
        signature.size() != crypto_sign_BYTES) {
      return invalid;
    }
    const std::string text = SignedManifestText(signedManifest);
    if (sodium_init() < 0) return invalid;
    // crypto_sign_open expects the signature followed by the message, so the two are joined into
    // that combined form.
    const std::string sealed = signature + text;
    std::vector<unsigned char> opened(sealed.size());
    unsigned long long openedLength = 0;
    if (crypto_sign_open(opened.data(), &openedLength, reinterpret_cast<const unsigned char*>(sealed.data()),
                         sealed.size(), PackageSigningPublicKey().data()) != 0 ||
        openedLength != text.size()) {
      return invalid;
    }
    json packageManifest;
    // Only plugin.json is read and no other entry is inflated; this runs only after the signature
    // has checked out.
    if (!ReadPackageZip(zipBytes, &packageManifest, nullptr)) return "package manifest invalid";
    // The package cannot hold its own hash, so these two come from the signed copy.
    if (!packageManifest.is_object()) return invalid;
    // The package copy's own values for these keys are replaced by the signed ones, or removed, so
    // only the other fields decide the match.
    for (const char* key : {"sha256", "sigVersion"}) {
      if (signedManifest.contains(key)) {
        packageManifest[key] = signedManifest[key];
      } else {
        packageManifest.erase(key);
      }
    }
    if (text != SignedManifestText(packageManifest)) return "package manifest mismatch";
    // These values come from the signed manifest, so they are checked only after its text has been
    // verified and matched.
    if (StringMember(signedManifest, "runtime") != "native" || StringMember(signedManifest, "sandbox") != "process") {
      return "package runtime rejected";
    }
    return "";
  } catch (const std::exception&) {
    return invalid;
  }
}
