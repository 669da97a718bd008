// client_files.cc
//
// Reading a client file for what it says of itself, and the rules for
// announcing it.
#include "server/client_files.h"

#include <algorithm>
#include <map>

#include "common/base64.h"
#include "common/path.h"
#include "common/sha256.h"
#include "server/catalog.h"
#include "server/publishable.h"
#include "wire/client_version.h"

namespace quorvel::server {

Result<wire::SelfDescription> describedClient(const wire::SelfDescriptionScan& scan) {
  auto block = scan.block();
  if (!block) {
    if (scan.sawMarker()) return fail("其中客户端的自述不完整");
    return fail("不是 Quorvel 客户端（文件中没有客户端的自述）");
  }
  auto described = wire::parseSelfDescription(*block);
  if (!described) return fail("其中客户端的自述无法读取 - " + described.error().message);
  return described;
}

Result<ClientFile> readClientFile(const std::string& path, Folders& folders) {
  auto refused = [&](const std::string& why) { return fail(path + " " + why); };
  auto stamp = folders.stampOfPath(path);
  if (!stamp) return refused("无法读取 - " + stamp.error().message);
  if (!stamp->IsRegular) return refused(std::string(kNotARegularFile));
  wire::SelfDescriptionScan scan;
  auto digest = digestListed(path, *stamp, {}, folders, &scan);
  if (!digest) return refused("无法读取 - " + digest.error().message);
  if (!digest->Stable) return refused("在读取时发生了变化，请在它写完后再试");
  auto described = describedClient(scan);
  if (!described) return refused(described.error().message);
  return ClientFile{path, std::move(*described), digest->Hash, *stamp};
}

std::optional<std::string> announceRefusal(const wire::SelfDescription& description, std::string_view publisherKey) {
  if (description.ListKeys.empty()) {
    return "这个客户端构建时没有列表公钥（QUORVEL_LIST_KEYS），不检查签名，也不会自我更新";
  }
  if (publisherKey.empty()) return std::nullopt;
  const auto& keys = description.ListKeys;
  if (std::find(keys.begin(), keys.end(), publisherKey) != keys.end()) return std::nullopt;
  return "这个客户端不信任本服务器的签名密钥（公钥指纹 " + keyFingerprint(publisherKey) +
         "）：更新后它将无法验证本服务器的任何列表，所有玩家都会被挡在外面；"
         "请用包含该公钥的 QUORVEL_LIST_KEYS 构建客户端";
}

Result<std::vector<ClientFile>> readAnnouncedClients(const std::vector<std::string>& paths,
                                                     std::string_view publisherKey, Folders& folders) {
  std::vector<ClientFile> clients;
  std::map<std::string, std::string> platforms;  // platform -> path
  for (const std::string& path : paths) {
    auto refused = [&](const std::string& why) { return fail("无法公布客户端 " + path + " - " + why); };
    if (auto reason = nameLeftOutReason(baseName(path))) {
      return refused("它的文件名不能用来提供下载：" + *reason);
    }
    auto client = readClientFile(path, folders);
    if (!client) return fail("无法公布客户端 " + client.error().message);
    if (auto refusal = announceRefusal(client->Description, publisherKey)) return refused(*refusal);
    auto [taken, fresh] = platforms.try_emplace(client->Description.Platform, path);
    if (!fresh) {
      return refused("它与 " + taken->second + " 同为 " + client->Description.Platform +
                     " 平台的客户端，每个平台只能公布一个");
    }
    clients.push_back(std::move(*client));
  }
  return clients;
}

std::string keyFingerprint(std::string_view keyLine) {
  return digestOfBytes(base64Decoded(keyLine).value_or(std::string()));
}

std::string clientInfoText(const ClientFile& file) {
  const wire::SelfDescription& d = file.Description;
  std::string text = "文件：" + file.Path + "\n";
  text += "平台：" + d.Platform + "\n";
  text += "版本：" + wire::clientVersionText(d.Version) + "\n";
  text += "服务器：" + d.Server + "\n";
  text += "大小：" + std::to_string(file.Stamp.Size) + " 字节\n";
  text += "SHA-256：" + file.Hash + "\n";
  if (d.ListKeys.empty()) {
    text += "列表公钥：无（不检查列表的签名，也不会自我更新）\n";
  } else {
    text += "列表公钥（DER 的 SHA-256 指纹）：\n";
    for (const std::string& key : d.ListKeys) text += "  " + keyFingerprint(key) + "\n";
  }
  return text;
}

}  // namespace quorvel::server
