// readiness.cc
//
// The messages, and their order: a later list never overtakes READY=1 nor
// follows STOPPING=1.
#include "server/readiness.h"

#include <algorithm>

#include "server/service.h"

namespace quorvel::server {

std::string readinessMessage(const ListDocument& doc, bool wasReady) {
  std::string status;
  switch (doc.State) {
    case ListDocument::Pending: status = "正在计算文件的哈希值"; break;
    case ListDocument::Failed: status = doc.Failure; break;
    case ListDocument::Ready:
      status = "已发布 " + std::to_string(doc.PublishedCount) + " 个文件，" + std::to_string(doc.RetiredCount) +
               " 个停用版本";
      break;
  }
  // One message line each; a line end would start another assignment.
  std::replace(status.begin(), status.end(), '\n', ' ');
  std::string message = doc.State == ListDocument::Ready && !wasReady ? "READY=1\n" : "";
  return message + "STATUS=" + status;
}

Readiness::Readiness(std::string socket, LogSink log) : socket_(std::move(socket)), log_(std::move(log)) {}

void Readiness::listChanged(const ListDocument& doc) {
  std::lock_guard lock(mutex_);
  if (socket_.empty() || stopped_) return;
  send(readinessMessage(doc, ready_));
  if (doc.State == ListDocument::Ready) ready_ = true;
}

void Readiness::stopping() {
  std::lock_guard lock(mutex_);
  if (socket_.empty() || stopped_) return;
  stopped_ = true;
  send("STOPPING=1\nSTATUS=正在停止");
}

void Readiness::send(const std::string& message) {
  auto sent = notifyServiceManager(socket_, message);
  if (!sent && !failed_) {
    failed_ = true;
    if (log_) log_("无法通知服务管理器 - " + sent.error().message);
  }
}

}  // namespace quorvel::server
