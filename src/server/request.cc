// request.cc
//
// The readers of a request's target and headers, and the redirect templates.
// What a target names is decoded strictly (common/percent.h): a malformed
// escape names no file.
#include "server/request.h"

#include <limits>
#include <optional>
#include <vector>

#include "common/names.h"
#include "common/percent.h"
#include "common/sha256.h"
#include "common/text.h"
#include "wire/wire.h"

namespace quorvel::server {
namespace {

std::optional<std::string> formDecoded(std::string_view text) { return strictPercentDecoded(text, PercentForm::Query); }

// "/files/<digest>/<segment>", the query already cut off.
Route routeFiles(std::string_view path) {
  constexpr std::size_t kDigestLength = 64;
  if (!path.starts_with(wire::kFilesPrefix)) return {};
  path.remove_prefix(wire::kFilesPrefix.size());
  if (path.size() <= kDigestLength || path[kDigestLength] != '/') return {};
  std::string_view hash = path.substr(0, kDigestLength);
  std::string_view segment = path.substr(kDigestLength + 1);
  if (!isDigestText(hash) || segment.find('/') != std::string_view::npos) return {};
  auto name = strictPercentDecoded(segment, PercentForm::PathSegment);
  if (!name || !isPlainFileName(*name)) return {};
  return Route{Target::Files, std::move(*name), std::string(hash)};
}

// The elements of a comma-separated header list, trimmed, empty ones left out.
std::vector<std::string_view> listElements(std::string_view header) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = header.find(',');
    auto element = trimmedSpaces(header.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

// Decimal digits, saturating at the largest value rather than wrapping: a
// position past any file is as good as the largest one.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
  }
  return value;
}

// The quality of one Accept-Encoding element's parameters: above zero unless
// a "q" parameter says 0 (or 0.0, 0.00, 0.000).
bool qualityAboveZero(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    auto param = trimmedSpaces(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equalsIgnoringAsciiCase(trimmedSpaces(param.substr(0, eq)), "q")) continue;
    auto value = trimmedSpaces(param.substr(eq + 1));
    if (value.empty() || value[0] != '0') return true;
    for (char c : value.substr(1)) {
      if (c != '.' && c != '0') return true;
    }
    return false;
  }
  return true;
}

// The opaque part of an entity tag, with a weak prefix removed when allowed.
std::string_view opaqueTag(std::string_view tag, bool allowWeak) {
  if (allowWeak && tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  return tag;
}

}  // namespace

Route routeTarget(std::string_view target) {
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path == wire::kListPath) return Route{Target::List, {}, {}};
  if (path.starts_with(wire::kFilesPrefix)) return routeFiles(path);
  if (path != wire::kDownloadPath) return {};
  std::optional<std::string> name;
  int files = 0;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = formDecoded(pair.substr(0, eq));
    if (!key) return {};
    if (*key != wire::kDownloadFileKey) continue;
    ++files;
    name = formDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name) return {};
  }
  if (files != 1 || !isPlainFileName(*name)) return {};
  return Route{Target::Download, std::move(*name), {}};
}

ByteRange parseRange(std::string_view header, std::uint64_t size) {
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !equalsIgnoringAsciiCase(header.substr(0, eq), "bytes")) return {};
  auto specs = listElements(header.substr(eq + 1));
  if (specs.size() != 1) return {};
  std::string_view spec = specs[0];
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view firstText = spec.substr(0, dash);
  std::string_view lastText = spec.substr(dash + 1);
  if (firstText.empty()) {
    // The last N bytes.
    auto length = digits(lastText);
    if (!length) return {};
    if (*length == 0 || size == 0) return ByteRange{ByteRange::Unsatisfiable};
    return ByteRange{ByteRange::Part, size - std::min(*length, size), size - 1};
  }
  auto first = digits(firstText);
  if (!first) return {};
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!lastText.empty()) {
    auto given = digits(lastText);
    if (!given || *given < *first) return {};
    last = *given;
  }
  if (*first >= size) return ByteRange{ByteRange::Unsatisfiable};
  return ByteRange{ByteRange::Part, *first, std::min(last, size - 1)};
}

bool acceptsGzip(std::string_view acceptEncoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (auto element : listElements(acceptEncoding)) {
    auto semi = element.find(';');
    auto coding = trimmedSpaces(element.substr(0, semi));
    bool accepted = qualityAboveZero(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (equalsIgnoringAsciiCase(coding, "gzip") || equalsIgnoringAsciiCase(coding, "x-gzip")) {
      gzip = gzip.value_or(false) || accepted;
    } else if (coding == "*") {
      any = any.value_or(false) || accepted;
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

bool noneMatchHits(std::string_view ifNoneMatch, std::string_view tag) {
  std::string_view ours = opaqueTag(tag, true);
  if (ours.empty()) return false;
  if (trimmedSpaces(ifNoneMatch) == "*") return true;
  for (auto element : listElements(ifNoneMatch)) {
    if (opaqueTag(element, true) == ours) return true;
  }
  return false;
}

bool ifRangeHolds(std::string_view ifRange, std::string_view tag) {
  std::string_view theirs = opaqueTag(trimmedSpaces(ifRange), false);
  return !theirs.empty() && theirs == opaqueTag(tag, false);
}

std::string listCacheControlFor(int maxAgeSeconds) {
  return maxAgeSeconds > 0 ? "public, max-age=" + std::to_string(maxAgeSeconds) : "no-cache";
}

Status checkRedirectBase(std::string_view base) {
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != '{' && base[i] != '}') continue;
    std::string_view rest = base.substr(i);
    if (rest.starts_with(kDigestPlaceholder)) {
      i += kDigestPlaceholder.size() - 1;
    } else if (rest.starts_with(kNamePlaceholder)) {
      i += kNamePlaceholder.size() - 1;
    } else {
      auto end = rest[0] == '{' ? rest.find('}') : 0;
      return fail("占位符只能是 {sha256} 和 {name}：" +
                  std::string(rest.substr(0, end == std::string_view::npos ? end : end + 1)));
    }
  }
  return Ok{};
}

bool redirectNamesDigest(std::string_view base) { return base.find(kDigestPlaceholder) != std::string_view::npos; }

std::string redirectLocation(std::string_view base, std::string_view name, std::string_view hash) {
  const std::string escaped = percentEncoded(name, PercentForm::PathSegment);
  if (base.find(kDigestPlaceholder) == std::string_view::npos &&
      base.find(kNamePlaceholder) == std::string_view::npos) {
    return std::string(base) + escaped;
  }
  std::string location;
  for (std::size_t i = 0; i < base.size();) {
    std::string_view rest = base.substr(i);
    if (rest.starts_with(kDigestPlaceholder)) {
      location += hash;
      i += kDigestPlaceholder.size();
    } else if (rest.starts_with(kNamePlaceholder)) {
      location += escaped;
      i += kNamePlaceholder.size();
    } else {
      location += base[i++];
    }
  }
  return location;
}

}  // namespace quorvel::server
