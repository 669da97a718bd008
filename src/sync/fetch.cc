// fetch.cc
//
// The list stage of a run: the request and its fatal outcomes. The body is
// bounded while it arrives; in a build with keys its signature is checked
// before it is parsed, and its validity before any member is used.
#include "sync/fetch.h"

#include <algorithm>
#include <chrono>

#include "common/log_escape.h"
#include "sync/http_support.h"
#include "wire/mod_list.h"
#include "wire/signed_list.h"

namespace quorvel::sync {
namespace {

constexpr std::string_view kReadFailure = "错误：无法读取服务器响应 - ";
constexpr std::string_view kVerifyFailure = "错误：无法验证服务器的 mod 列表 - ";

// A body that fails as a list is most often a status page (a publisher
// still starting, a proxy's refusal): what went wrong is then the status and
// the page's first words, not the parser's complaint about them.
constexpr std::size_t kExcerptCharacters = 200;

std::string answerText(const HttpStatus& status, std::string_view body) {
  std::string text = statusText(status.Code, status.Reason) + ": ";
  text += body.empty() ? "the body is empty" : logExcerpt(body, LogEscape::Console, kExcerptCharacters);
  return text;
}

std::int64_t clockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<wire::ModList> fetchModList(HttpClient& client, const std::string& baseUrl,
                                   const std::vector<P256PublicKey>& listKeys, std::optional<std::int64_t> newestIssued,
                                   std::optional<std::int64_t>* takenIssued) {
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
  // A body that is a list is used whatever the status; the status only
  // words the failure of one that is not.
  HttpOutcome outcome = client.get(url, handlers);
  if (!outcome.Responded) {
    return fail("错误：无法从服务器获取 mod 列表 - " + (outcome.Failure ? outcome.Failure->message : ""));
  }
  if (outcome.Failure) return fail(std::string(kReadFailure) + outcome.Failure->message);
  auto cause = [&](const Error& error) {
    return outcome.Status.Code == 200 ? error.message : answerText(outcome.Status, body);
  };
  if (!listKeys.empty()) {
    if (Status s = wire::checkListSignature(body, outcome.Status.Signature, listKeys); !s) {
      return fail(std::string(kVerifyFailure) + cause(s.error()));
    }
  }
  wire::ValidityMembers validity;
  auto list = wire::parseModList(body, &validity);
  if (!list) return fail("错误：无法解析服务器响应 - " + cause(list.error()));
  if (!listKeys.empty()) {
    if (Status s = wire::checkListValidity(validity, clockSeconds(), newestIssued); !s) {
      return fail(std::string(kVerifyFailure) + s.error().message);
    }
    if (takenIssued != nullptr) *takenIssued = wire::parseUtcTime(validity.Issued.Value);
  }
  return list;
}

}  // namespace quorvel::sync
