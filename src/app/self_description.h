// self_description.h
//
// The running client's own self-description (wire/self_description.h):
// its platform, version, server address and list keys, fixed when the
// program was built and carried in its bytes, where the publisher reads
// them too. self_description.cc is compiled into each client program with
// that program's own values (cmake/SelfDescription.cmake), so that test
// programs can carry keys and a version of their own. Any thread may call
// these.
#pragma once

#include <string_view>

#include "common/result.h"
#include "wire/self_description.h"

namespace quorvel::app {

// The block as the program holds it, from its marker up to its NUL.
std::string_view ownSelfDescriptionBlock();

// The block read (the same reading the publisher makes of the file). A
// failure only from a build that went around the checks its configure step
// makes.
Result<wire::SelfDescription> ownSelfDescription();

}  // namespace quorvel::app
