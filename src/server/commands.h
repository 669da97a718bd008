// commands.h
//
// The publisher's commands, one row each: the word that chooses it, the
// operands that follow, the options it takes, its help and the function
// that runs it. The parser, the usage line, the help text (options.h) and
// main's dispatch all read this one table, built on first use and only read
// after that. A command runs on the main thread and returns the process's
// exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/options.h"

namespace quorvel::server {

struct Operand {
  std::string_view Name;        // as shown in the usage and the help
  std::string_view Missing;     // the failure when it is not given
  std::string Options::*Field;  // where it goes
};

struct CommandRow {
  // The first argument that chooses it. The first row, publishing, is what
  // runs when the first argument names no other row: its name is no word.
  std::string_view Name = {};
  std::vector<Operand> Operands = {};
  std::vector<std::string_view> Takes = {};  // the options it takes, by name
  // Its arguments are taken as written: no options and no "--" (a key file
  // may be called "-x"), an empty one is missing, and only a lone "--help"
  // or "-h" asks for help.
  bool Verbatim = false;
  // The help lists it under this heading, as "NAME OPERANDS  HELP"; without
  // one its help is a paragraph of its own: the first row's leads the text,
  // the others follow it.
  std::string_view Heading = {};
  std::string_view Help = {};
  int (*Run)(const Options&) = nullptr;
};

// The rows, publishing first.
const std::vector<CommandRow>& commandTable();

}  // namespace quorvel::server
