// access_log.cc
//
// The combined line and where the lines go (the escaping is
// common/log_escape's). Each connection thread makes its own time text, once
// a second, so that the lines cost no lock beyond the writer's.
#include "server/access_log.h"

#include <cstdlib>

#include "common/log_escape.h"
#include "server/log_file.h"
#include "server/options.h"

namespace quorvel::server {
namespace {

constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A header's field: "-" when there is no such header.
std::string headerField(const char* value) {
  if (value == nullptr) return "-";
  return logEscaped(value, LogEscape::AsciiOnly, kLoggedHeaderLimit);
}

void twoDigits(std::string& out, int n) {
  out += static_cast<char>('0' + n / 10 % 10);
  out += static_cast<char>('0' + n % 10);
}

}  // namespace

std::string combinedTime(const LocalTime& t) {
  std::string out;
  out.reserve(26);
  twoDigits(out, t.Day);
  out += '/';
  out += kMonths[(t.Month - 1) % 12];
  out += '/';
  out += std::to_string(t.Year);
  out += ':';
  twoDigits(out, t.Hour);
  out += ':';
  twoDigits(out, t.Minute);
  out += ':';
  twoDigits(out, t.Second);
  int offsetMinutes = t.UtcOffsetSeconds / 60;
  out += offsetMinutes < 0 ? " -" : " +";
  offsetMinutes = std::abs(offsetMinutes);
  twoDigits(out, offsetMinutes / 60);
  twoDigits(out, offsetMinutes % 60);
  return out;
}

std::string combinedLine(const AccessEntry& entry, std::string_view time) {
  // The request line as it came. Before the headers were in, only the
  // target is known; the method and version read "-", nginx's word for none.
  std::string request;
  request.reserve(entry.Method.size() + entry.Target.size() + entry.Version.size() + 2);
  request += entry.Method.empty() ? "-" : entry.Method;
  request += ' ';
  request += entry.Target;
  request += ' ';
  request += entry.Version.empty() ? "-" : entry.Version;

  std::string line;
  line.reserve(128 + request.size());
  line += entry.RemoteAddress.empty() ? "-" : entry.RemoteAddress;
  line += " - - [";
  line += time;
  line += "] \"";
  line += logEscaped(request, LogEscape::AsciiOnly, kLoggedRequestLimit);
  line += "\" ";
  line += std::to_string(entry.Status);
  line += ' ';
  line += entry.BodyBytes ? std::to_string(*entry.BodyBytes) : "-";
  line += " \"";
  line += headerField(entry.Referer);
  line += "\" \"";
  line += headerField(entry.UserAgent);
  line += '"';
  return line;
}

Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& path, LogWriter& events) {
  if (path == kAccessLogOff) return std::unique_ptr<AccessLog>();
  if (path.empty()) return std::unique_ptr<AccessLog>(new AccessLog({}, nullptr, &events));
  auto file = openLogFile(path);
  if (!file) return file.error();
  return std::unique_ptr<AccessLog>(new AccessLog(path, *file, nullptr));
}

AccessLog::AccessLog(std::string path, std::FILE* file, LogWriter* out) : path_(std::move(path)), file_(file) {
  if (file_ != nullptr) own_ = std::make_unique<LogWriter>(file_);
  out_ = own_ ? own_.get() : out;
}

AccessLog::~AccessLog() {
  own_.reset();  // writes what is left
  if (file_ != nullptr) std::fclose(file_);
}

void AccessLog::write(const AccessEntry& entry) {
  thread_local std::time_t second = -1;
  thread_local std::string time;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    time = combinedTime(localTimeAt(now));
  }
  out_->writeUnstamped(combinedLine(entry, time));
}

Status AccessLog::reopen() {
  if (!own_) return Ok{};
  std::lock_guard lock(reopenMutex_);
  auto file = openLogFile(path_);
  if (!file) return file.error();
  std::FILE* old = own_->replaceStream(*file);
  file_ = *file;
  std::fclose(old);
  return Ok{};
}

}  // namespace quorvel::server
