// The command line of `orvane refdata` and its commands.

#include <fstream>
#include <ios>
#include <iterator>
#include <memory>
#include <string>

#include "tools/cli/command_table.h"
#include "tools/cli/commands.h"
#include "tools/cli/shared_options.h"

namespace orvane::cli {
namespace {

// The key from a file: its bytes, without one line end after them, since
// editors add one.
std::string KeyFromFile(const std::string& path) {
  // Binary mode keeps the key's bytes as they are on platforms that translate line ends in text
  // mode.
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    throw CLI::ValidationError("--key-file", "cannot read " + path);
  }
  std::string key;
  try {
    // The iterators read the stream buffer directly, so a failed read shows up here as an
    // exception, not as a state to test on `in`.
    key.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // A folder opens, and fails only when read.
    throw CLI::ValidationError("--key-file", "cannot read " + path);
  }
  // The line feed goes first so that a Windows line end is removed whole: "abc\r\n" becomes "abc",
  // while "abc\n\n" keeps one line feed. A key whose own last byte is a line end loses it.
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  // Tested after the trimming, so a file with nothing but a line end is refused too. An empty key
  // passed on would be taken as "none given" and replaced by the built-in one.
  if (key.empty()) {
    throw CLI::ValidationError("--key-file", path + " holds no key");
  }
  return key;
}

// Both options fill the same `key`, which is held by reference and must outlive the parse. It
// stays empty when neither is given, and the commands then fall back to ReferenceDataKey().
void AddKeyOption(CLI::App& command, std::string& key) {
  CLI::Option* text =
      command
          .add_option("--key", key,
                      "Key the files are enciphered with (default: the key "
                      "this build was configured with). Other users can see "
                      "a command line: --key-file keeps the key out of it")
          ->check([](const std::string& value) {
            // For CLI11 an empty result means the value is accepted, and other text is the error
            // message.
            return value.empty() ? std::string("the key must not be empty")
                                 : std::string();
          });
  // The file is read while the command line is parsed, so a ValidationError from KeyFromFile is
  // reported like any other wrong option. The exclusion keeps one option from overwriting the
  // other's key.
  command
      .add_option_function<std::string>(
          "--key-file",
          [&key](const std::string& path) { key = KeyFromFile(path); },
          "Read the key from FILE (its bytes, without a final line end)")
      ->excludes(text);
}

// Encrypt and decrypt each get their own copy, so neither's options write into the other's.
struct CipherArguments {
  std::string source;
  std::string destination;
  std::string key;
};

}  // namespace

// Only registers the commands; the work runs in their callbacks during the parse. `exitCode` is
// captured by reference and must still exist then.
void AddRefdataCommand(CLI::App& refdataCommand, int& exitCode) {
  struct Options {
    CipherArguments encrypt;
    CipherArguments decrypt;
    bool allowBinary = false;
    CheckOptions check;
  };
  // The options write into this object after this function has returned. The callbacks hold copies
  // of the pointer, which keep it alive as long as the commands.
  auto options = std::make_shared<Options>();
  CLI::App* refdata = &refdataCommand;
  refdata->description("Encipher, decipher and check reference data.");
  refdata->footer(kExitCodes);
  refdata->require_subcommand(1);

  const char* cipherHelp[2] = {
      "Encipher plain reference files. SRC and DEST are folders (the six "
      "NAME.csv files of SRC become DEST/NAME.csv.enc) or single files. The "
      "text is padded to whole 8-byte blocks with '\"' characters, which the "
      "library's reader drops.",
      "Decipher reference files, the way encrypt enciphers them: SRC and "
      "DEST are folders (SRC/NAME.csv.enc become DEST/NAME.csv) or single "
      "files. Trailing '\"' characters, the padding, are removed; the reader "
      "ignores them, and a file that ended with a newline comes back "
      "byte for byte."};
  // `cipherHelp`, `arguments` and `names` are read with the same index, 0 for encrypt and 1 for
  // decrypt, so their order must agree.
  CipherArguments* arguments[2] = {&options->encrypt, &options->decrypt};
  const char* names[2] = {"encrypt", "decrypt"};
  for (int i = 0; i < 2; ++i) {
    CLI::App* command = refdata->add_subcommand(names[i], cipherHelp[i]);
    command->footer(kExitCodes);
    command->add_option("SRC", arguments[i]->source, "Source folder or file")
        ->required();
    command
        ->add_option("DEST", arguments[i]->destination,
                     "Destination folder or file; - writes a single file to "
                     "standard output")
        ->required();
    AddKeyOption(*command, arguments[i]->key);
  }
  refdata->get_subcommand("encrypt")->callback([options, &exitCode] {
    const CipherArguments& encrypt = options->encrypt;
    exitCode = RunEncrypt(encrypt.source, encrypt.destination, encrypt.key);
  });
  refdata->get_subcommand("decrypt")->add_flag(
      "--allow-binary", options->allowBinary,
      "Write what deciphers even when it is not text (without it such a "
      "file, plain or enciphered with another key, is refused)");
  refdata->get_subcommand("decrypt")->callback([options, &exitCode] {
    const CipherArguments& decrypt = options->decrypt;
    exitCode = RunDecrypt(decrypt.source, decrypt.destination, decrypt.key,
                          options->allowBinary);
  });

  // A shorthand for registering only; the callback below captures `options` itself, which keeps
  // the object alive.
  CheckOptions& check = options->check;
  CLI::App* checkCommand = refdata->add_subcommand(
      "check",
      "Read a reference folder the way the library does and report, with "
      "file and record number, every problem: missing files, records whose "
      "field count ends a load early, carriage-return line ends, unknown "
      "rule types, missing lists and rule ids, numbers that do not parse, "
      "and the lists and categories the modes need. Errors make preparation "
      "fail; warnings lose or change data; notes are harmless.");
  // Replaces the shared exit code text, because here the result also depends on --strict.
  checkCommand->footer(
      "\nExit codes: 0 the library prepares with the folder (and, with "
      "--strict, no warnings); 1 preparation would fail, or warnings with "
      "--strict; 2 a wrong command line.");
  checkCommand->add_option("DIR", check.folder, "The reference folder")
      ->required();
  AddKeyOption(*checkCommand, check.key);
  checkCommand->add_flag("--strict", check.strict,
                         "Fail on warnings as well as on errors");
  // The limit counts per file and kind: with 2, a third problem of one kind is only added to the
  // file's "more like the above" count.
  checkCommand->add_option(
      "--limit", check.limit,
      "Show at most this many problems of one kind per file (default 10; 0 "
      "shows all)");
  // RunCheck branches on this before it looks at the key, --strict or --limit, so the check runs
  // with the built-in key and those options do not change it.
  checkCommand->add_flag(
      "--before-grouping", check.beforeGrouping,
      "Make only the check that group makes before grouping, with its "
      "messages and exit code: 1 when group would refuse the folder");
  checkCommand->callback(
      [options, &exitCode] { exitCode = RunCheck(options->check); });
}

}  // namespace orvane::cli
