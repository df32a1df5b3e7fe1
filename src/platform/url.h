#pragma once
// URL building for the update check: RFC 3986 references resolved against a base, query
// parameters added, schemes read. The host builds every URL itself, so a URL is known (and
// logged) whether the HTTP module that would fetch it is there or not.
//
// Only what those callers need is parsed: scheme, authority, path, query and fragment. A URL
// with a blank, a control character or a backslash does not parse; nothing else is checked
// (the HTTP module's own parser checks again before it sends).
//
// Threads: any; pure functions.
#include <string>

namespace platform {

// reference resolved against the absolute URL base as RFC 3986 section 5 says (a relative path
// lands in base's folder, "/x" at its root, "//host/x" on base's scheme, an absolute URL stays
// itself), with its dot segments removed, scheme and host in lower case and an empty path after
// a host written "/"; "" when either does not parse or base is not absolute.
std::string ResolveUrl(const std::string& base, const std::string& reference);
// url with "name=value" added to its query ("&" before it when there is one), value
// percent-encoded except for the unreserved characters; "" when url does not parse.
std::string AppendQueryParameter(const std::string& url, const std::string& name, const std::string& value);
// The scheme of an absolute URL in lower case; "" when it does not parse or has none.
std::string UrlScheme(const std::string& url);

}  // namespace platform
