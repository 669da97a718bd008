// signed_list.cc
//
// The checks of a signed list and the time form of its validity members.
// Dates are counted with the proleptic Gregorian calendar's day numbers, so
// neither the C library's time zone nor its range takes part.
#include "wire/signed_list.h"

#include <cstdio>

#include "common/base64.h"
#include "common/sha256.h"
#include "wire/wire.h"

namespace quorvel::wire {
namespace {

constexpr std::int64_t kDaySeconds = 24 * 60 * 60;

// Days from 1970-01-01 to the given date (month 1..12, day 1..31).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Counting years from March puts the leap day at the end of the year. For 1970-01-01: year 1969,
  // era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Floor division, so that years before 0 fall into the era below.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // Months are counted from March = 0; (153*m + 2)/5 gives the days before month m, following the
  // 31/30 pattern. January is m = 10, giving 306.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// Inverse of daysFromCivil: days 0 gives 1970-01-01, and -1 gives 1969-12-31.
Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Subtracting the leap days within the 400-year era gives a yearOfEra from 0 to 399 for each
  // dayOfEra from 0 to 146096.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // Adds back the year taken off by March counting when the month is January or February.
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

bool leapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// The number in text[at, at + width), all decimal digits; -1 otherwise.
int digitsAt(std::string_view text, std::size_t at, std::size_t width) {
  // Callers keep at + width within the text, and at most 4 digits are read, so the value fits an
  // int.
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The text of a validity member, or the reason it has none.
Result<std::int64_t> memberTime(const ValidityMember& member, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  switch (member.Is) {
    case ValidityMember::Missing: return fail("the list has no " + quoted + " time, which a signed list must have");
    case ValidityMember::NotText:
      return fail("the list's " + quoted + " member is " + member.Value + ", not a time such as 2026-12-17T04:40:00Z");
    case ValidityMember::Text: break;
  }
  std::optional<std::int64_t> seconds = parseUtcTime(member.Value);
  // The text itself is not shown: it came from the network and may hold
  // anything, control characters included.
  if (!seconds) return fail("the list's " + quoted + " member is not a time such as 2026-12-17T04:40:00Z");
  return *seconds;
}

}  // namespace

// Only exactly 20 characters in the shape YYYY-MM-DDTHH:MM:SSZ are accepted, with no fraction and
// no offset. "1970-01-02T00:00:01Z" gives 86401.
std::optional<std::int64_t> parseUtcTime(std::string_view text) {
  // 2026-12-17T04:40:00Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  // A non-digit field reads as -1 and fails its range check. The earlier month checks
  // short-circuit, so daysInMonth only ever sees months 1..12. Second 60 is refused, and year 0000
  // passes.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * kDaySeconds + hour * 3600 + minute * 60 + second;
}

// The % operator truncates toward zero, so a negative remainder is moved into the day before. For
// example, -1 gives days 0 and rest -1, which becomes rest 86399 on day -1:
// "1969-12-31T23:59:59Z".
std::string utcTimeText(std::int64_t seconds) {
  std::int64_t days = seconds / kDaySeconds;
  std::int64_t rest = seconds % kDaySeconds;
  if (rest < 0) {
    rest += kDaySeconds;
    --days;
  }
  const Civil date = civilFromDays(days);
  // %04lld pads short years, and the buffer leaves room for years wider than four digits.
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(date.year), date.month,
                date.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

Result<std::vector<P256PublicKey>> parseListKeys(const std::vector<std::string>& lines) {
  std::vector<P256PublicKey> keys;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto key = parsePublicKeyLine(lines[i]);
    // Keys are numbered from 1 in the message, and the first bad line stops the parse.
    if (!key) return fail("list key " + std::to_string(i + 1) + " (" + lines[i] + ") is " + key.error().message);
    keys.push_back(*key);
  }
  return keys;
}

Status checkListSignature(std::string_view body, const std::optional<std::string>& header,
                          const std::vector<P256PublicKey>& keys) {
  const std::string name(kSignatureHeader);
  if (!header) {
    return fail("the response has no " + name +
                " header: the server does not sign its list, or something on the way took the signature off");
  }
  // The signature must decode from base64 to exactly kP256SignatureSize bytes.
  std::optional<std::string> signature = base64Decoded(*header);
  if (!signature) return fail("the response's " + name + " header is not base64");
  if (signature->size() != kP256SignatureSize) {
    return fail("the response's " + name + " header holds " + std::to_string(signature->size()) + " bytes, not the " +
                std::to_string(kP256SignatureSize) + " of a signature");
  }
  // The digest covers the body's exact bytes, so any change to them, even whitespace, breaks the
  // match.
  Sha256 sha;
  sha.update(body);
  const auto digest = sha.finish();
  std::string refused;
  // The first key that verifies accepts the list. A plain mismatch adds nothing to the reason;
  // only a verification error is appended, prefixed "; key N:". With no keys, the check always
  // fails.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto valid = verifyP256(keys[i], digest, *signature);
    if (valid && *valid) return Ok{};
    if (!valid) refused += "; key " + std::to_string(i + 1) + ": " + valid.error().message;
  }
  const std::string count = keys.size() == 1 ? "the key" : "any of the " + std::to_string(keys.size()) + " keys";
  return fail("the signature does not match the list with " + count +
              " this program trusts: the list was changed on the way, or signed with a key this program does not know" +
              refused);
}

Status checkListValidity(const ValidityMembers& members, std::int64_t nowSeconds,
                         std::optional<std::int64_t> newestIssued) {
  // Both times must be present and readable before any comparison is made.
  auto issued = memberTime(members.Issued, kIssuedMember);
  if (!issued) return issued.error();
  auto expires = memberTime(members.Expires, kExpiresMember);
  if (!expires) return expires.error();
  const std::string window = "issued " + utcTimeText(*issued) + ", expires " + utcTimeText(*expires);
  const std::string clock = "this computer's clock says " + utcTimeText(nowSeconds) + " (UTC)";
  // At the expiry second itself the list already counts as expired.
  if (nowSeconds >= *expires) {
    return fail("the list has expired (" + window + ") and " + clock +
                ": if that clock is wrong, set it right; if it is right, the list is an old one sent again");
  }
  // Exactly kIssuedAheadLimitSeconds ahead of the local clock still passes.
  if (*issued - nowSeconds > kIssuedAheadLimitSeconds) {
    return fail("the list was issued more than a day ahead of this computer's clock (" + window + ") and " + clock +
                ": if that clock is wrong, set it right; if it is right, the server's clock is wrong");
  }
  // Equal issue times pass, so the same list taken again is accepted; only an older one is
  // refused.
  if (newestIssued && *issued < *newestIssued) {
    return fail("the list was issued " + utcTimeText(*issued) +
                ", before the newest list this computer has taken (issued " + utcTimeText(*newestIssued) +
                "): an older list sent again is refused, so that a version the server has since replaced cannot come "
                "back");
  }
  return Ok{};
}

}  // namespace quorvel::wire
