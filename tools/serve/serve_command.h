#ifndef ORVANE_TOOLS_SERVE_SERVE_COMMAND_H_
#define ORVANE_TOOLS_SERVE_SERVE_COMMAND_H_

#include <cstdint>
#include <string>

#include "tools/serve/grouping_service.h"

namespace orvane::cli {

// `orvane serve`: grouping as an HTTP service (see docs/cli.md).
struct ServeOptions {
  std::string reference;
  std::string listen = "127.0.0.1:8319";
  unsigned threads = 1;
  std::string plugin;
  // The token clients must send, read from --token-file; empty: none.
  std::string token;
  // "text" or "json".
  std::string logFormat = "text";
  serve::ServiceLimits limits;
};

// RunServe (tools/cli/commands.h) takes these, and AddServeCommand
// (tools/cli/command_table.h) declares them.

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_SERVE_SERVE_COMMAND_H_
