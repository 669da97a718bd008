// status_line.cc
//
// The status line's thread, and the texts of the two stages that show one.
#include "app/status_line.h"

#include <algorithm>
#include <atomic>

#include "app/dialogue.h"
#include "app/status_text.h"
#include "common/display_width.h"

namespace quorvel::app {

StatusLine::StatusLine(Console& console, TextFn text, Clock::duration delay)
    : console_(console), text_(std::move(text)), delay_(delay) {
  if (console_.statusColumns() || console_.hasTitle()) thread_ = std::thread([this] { run(); });
}

StatusLine::~StatusLine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  showStatus(console_, "");  // nothing unless this line is the one shown
  if (titled_) console_.setTitle("");
}

void StatusLine::run() {
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + delay_;
  std::string shown;
  std::string shownTitle;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    const Clock::time_point now = Clock::now();
    // Asked each time: the window may have been resized. The last column
    // stays free, as a line that fills it makes some consoles move on to the
    // next row.
    const std::optional<int> columns = console_.statusColumns();
    StatusTexts texts = text_(now - start);
    if (columns) {
      std::string text = fitToColumns(texts.Line, static_cast<std::size_t>(std::max(*columns - 1, 0)));
      if (text != shown) {
        showStatus(console_, text);
        shown = std::move(text);
      }
    }
    if (console_.hasTitle() && !texts.Title.empty() && texts.Title != shownTitle) {
      console_.setTitle(texts.Title);
      shownTitle = std::move(texts.Title);
      titled_ = true;
    }
    next = now + kStatusPeriod;
  }
}

StatusLine::TextFn downloadStatus(const sync::DownloadProgress& progress, std::uint64_t items) {
  return [&progress, items, window = RateWindow{}](StatusLine::Clock::duration elapsed) mutable {
    const sync::DownloadCounts counts = sync::readCounts(progress);
    addSample(window, std::chrono::duration<double>(elapsed).count(), counts.BytesReceived);
    return StatusTexts{downloadStatusText(counts, items, bytesPerSecond(window)),
                       downloadTitleText(counts.Done, items)};
  };
}

StatusLine::TextFn inventoryStatus(const DigestProgress& progress) {
  return [&progress](StatusLine::Clock::duration) {
    const std::uint64_t files = progress.Files.load(std::memory_order_relaxed);
    return StatusTexts{inventoryStatusText(files, progress.Bytes.load(std::memory_order_relaxed)),
                       inventoryTitleText(files)};
  };
}

}  // namespace quorvel::app
