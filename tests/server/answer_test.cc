// Every route's answer as the builder and the steps after it make it: one
// table per route of request (method, target, the headers that matter) and
// state (the list, the options, the files) against the status, the headers
// in the order sent and the body. The files lie in virtual folders, so that
// a file replaced, changed in place, gone or failing to open is a line of
// setup. The steps on answers of no route show that they read only what an
// answer says of itself.
#include "server/answer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "server/metrics.h"
#include "support/faulty_folders.h"
#include "support/virtual_folders.h"

namespace quorvel::server {
namespace {

using test_support::FakeClock;
using test_support::FaultyFolders;
using test_support::VirtualFolders;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'800'000'000 * kSecond;

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string digestOf(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return digestText(sha.finish());
}

// 5000 bytes that tell offsets apart.
std::string numbered() {
  std::string bytes(5000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

const std::string kA = numbered();
const std::string kFresh = "fresh";
const std::string kRetired = "the retired a";
const std::string kSpaced = "spaced";
const std::string kDigestA = digestOf(kA);
const std::string kDigestEmpty = digestOf("");
const std::string kDigestFresh = digestOf(kFresh);
const std::string kDigestRetired = digestOf(kRetired);
const std::string kDigestSpaced = digestOf(kSpaced);

const std::string kJson = R"({"mods":[],"delete":{}})";
const std::string kGzip = "gzip form of the list";
const std::string kTag = "\"0123456789abcdef0123456789abcdef\"";
const std::string kGzipTag = "\"0123456789abcdef0123456789abcdef-gzip\"";
const std::string kSignature = "MEUCIQD signature text";

// What a body is expected to be: its kind, its bytes (for a file, those of
// the part it sends, read through the folders) and, for a file, whether each
// block is checked against the stamp of its digest.
struct Sent {
  Body::Kind Is = Body::Bytes;
  std::string Bytes;
  bool Checked = false;
};
Sent nothing() { return {}; }
Sent shared(std::string b) { return {Body::Shared, std::move(b)}; }
Sent file(std::string b) { return {Body::File, std::move(b)}; }
Sent checked(std::string b) { return {Body::File, std::move(b), true}; }

struct Case {
  std::string Method;
  std::string Target;
  Pairs Asked;  // Accept-Encoding, If-None-Match, Range and If-Range
  unsigned Status;
  Pairs Headers;
  Sent Body;
};

std::string describe(const Case& c) {
  std::string text = c.Method + " " + c.Target;
  for (const auto& [name, value] : c.Asked) text += " | " + name + ": " + value;
  return text;
}

Asked askedOf(const Case& c) {
  Asked asked{c.Method, c.Target, {}, {}, {}, {}};
  for (const auto& [name, value] : c.Asked) {
    if (name == "Accept-Encoding") asked.AcceptEncoding = value;
    if (name == "If-None-Match") asked.IfNoneMatch = value;
    if (name == "Range") asked.Range = value;
    if (name == "If-Range") asked.IfRange = value;
    EXPECT_TRUE(name == "Accept-Encoding" || name == "If-None-Match" || name == "Range" || name == "If-Range")
        << "a header no answer reads: " << name;
  }
  return asked;
}

Pairs headersOf(const Answer& answer) {
  Pairs out;
  for (const Header& h : answer.Headers) out.emplace_back(std::string(h.Name), h.Value);
  return out;
}

// The bytes a file body sends, read through `files`.
std::string partOf(Folders& files, const FileBody& part) {
  std::string out(part.Length, '\0');
  std::uint64_t done = 0;
  while (done < part.Length) {
    auto n = files.readAt(*part.Handle, out.data() + done, part.Length - done, part.Offset + done);
    if (!n.ok() || *n == 0) break;
    done += *n;
  }
  out.resize(done);
  return out;
}

void expectBody(Folders& files, const Answer& answer, const Sent& want) {
  const Body& body = answer.Content;
  ASSERT_EQ(body.Is, want.Is) << "another kind of body";
  switch (body.Is) {
    case Body::Bytes: EXPECT_EQ(body.Own, want.Bytes); break;
    case Body::Shared:
      EXPECT_EQ(body.SharedBytes, want.Bytes);
      EXPECT_NE(body.Owner, nullptr) << "shared bytes that nothing keeps";
      break;
    case Body::File:
      ASSERT_NE(body.Part.Handle, nullptr) << "a file answer sent without opening the file";
      EXPECT_EQ(body.Part.Digested.has_value(), want.Checked);
      EXPECT_EQ(body.length(), want.Bytes.size());
      EXPECT_TRUE(partOf(files, body.Part) == want.Bytes) << "other bytes";
      break;
  }
}

// The published folder /pub and the retired folder /old: a.jar (settled),
// empty.jar, fresh.jar (digested while its time was recent), "a b.jar", and
// the retired a.jar; the list that names them, Ready unless a test says
// otherwise. Beside them in /pub, files the list leaves out: a dotfile, an
// upload and an editor's files at work, a jar cut short, one not settled.
struct Scene {
  Scene() : clock(kNow), files(clock) {
    files.addFolder("/pub");
    files.addFolder("/old");
    files.writeFile("/pub/a.jar", kA);
    files.writeFile("/pub/empty.jar", "");
    files.writeFile("/pub/fresh.jar", kFresh);
    files.writeFile("/pub/a b.jar", kSpaced);
    files.writeFile("/old/a.jar", kRetired);
    files.addFolder("/pub/sub.jar");
    files.addSymlink("/pub/link.jar", "/pub/a.jar");
    files.addPipe("/pub/pipe.jar");
    for (const char* name : {".env", "b.jar.filepart", ".a.jar.swp", "a.jar~", "new.jar"}) {
      files.writeFile(std::string("/pub/") + name, "left out");
    }
    files.writeFile("/pub/cut.jar", std::string("PK\3\4", 4) + "a zip archive cut short");
    doc.State = ListDocument::Ready;
    doc.Json = kJson;
    doc.Gzip = kGzip;
    doc.Tag = kTag;
    doc.GzipTag = kGzipTag;
    doc.Files = {listed("a.jar", "/pub/a.jar", kDigestA, false, true),
                 listed("a b.jar", "/pub/a b.jar", kDigestSpaced, false, true),
                 listed("empty.jar", "/pub/empty.jar", kDigestEmpty, false, true),
                 listed("fresh.jar", "/pub/fresh.jar", kDigestFresh, false, false),
                 listed("a.jar", "/old/a.jar", kDigestRetired, true, true)};
    useOptions({});
  }

  ListedFile listed(const std::string& name, const std::string& path, const std::string& hash, bool retired,
                    bool settled) {
    auto stamp = files.stampOfPath(path);
    EXPECT_TRUE(stamp.ok());
    return ListedFile{name, hash, path, stamp.ok() ? *stamp : FileStamp{}, retired, settled};
  }

  void useOptions(std::vector<std::string> args) {
    args.insert(args.end(), {"--retired", "/old", "/pub"});
    auto parsed = parseOptions(args);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    options = answerOptions(*parsed);
  }

  Answer answer(const Asked& asked, Folders* through = nullptr) {
    return answerFor(asked, Serving{servedList(std::make_shared<const ListDocument>(doc)), options,
                                    through != nullptr ? *through : files});
  }

  // The entity tag a plain GET of `target` is answered with.
  std::string tagOf(const std::string& target) {
    const Answer plain = answer(Asked{"GET", target, {}, {}, {}, {}});
    for (const Header& h : plain.Headers) {
      if (h.Name == "ETag") return h.Value;
    }
    ADD_FAILURE() << "no tag for " << target;
    return {};
  }

  // The answer sent for each case, through `through` (the virtual folders
  // unless a case wraps them).
  void expectAnswers(const std::vector<Case>& cases, Folders* through = nullptr) {
    for (const Case& c : cases) {
      SCOPED_TRACE(describe(c));
      const Answer sent = answer(askedOf(c), through);
      EXPECT_EQ(sent.Status, c.Status);
      EXPECT_EQ(headersOf(sent), c.Headers);
      expectBody(through != nullptr ? *through : files, sent, c.Body);
    }
  }

  FakeClock clock;
  VirtualFolders files;
  ListDocument doc;
  AnswerOptions options;
};

class AnswerTest : public ::testing::Test, protected Scene {};

const Pairs kNoHeaders;
const Pairs kAllowed = {{"Allow", "GET, HEAD"}};
const Pairs kNoStore = {{"Cache-Control", "no-store"}};

TEST_F(AnswerTest, UnknownTargetsAndOtherMethods) {
  expectAnswers({
      {"GET", "/", {}, 404, kNoHeaders, nothing()},
      {"GET", "/LIST", {}, 404, kNoHeaders, nothing()},
      {"GET", "/list/", {}, 404, kNoHeaders, nothing()},
      {"GET", "/metrics", {}, 404, kNoHeaders, nothing()},  // only on the metrics listener
      {"GET", "/download?file=../old/a.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=a.jar&file=b.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/files/" + kDigestA, {}, 404, kNoHeaders, nothing()},
      // Not a digest text: no such route, so not the refusal of a digest.
      {"GET", "/files/" + std::string(64, 'A') + "/a.jar", {}, 404, kNoHeaders, nothing()},
      // The target is read before the method.
      {"POST", "/nothing", {}, 404, kNoHeaders, nothing()},
      {"POST", "/list", {}, 405, kAllowed, nothing()},
      {"PUT", "/download?file=a.jar", {{"If-None-Match", "*"}}, 405, kAllowed, nothing()},
      {"DELETE", "/files/" + kDigestA + "/a.jar", {}, 405, kAllowed, nothing()},
      {"OPTIONS", "/list", {}, 405, kAllowed, nothing()},
      {"get", "/list", {}, 405, kAllowed, nothing()},
  });
}

TEST_F(AnswerTest, TheList) {
  const Pairs plain = {{"Content-Type", "application/json"},
                       {"ETag", kTag},
                       {"Vary", "Accept-Encoding"},
                       {"Cache-Control", "public, max-age=10"}};
  const Pairs gzip = {{"Content-Type", "application/json"},
                      {"Content-Encoding", "gzip"},
                      {"ETag", kGzipTag},
                      {"Vary", "Accept-Encoding"},
                      {"Cache-Control", "public, max-age=10"}};
  const Pairs plain304 = {{"ETag", kTag}, {"Vary", "Accept-Encoding"}, {"Cache-Control", "public, max-age=10"}};
  const Pairs gzip304 = {{"ETag", kGzipTag}, {"Vary", "Accept-Encoding"}, {"Cache-Control", "public, max-age=10"}};
  expectAnswers({
      {"GET", "/list", {}, 200, plain, shared(kJson)},
      {"GET", "/list?since=3", {}, 200, plain, shared(kJson)},
      {"HEAD", "/list", {}, 200, plain, shared(kJson)},
      {"GET", "/list", {{"Accept-Encoding", "gzip"}}, 200, gzip, shared(kGzip)},
      {"GET", "/list", {{"Accept-Encoding", "br, x-gzip;q=0.5"}}, 200, gzip, shared(kGzip)},
      {"GET", "/list", {{"Accept-Encoding", "gzip;q=0, *"}}, 200, plain, shared(kJson)},
      {"GET", "/list", {{"Accept-Encoding", ""}}, 200, plain, shared(kJson)},
      // A cache that holds the version of its encoding is told so.
      {"GET", "/list", {{"If-None-Match", kTag}}, 304, plain304, nothing()},
      {"HEAD", "/list", {{"If-None-Match", kTag}}, 304, plain304, nothing()},
      {"GET", "/list", {{"If-None-Match", "W/" + kTag}}, 304, plain304, nothing()},
      {"GET", "/list", {{"If-None-Match", "\"old\", " + kTag}}, 304, plain304, nothing()},
      {"GET", "/list", {{"If-None-Match", "*"}}, 304, plain304, nothing()},
      {"GET", "/list", {{"Accept-Encoding", "gzip"}, {"If-None-Match", kGzipTag}}, 304, gzip304, nothing()},
      {"GET", "/list", {{"Accept-Encoding", "gzip"}, {"If-None-Match", kTag}}, 200, gzip, shared(kGzip)},
      {"GET", "/list", {{"If-None-Match", kGzipTag}}, 200, plain, shared(kJson)},
      {"GET", "/list", {{"If-None-Match", "\"old\""}}, 200, plain, shared(kJson)},
      {"GET", "/list", {{"If-None-Match", ""}}, 200, plain, shared(kJson)},
      // The list takes no ranges.
      {"GET", "/list", {{"Range", "bytes=0-9"}}, 200, plain, shared(kJson)},
      {"GET", "/list", {{"Range", "bytes=100000-"}}, 200, plain, shared(kJson)},
  });
}

TEST_F(AnswerTest, TheListSignedUncompressedOrNeverCached) {
  // Signed: the signature goes with the body and with a 304 that refreshes
  // a cached copy, in either encoding.
  doc.Signature = kSignature;
  const Pairs plain = {{"Content-Type", "application/json"},
                       {"ETag", kTag},
                       {"Vary", "Accept-Encoding"},
                       {"Cache-Control", "public, max-age=10"},
                       {"Quorvel-Signature", kSignature}};
  const Pairs gzip = {{"Content-Type", "application/json"},
                      {"Content-Encoding", "gzip"},
                      {"ETag", kGzipTag},
                      {"Vary", "Accept-Encoding"},
                      {"Cache-Control", "public, max-age=10"},
                      {"Quorvel-Signature", kSignature}};
  const Pairs gzip304 = {{"ETag", kGzipTag},
                         {"Vary", "Accept-Encoding"},
                         {"Cache-Control", "public, max-age=10"},
                         {"Quorvel-Signature", kSignature}};
  expectAnswers({
      {"GET", "/list", {}, 200, plain, shared(kJson)},
      {"HEAD", "/list", {{"Accept-Encoding", "gzip"}}, 200, gzip, shared(kGzip)},
      {"GET", "/list", {{"Accept-Encoding", "gzip"}, {"If-None-Match", kGzipTag}}, 304, gzip304, nothing()},
  });

  // A document that gzip makes no smaller has no gzip form; with
  // --list-max-age 0, caches revalidate every time.
  doc.Signature.clear();
  doc.Gzip.clear();
  useOptions({"--list-max-age", "0"});
  const Pairs revalidated = {
      {"Content-Type", "application/json"}, {"ETag", kTag}, {"Vary", "Accept-Encoding"}, {"Cache-Control", "no-cache"}};
  expectAnswers({
      {"GET", "/list", {{"Accept-Encoding", "gzip"}}, 200, revalidated, shared(kJson)},
      {"GET",
       "/list",
       {{"Accept-Encoding", "gzip"}, {"If-None-Match", kTag}},
       304,
       {{"ETag", kTag}, {"Vary", "Accept-Encoding"}, {"Cache-Control", "no-cache"}},
       nothing()},
  });
}

TEST_F(AnswerTest, AListNotReadyIsNeverCachedNorConditional) {
  doc = ListDocument{};  // digesting
  const Pairs pending = {
      {"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}, {"Cache-Control", "no-store"}};
  const std::string waiting = "正在计算文件的哈希值，请稍后再试\n";
  expectAnswers({
      {"GET", "/list", {}, 503, pending, shared(waiting)},
      {"HEAD", "/list", {{"Accept-Encoding", "gzip"}}, 503, pending, shared(waiting)},
      {"GET", "/list", {{"If-None-Match", "*"}, {"Range", "bytes=0-0"}}, 503, pending, shared(waiting)},
      // Nothing is published yet: a download by name is refused as the list
      // is, by digest nothing is there.
      {"GET", "/download?file=empty.jar", {}, 503, pending, shared(waiting)},
      {"HEAD", "/download?file=a.jar", {{"If-None-Match", "*"}, {"Range", "bytes=0-0"}}, 503, pending, shared(waiting)},
      {"GET", "/files/" + kDigestA + "/a.jar", {}, 404, kNoStore, nothing()},
  });

  // The body names the folder; the cause, with its path, is for the log.
  doc.State = ListDocument::Failed;
  doc.Failure = "无法读取发布文件夹 - /pub: Permission denied";
  const Pairs failed = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  expectAnswers({
      {"GET", "/list", {{"If-None-Match", "*"}}, 500, failed, shared("无法读取发布文件夹\n")},
      {"GET", "/download?file=a.jar", {}, 500, failed, shared("无法读取发布文件夹\n")},
  });
  useOptions({"--redirect-base", "https://cdn.example/mods/"});
  expectAnswers({{"GET", "/download?file=a.jar", {}, 500, failed, shared("无法读取发布文件夹\n")}});
}

TEST_F(AnswerTest, DownloadsByName) {
  const std::string tag = tagOf("/download?file=a.jar");
  const Pairs whole = {{"Content-Type", "application/octet-stream"},
                       {"Accept-Ranges", "bytes"},
                       {"ETag", tag},
                       {"Cache-Control", "no-cache"}};
  auto part = [&](const std::string& range) {
    Pairs headers = whole;
    headers.emplace_back("Content-Range", range);
    return headers;
  };
  const Pairs unsatisfiable = {{"Accept-Ranges", "bytes"}, {"ETag", tag}, {"Content-Range", "bytes */5000"}};
  const std::string emptyTag = tagOf("/download?file=empty.jar");
  const Pairs notModified = {{"ETag", tag}, {"Cache-Control", "no-cache"}};
  expectAnswers({
      {"GET", "/download?file=a.jar", {}, 200, whole, file(kA)},
      {"GET", "/download?f%69le=a.jar&x=1", {}, 200, whole, file(kA)},
      {"HEAD", "/download?file=a.jar", {}, 200, whole, file(kA)},
      {"GET",
       "/download?file=a+b.jar",
       {},
       200,
       {{"Content-Type", "application/octet-stream"},
        {"Accept-Ranges", "bytes"},
        {"ETag", tagOf("/download?file=a+b.jar")},
        {"Cache-Control", "no-cache"}},
       file(kSpaced)},
      // One range of bytes.
      {"GET", "/download?file=a.jar", {{"Range", "bytes=0-99"}}, 206, part("bytes 0-99/5000"), file(kA.substr(0, 100))},
      {"GET",
       "/download?file=a.jar",
       {{"Range", "bytes=4990-"}},
       206,
       part("bytes 4990-4999/5000"),
       file(kA.substr(4990))},
      {"GET",
       "/download?file=a.jar",
       {{"Range", "bytes=-5"}},
       206,
       part("bytes 4995-4999/5000"),
       file(kA.substr(4995))},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=-50000"}}, 206, part("bytes 0-4999/5000"), file(kA)},
      {"GET",
       "/download?file=a.jar",
       {{"Range", "bytes=100-99999999999999999999999"}},
       206,
       part("bytes 100-4999/5000"),
       file(kA.substr(100))},
      {"GET", "/download?file=a.jar", {{"Range", "BYTES=1-1"}}, 206, part("bytes 1-1/5000"), file(kA.substr(1, 1))},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=5000-"}}, 416, unsatisfiable, nothing()},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=-0"}}, 416, unsatisfiable, nothing()},
      // Ranges that are not one range of bytes are ignored.
      {"GET", "/download?file=a.jar", {{"Range", "bytes=0-1,5-6"}}, 200, whole, file(kA)},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=5-1"}}, 200, whole, file(kA)},
      {"GET", "/download?file=a.jar", {{"Range", "items=0-1"}}, 200, whole, file(kA)},
      // If-Range: only this version's own tag lets the range through.
      {"GET",
       "/download?file=a.jar",
       {{"Range", "bytes=0-9"}, {"If-Range", tag}},
       206,
       part("bytes 0-9/5000"),
       file(kA.substr(0, 10))},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=5000-"}, {"If-Range", tag}}, 416, unsatisfiable, nothing()},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=0-9"}, {"If-Range", "\"another\""}}, 200, whole, file(kA)},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + tag}}, 200, whole, file(kA)},
      {"GET",
       "/download?file=a.jar",
       {{"Range", "bytes=0-9"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       200,
       whole,
       file(kA)},
      {"GET", "/download?file=a.jar", {{"Range", "bytes=0-9"}, {"If-Range", ""}}, 200, whole, file(kA)},
      {"GET", "/download?file=a.jar", {{"If-Range", tag}}, 200, whole, file(kA)},
      // HEAD gets no range.
      {"HEAD", "/download?file=a.jar", {{"Range", "bytes=0-9"}}, 200, whole, file(kA)},
      // An empty file has no byte a range could name.
      {"GET",
       "/download?file=empty.jar",
       {{"Range", "bytes=0-"}},
       416,
       {{"Accept-Ranges", "bytes"}, {"ETag", emptyTag}, {"Content-Range", "bytes */0"}},
       nothing()},
      {"GET",
       "/download?file=empty.jar",
       {{"Range", "bytes=-1"}},
       416,
       {{"Accept-Ranges", "bytes"}, {"ETag", emptyTag}, {"Content-Range", "bytes */0"}},
       nothing()},
      // A cache that holds this version is told so, before any range.
      {"GET", "/download?file=a.jar", {{"If-None-Match", tag}}, 304, notModified, nothing()},
      {"HEAD", "/download?file=a.jar", {{"If-None-Match", "W/" + tag}}, 304, notModified, nothing()},
      {"GET", "/download?file=a.jar", {{"If-None-Match", "*"}}, 304, notModified, nothing()},
      {"GET", "/download?file=a.jar", {{"If-None-Match", tag}, {"Range", "bytes=0-9"}}, 304, notModified, nothing()},
      {"GET",
       "/download?file=empty.jar",
       {{"If-None-Match", emptyTag}, {"Range", "bytes=0-"}},
       304,
       {{"ETag", emptyTag}, {"Cache-Control", "no-cache"}},
       nothing()},
      {"GET", "/download?file=a.jar", {{"If-None-Match", "\"another\""}}, 200, whole, file(kA)},
      {"GET",
       "/download?file=a.jar",
       {{"If-None-Match", "\"another\""}, {"Range", "bytes=0-9"}},
       206,
       part("bytes 0-9/5000"),
       file(kA.substr(0, 10))},
      // Only a file the list publishes; whatever else the folder holds is
      // not there.
      {"GET", "/download?file=missing.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=sub.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=link.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=pipe.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=.env", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=b.jar.filepart", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=.a.jar.swp", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=a.jar~", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=cut.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=new.jar", {}, 404, kNoHeaders, nothing()},
      {"HEAD", "/download?file=.env", {{"If-None-Match", "*"}, {"Range", "bytes=0-0"}}, 404, kNoHeaders, nothing()},
      {"GET",
       "/download?file=missing.jar",
       {{"If-None-Match", "*"}, {"Range", "bytes=0-0"}},
       404,
       kNoHeaders,
       nothing()},
  });
}

TEST_F(AnswerTest, ADownloadSendsTheVersionItOpened) {
  // Whatever becomes of the name once the answer is made, the answer sends
  // the version it opened and tagged.
  const std::string tag = tagOf("/download?file=a.jar");
  const Answer sent = answer(Asked{"GET", "/download?file=a.jar", {}, {}, {}, {}});
  files.writeFile("/pub/a.jar.new", "another version");
  files.move("/pub/a.jar.new", "/pub/a.jar");
  expectBody(files, sent, file(kA));
  doc.Files[0] = listed("a.jar", "/pub/a.jar", digestOf("another version"), false, true);
  EXPECT_NE(tagOf("/download?file=a.jar"), tag) << "another version, the same tag";
}

TEST_F(AnswerTest, DownloadsByRedirect) {
  useOptions({"--redirect-base", "/files/{sha256}/{name}", "--list-max-age", "7"});
  auto to = [](const std::string& location) {
    return Pairs{{"Location", location}, {"Cache-Control", "public, max-age=7"}};
  };
  expectAnswers({
      {"GET", "/download?file=a.jar", {}, 302, to("/files/" + kDigestA + "/a.jar"), nothing()},
      {"HEAD", "/download?file=a+b.jar", {}, 302, to("/files/" + kDigestSpaced + "/a%20b.jar"), nothing()},
      // A redirect is never a 304 nor a part.
      {"GET",
       "/download?file=a.jar",
       {{"If-None-Match", "*"}, {"Range", "bytes=0-0"}},
       302,
       to("/files/" + kDigestA + "/a.jar"),
       nothing()},
      // Only a published file has a digest to send a download to.
      {"GET", "/download?file=missing.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=link.jar", {}, 404, kNoHeaders, nothing()},
  });
  // The retired a.jar is no published one, the published one is gone.
  const ListDocument before = doc;
  doc.Files = {doc.Files.back()};
  expectAnswers({{"GET", "/download?file=a.jar", {}, 404, kNoHeaders, nothing()}});
  doc = before;

  // A base without the digest: a published name followed by its escaped
  // name; nothing else, though the folder holds it.
  useOptions({"--redirect-base", "https://cdn.example/mods/", "--list-max-age", "0"});
  expectAnswers({
      {"GET",
       "/download?file=a+b.jar",
       {},
       302,
       {{"Location", "https://cdn.example/mods/a%20b.jar"}, {"Cache-Control", "no-cache"}},
       nothing()},
      {"GET", "/download?file=not+here.jar", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=.env", {}, 404, kNoHeaders, nothing()},
      {"GET", "/download?file=..", {}, 404, kNoHeaders, nothing()},
  });
}

// A client build is asked for by its digest: served here, or sent on to
// storage by digest as a mod's download is, never under a mod's name.
TEST_F(AnswerTest, AClientBuildByItsDigest) {
  files.addFolder("/clients");
  const std::string build = "a client build";
  const std::string digest = digestOf(build);
  files.writeFile("/clients/quorvel.exe", build);
  ListedFile client = listed("quorvel.exe", "/clients/quorvel.exe", digest, false, true);
  client.Client = true;
  doc.Files.push_back(client);
  const std::string target = "/files/" + digest + "/quorvel.exe";
  auto whole = [](const std::string& hash) {
    return Pairs{{"Content-Type", "application/octet-stream"},
                 {"Accept-Ranges", "bytes"},
                 {"ETag", "\"" + hash + "\""},
                 {"Cache-Control", "public, max-age=31536000, immutable"}};
  };
  const Case served{"GET", target, {}, 200, whole(digest), checked(build)};
  expectAnswers({served});

  // Downloads sent to this server's own route by digest (a CDN in front):
  // the build is that route, and no redirect to itself.
  useOptions({"--redirect-base", "/files/{sha256}/{name}", "--list-max-age", "7"});
  expectAnswers({served, {"GET", "/download?file=quorvel.exe", {}, 404, kNoHeaders, nothing()}});

  // Downloads sent to storage by digest: the build goes there too.
  useOptions({"--redirect-base", "https://cdn.example/mods/{sha256}/{name}", "--list-max-age", "7"});
  expectAnswers(
      {{"GET",
        target,
        {},
        302,
        {{"Location", "https://cdn.example/mods/" + digest + "/quorvel.exe"}, {"Cache-Control", "public, max-age=7"}},
        nothing()},
       // A mod by its digest is answered here as ever: only
       // downloads by name are sent on.
       {"GET", "/files/" + kDigestA + "/a.jar", {}, 200, whole(kDigestA), checked(kA)}});

  // Storage by name holds the published folder, not the build: served here.
  useOptions({"--redirect-base", "https://mirror.example/mods/"});
  expectAnswers({served});
}

TEST_F(AnswerTest, FilesByDigest) {
  const std::string target = "/files/" + kDigestA + "/a.jar";
  const std::string tag = "\"" + kDigestA + "\"";
  const std::string immutable = "public, max-age=31536000, immutable";
  const Pairs whole = {{"Content-Type", "application/octet-stream"},
                       {"Accept-Ranges", "bytes"},
                       {"ETag", tag},
                       {"Cache-Control", immutable}};
  auto part = [&](const std::string& range) {
    Pairs headers = whole;
    headers.emplace_back("Content-Range", range);
    return headers;
  };
  const Pairs notModified = {{"ETag", tag}, {"Cache-Control", immutable}};
  const std::string fresh = "/files/" + kDigestFresh + "/fresh.jar";
  const Pairs freshWhole = {{"Content-Type", "application/octet-stream"},
                            {"Accept-Ranges", "bytes"},
                            {"ETag", "\"" + kDigestFresh + "\""},
                            {"Cache-Control", "no-store"}};
  expectAnswers({
      {"GET", target, {}, 200, whole, checked(kA)},
      {"HEAD", target, {}, 200, whole, checked(kA)},
      {"GET", target + "?x=1", {}, 200, whole, checked(kA)},
      {"GET",
       "/files/" + kDigestSpaced + "/a%20b.jar",
       {},
       200,
       {{"Content-Type", "application/octet-stream"},
        {"Accept-Ranges", "bytes"},
        {"ETag", "\"" + kDigestSpaced + "\""},
        {"Cache-Control", immutable}},
       checked(kSpaced)},
      // The retired version too: a list a cache still holds may name it.
      {"GET",
       "/files/" + kDigestRetired + "/a.jar",
       {},
       200,
       {{"Content-Type", "application/octet-stream"},
        {"Accept-Ranges", "bytes"},
        {"ETag", "\"" + kDigestRetired + "\""},
        {"Cache-Control", immutable}},
       checked(kRetired)},
      {"GET",
       "/files/" + kDigestEmpty + "/empty.jar",
       {},
       200,
       {{"Content-Type", "application/octet-stream"},
        {"Accept-Ranges", "bytes"},
        {"ETag", "\"" + kDigestEmpty + "\""},
        {"Cache-Control", immutable}},
       checked("")},
      // A cache that holds it is told so, before any range.
      {"GET", target, {{"If-None-Match", tag}}, 304, notModified, nothing()},
      {"HEAD", target, {{"If-None-Match", "*"}}, 304, notModified, nothing()},
      {"GET", target, {{"If-None-Match", tag}, {"Range", "bytes=0-0"}}, 304, notModified, nothing()},
      {"GET", target, {{"If-None-Match", "\"" + kDigestRetired + "\""}}, 200, whole, checked(kA)},
      // Parts, as downloads have them; a 416 is not kept for a year.
      {"GET", target, {{"Range", "bytes=10-19"}}, 206, part("bytes 10-19/5000"), checked(kA.substr(10, 10))},
      {"GET", target, {{"Range", "bytes=-3"}}, 206, part("bytes 4997-4999/5000"), checked(kA.substr(4997))},
      {"GET",
       target,
       {{"Range", "bytes=0-0"}, {"If-Range", tag}},
       206,
       part("bytes 0-0/5000"),
       checked(kA.substr(0, 1))},
      {"GET", target, {{"Range", "bytes=0-0"}, {"If-Range", "\"" + kDigestRetired + "\""}}, 200, whole, checked(kA)},
      {"GET",
       target,
       {{"Range", "bytes=5000-"}},
       416,
       {{"Accept-Ranges", "bytes"}, {"ETag", tag}, {"Content-Range", "bytes */5000"}},
       nothing()},
      {"HEAD", target, {{"Range", "bytes=10-19"}}, 200, whole, checked(kA)},
      // Digested while its time was recent: sent, for no cache to keep, and
      // never as a 304.
      {"GET", fresh, {}, 200, freshWhole, checked(kFresh)},
      {"GET", fresh, {{"If-None-Match", "\"" + kDigestFresh + "\""}}, 200, freshWhole, checked(kFresh)},
      {"GET",
       fresh,
       {{"If-None-Match", "*"}, {"Range", "bytes=1-2"}},
       206,
       [&] {
         Pairs headers = freshWhole;
         headers.emplace_back("Content-Range", "bytes 1-2/5");
         return headers;
       }(),
       checked("re")},
      // Anything not listed under that digest and name is refused, for no
      // cache to keep (it may be listed so a moment later).
      {"GET", "/files/" + kDigestA + "/empty.jar", {}, 404, kNoStore, nothing()},
      {"GET", "/files/" + kDigestA + "/missing.jar", {}, 404, kNoStore, nothing()},
      {"GET", "/files/" + std::string(64, '0') + "/a.jar", {}, 404, kNoStore, nothing()},
      {"GET", "/files/" + kDigestRetired + "/b.jar", {}, 404, kNoStore, nothing()},
      {"HEAD", "/files/" + std::string(64, '0') + "/a.jar", {{"If-None-Match", "*"}}, 404, kNoStore, nothing()},
  });
}

// Ways a listed a.jar stops being the version the list names.
struct Change {
  const char* What;
  std::function<void(VirtualFolders&)> Make;
};

std::vector<Change> versionChanges() {
  return {
      {"replaced by mv with the same bytes",
       [](VirtualFolders& f) {
         f.writeFile("/pub/a.jar.new", kA);
         f.move("/pub/a.jar.new", "/pub/a.jar");
       }},
      {"written in place, same size", [](VirtualFolders& f) { f.overwrite("/pub/a.jar", 4000, "x"); }},
      {"cut short in place", [](VirtualFolders& f) { f.writeFile("/pub/a.jar", kA.substr(0, 100)); }},
      {"touched", [](VirtualFolders& f) { f.setModified("/pub/a.jar", kNow + kSecond); }},
      {"removed", [](VirtualFolders& f) { f.erase("/pub/a.jar"); }},
      {"a folder now",
       [](VirtualFolders& f) {
         f.erase("/pub/a.jar");
         f.addFolder("/pub/a.jar");
       }},
  };
}

TEST(AnswerOfFilesByDigest, ThatAreNoLongerTheVersionDigested) {
  const std::string target = "/files/" + kDigestA + "/a.jar";
  const std::string tag = "\"" + kDigestA + "\"";
  const Pairs notModified = {{"ETag", tag}, {"Cache-Control", "public, max-age=31536000, immutable"}};
  // What a cache holds under a digest is those bytes whatever became of the
  // file: a 304 needs no file. Every other answer is refused once the file
  // is another version, before its range is looked at.
  const std::vector<Case> cases = {
      {"GET", target, {}, 404, kNoStore, nothing()},
      {"HEAD", target, {}, 404, kNoStore, nothing()},
      {"GET", target, {{"Range", "bytes=0-9"}}, 404, kNoStore, nothing()},
      {"GET", target, {{"Range", "bytes=5000-"}}, 404, kNoStore, nothing()},
      {"GET", target, {{"If-None-Match", tag}}, 304, notModified, nothing()},
  };
  for (const Change& change : versionChanges()) {
    SCOPED_TRACE(change.What);
    Scene scene;
    scene.clock.advance(kSecond);
    change.Make(scene.files);
    scene.expectAnswers(cases);
  }
}

TEST(AnswerOfDownloads, ThatAreNoLongerTheVersionListed) {
  // The list still names the version it was made from (it follows the
  // folder a moment later, or never, for a file written through a link from
  // elsewhere): until then no other bytes go out under that name, a cut or
  // half-written file least of all.
  for (const Change& change : versionChanges()) {
    SCOPED_TRACE(change.What);
    Scene scene;
    const std::string tag = scene.tagOf("/download?file=a.jar");
    scene.clock.advance(kSecond);
    change.Make(scene.files);
    scene.expectAnswers({
        {"GET", "/download?file=a.jar", {}, 404, kNoHeaders, nothing()},
        {"HEAD", "/download?file=a.jar", {}, 404, kNoHeaders, nothing()},
        {"GET", "/download?file=a.jar", {{"Range", "bytes=0-9"}}, 404, kNoHeaders, nothing()},
        {"GET", "/download?file=a.jar", {{"If-None-Match", tag}}, 404, kNoHeaders, nothing()},
    });
  }
}

TEST_F(AnswerTest, FilesThatCannotBeOpenedAreNotThere) {
  FaultyFolders faulty(files);
  faulty.add({FaultyFolders::Call::OpenRegular, "/pub/a.jar", 1, 0, 0, EIO});
  const std::string tag = tagOf("/download?file=a.jar");
  expectAnswers(
      {
          {"GET", "/files/" + kDigestA + "/a.jar", {}, 404, kNoStore, nothing()},
          {"GET",
           "/files/" + kDigestA + "/a.jar",
           {{"If-None-Match", "\"" + kDigestA + "\""}},
           304,
           {{"ETag", "\"" + kDigestA + "\""}, {"Cache-Control", "public, max-age=31536000, immutable"}},
           nothing()},
          {"GET", "/download?file=a.jar", {{"Range", "bytes=0-0"}}, 404, kNoHeaders, nothing()},
          {"GET", "/download?file=a.jar", {{"If-None-Match", tag}}, 404, kNoHeaders, nothing()},
      },
      &faulty);
  EXPECT_EQ(faulty.failures(), 3);
}

// The steps on answers that belong to no route: they do what the answer
// allows and nothing else.
TEST(AnswerSteps, ReadOnlyWhatTheAnswerSays) {
  auto made = [](bool mayBeNotModified, bool takesRanges) {
    Answer answer;
    answer.Headers = {{"Content-Type", "text/plain"},
                      {"X-Both", "b", kKeptOnNotModified | kKeptOnUnsatisfiable},
                      {"X-304", "n", kKeptOnNotModified},
                      {"X-416", "u", kKeptOnUnsatisfiable}};
    answer.Content.Own = "0123456789";
    answer.Tag = "\"t\"";
    answer.MayBeNotModified = mayBeNotModified;
    answer.TakesRanges = takesRanges;
    return answer;
  };
  struct Step {
    const char* What;
    Answer Given;
    Asked Request;
    unsigned Status;
    Pairs Headers;
    std::string Body;
  };
  const Pairs all = {{"Content-Type", "text/plain"}, {"X-Both", "b"}, {"X-304", "n"}, {"X-416", "u"}};
  Step steps[] = {
      {"304 allowed",
       made(true, false),
       Asked{"GET", "/", {}, "\"t\"", {}, {}},
       304,
       {{"X-Both", "b"}, {"X-304", "n"}},
       ""},
      {"304 not allowed", made(false, true), Asked{"GET", "/", {}, "\"t\"", {}, {}}, 200, all, "0123456789"},
      {"another tag", made(true, false), Asked{"HEAD", "/", {}, "\"u\"", {}, {}}, 200, all, "0123456789"},
      {"a part of bytes",
       made(false, true),
       Asked{"GET", "/", {}, {}, "bytes=2-4", {}},
       206,
       {{"Content-Type", "text/plain"},
        {"X-Both", "b"},
        {"X-304", "n"},
        {"X-416", "u"},
        {"Content-Range", "bytes 2-4/10"}},
       "234"},
      {"unsatisfiable",
       made(false, true),
       Asked{"GET", "/", {}, {}, "bytes=10-", {}},
       416,
       {{"X-Both", "b"}, {"X-416", "u"}, {"Content-Range", "bytes */10"}},
       ""},
      {"ranges not taken", made(true, false), Asked{"GET", "/", {}, {}, "bytes=2-4", {}}, 200, all, "0123456789"},
      {"304 before the range",
       made(true, true),
       Asked{"GET", "/", {}, "*", "bytes=2-4", {}},
       304,
       {{"X-Both", "b"}, {"X-304", "n"}},
       ""},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.What);
    notModifiedStep(step.Request, step.Given);
    rangeStep(step.Request, step.Given);
    EXPECT_EQ(step.Given.Status, step.Status);
    EXPECT_EQ(headersOf(step.Given), step.Headers);
    EXPECT_EQ(step.Given.Content.Own, step.Body);
  }
}

TEST(MetricsAnswer, OnePageForGetAndHead) {
  int made = 0;
  auto page = [&made] {
    ++made;
    return std::string("quorvel_build_info 1\n");
  };
  struct Row {
    const char* Method;
    const char* Path;
    unsigned Status;
    Pairs Headers;
    std::string Body;
  };
  const Row rows[] = {
      {"GET", "/metrics", 200, {{"Content-Type", kMetricsContentType}}, "quorvel_build_info 1\n"},
      {"HEAD", "/metrics", 200, {{"Content-Type", kMetricsContentType}}, "quorvel_build_info 1\n"},
      {"POST", "/metrics", 405, kAllowed, ""},
      {"GET", "/list", 404, kNoHeaders, ""},
      {"POST", "/", 404, kNoHeaders, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Method) + " " + row.Path);
    const Answer answer = metricsAnswer(Asked{row.Method, row.Path, {}, {}, {}, {}}, page);
    EXPECT_EQ(answer.Status, row.Status);
    EXPECT_EQ(headersOf(answer), row.Headers);
    EXPECT_EQ(answer.Content.Is, Body::Bytes);
    EXPECT_EQ(answer.Content.Own, row.Body);
  }
  EXPECT_EQ(made, 2) << "the page is made only when it is sent";
}

}  // namespace
}  // namespace quorvel::server
