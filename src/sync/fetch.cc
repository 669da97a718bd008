// fetch.cc
//
// The list stage of a run: the request and its fatal outcomes. The body is
// bounded while it arrives; in a build with keys its signature is checked
// before it is parsed, and its validity before any member is used.
#include "sync/fetch.h"

#include <algorithm>
#include <chrono>

#include "sync/http_support.h"
#include "wire/mod_list.h"
#include "wire/signed_list.h"

namespace quorvel::sync {
namespace {

constexpr std::string_view kReadFailure = "错误：无法读取服务器响应 - ";
constexpr std::string_view kVerifyFailure = "错误：无法验证服务器的 mod 列表 - ";

std::int64_t clockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<wire::ModList> fetchModList(HttpClient& client, const std::string& baseUrl,
                                   const std::vector<P256PublicKey>& listKeys) {
  const std::string url = baseUrl + std::string(wire::kListPath);
  const std::string tooLarge = failureText({}, url, "the list is larger than 64 MiB, the most this program takes");
  std::string body;
  HttpHandlers handlers;
  // A body announced as too large is not waited for.
  handlers.onResponse = [&tooLarge](const HttpStatus& status) -> Status {
    if (status.Length && *status.Length > kMaxListBytes) return fail(tooLarge);
    return Ok{};
  };
  handlers.onBody = [&body, &tooLarge](std::string_view chunk) -> Status {
    if (chunk.size() > kMaxListBytes - body.size()) return fail(tooLarge);
    // Grown by hand, so that the buffer never outgrows the cap either.
    if (body.size() + chunk.size() > body.capacity()) {
      body.reserve(std::min(kMaxListBytes, std::max(body.size() + chunk.size(), 2 * body.capacity())));
    }
    body.append(chunk);
    return Ok{};
  };
  // The status is not looked at: an error page fails as a document.
  HttpOutcome outcome = client.get(url, handlers);
  if (!outcome.Responded) {
    return fail("错误：无法从服务器获取 mod 列表 - " + (outcome.Failure ? outcome.Failure->message : ""));
  }
  if (outcome.Failure) return fail(std::string(kReadFailure) + outcome.Failure->message);
  if (!listKeys.empty()) {
    if (Status s = wire::checkListSignature(body, outcome.Status.Signature, listKeys); !s) {
      return fail(std::string(kVerifyFailure) + s.error().message);
    }
  }
  wire::ValidityMembers validity;
  auto list = wire::parseModList(body, &validity);
  if (!list) return fail("错误：无法解析服务器响应 - " + list.error().message);
  if (!listKeys.empty()) {
    if (Status s = wire::checkListValidity(validity, clockSeconds()); !s) {
      return fail(std::string(kVerifyFailure) + s.error().message);
    }
  }
  return list;
}

}  // namespace quorvel::sync
