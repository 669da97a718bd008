// run_log.cc
//
// The tee of the two output streams into the run's log, on the file seam.
#include "app/run_log.h"

#include <mutex>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/text.h"

namespace quorvel::app {
namespace {

class LoggedConsole final : public Console {
 public:
  LoggedConsole(std::unique_ptr<Console> console, std::optional<File> log)
      : console_(std::move(console)), log_(std::move(log)) {}

  // Copied and written to the console under one lock, so the log's order
  // is the order the two streams were written in; copied first, so that
  // whatever the console has shown is in the log, however the run ends.
  void writeOut(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    copy(bytes);
    console_->writeOut(bytes);
  }
  void writeErr(std::string_view line) override {
    std::lock_guard lock(mutex_);
    copy(line);
    console_->writeErr(line);
  }

  LineRead readLine() override { return console_->readLine(); }
  std::optional<int> statusColumns() override { return console_->statusColumns(); }
  void drawStatus(std::string_view text) override { console_->drawStatus(text); }
  void clearStatus() override { console_->clearStatus(); }
  bool hasTitle() override { return console_->hasTitle(); }
  void setTitle(std::string_view text) override { console_->setTitle(text); }

 private:
  void copy(std::string_view bytes) {
    if (!log_) return;
    // Nobody to tell: the log is left out from here on.
    if (!writeAll(*log_, bytes)) log_.reset();
  }

  const std::unique_ptr<Console> console_;
  std::mutex mutex_;
  std::optional<File> log_;  // guarded by mutex_; none once it failed
};

}  // namespace

std::unique_ptr<Console> withRunLog(std::unique_ptr<Console> console, const std::string& path) {
  std::optional<File> log;
  if (auto opened = openEmptiedHeldFile(path, 0644); opened && writeAll(*opened, kUtf8ByteOrderMark)) {
    log = std::move(*opened);
  }
  return std::make_unique<LoggedConsole>(std::move(console), std::move(log));
}

}  // namespace quorvel::app
