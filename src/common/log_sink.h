// log_sink.h
//
// Where a routine's events are logged: the client's removals and downloads,
// the publisher's lists, files left out and limits reached. The sink adds
// the time stamp and the line end, and must be safe to call from several
// threads at once.
#pragma once

#include <functional>
#include <string>

namespace quorvel {

using LogSink = std::function<void(const std::string& message)>;

}  // namespace quorvel
