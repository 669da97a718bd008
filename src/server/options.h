// options.h
//
// The publisher's command line, parsed without touching the file system or
// the network so that every case can be tested on its own. Each option is a
// row of options.cc's table (its name, help, the field it fills, its default
// and its limits) and each command a row of commands.h's table; the parser,
// the usage line, the help text and a new Options record all read those
// rows. The tables are built on first use and only read after that.
#pragma once

#include <string>
#include <vector>

#include "common/build_config.h"
#include "common/result.h"

namespace quorvel::server {

struct CommandRow;

// The port the client is built to ask at.
inline constexpr int kDefaultPort = kServerPort;

// A command line's choices. A new record is what an empty command line
// gives: publishing, with every option at its row's default.
struct Options {
  Options();

  const CommandRow* Command;   // never null; see commands.h
  std::string KeyFile;         // keygen, public-key: the key file
  std::string ClientInfoFile;  // client-info: the client file
  // A field an option fills takes the default in that option's row, over
  // the zero written here; an option without one (a folder, a file,
  // --metrics-listen) leaves its field as written here, empty or -1.
  std::string ListenHost;     // an IPv6 address without its brackets
  int ListenPort = 0;         // 0: any free port
  std::string RetiredFolder;  // empty: nothing is listed for removal
  std::string RedirectBase;   // empty: the bytes are served here
  std::string Folder;         // the published folder
  int MaxConnections = 0;
  int HeaderTimeoutSeconds = 0;  // to receive a request's headers
  int IdleTimeoutSeconds = 0;    // without a byte either way
  int SettleSeconds = 0;         // unchanged this long before a file is listed
  std::string DigestCache;       // the digest cache's file; empty: none
  int ListMaxAgeSeconds = 0;     // 0: caches revalidate every time
  std::string SigningKey;        // empty: lists are sent unsigned
  int ListValidityDays = 0;
  std::vector<std::string> ClientFiles;  // --client, in the order given
  std::string AccessLog;                 // a file; empty: standard error; kAccessLogOff: none
  std::string MetricsHost;               // with MetricsPort: where /metrics is served
  int MetricsPort = -1;                  // -1: no metrics listener
  bool ShowHelp = false;                 // --help: nothing else is checked
  bool ShowVersion = false;              // --version: nothing else is checked
  std::string ExportFolder;              // export: where the layout goes

  bool operator==(const Options&) const = default;
};

// The --access-log value that turns the access log off.
inline constexpr char kAccessLogOff[] = "off";

// Parses the arguments after the program name. A first argument that names
// a command (commands.h) chooses it; otherwise the folder is published.
// Options come as "--name value" or "--name=value", in any order before or
// after the command's operands, and only those its row takes; "--" ends the
// options. A command whose arguments are taken as written (keygen,
// public-key) has no options and asks for help only with a lone "--help".
// A failure's text names the offending argument.
Result<Options> parseOptions(const std::vector<std::string>& args);

// The "--help" text, ending with a line end.
std::string helpText();

// The reminder of each command's form, one line each, shown after an error.
std::string usageLine();

// A host as written before ":PORT": an IPv6 address in brackets.
std::string hostForAddress(const std::string& host);

}  // namespace quorvel::server
