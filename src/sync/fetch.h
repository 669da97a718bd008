// fetch.h
//
// Fetching the list from the server. Main thread only.
#pragma once

#include <string>

#include "common/result.h"
#include "common/types.h"
#include "sync/http_client.h"

namespace quorvel::sync {

// GETs `baseUrl` + "/list" and parses the body whatever the status. The
// failure's message is the whole fatal line to show the user (one of "错误：无法
// 从服务器获取 mod 列表 - ", "错误：无法读取服务器响应 - ", "错误：无法解析服务器响应 - "
// followed by the cause), without a line end.
Result<ModList> fetchModList(HttpClient& client, const std::string& baseUrl);

}  // namespace quorvel::sync
