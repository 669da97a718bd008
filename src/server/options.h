// options.h
//
// The publisher's command line, parsed without touching the file system or
// the network so that every case can be tested on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/build_config.h"
#include "common/result.h"
#include "server/signing.h"

namespace quorvel::server {

// The first argument that chooses the export command.
inline constexpr std::string_view kExportCommand = "export";

// The port the client is built to ask at.
inline constexpr int kDefaultPort = kServerPort;

// Limits that keep the server up when clients misbehave.
inline constexpr int kDefaultMaxConnections = 10000;
inline constexpr int kDefaultHeaderTimeoutSeconds = 15;  // to receive a request's headers
inline constexpr int kDefaultIdleTimeoutSeconds = 60;    // without a byte either way

// How long a file must stay unchanged before it is listed.
inline constexpr int kDefaultSettleSeconds = 3;
// How long a cache may keep the list (and a redirect, which follows it).
inline constexpr int kDefaultListMaxAgeSeconds = 10;

struct Options {
  // What the program is asked to do: publish a folder, lay it out by digest
  // ("export": Folder into ExportFolder), or one of the key commands
  // ("keygen FILE", "public-key FILE") on KeyFile.
  enum class Command { Publish, Export, Keygen, PublicKey };
  Command Run = Command::Publish;
  std::string KeyFile;
  std::string ListenHost = "0.0.0.0";  // an IPv6 address without its brackets
  int ListenPort = kDefaultPort;       // 0: any free port
  std::string RetiredFolder;           // empty: nothing is listed for removal
  std::string RedirectBase;            // empty: the bytes are served here
  std::string Folder;                  // the published folder
  int MaxConnections = kDefaultMaxConnections;
  int HeaderTimeoutSeconds = kDefaultHeaderTimeoutSeconds;
  int IdleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
  int SettleSeconds = kDefaultSettleSeconds;
  int ListMaxAgeSeconds = kDefaultListMaxAgeSeconds;  // 0: caches revalidate every time
  std::string SigningKey;              // empty: lists are sent unsigned
  int ListValidityDays = kDefaultListValidityDays;
  std::string AccessLog;               // a file; empty: standard error; kAccessLogOff: none
  std::string MetricsHost;             // with MetricsPort: where /metrics is served
  int MetricsPort = -1;                // -1: no metrics listener
  bool ShowHelp = false;               // --help: nothing else is checked
  bool ShowVersion = false;            // --version: nothing else is checked
  std::string ExportFolder;            // Export: where the layout goes
};

// The --access-log value that turns the access log off.
inline constexpr char kAccessLogOff[] = "off";

// Parses the arguments after the program name. Options come as "--name value"
// or "--name=value", in any order before or after the folder; "--" ends the
// options. A first argument "export" chooses the export command, which takes
// only the options marked for it and two folders; "keygen" or "public-key"
// is that command, with one file after it. A failure's text names the
// offending argument.
Result<Options> parseOptions(const std::vector<std::string>& args);

// The "--help" text, ending with a line end.
std::string helpText();

// The one-line reminder of the form, shown after an error.
std::string usageLine();

// A host as written before ":PORT": an IPv6 address in brackets.
std::string hostForAddress(const std::string& host);

}  // namespace quorvel::server
