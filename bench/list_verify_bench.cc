// list_verify_bench.cc
//
// What checking a signed list costs a client, on the platform it is built
// for (OpenSSL on Linux, BCrypt on Windows, run under Wine there): the
// SHA-256 of the body, the signature check by one key, and the whole check
// the fetch makes (signature, parse and validity), each as a median time per
// list; beside them, as the reference measured in the same rounds, the time
// to parse the same body into the list, which every run pays with or
// without keys.
//
//   list_verify_bench BODY_FILE SIGNATURE PUBLIC_KEY [ROUNDS]
//
// bench/list_verify_bench.py makes the list, the key and the signature.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/signature.h"
#include "wire/mod_list.h"
#include "wire/signed_list.h"

namespace {

using Clock = std::chrono::steady_clock;

void die(const std::string& what) {
  std::fprintf(stderr, "list_verify_bench: %s\n", what.c_str());
  std::exit(1);
}

double micros(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) die("usage: list_verify_bench BODY_FILE SIGNATURE PUBLIC_KEY [ROUNDS]");
  std::ifstream in(argv[1], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) die(std::string("cannot read ") + argv[1]);
  const std::string header = argv[2];
  auto keys = quorvel::wire::parseListKeys({argv[3]});
  if (!keys) die(keys.error().message);
  const int rounds = argc == 5 ? std::atoi(argv[4]) : 200;
  if (rounds < 1) die("ROUNDS must be a positive number");

  // Everything is checked once for real first: a figure for a check that
  // fails would mean nothing.
  if (auto s = quorvel::wire::checkListSignature(body, header, *keys); !s) die(s.error().message);
  const std::string signature = *quorvel::base64Decoded(header);  // checked just above
  quorvel::wire::ValidityMembers members;
  auto list = quorvel::wire::parseModList(body, &members);
  if (!list) die(list.error().message);
  auto issued = quorvel::wire::parseUtcTime(members.Issued.Value);
  if (!issued) die("the list has no valid \"issued\" member");

  // Each round times every step once, in turn, so that a machine busy for a
  // while weighs on all of them alike.
  std::array<std::uint8_t, 32> digest{};
  volatile std::size_t sink = 0;
  std::vector<double> hash, verify, check, parse;
  for (int i = 0; i < rounds; ++i) {
    hash.push_back(micros([&] {
      quorvel::Sha256 sha;
      sha.update(body);
      digest = sha.finish();
    }));
    verify.push_back(micros([&] {
      auto ok = quorvel::verifyP256((*keys)[0], digest, signature);
      if (!ok || !*ok) die("the signature does not verify");
    }));
    check.push_back(micros([&] {
      quorvel::wire::ValidityMembers m;
      if (!quorvel::wire::checkListSignature(body, header, *keys)) die("the check failed");
      auto parsed = quorvel::wire::parseModList(body, &m);
      if (!parsed || !quorvel::wire::checkListValidity(m, *issued + 60)) die("the check failed");
      sink = sink + parsed->Mods.size();
    }));
    parse.push_back(micros([&] {
      auto parsed = quorvel::wire::parseModList(body);
      sink = sink + parsed->Mods.size();
    }));
  }
  const double hashUs = median(hash), verifyUs = median(verify), checkUs = median(check), parseUs = median(parse);

  std::printf("list: %zu mods, %zu bytes; %d rounds, medians\n", list->Mods.size(), body.size(), rounds);
  std::printf("  SHA-256 of the body        %9.1f us\n", hashUs);
  std::printf("  signature check (one key)  %9.1f us\n", verifyUs);
  std::printf("  parse alone (reference)    %9.1f us\n", parseUs);
  std::printf("  signature + parse + window %9.1f us  (what the fetch does with keys)\n", checkUs);
  std::printf("  added by keys: SHA-256 + signature %.1f us per list = %.1f%% of the parse alone\n", hashUs + verifyUs,
              100.0 * (hashUs + verifyUs) / parseUs);
  return 0;
}
