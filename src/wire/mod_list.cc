// mod_list.cc
//
// The list document and the download request's query. The document is read
// with a SAX handler rather than into a DOM: the DOM keeps one value per
// exact member name and loses document order, while members here match
// without regard to case and the last match in the document wins.
#include "wire/mod_list.h"

#include <nlohmann/json.hpp>

#include "common/names.h"
#include "common/percent.h"
#include "common/sha256.h"
#include "common/text.h"
#include "wire/client_version.h"

#include <string>
#include <vector>

namespace quorvel::wire {

std::string downloadTarget(std::string_view name) {
  return std::string(kDownloadPath) + "?" + std::string(kDownloadFileKey) + "=" +
         percentEncoded(name, PercentForm::Query);
}

std::string filesTarget(std::string_view hash, std::string_view name) {
  return std::string(kFilesPrefix) + std::string(hash) + "/" + percentEncoded(name, PercentForm::PathSegment);
}

namespace {

using json = nlohmann::json;

enum class Kind { Null, Boolean, Number, String, Array, Object };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

// Fills a ModList from the parser's events. Each open array or object that
// matters has a frame; members that do not matter are skipped whole.
class ListReader : public nlohmann::json_sax<json> {
 public:
  ModList list;
  ValidityMembers validity;
  std::string failure;

  bool null() override { return value(Kind::Null, nullptr); }
  bool boolean(bool) override { return value(Kind::Boolean, nullptr); }
  bool number_integer(number_integer_t n) override {
    // The library hands a non-negative integer to number_unsigned; this is
    // only ever a negative one.
    if (isSizeSlot()) return wrongSize("a negative number");
    number_ = n < 0 ? Number::Negative : Number::Whole;
    whole_ = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    return value(Kind::Number, nullptr);
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (isSizeSlot()) {
      list.Mods.back().Size = n;
      return true;
    }
    number_ = Number::Whole;
    whole_ = n;
    return value(Kind::Number, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override {
    // Also what a whole number too large for 64 bits comes as.
    if (isSizeSlot()) return wrongSize("a number with a fraction, an exponent or more than 64 bits");
    number_ = Number::Fraction;
    return value(Kind::Number, nullptr);
  }
  bool string(string_t& s) override { return value(Kind::String, &s); }
  bool binary(binary_t&) override { return wrong("the document", Kind::String, "text"); }

  bool start_object(std::size_t) override {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    return value(Kind::Object, nullptr);
  }
  bool start_array(std::size_t) override {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    return value(Kind::Array, nullptr);
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipDepth_ > 0) return true;
    Frame& f = frames_.back();
    f.key = k;
    f.slot = Slot::Ignore;
    if (f.kind == Frame::Root) {
      if (equalsIgnoringAsciiCase(k, "mods")) f.slot = Slot::Mods;
      else if (equalsIgnoringAsciiCase(k, "delete")) f.slot = Slot::Delete;
      else if (equalsIgnoringAsciiCase(k, "clients")) f.slot = Slot::Clients;
      else if (equalsIgnoringAsciiCase(k, kIssuedMember)) f.slot = Slot::Issued;
      else if (equalsIgnoringAsciiCase(k, kExpiresMember)) f.slot = Slot::Expires;
    } else if (f.kind == Frame::ModObject) {
      if (equalsIgnoringAsciiCase(k, "name")) f.slot = Slot::Name;
      else if (equalsIgnoringAsciiCase(k, "hash")) f.slot = Slot::Hash;
      else if (equalsIgnoringAsciiCase(k, "size")) f.slot = Slot::Size;
    } else if (f.kind == Frame::DeleteObject) {
      f.slot = Slot::DeleteEntry;
    } else if (f.kind == Frame::ClientsObject) {
      f.slot = Slot::ClientEntry;
    } else if (f.kind == Frame::ClientObject) {
      if (equalsIgnoringAsciiCase(k, "version")) f.slot = Slot::ClientVersion;
      else if (equalsIgnoringAsciiCase(k, "hash")) f.slot = Slot::ClientHash;
      else if (equalsIgnoringAsciiCase(k, "size")) f.slot = Slot::ClientSize;
      else if (equalsIgnoringAsciiCase(k, "name")) f.slot = Slot::ClientName;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = withoutBracketTag(ex.what());
    return false;
  }

 private:
  enum class Slot {
    Ignore,
    Mods,
    Delete,
    Clients,
    Issued,
    Expires,
    Name,
    Hash,
    Size,
    DeleteEntry,
    ClientEntry,
    ClientVersion,
    ClientHash,
    ClientSize,
    ClientName
  };
  struct Frame {
    enum Kind { Root, ModsArray, ModObject, DeleteObject, ClientsObject, ClientObject } kind;
    Slot slot = Slot::Ignore;
    std::string key;
  };
  enum class Number { Whole, Negative, Fraction };

  // The client entry being read: every member is needed, so what has been
  // seen is kept until the entry closes.
  struct ClientEntry {
    std::string platform;
    ClientRelease release;
    bool version = false, hash = false, size = false, name = false;
  };

  void open(Frame::Kind kind) { frames_.push_back(Frame{kind, Slot::Ignore, {}}); }

  bool wrong(const std::string& where, Kind got, const char* wanted) {
    failure = where + " is " + kindName(got) + ", not " + wanted;
    return false;
  }

  std::string modPath() const { return "mods[" + std::to_string(list.Mods.size() - 1) + "]"; }
  std::string clientPath() const { return "clients[" + json(client_.platform).dump() + "]"; }

  bool refuse(std::string text) {
    failure = std::move(text);
    return false;
  }

  // One member of the client entry being read; null counts as missing.
  bool clientMember(Slot slot, Kind k, const std::string* s) {
    if (k == Kind::Null) return true;
    switch (slot) {
      case Slot::ClientVersion: {
        if (k != Kind::String) return wrong(clientPath() + ".version", k, "a string");
        auto version = parseClientVersion(*s);
        if (!version) return refuse(clientPath() + ".version " + version.error().message);
        client_.release.Version = *version;
        client_.version = true;
        return true;
      }
      case Slot::ClientHash:
        if (k != Kind::String) return wrong(clientPath() + ".hash", k, "a string");
        if (!isDigestText(*s)) return refuse(clientPath() + ".hash is not 64 lower-case hexadecimal digits");
        client_.release.Hash = *s;
        client_.hash = true;
        return true;
      case Slot::ClientSize:
        if (k != Kind::Number) return wrong(clientPath() + ".size", k, "a number");
        if (number_ != Number::Whole) return refuse(clientPath() + ".size is not a whole number of bytes");
        client_.release.Size = whole_;
        client_.size = true;
        return true;
      case Slot::ClientName:
        if (k != Kind::String) return wrong(clientPath() + ".name", k, "a string");
        // One path segment on any platform: the list means the same wherever
        // it is read.
        if (!isOneSegmentName(*s)) {
          return refuse(clientPath() + ".name " + json(*s).dump() + " is not a plain file name");
        }
        client_.release.Name = *s;
        client_.name = true;
        return true;
      default: return true;
    }
  }

  // The entry is whole: it joins the list, or it lacks a member.
  bool closeClient() {
    const std::pair<bool, const char*> needed[] = {
        {client_.version, "version"}, {client_.hash, "hash"}, {client_.size, "size"}, {client_.name, "name"}};
    for (const auto& [seen, member] : needed) {
      if (!seen) return refuse(clientPath() + " has no \"" + member + "\"");
    }
    list.Clients[client_.platform] = client_.release;
    return true;
  }

  // The value at hand is a mod's size.
  bool isSizeSlot() const {
    return skipDepth_ == 0 && !frames_.empty() && frames_.back().kind == Frame::ModObject &&
           frames_.back().slot == Slot::Size;
  }
  bool wrongSize(const char* got) {
    failure = modPath() + ".size is " + got + ", not a size in bytes (a whole number of 0 or more)";
    return false;
  }

  // One value, or the start of an array or object, in the current position.
  bool value(Kind k, const std::string* s) {
    if (skipDepth_ > 0) return true;
    if (!started_) {
      started_ = true;
      if (k == Kind::Null) return true;
      if (k != Kind::Object) return wrong("the document", k, "an object");
      open(Frame::Root);
      return true;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Root:
        if (f.slot == Slot::Mods) {
          if (k != Kind::Null && k != Kind::Array) return wrong("mods", k, "an array");
          list.Mods.clear();
          if (k == Kind::Array) open(Frame::ModsArray);
          return true;
        }
        if (f.slot == Slot::Delete) {
          if (k != Kind::Null && k != Kind::Object) return wrong("delete", k, "an object");
          list.Delete.clear();
          if (k == Kind::Object) open(Frame::DeleteObject);
          return true;
        }
        if (f.slot == Slot::Clients) {
          if (k != Kind::Null && k != Kind::Object) return wrong("clients", k, "an object");
          list.Clients.clear();
          if (k == Kind::Object) open(Frame::ClientsObject);
          return true;
        }
        if (f.slot == Slot::Issued || f.slot == Slot::Expires) {
          ValidityMember& member = f.slot == Slot::Issued ? validity.Issued : validity.Expires;
          member.Is = k == Kind::Null     ? ValidityMember::Missing
                      : k == Kind::String ? ValidityMember::Text
                                          : ValidityMember::NotText;
          member.Value = k == Kind::String ? *s : k == Kind::Null ? std::string() : kindName(k);
        }
        break;
      case Frame::ModsArray:
        if (k != Kind::Null && k != Kind::Object) {
          return wrong("mods[" + std::to_string(list.Mods.size()) + "]", k, "an object");
        }
        list.Mods.emplace_back();
        if (k == Kind::Object) open(Frame::ModObject);
        return true;
      case Frame::ModObject:
        if (f.slot == Slot::Name || f.slot == Slot::Hash) {
          const char* member = f.slot == Slot::Name ? "name" : "hash";
          if (k != Kind::Null && k != Kind::String) return wrong(modPath() + "." + member, k, "a string");
          std::string& field = f.slot == Slot::Name ? list.Mods.back().Name : list.Mods.back().Hash;
          field = s != nullptr ? *s : std::string();
          return true;
        }
        if (f.slot == Slot::Size) {
          // Numbers are taken by the number handlers; null leaves none.
          if (k != Kind::Null) return wrong(modPath() + ".size", k, "a size in bytes (a whole number of 0 or more)");
          list.Mods.back().Size.reset();
          return true;
        }
        break;
      case Frame::DeleteObject:
        if (k != Kind::Null && k != Kind::String) return wrong("delete[" + json(f.key).dump() + "]", k, "a string");
        list.Delete[f.key] = s != nullptr ? *s : std::string();
        return true;
      case Frame::ClientsObject:
        // A platform's entry, for any platform: which ones matter is the
        // reader's to say. Null is no entry.
        if (k != Kind::Null && k != Kind::Object) return wrong("clients[" + json(f.key).dump() + "]", k, "an object");
        list.Clients.erase(f.key);
        if (k == Kind::Object) {
          client_ = ClientEntry{f.key, {}};
          open(Frame::ClientObject);
        }
        return true;
      case Frame::ClientObject:
        if (f.slot != Slot::Ignore) return clientMember(f.slot, k, s);
        break;
    }
    // A member that does not matter: skip it whole, whatever it holds.
    if (k == Kind::Array || k == Kind::Object) skipDepth_ = 1;
    return true;
  }

  bool close() {
    if (skipDepth_ > 0) return --skipDepth_, true;
    const bool client = frames_.back().kind == Frame::ClientObject;
    frames_.pop_back();
    return client ? closeClient() : true;
  }

  std::vector<Frame> frames_;
  int skipDepth_ = 0;
  bool started_ = false;
  Number number_ = Number::Whole;
  std::uint64_t whole_ = 0;
  ClientEntry client_;
};

}  // namespace

Result<ModList> parseModList(std::string_view body, ValidityMembers* validity) {
  // The library would skip a UTF-8 byte-order mark by itself; it is not JSON.
  if (body.starts_with(kUtf8ByteOrderMark)) return fail("invalid character: UTF-8 byte-order mark at the start");
  ListReader reader;
  bool ok = false;
  try {
    // Strict: anything after the one value fails the document.
    ok = json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // The SAX parser reports through parse_error; this is only a backstop so
    // nothing escapes the module.
    return fail(ex.what());
  }
  if (!ok) return fail(reader.failure.empty() ? "the document could not be read" : reader.failure);
  if (validity != nullptr) *validity = std::move(reader.validity);
  return std::move(reader.list);
}

namespace {

std::string listJson(const ModList& list, nlohmann::ordered_json doc) {
  nlohmann::ordered_json mods = nlohmann::ordered_json::array();
  for (const auto& mod : list.Mods) {
    nlohmann::ordered_json entry = {{"name", mod.Name}, {"hash", mod.Hash}};
    if (mod.Size) entry["size"] = *mod.Size;
    mods.push_back(std::move(entry));
  }
  nlohmann::ordered_json del = nlohmann::ordered_json::object();
  for (const auto& [name, hash] : list.Delete) del[name] = hash;
  doc["mods"] = std::move(mods);
  doc["delete"] = std::move(del);
  // Only a list that announces clients has the member, so that every other
  // list reads as it always did.
  if (!list.Clients.empty()) {
    nlohmann::ordered_json clients = nlohmann::ordered_json::object();
    for (const auto& [platform, release] : list.Clients) {
      clients[platform] = {{"version", clientVersionText(release.Version)},
                           {"hash", release.Hash},
                           {"size", release.Size},
                           {"name", release.Name}};
    }
    doc["clients"] = std::move(clients);
  }
  // Names that are not UTF-8 cannot go into JSON text as they are.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string modListJson(const ModList& list) { return listJson(list, nlohmann::ordered_json::object()); }

std::string modListJson(const ModList& list, std::string_view issued, std::string_view expires) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[std::string(kIssuedMember)] = issued;
  doc[std::string(kExpiresMember)] = expires;
  return listJson(list, std::move(doc));
}

}  // namespace quorvel::wire
