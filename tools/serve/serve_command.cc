/*
 * Declares the command line of the HTTP service and runs it. AddServeCommand binds each option to
 * a shared ServeOptions that parsing fills in; the command's callback then hands it to RunServe,
 * which opens the module, binds the address and blocks until the service stops. Problems with an
 * option's value surface during parsing, before the module is opened.
 */
#include "tools/serve/serve_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ios>
#include <iterator>
#include <memory>
#include <thread>

#include "tools/cli/command_table.h"
#include "tools/cli/commands.h"
#include "tools/cli/shared_options.h"
#include "tools/io/module_opening.h"
#include "tools/serve/request_log.h"
#include "tools/serve/service_metrics.h"
#include "tools/serve/serving_reference.h"

namespace orvane::cli {
namespace {

// The token of a --token-file: its bytes without one final line end, which
// editors add. It is sent in a header, so it must be one word of visible
// ASCII.
std::string TokenFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string token;
  // The catch serves both the failure thrown here for a file that does not open and one the stream
  // buffer throws while reading, so both reach the user as the same option error.
  try {
    if (!in.is_open()) throw std::ios_base::failure("cannot open");
    token.assign(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    throw CLI::ValidationError("--token-file", "cannot read " + path);
  }
  // The line feed goes first, then a carriage return before it, so "abc\r\n" gives "abc". Only one
  // line end is removed: "abc\n\n" keeps a line feed and is refused by the check for visible
  // characters.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) {
    throw CLI::ValidationError("--token-file", path + " holds no token");
  }
  // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they are below the
  // lower bound, otherwise above the upper one.
  const bool visible = std::all_of(token.begin(), token.end(),
                                   [](char c) { return c > 0x20 && c < 0x7f; });
  if (!visible) {
    throw CLI::ValidationError(
        "--token-file",
        path +
            " must hold one word of visible ASCII (no spaces or line "
            "ends inside it)");
  }
  return token;
}

}  // namespace

void AddServeCommand(CLI::App& command, int& exitCode) {
  // The options are bound by reference and used after this function returns, so the lambdas stored
  // in the command share ownership of them. `exitCode` is captured by reference and has to outlive
  // the parsing.
  auto options = std::make_shared<ServeOptions>();
  // hardware_concurrency may return 0 when the number is not known; the service needs at least one
  // thread.
  options->threads = std::max(1u, std::thread::hardware_concurrency());
  CLI::App* serve = &command;
  serve->description(
      "Group spells sent over HTTP: POST /v1/group (one request as "
      "application/json, or one a line as application/x-ndjson), GET "
      "/v1/schema, GET /v1/health, POST /v1/reference to serve another "
      "folder without losing a request, GET /metrics.");
  serve->footer(
      "\nAnswers are byte for byte what `orvane group` writes for the same "
      "lines. SIGTERM stops taking connections, answers what is under way "
      "and exits 0; SIGHUP prepares the folder being served again. One line "
      "per request goes to stderr.\n\nExit codes: 0 "
      "stopped by SIGTERM or SIGINT; 1 the module cannot be loaded, the "
      "address cannot be bound or the first folder cannot be served; 2 a "
      "wrong command line.");
  serve
      ->add_option("--reference", options->reference,
                   "The folder of the six enciphered reference files to "
                   "serve first")
      ->required();
  serve->add_option("--listen", options->listen,
                    "HOST:PORT to listen on (default 127.0.0.1:8319; "
                    "[::1]:PORT for IPv6; port 0 takes a free one, which the "
                    "first line on stderr names). Give 0.0.0.0:PORT only "
                    "behind a token or a firewall");
  serve
      ->add_option("--threads", options->threads,
                   "Threads that read requests and group them (default: "
                   "the number of cores)")
      ->check(CLI::Range(1u, 1024u));
  AddPluginOption(*serve, options->plugin);
  // The file is read while the command line is parsed, so an unusable one is reported as a wrong
  // option. Only the token is kept, not the path, and later changes to the file have no effect on
  // a running service.
  serve->add_option_function<std::string>(
      "--token-file",
      [options](const std::string& path) {
        options->token = TokenFromFile(path);
      },
      "Every request but GET /v1/health must then carry Authorization: "
      "Bearer TOKEN, TOKEN being the file's one word (401 otherwise)");
  serve
      ->add_option("--max-body-bytes", options->limits.maxBodyBytes,
                   "The longest JSON body, and the longest line of an "
                   "NDJSON body, taken (default 8388608, 8 MiB): a longer "
                   "body is answered 413 unread, a longer line {}")
      ->check(CLI::Range(uint64_t{256}, uint64_t{1} << 32));
  serve
      ->add_option("--max-answer-bytes", options->limits.maxAnswerBytes,
                   "The longest answer taken for one request (default "
                   "67108864, 64 MiB); a longer one is answered {}, as "
                   "`orvane group` does")
      ->check(CLI::Range(uint64_t{256}, uint64_t{2147483646}));
  serve
      ->add_option("--max-connections", options->limits.maxConnections,
                   "Connections open at once (default 256); more are "
                   "answered 503 with Retry-After and closed")
      ->check(CLI::Range(1u, 100000u));
  serve
      ->add_option("--max-queued", options->limits.maxQueued,
                   "Requests read whole and waiting for a thread (default "
                   "64); more are answered 503 with Retry-After")
      ->check(CLI::Range(1u, 100000u));
  // Seconds become whole milliseconds with the rest cut off: 2.5 gives 2500. The range is checked
  // before this function is called, so the cast sees at most 3600000, and the lower bound of 0.1
  // keeps the timeout from becoming zero.
  serve
      ->add_option_function<double>(
          "--timeout",
          [options](double seconds) {
            options->limits.timeout =
                std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
          },
          "Seconds a client may take to send a request's header, each part of "
          "its body, or to take each part of an answer, and that an idle "
          "connection is kept (default 30)")
      ->check(CLI::Range(0.1, 3600.0));
  // Zero is allowed here, unlike for the timeout: the grace timer then expires at once and
  // connections still open are closed without waiting.
  serve
      ->add_option_function<double>(
          "--shutdown-grace",
          [options](double seconds) {
            options->limits.shutdownGrace =
                std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
          },
          "After SIGTERM, seconds the requests under way may take before their "
          "connections are closed (default 60)")
      ->check(CLI::Range(0.0, 86400.0));
  serve
      ->add_option("--log-format", options->logFormat,
                   "text (default) or json: one object a line, for "
                   "machines")
      ->check(CLI::IsMember({"text", "json"}));
  // Runs once the options have been parsed, and returns only when the service has ended.
  serve->callback([options, &exitCode] { exitCode = RunServe(*options); });
}

int RunServe(const ServeOptions& options) {
  serve::RequestLog log(options.logFormat == "json");
  PluginModule origin;
  if (!OpenModule(options.plugin, origin)) return kExitDataProblem;
  // The service refers to the slot, the metrics and the log without owning them. Locals are
  // destroyed in reverse order, so declaring it after them makes it go first; keep that order.
  serve::ReferenceSlot slot(origin);
  serve::ServiceMetrics metrics;
  serve::GroupingService service(slot, metrics, log, options.limits,
                                 options.token);
  std::string error;
  // Binding comes before Run, so an address that cannot be had ends the command before any
  // reference folder is prepared.
  if (!service.Listen(options.listen, error)) {
    std::fprintf(stderr, "orvane: %s\n", error.c_str());
    return kExitDataProblem;
  }
  return service.Run(options.threads, options.reference);
}

}  // namespace orvane::cli
