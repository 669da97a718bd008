// options.h
//
// The publisher's command line, parsed without touching the file system or
// the network so that every case can be tested on its own.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::server {

// The port the client is built to ask at.
inline constexpr int kDefaultPort = QUORVEL_SERVER_PORT;

// Limits that keep the server up when clients misbehave.
inline constexpr int kDefaultMaxConnections = 10000;
inline constexpr int kDefaultHeaderTimeoutSeconds = 15;  // to receive a request's headers
inline constexpr int kDefaultIdleTimeoutSeconds = 60;    // without a byte either way

struct Options {
  std::string ListenHost = "0.0.0.0";  // an IPv6 address without its brackets
  int ListenPort = kDefaultPort;       // 0: any free port
  std::string RetiredFolder;           // empty: nothing is listed for removal
  std::string RedirectBase;            // empty: the bytes are served here
  std::string Folder;                  // the published folder
  int MaxConnections = kDefaultMaxConnections;
  int HeaderTimeoutSeconds = kDefaultHeaderTimeoutSeconds;
  int IdleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
  std::string AccessLog;               // a file; empty: standard error; kAccessLogOff: none
  std::string MetricsHost;             // with MetricsPort: where /metrics is served
  int MetricsPort = -1;                // -1: no metrics listener
  bool ShowHelp = false;               // --help: nothing else is checked
  bool ShowVersion = false;            // --version: nothing else is checked
};

// The --access-log value that turns the access log off.
inline constexpr char kAccessLogOff[] = "off";

// Parses the arguments after the program name. Options come as "--name value"
// or "--name=value", in any order before or after the folder; "--" ends the
// options. A failure's text names the offending argument.
Result<Options> parseOptions(const std::vector<std::string>& args);

// The "--help" text, ending with a line end.
std::string helpText();

// The one-line reminder of the form, shown after an error.
std::string usageLine();

// A host as written before ":PORT": an IPv6 address in brackets.
std::string hostForAddress(const std::string& host);

}  // namespace quorvel::server
