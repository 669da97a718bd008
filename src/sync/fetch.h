// fetch.h
//
// Fetching the list from the server. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/signature.h"
#include "sync/http_client.h"
#include "wire/wire.h"

namespace quorvel::sync {

// The most a list body may hold, decoded (gzip counts as what it inflates
// to): the body is kept whole in memory before anything can check it. A
// list of 5,000 mods is about 0.65 MB.
inline constexpr std::size_t kMaxListBytes = std::size_t{64} << 20;

// GETs `baseUrl` + "/list" and parses the body whatever the status. With
// `listKeys`, the body must first verify by one of them (wire/signed_list.h),
// its validity must cover the system clock's time and, with `newestIssued`
// (the "issued" time of the newest list taken before, list_state.h), it must
// not have been issued earlier; the list's own "issued" time then goes into
// `takenIssued` when given. Without keys, nothing of the signed form is
// looked at. The failure's message is the whole fatal line to show the user
// (one of "错误：无法从服务器获取 mod 列表 - ", "错误：无法读取服务器响应 - ",
// "错误：无法验证服务器的 mod 列表 - ", "错误：无法解析服务器响应 - " followed by the cause),
// without a line end; it may hold text from the answer as it came. When a
// response other than 200 fails the signature check or does not parse, the
// cause is its status and the start of its body instead: "HTTP 503 Service
// Unavailable: " and at most 200 characters, escaped (common/log_escape.h).
Result<wire::ModList> fetchModList(HttpClient& client, const std::string& baseUrl,
                                   const std::vector<P256PublicKey>& listKeys = {},
                                   std::optional<std::int64_t> newestIssued = std::nullopt,
                                   std::optional<std::int64_t>* takenIssued = nullptr);

}  // namespace quorvel::sync
