// log_writer.cc
//
// Lines gather in one string under mutex_; whoever writes takes the whole
// string into unsent_ (once the string taken before is out) and writes it
// holding writeMutex_ only, through writeWithin (log_file.h), so that
// callers of write() never wait for the stream and a writer never waits on
// it longer than it chose to.
#include "server/log_writer.h"

#include <algorithm>

#include "common/local_time.h"
#include "server/log_file.h"

namespace quorvel::server {
namespace {

constexpr int kRoundMs = static_cast<int>(std::chrono::milliseconds(kLogFlushInterval).count());

}  // namespace

LogWriter::LogWriter(std::FILE* out) : out_(out), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::unique_lock lock(mutex_);
  writeAll(lock);
}

const std::string& LogWriter::stampLocked(std::time_t now) {
  // The time text changes once a second; made again only then.
  if (now != stampSecond_) {
    stampSecond_ = now;
    stampText_ = dateTimeText(localTimeAt(now), '-');
  }
  return stampText_;
}

void LogWriter::append(const std::string& text, bool stamped) {
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(mutex_);
  const std::size_t size = text.size() + 1 + (stamped ? stampText_.size() + 1 : 0);
  if (pending_.size() + size > kLogBufferBytes) {
    ++dropped_;
    return;
  }
  if (stamped) {
    pending_ += stampLocked(now);
    pending_ += ' ';
  }
  pending_ += text;
  pending_ += '\n';
}

void LogWriter::write(const std::string& message) { append(message, true); }

void LogWriter::writeUnstamped(const std::string& line) { append(line, false); }

std::FILE* LogWriter::replaceStream(std::FILE* out) {
  // As in writeOut: mutex_ may be held while waiting for writeMutex_, never
  // the other way round. Once everything taken is out (or dropped), holding
  // both, later lines can only go to the new stream.
  std::unique_lock lock(mutex_);
  writeAll(lock);
  std::lock_guard writing(writeMutex_);
  std::FILE* old = out_;
  out_ = out;
  return old;
}

void LogWriter::flush() {
  std::unique_lock lock(mutex_);
  writeAll(lock);
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // While the stream takes less than it is given, it is given more at once.
    if (writeOut(lock, kRoundMs)) wake_.wait_for(lock, kLogFlushInterval, [this] { return stopping_; });
  }
}

bool LogWriter::writeOut(std::unique_lock<std::mutex>& lock, int timeoutMs, bool* took) {
  // Batches leave in the order they were taken, whichever thread writes.
  // mutex_ is taken again only once writeMutex_ is let go: holding
  // writeMutex_ while waiting for mutex_ would deadlock against a thread
  // that holds mutex_ and waits here.
  std::unique_lock writing(writeMutex_);
  if (took != nullptr) *took = unsent_.empty();
  if (unsent_.empty()) {
    unsent_.swap(pending_);
    // The lines dropped came after those taken, and before any line to come.
    if (dropped_ > 0) {
      unsent_ += stampLocked(std::time(nullptr));
      unsent_ += " 日志输出受阻，丢弃了 " + std::to_string(dropped_) + " 行\n";
      dropped_ = 0;
    }
  }
  lock.unlock();
  bool done = true;
  if (!unsent_.empty()) {
    auto written = writeWithin(out_, unsent_, timeoutMs);
    // A stream that fails takes nothing more: what it was given is lost.
    const std::size_t taken = written ? *written : unsent_.size();
    unsent_.erase(0, taken);
    done = unsent_.empty();
  }
  writing.unlock();
  lock.lock();
  return done;
}

void LogWriter::writeAll(std::unique_lock<std::mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + kLogStopPatience;
  // Everything up to now is out once what was waiting has been taken and
  // written whole (later lines may have gone with it).
  bool tookWaiting = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    bool took = false;
    const bool done = writeOut(lock, static_cast<int>(std::max<std::int64_t>(left, 0)), &took);
    tookWaiting = tookWaiting || took;
    if (done && tookWaiting) return;
    if (left <= 0) break;
  }
  // The stream took nothing more for the whole time: what it was given is
  // dropped, and counted as dropped for whoever writes after.
  std::lock_guard writing(writeMutex_);
  dropped_ += static_cast<std::uint64_t>(std::count(unsent_.begin(), unsent_.end(), '\n'));
  unsent_.clear();
}

}  // namespace quorvel::server
