// http_headers.h
//
// The raw header lines of a transfer as an HTTP backend that sees them one
// by one (libcurl) reads them: where each response's block starts and ends,
// its status line, its signature header, and whether it is a redirect. A
// transfer may carry several blocks (redirects, interim 1xx responses); only
// the last one's counts.
// Plain record and free functions; one record per transfer, one thread.
#pragma once

#include <string_view>

#include "sync/http_client.h"

namespace quorvel::sync {

struct HeaderBlocks {
  HttpStatus Current;        // the status line of the block being read
  bool HeadersDone = false;  // that block has ended
  bool BlockStart = true;    // the next line opens a block
  bool HasLocation = false;  // that block names a redirect target
};

// Takes one header line, with or without its line end.
void readHeaderLine(HeaderBlocks& blocks, std::string_view line);

// The block that ended belongs to the final response: not an interim 1xx
// one, and not a redirect the backend goes on to follow.
bool finalHeadersDone(const HeaderBlocks& blocks);

}  // namespace quorvel::sync
