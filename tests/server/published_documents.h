// published_documents.h
//
// The keeper's tests collect what it publishes and wait, with a generous
// limit, for the document they expect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/keeper.h"

namespace quorvel::server {

// Collects what a keeper publishes and waits for what a test expects.
class Published {
 public:
  ListKeeper::Publish sink() {
    return [this](std::shared_ptr<const ListDocument> doc) {
      std::lock_guard lock(mutex_);
      docs_.push_back(std::move(doc));
      changed_.notify_all();
    };
  }

  // How many documents were published so far.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return docs_.size();
  }

  // The first document after the `seen` already looked at that satisfies
  // `want`; fails after a generous time.
  std::shared_ptr<const ListDocument> await(const std::function<bool(const ListDocument&)>& want) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<const ListDocument> found;
    bool ok = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (; seen_ < docs_.size(); ++seen_) {
        if (want(*docs_[seen_])) {
          found = docs_[seen_++];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no such document published";
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<const ListDocument>> docs_;
  std::size_t seen_ = 0;
};

inline bool isReady(const ListDocument& doc) { return doc.State == ListDocument::Ready; }

}  // namespace quorvel::server
