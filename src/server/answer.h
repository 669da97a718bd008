// answer.h
//
// What the publisher answers, apart from the HTTP library: for every route
// a builder makes the whole answer a plain GET would get (status, headers
// in the order sent, and a body that is bytes, bytes of the list being
// served, or a part of a file), and then the same steps are applied to every
// answer: If-None-Match may turn it into a 304, a file named by its digest
// is opened (and found to be another version, or gone), and Range with
// If-Range may turn it into a 206 or a 416. What an answer allows the steps
// to do is data in the answer (its tag, whether it may become a 304, whether
// it takes ranges, which headers stay on a 304 or a 416), so the steps know
// no route. The libmicrohttpd side only turns the answer into a response.
// Pure functions of their arguments but for the files they open through the
// Folders they are given; safe from any thread. An Answer is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/folders.h"
#include "server/keeper.h"
#include "server/options.h"

namespace quorvel::server {

// What a request brings that its answer depends on. A header that is absent
// differs from one that is empty (an empty If-Range matches nothing).
struct Asked {
  std::string_view Method;
  std::string_view Target;  // as it came, before any decoding
  std::optional<std::string_view> AcceptEncoding;
  std::optional<std::string_view> IfNoneMatch;
  std::optional<std::string_view> Range;
  std::optional<std::string_view> IfRange;
};

// The list document being answered, with its files found by digest and name
// ("<digest>/<name>", published, retired and announced clients alike) and
// the published ones by name, which are all that a download by name may
// answer. Made once per document, then only read.
struct ServedList {
  std::shared_ptr<const ListDocument> Doc;
  std::unordered_map<std::string, const ListedFile*> ByDigest;
  std::unordered_map<std::string_view, const ListedFile*> Published;
  std::string Refusal;  // the body of a list that is not ready
};

std::shared_ptr<const ServedList> servedList(std::shared_ptr<const ListDocument> doc);

// The options that shape answers, some worked out once.
struct AnswerOptions {
  std::string RedirectBase;      // empty: downloads are answered with the bytes
  std::string ListCacheControl;  // of the list and of redirects
};

AnswerOptions answerOptions(const Options& options);

// Everything besides the request that an answer is made from.
struct Serving {
  std::shared_ptr<const ServedList> List;
  const AnswerOptions& Options;
  Folders& Files;  // where downloads and files by digest are read
};

// Which steps keep a header of a 200 when they change the answer.
enum HeaderKeep : unsigned {
  kDroppedBySteps = 0,
  kKeptOnNotModified = 1,  // stands for the body a cache keeps: tags, caching, signature
  kKeptOnUnsatisfiable = 2,
};

struct Header {
  std::string_view Name;  // a literal or a wire constant: lives as long as the program
  std::string Value;
  unsigned Keep = kDroppedBySteps;
};

// A part of a file to send. A file named by a download is opened by the
// builder (its tag is made from its stamp); a file named by its digest is
// opened once the answer is known not to be a 304, and only while it is
// still the version digested (`Digested`), whose stamp each block sent is
// checked against.
struct FileBody {
  std::unique_ptr<OpenFile> Handle;  // null until opened
  std::string Path;
  std::optional<FileStamp> Digested;  // by digest: the stamp every block is checked against
  std::uint64_t Size = 0;             // of the whole file
  std::uint64_t Offset = 0;           // of the first byte sent
  std::uint64_t Length = 0;           // of the part sent
};

struct Body {
  enum Kind { Bytes, Shared, File };
  Kind Is = Bytes;
  std::string Own;                    // Bytes
  std::string_view SharedBytes;       // Shared: bytes that `Owner` keeps
  std::shared_ptr<const void> Owner;  // Shared
  FileBody Part;                      // File

  // The bytes sent after the headers for a GET.
  std::uint64_t length() const;
};

struct Answer {
  unsigned Status = 200;
  std::vector<Header> Headers;  // in the order sent; the library adds Content-Length
  Body Content;
  std::string Tag;                // the entity tag If-None-Match and If-Range are compared with
  bool MayBeNotModified = false;  // If-None-Match naming Tag gives a 304
  bool TakesRanges = false;       // Range gives a 206 or a 416 (for GET)
};

// The 200 (or whatever the route answers when there is nothing to send)
// for `asked`, before any step.
Answer buildAnswer(const Asked& asked, const Serving& serving);

// If-None-Match: an answer that may become a 304 and whose tag the header
// names (or "*") becomes one, without a body, with only the headers kept on
// a 304.
void notModifiedStep(const Asked& asked, Answer& answer);

// A file named by its digest is opened now; when it is gone, or is another
// version than the one digested, nothing of that digest stands under that
// name: 404, which no cache may keep (it may be listed so soon).
void openStep(Answer& answer, Folders& files);

// Range, for a GET of an answer that takes ranges, when If-Range (if any)
// names its tag: one satisfiable range gives a 206 with that part of the
// body; one that is not gives a 416 without a body, with only the headers
// kept on a 416. Both add Content-Range. Anything else leaves the answer.
void rangeStep(const Asked& asked, Answer& answer);

// buildAnswer and every step, in that order: the answer sent.
Answer answerFor(const Asked& asked, const Serving& serving);

// The metrics listener's answer: its one page (made by `page` only when it
// is sent) at "/metrics", for GET and HEAD.
Answer metricsAnswer(const Asked& asked, const std::function<std::string()>& page);

}  // namespace quorvel::server
