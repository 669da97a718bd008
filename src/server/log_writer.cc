// log_writer.cc
//
// Lines gather in one string under mutex_; whoever writes takes the whole
// string and writes it holding writeMutex_ only, so that callers of write()
// never wait for the stream.
#include "server/log_writer.h"

#include "common/local_time.h"

namespace quorvel::server {

LogWriter::LogWriter(std::FILE* out) : out_(out), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::unique_lock lock(mutex_);
  writeOut(lock);
}

void LogWriter::write(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(mutex_);
  // The time text changes once a second; made again only then.
  if (now != stampSecond_) {
    stampSecond_ = now;
    stampText_ = dateTimeText(localTimeAt(now), '-');
  }
  pending_ += stampText_;
  pending_ += ' ';
  pending_ += message;
  pending_ += '\n';
}

void LogWriter::writeUnstamped(const std::string& line) {
  std::lock_guard lock(mutex_);
  pending_ += line;
  pending_ += '\n';
}

std::FILE* LogWriter::replaceStream(std::FILE* out) {
  // As in writeOut: mutex_ may be held while waiting for writeMutex_, never
  // the other way round. Holding writeMutex_ here, every batch taken before
  // is out, and every later one waits for the new stream.
  std::unique_lock lock(mutex_);
  std::lock_guard writing(writeMutex_);
  std::string batch;
  batch.swap(pending_);
  lock.unlock();
  if (!batch.empty()) std::fwrite(batch.data(), 1, batch.size(), out_);
  std::fflush(out_);
  std::FILE* old = out_;
  out_ = out;
  return old;
}

void LogWriter::flush() {
  std::unique_lock lock(mutex_);
  writeOut(lock);
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kLogFlushInterval, [this] { return stopping_; });
    writeOut(lock);
  }
}

void LogWriter::writeOut(std::unique_lock<std::mutex>& lock) {
  // Batches leave in the order they were taken, whichever thread writes,
  // and one that another thread took is out before this returns. mutex_ is
  // taken again only once writeMutex_ is let go: holding writeMutex_ while
  // waiting for mutex_ would deadlock against a thread that holds mutex_
  // and waits here.
  std::unique_lock writing(writeMutex_);
  std::string batch;
  batch.swap(pending_);
  lock.unlock();
  if (!batch.empty()) {
    std::fwrite(batch.data(), 1, batch.size(), out_);
    std::fflush(out_);
  }
  writing.unlock();
  lock.lock();
}

}  // namespace quorvel::server
