// answer.cc
//
// The builder of each route's answer and the steps after it. The rules a
// route has are all in its builder below; the steps read only what the
// answer says of itself.
#include "server/answer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "server/metrics.h"
#include "server/request.h"
#include "wire/mod_list.h"
#include "wire/wire.h"

namespace quorvel::server {
namespace {

// What a file named by its digest may be kept for: those bytes never change.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";
constexpr std::string_view kPendingBody = "正在计算文件的哈希值，请稍后再试\n";

constexpr unsigned kBoth = kKeptOnNotModified | kKeptOnUnsatisfiable;

Answer emptyAnswer(unsigned status, std::vector<Header> headers = {}) {
  Answer answer;
  answer.Status = status;
  answer.Headers = std::move(headers);
  return answer;
}

// The entity tag of a file as opened: another version has another one.
std::string fileTag(const FileStamp& stamp) {
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(stamp.Inode),
                static_cast<unsigned long long>(stamp.Size), static_cast<unsigned long long>(stamp.ModifiedNs));
  return text;
}

// A listed file asked for by its digest that is not (or no longer) there:
// it may be listed under this digest soon (moved to the retired folder, not
// listed yet), so a cache must not keep the refusal.
Answer notFoundByDigest() { return emptyAnswer(404, {{"Cache-Control", "no-store"}}); }

Answer fileAnswer(FileBody part, std::string tag, std::string_view cacheControl, bool mayBeNotModified) {
  Answer answer;
  answer.Headers = {{"Content-Type", std::string(kOctets)},
                    {"Accept-Ranges", "bytes", kKeptOnUnsatisfiable},
                    {"ETag", tag, kBoth},
                    {"Cache-Control", std::string(cacheControl), kKeptOnNotModified}};
  part.Length = part.Size;  // the whole file, until a range says otherwise
  answer.Content.Is = Body::File;
  answer.Content.Part = std::move(part);
  answer.Tag = std::move(tag);
  answer.MayBeNotModified = mayBeNotModified;
  answer.TakesRanges = true;
  return answer;
}

// While no list is ready (the first digests, a folder that cannot be
// read) nothing is published: the list and downloads by name are refused
// alike, with nothing a cache may keep, as the list comes once the digests
// are done, or once the folder can be read again.
Answer notReadyAnswer(const Serving& serving) {
  const ListDocument& doc = *serving.List->Doc;
  Answer answer;
  answer.Status = doc.State == ListDocument::Pending ? 503 : 500;
  answer.Headers.push_back({"Content-Type", std::string(kTextType)});
  if (doc.State == ListDocument::Pending) answer.Headers.push_back({"Retry-After", "1"});
  answer.Headers.push_back({"Cache-Control", "no-store"});
  answer.Content.Is = Body::Shared;
  answer.Content.Owner = serving.List;
  answer.Content.SharedBytes = serving.List->Refusal;
  return answer;
}

Answer listAnswer(const Asked& asked, const Serving& serving) {
  const ListDocument& doc = *serving.List->Doc;
  if (doc.State != ListDocument::Ready) return notReadyAnswer(serving);
  Answer answer;
  answer.Content.Is = Body::Shared;
  answer.Content.Owner = serving.List;
  const bool gzip = !doc.Gzip.empty() && asked.AcceptEncoding && acceptsGzip(*asked.AcceptEncoding);
  answer.Tag = gzip ? doc.GzipTag : doc.Tag;
  answer.MayBeNotModified = true;
  answer.Headers.push_back({"Content-Type", "application/json"});
  if (gzip) answer.Headers.push_back({"Content-Encoding", "gzip"});
  answer.Headers.push_back({"ETag", answer.Tag, kKeptOnNotModified});
  answer.Headers.push_back({"Vary", "Accept-Encoding", kKeptOnNotModified});
  answer.Headers.push_back({"Cache-Control", serving.Options.ListCacheControl, kKeptOnNotModified});
  // The signature (over the decoded bytes) goes with every answer that
  // carries or stands for the body, a 304 that refreshes a cache included.
  if (!doc.Signature.empty()) answer.Headers.push_back({wire::kSignatureHeader, doc.Signature, kKeptOnNotModified});
  answer.Content.SharedBytes = gzip ? std::string_view(doc.Gzip) : std::string_view(doc.Json);
  return answer;
}

Answer redirectAnswer(const Serving& serving, std::string location) {
  // A redirect must not outlive the list it follows.
  return emptyAnswer(302, {{"Location", std::move(location)}, {"Cache-Control", serving.Options.ListCacheControl}});
}

// "/download?file=NAME": only a file the list being served publishes, and
// only while it is the version listed, whatever else lies in the folder (a
// file being uploaded, an editor's or a tool's own, one left out for its
// name or for not being whole, one changed since it was listed): the list
// decides what is published, not the folder.
Answer downloadAnswer(const Serving& serving, const std::string& name) {
  if (serving.List->Doc->State != ListDocument::Ready) return notReadyAnswer(serving);
  const auto& published = serving.List->Published;
  auto found = published.find(name);
  if (found == published.end()) return emptyAnswer(404);
  const ListedFile& listed = *found->second;
  if (!serving.Options.RedirectBase.empty()) {
    return redirectAnswer(serving, redirectLocation(serving.Options.RedirectBase, listed.Name, listed.Hash));
  }
  auto opened = serving.Files.openRegular(listed.Path);
  if (!opened || !sameStamp(opened->Stamp, listed.Stamp)) return emptyAnswer(404);
  FileBody part;
  part.Path = opened->Handle->path();
  part.Size = opened->Stamp.Size;
  part.Handle = std::move(opened->Handle);
  // Answered by a name whose bytes can change: a cache asks again each
  // time, and is told when what it holds is still this version.
  return fileAnswer(std::move(part), fileTag(opened->Stamp), "no-cache", true);
}

// "/files/<digest>/<name>": the listed file of that name and digest, while
// it is still the version that was digested (openStep), since a cache keeps
// what this answers under that address for a year. A digest taken while the
// file's time was recent is not yet trusted that far: the bytes go out, for
// no cache to keep, and never as a 304.
//
// A client build is asked for here, by its digest, since it has no name
// among the mods; where downloads go to storage by digest (a template with
// {sha256} that leads elsewhere, filled by export --client), it goes there
// too, as a mod's download would, for as long as the list says so.
Answer byDigestAnswer(const Serving& serving, const Route& route) {
  const auto& byDigest = serving.List->ByDigest;
  auto found = byDigest.find(route.Hash + "/" + route.Name);
  if (found == byDigest.end()) return notFoundByDigest();
  const ListedFile& listed = *found->second;
  const std::string& base = serving.Options.RedirectBase;
  if (listed.Client && redirectNamesDigest(base)) {
    std::string location = redirectLocation(base, listed.Name, listed.Hash);
    if (location != wire::filesTarget(listed.Hash, listed.Name)) {
      return redirectAnswer(serving, std::move(location));
    }
  }
  FileBody part;
  part.Path = listed.Path;
  part.Digested = listed.Stamp;
  part.Size = listed.Stamp.Size;
  return fileAnswer(std::move(part), "\"" + listed.Hash + "\"", listed.Settled ? kImmutable : "no-store",
                    listed.Settled);
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Answer methodNotAllowed() { return emptyAnswer(405, {{"Allow", "GET, HEAD"}}); }

// The headers of `answer` that `keep` names, in their order.
void keepHeaders(Answer& answer, unsigned keep) {
  std::erase_if(answer.Headers, [keep](const Header& h) { return (h.Keep & keep) == 0; });
}

}  // namespace

std::uint64_t Body::length() const {
  switch (Is) {
    case Bytes: return Own.size();
    case Shared: return SharedBytes.size();
    case File: return Part.Length;
  }
  return 0;
}

std::shared_ptr<const ServedList> servedList(std::shared_ptr<const ListDocument> doc) {
  auto list = std::make_shared<ServedList>();
  for (const ListedFile& file : doc->Files) {
    list->ByDigest.emplace(file.Hash + "/" + file.Name, &file);
    if (!file.Retired && !file.Client) list->Published.emplace(file.Name, &file);
  }
  if (doc->State == ListDocument::Pending) list->Refusal = kPendingBody;
  // The body names the folder; the cause, with its path, goes to the log only.
  if (doc->State == ListDocument::Failed) list->Refusal = doc->Failure.substr(0, doc->Failure.find(" - ")) + "\n";
  list->Doc = std::move(doc);
  return list;
}

AnswerOptions answerOptions(const Options& options) {
  return AnswerOptions{options.RedirectBase, listCacheControlFor(options.ListMaxAgeSeconds)};
}

Answer buildAnswer(const Asked& asked, const Serving& serving) {
  const Route route = routeTarget(asked.Target);
  if (route.Kind == Target::Unknown) return emptyAnswer(404);
  if (!isGetOrHead(asked.Method)) return methodNotAllowed();
  switch (route.Kind) {
    case Target::List: return listAnswer(asked, serving);
    case Target::Files: return byDigestAnswer(serving, route);
    case Target::Download:
    case Target::Unknown: break;
  }
  return downloadAnswer(serving, route.Name);
}

void notModifiedStep(const Asked& asked, Answer& answer) {
  if (!answer.MayBeNotModified || !asked.IfNoneMatch || !noneMatchHits(*asked.IfNoneMatch, answer.Tag)) return;
  answer.Status = 304;
  keepHeaders(answer, kKeptOnNotModified);
  answer.Content = Body{};
  answer.MayBeNotModified = false;
  answer.TakesRanges = false;
}

void openStep(Answer& answer, Folders& files) {
  FileBody& part = answer.Content.Part;
  if (answer.Content.Is != Body::File || part.Handle != nullptr) return;
  auto opened = files.openRegular(part.Path);
  // Replaced or changed since it was digested: these are other bytes.
  if (!opened || (part.Digested && !sameStamp(opened->Stamp, *part.Digested))) {
    answer = notFoundByDigest();
    return;
  }
  part.Handle = std::move(opened->Handle);
}

void rangeStep(const Asked& asked, Answer& answer) {
  if (!answer.TakesRanges || asked.Method != "GET" || !asked.Range) return;
  if (asked.IfRange && !ifRangeHolds(*asked.IfRange, answer.Tag)) return;
  const std::uint64_t size = answer.Content.length();
  const ByteRange range = parseRange(*asked.Range, size);
  if (range.Answer == ByteRange::Whole) return;
  answer.TakesRanges = false;
  answer.MayBeNotModified = false;
  if (range.Answer == ByteRange::Unsatisfiable) {
    answer.Status = 416;
    keepHeaders(answer, kKeptOnUnsatisfiable);
    answer.Content = Body{};
    answer.Headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return;
  }
  answer.Status = 206;
  const std::uint64_t length = range.Last - range.First + 1;
  Body& body = answer.Content;
  if (body.Is == Body::File) {
    body.Part.Offset += range.First;
    body.Part.Length = length;
  } else if (body.Is == Body::Shared) {
    body.SharedBytes = body.SharedBytes.substr(range.First, length);
  } else {
    body.Own = body.Own.substr(range.First, length);
  }
  answer.Headers.push_back({"Content-Range", "bytes " + std::to_string(range.First) + "-" + std::to_string(range.Last) +
                                                 "/" + std::to_string(size)});
}

Answer answerFor(const Asked& asked, const Serving& serving) {
  Answer answer = buildAnswer(asked, serving);
  notModifiedStep(asked, answer);
  openStep(answer, serving.Files);
  rangeStep(asked, answer);
  return answer;
}

Answer metricsAnswer(const Asked& asked, const std::function<std::string()>& page) {
  if (asked.Target != "/metrics") return emptyAnswer(404);
  if (!isGetOrHead(asked.Method)) return methodNotAllowed();
  Answer answer;
  answer.Headers.push_back({"Content-Type", kMetricsContentType});
  answer.Content.Own = page();
  return answer;
}

}  // namespace quorvel::server
