// fetch.cc
//
// Stage 2 of a run: the list request and its three fatal outcomes.
#include "sync/fetch.h"

#include "sync/mod_list.h"

namespace quorvel::sync {

Result<ModList> fetchModList(HttpClient& client, const std::string& baseUrl) {
  std::string body;
  HttpHandlers handlers;
  handlers.onBody = [&body](std::string_view chunk) -> Status {
    body.append(chunk);
    return Ok{};
  };
  // The status is not looked at: an error page fails as a document.
  HttpOutcome outcome = client.get(baseUrl + "/list", handlers);
  if (!outcome.Responded) {
    return fail("错误：无法从服务器获取 mod 列表 - " + (outcome.Failure ? outcome.Failure->message : ""));
  }
  if (outcome.Failure) return fail("错误：无法读取服务器响应 - " + outcome.Failure->message);
  auto list = parseModList(body);
  if (!list) return fail("错误：无法解析服务器响应 - " + list.error().message);
  return list;
}

}  // namespace quorvel::sync
