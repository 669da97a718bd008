// fake_client.h
//
// Stand-ins for client builds in tests: a file's worth of bytes around the
// self-description a build of a given platform, version and keys carries
// (wire/self_description.h), and two list keys in the one-line form (P-256,
// made with openssl) to give it. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "wire/self_description.h"

namespace quorvel::test_support {

inline constexpr const char* kClientKeyA =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeu66Yhqmtshq281umWUWKFzIclv0hOlkTwIRspiSvxqzE2mugDAOmP8jB5xyA10H01UkUD/Nfw1Q"
    "VJLFgArhLw==";
inline constexpr const char* kClientKeyB =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWROIgtmo1UeuAMZ09Qoy4TeUauCitL1FpnXCgPWU/ZhARfPA14GfN9mgWEesGe5ujA0bdr7YnKyH"
    "VHoA/dYgVA==";

// Bytes of a program of `platform` at `version` trusting `keys` (one-line
// keys separated by spaces), for the server `host`:25555. `filler` varies
// the bytes around the block, so that two builds of one version differ.
inline std::string fakeClient(std::string_view platform, std::string_view version, std::string_view keys = kClientKeyA,
                              char filler = '\1', std::string_view host = "mods.example.org") {
  return "\x7f"
         "ELF" +
         std::string(70'000, filler) + wire::selfDescriptionBlock({platform, version, host, 25555, keys}) +
         std::string(30'000, '\2');
}

}  // namespace quorvel::test_support
