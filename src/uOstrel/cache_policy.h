#pragma once
// The HTTP cache's decisions (RFC 9111, a private cache), as pure functions over header lines:
// what may be stored, how long it stays fresh, how old it is, what a 304 changes, and which
// request fields pick a stored variant. Nothing here touches the disk or the component.
//
// A response is kept as its header lines: the status line first, then one line per field.
//
// Thread safety: every function is pure and may run on any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace uOstrel::cache {

using THeaderLines = std::vector<std::string>;

/// The directives of one Cache-Control value (and of Pragma: no-cache, for a request).
struct TCacheControl {
    bool NoStore = false;
    bool NoCache = false;
    bool Private = false;
    bool Public = false;
    bool MustRevalidate = false;
    int64_t MaxAge = -1;   // -1: absent
};

/// The values of every field named AName (any letter case), joined with ", " as RFC 9110 §5.3 allows.
std::string FieldValue(const THeaderLines& ALines, std::string_view AName);
/// Whether a field named AName is present.
bool HasField(const THeaderLines& ALines, std::string_view AName);
/// The status code of the status line, or 0.
uint32_t StatusOf(const THeaderLines& ALines);
/// Splits a CR LF block into lines (the form stored in the index).
THeaderLines SplitLines(std::string_view ABlock);
std::string JoinLines(const THeaderLines& ALines);

TCacheControl ParseCacheControl(std::string_view AValue);
/// Cache-Control of a message, and for a request also Pragma: no-cache (RFC 9111 §5.4).
TCacheControl CacheControlOf(const THeaderLines& ALines, bool AIsRequest);
/// Seconds since the epoch for an HTTP-date in any of its three forms; -1 when it is none.
int64_t ParseHttpDate(std::string_view AText);
/// The IMF-fixdate form of an HTTP-date for seconds since the epoch (RFC 9110 §5.6.7).
std::string FormatHttpDate(int64_t ASeconds);

/// Statuses a cache may store without explicit freshness, and give heuristic freshness (RFC 9110 §15.1).
bool CacheableByDefault(uint32_t AStatus);
/// Final statuses this cache stores at all: 206 never, and no interim or 304 response.
bool Understood(uint32_t AStatus);

/// RFC 9111 §3: whether a response to AMethod may be stored by a private cache.
bool Storable(std::string_view AMethod, const THeaderLines& ARequest, const THeaderLines& AResponse);

/// RFC 9111 §4.2.1: the freshness lifetime in seconds; heuristic (10% of Date minus Last-Modified)
/// only when AHeuristic and the status is cacheable by default.
int64_t FreshnessLifetime(const THeaderLines& AResponse, int64_t AResponseTime, bool AHeuristic);
/// RFC 9111 §4.2.3: the current age in seconds of a response requested at ARequestTime, received at
/// AResponseTime, at ANow.
int64_t CurrentAge(const THeaderLines& AResponse, int64_t ARequestTime, int64_t AResponseTime, int64_t ANow);

/// RFC 9111 §3.1, RFC 9110 §7.6.1: the lines without the fields that belong to the connection they
/// came on: Connection, the fields it lists, and the hop-by-hop ones.
THeaderLines WithoutHopFields(const THeaderLines& ALines);
/// RFC 9111 §3.2: the stored header lines freshened by a 304's: each field of the 304 replaces the
/// stored fields of its name, except the framing and hop-by-hop ones. The stored status line stays.
THeaderLines Freshened(const THeaderLines& AStored, const THeaderLines& ANotModified);
/// RFC 9111 §4.3.4: whether a 304 identifies the stored response as the one it confirms: a strong
/// ETag must be the stored one, a weak one must match it weakly, and without an ETag a
/// Last-Modified must be the stored one. A 304 with no validator confirms what was asked about.
bool Identifies(const THeaderLines& ANotModified, const THeaderLines& AStored);
/// The lines with their Age field set to AAge (RFC 9111 §5.1).
THeaderLines WithAge(const THeaderLines& ALines, int64_t AAge);

/// The field names the response's Vary lists, lower case, sorted, joined with ","; "*" for Vary: *.
std::string VaryNames(const THeaderLines& AResponse);
/// The request's values of the fields AVaryNames lists, one "name: value" line each, which selects
/// a stored variant (RFC 9111 §4.1). ARequestField gives a field's value, empty when absent.
std::string VariantOf(std::string_view AVaryNames, const std::function<std::string(const std::string&)>& ARequestField);

/// The value AVariant (made by VariantOf) holds for the field AName, lower case.
std::string VariantValue(std::string_view AVariant, std::string_view AName);

/// What a stored response is fit for at ANow, decided once per lookup.
struct TUse {
    bool Fresh = false;            // within its freshness lifetime
    bool MustValidate = false;     // no-cache in the response: validate before every use
    bool MustRevalidate = false;   // never served stale
    bool HasValidator = false;     // ETag or Last-Modified: a conditional request can validate it
    int64_t Age = 0;
};
TUse UseOf(const THeaderLines& AResponse, int64_t ARequestTime, int64_t AResponseTime, int64_t ANow, bool AHeuristic);

/// The conditional request fields that validate the stored response: If-None-Match from its ETag,
/// If-Modified-Since from its Last-Modified; each line ends with CR LF.
std::string ConditionalFields(const THeaderLines& AStored);

/// An absolute http or https URL in the form keys use: scheme and host in lower case, the port
/// always given, no user information or fragment, "/" for an empty path; empty for anything else.
std::string NormalUrl(std::string_view AUrl);

/// The absolute form of ALocation (a Location or Content-Location value) against the request URL
/// ABase, when it is on the same host; else empty. RFC 9111 §4.4.
std::string SameHostTarget(const std::string& ABase, std::string_view ALocation);

}  // namespace uOstrel::cache
