// zip_fixture.h
//
// Zip archives made byte by byte for the publisher's tests: stored entries,
// a comment, and on request the ZIP64 end records, so that every end
// structure the whole-archive check reads can be shown whole, cut short or
// pointing outside the file.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::server::test_zip {

inline void putLittleEndian(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

struct Archive {
  std::string Bytes;
  std::size_t Zip64Record = 0;  // where the ZIP64 end record starts (with zip64)
  std::size_t Locator = 0;      // where the ZIP64 locator starts (with zip64)
  std::size_t End = 0;          // where the end-of-central-directory record starts
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// A whole archive of stored entries. With `zip64` the end record's size and
// offset of the central directory read 0xFFFFFFFF and the ZIP64 record
// found through its locator holds them, as large archives have it.
inline Archive makeZip(const Entries& entries, const std::string& comment = "", bool zip64 = false) {
  Archive a;
  std::string& out = a.Bytes;
  std::string directory;
  auto le = putLittleEndian;
  for (const auto& [name, data] : entries) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const std::size_t offset = out.size();
    // Local header: version 2.0, no flags, stored, no time or date.
    out += "PK\x03\x04";
    for (std::uint64_t v : {20, 0, 0, 0, 0}) le(out, v, 2);
    le(out, crc, 4);
    le(out, data.size(), 4);
    le(out, data.size(), 4);
    le(out, name.size(), 2);
    le(out, 0, 2);
    out += name + data;
    // Its central directory header.
    directory += "PK\x01\x02";
    for (std::uint64_t v : {20, 20, 0, 0, 0, 0}) le(directory, v, 2);
    le(directory, crc, 4);
    le(directory, data.size(), 4);
    le(directory, data.size(), 4);
    le(directory, name.size(), 2);
    for (std::uint64_t v : {0, 0, 0, 0}) le(directory, v, 2);
    le(directory, 0, 4);
    le(directory, offset, 4);
    directory += name;
  }
  const std::size_t directoryOffset = out.size();
  out += directory;
  if (zip64) {
    a.Zip64Record = out.size();
    out += "PK\x06\x06";
    le(out, 44, 8);  // the record's size after this field
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, entries.size(), 8);
    le(out, entries.size(), 8);
    le(out, directory.size(), 8);
    le(out, directoryOffset, 8);
    a.Locator = out.size();
    out += "PK\x06\x07";
    le(out, 0, 4);
    le(out, a.Zip64Record, 8);
    le(out, 1, 4);
  }
  a.End = out.size();
  out += "PK\x05\x06";
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, zip64 ? 0xFFFFFFFF : directory.size(), 4);
  le(out, zip64 ? 0xFFFFFFFF : directoryOffset, 4);
  le(out, comment.size(), 2);
  out += comment;
  return a;
}

// Overwrites `width` bytes at `at` with `value`, little-endian.
inline void patch(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  std::string field;
  putLittleEndian(field, value, width);
  bytes.replace(at, field.size(), field);
}

}  // namespace quorvel::server::test_zip
