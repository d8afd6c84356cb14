// `orvane refdata encrypt` and `orvane refdata decrypt`: the six reference
// files between plain text and their enciphered form, with the library's own
// cipher.
//
// Enciphered files are whole 8-byte blocks, so the plain text is padded with
// quote characters, which the record reader drops. Nothing records how much
// padding was added; decrypt strips what follows the last newline when it is
// padding (ours, or the NUL bytes, blanks and block-cipher paddings other
// writers use, referencedata/load_reporter.h), and else every trailing quote
// character. The reader ignores trailing quotes (they only toggle quoting at
// the end of the data) and reads other padding as a short record that ends
// the load, so the records read are the same either way, and the original
// bytes come back exactly whenever the plain file ends with a newline.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "referencedata/blowfish_cipher.h"
#include "referencedata/encrypted_csv_reader.h"
#include "referencedata/load_reporter.h"
#include "referencedata/reference_cipher.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"
#include "tools/cli/commands.h"
#include "tools/io/output_file.h"
#include "tools/io/shown_text.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

// decrypt --allow-binary: write what deciphers even when it is not text.
bool allowBinary = false;

// False with the system's reason in `error`.
bool ReadAll(const fs::path& path, std::string& data, std::string& error) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  if (in.bad()) {
    // A folder opens, and fails only when read.
    error = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

// Writes `data` to a temporary file beside `path`; it is renamed into
// place when every file of the run is written (see Run). False after
// printing why not; nothing is then left at `path`'s place.
bool WriteAll(const fs::path& path, const std::string& data,
              ReplacingFile& out) {
  // "-" is standard output, whose failures are said when the program ends.
  if (path == "-") {
    std::fwrite(data.data(), 1, data.size(), stdout);
    return true;
  }
  std::string error;
  if (!out.Open(path.string(), error)) {
    std::fprintf(stderr, "orvane: cannot write %s: %s\n",
                 ShownText(path.string()).c_str(), error.c_str());
    return false;
  }
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), out.stream()) != data.size()) {
    std::fprintf(stderr, "orvane: cannot write %s: %s\n",
                 ShownText(path.string()).c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    out.Discard();
    return false;
  }
  return true;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Ends every line that ends with a carriage return and a line feed with the
// line feed alone; the count of those changed.
uint64_t WithLineFeedEnds(std::string& data) {
  uint64_t converted = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
      ++converted;
      continue;
    }
    data[kept++] = data[i];
  }
  data.resize(kept);
  return converted;
}

// `data` holds whole blocks.
void Decipher(std::string& data, std::string_view key) {
  BlowfishCipher cipher;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  auto* bytes = reinterpret_cast<uint8_t*>(data.data());
  cipher.Decipher(bytes, bytes, data.size());
}

bool SamePath(const fs::path& a, const fs::path& b) {
  std::error_code failure;
  return fs::equivalent(a, b, failure);
}

// The whole of `source`, which `destination` must not be. False after
// printing why not.
bool ReadSource(const fs::path& source, const fs::path& destination,
                std::string& data) {
  std::string reason;
  if (!ReadAll(source, data, reason)) {
    std::fprintf(stderr, "orvane: cannot read %s: %s\n",
                 ShownText(source.string()).c_str(), reason.c_str());
    return false;
  }
  if (SamePath(source, destination)) {
    std::fprintf(stderr, "orvane: %s would overwrite its own source\n",
                 ShownText(destination.string()).c_str());
    return false;
  }
  return true;
}

// Every target can be replaced (none is a folder or has other hard links):
// checked before any is written, so that a run that cannot replace one
// replaces none. False after naming those that cannot.
bool TargetsReplaceable(const std::vector<fs::path>& targets) {
  bool ok = true;
  for (const fs::path& target : targets) {
    std::string why;
    if (target != "-" && !ReplacingFile::Replaceable(target.string(), why)) {
      std::fprintf(stderr, "orvane: cannot write %s: %s\n",
                   ShownText(target.string()).c_str(), why.c_str());
      ok = false;
    }
  }
  if (!ok) std::fprintf(stderr, "orvane: nothing was written\n");
  return ok;
}

// One file each way. False after printing why it could not be done.
bool EncryptFile(const fs::path& source, const fs::path& destination,
                 std::string_view key, ReplacingFile& out) {
  std::string data;
  if (!ReadSource(source, destination, data)) return false;
  // Spreadsheets save tables with both; the library would keep each in a
  // field (the mark in the first record's key, the carriage return in every
  // record's last field) and answer wrongly with every one of them.
  if (data.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
    data.erase(0, kByteOrderMark.size());
    std::fprintf(stderr,
                 "orvane: %s starts with a byte order mark, which was left "
                 "out\n",
                 ShownText(source.string()).c_str());
  }
  if (const uint64_t converted = WithLineFeedEnds(data); converted > 0) {
    std::fprintf(stderr,
                 "orvane: %s has carriage-return line ends: %llu line ends "
                 "were written as line feeds alone\n",
                 ShownText(source.string()).c_str(),
                 static_cast<unsigned long long>(converted));
  }
  if (data.find('\r') != std::string::npos) {
    std::fprintf(stderr,
                 "orvane: %s has carriage returns inside its lines, which the "
                 "library keeps in their fields; run 'orvane refdata check' "
                 "on the result\n",
                 ShownText(source.string()).c_str());
  }
  if (!WriteAll(destination, EncipherReferenceText(data, key), out)) {
    return false;
  }
  return true;
}

bool DecryptFile(const fs::path& source, const fs::path& destination,
                 std::string_view key, ReplacingFile& out) {
  std::string data;
  if (!ReadSource(source, destination, data)) return false;
  bool whole = true;
  if (const std::size_t tail = data.size() % kReferenceBlock; tail != 0) {
    // The library deciphers such a tail together with whatever follows it
    // in memory, so it can only ever read as noise.
    std::fprintf(stderr,
                 "orvane: %s is not a whole number of 8-byte blocks; its "
                 "last %zu bytes cannot be deciphered and are left out\n",
                 ShownText(source.string()).c_str(), tail);
    data.resize(data.size() - tail);
    whole = false;
  }
  Decipher(data, key);
  const std::size_t lastLine = data.rfind('\n');
  const std::size_t afterLine =
      lastLine == std::string::npos ? 0 : lastLine + 1;
  if (data.size() - afterLine <= EncryptedCsvReader::kTailBytes &&
      PaddingOf(std::string_view(data).substr(afterLine)) != Padding::kNone) {
    data.resize(afterLine);
  } else {
    while (!data.empty() && data.back() == kReferencePadding) data.pop_back();
  }
  // A plain file, or one enciphered with another key, deciphers to noise
  // just as readily; that noise is not written.
  if (!allowBinary && !IsPlainText(data)) {
    std::fprintf(stderr,
                 "orvane: %s does not decipher to text: is it enciphered, "
                 "and with this key? Nothing was written (--allow-binary "
                 "writes it all the same)\n",
                 ShownText(source.string()).c_str());
    return false;
  }
  if (!WriteAll(destination, data, out)) return false;
  return whole;
}

using FileTransform = bool (*)(const fs::path&, const fs::path&,
                               std::string_view, ReplacingFile&);

// Renames every written file into place, now that all are written: an
// interrupt before this leaves the destination as it was. False after
// printing what failed.
bool CommitAll(std::vector<std::unique_ptr<ReplacingFile>>& files,
               const std::vector<fs::path>& targets) {
  bool ok = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i]->stream() == nullptr) continue;
    std::string error;
    if (!files[i]->Commit(error)) {
      std::fprintf(stderr,
                   "orvane: cannot write %s: %s; it was left as it "
                   "was\n",
                   ShownText(targets[i].string()).c_str(), error.c_str());
      ok = false;
    }
  }
  return ok;
}

// A single file goes to the destination path, or into the destination
// folder under its other name.
int RunOnFile(const std::string& source, const std::string& destination,
              std::string_view key, FileTransform transform, bool encipher) {
  std::error_code failure;
  fs::path target = destination;
  if (destination != "-" && fs::is_directory(target, failure)) {
    std::string name = fs::path(source).filename().string();
    const std::string suffix(kEncipheredSuffix);
    if (encipher) {
      name += suffix;
    } else if (name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(),
                            suffix) == 0) {
      name.resize(name.size() - suffix.size());
    }
    target /= name;
  }
  if (!TargetsReplaceable({target})) return kExitDataProblem;
  std::vector<std::unique_ptr<ReplacingFile>> files;
  files.push_back(std::make_unique<ReplacingFile>());
  bool ok = transform(source, target, key, *files.back());
  ok = CommitAll(files, {target}) && ok;
  return ok ? kExitOk : kExitDataProblem;
}

// A folder is taken as a reference folder: its six files, each into the
// destination folder under its other name.
int RunOnFolder(const std::string& source, const std::string& destination,
                std::string_view key, FileTransform transform, bool encipher) {
  std::error_code failure;
  if (destination == "-") {
    std::fprintf(stderr,
                 "orvane: %s is a folder of six files; - (standard output) "
                 "takes a single file\n",
                 ShownText(source).c_str());
    return kExitUsage;
  }
  if (fs::exists(destination, failure) &&
      !fs::is_directory(destination, failure)) {
    std::fprintf(stderr, "orvane: %s is a file, not a folder\n",
                 ShownText(destination).c_str());
    return kExitUsage;
  }
  fs::create_directories(destination, failure);
  if (failure) {
    std::fprintf(stderr, "orvane: cannot create the folder %s: %s\n",
                 ShownText(destination).c_str(), failure.message().c_str());
    return kExitDataProblem;
  }
  std::vector<fs::path> every;
  for (const ReferenceFile& file : kReferenceFiles) {
    every.push_back(fs::path(destination) /
                    std::string(encipher ? std::string_view(file.name)
                                         : PlainFileName(file)));
  }
  if (!TargetsReplaceable(every)) return kExitDataProblem;
  bool ok = true;
  std::vector<std::unique_ptr<ReplacingFile>> files;
  std::vector<fs::path> targets;
  for (const ReferenceFile& file : kReferenceFiles) {
    const std::string enciphered = file.name;
    const std::string plain(PlainFileName(file));
    const fs::path from = fs::path(source) / (encipher ? plain : enciphered);
    const fs::path to = fs::path(destination) / (encipher ? enciphered : plain);
    if (!fs::exists(from, failure)) {
      std::fprintf(stderr, "orvane: %s is missing\n",
                   ShownText(from.string()).c_str());
      ok = false;
      continue;
    }
    files.push_back(std::make_unique<ReplacingFile>());
    targets.push_back(to);
    ok = transform(from, to, key, *files.back()) && ok;
  }
  ok = CommitAll(files, targets) && ok;
  return ok ? kExitOk : kExitDataProblem;
}

int Run(const std::string& source, const std::string& destination,
        const std::string& keyText, bool encipher) {
  const std::string_view key =
      keyText.empty() ? ReferenceDataKey() : std::string_view(keyText);
  const FileTransform transform = encipher ? EncryptFile : DecryptFile;
  std::error_code failure;
  if (!fs::exists(source, failure)) {
    std::fprintf(stderr, "orvane: %s does not exist\n",
                 ShownText(source).c_str());
    return kExitDataProblem;
  }
  if (!fs::is_directory(source, failure)) {
    return RunOnFile(source, destination, key, transform, encipher);
  }
  return RunOnFolder(source, destination, key, transform, encipher);
}

}  // namespace

int RunEncrypt(const std::string& source, const std::string& destination,
               const std::string& key) {
  return Run(source, destination, key, true);
}

int RunDecrypt(const std::string& source, const std::string& destination,
               const std::string& key, bool binary) {
  allowBinary = binary;
  return Run(source, destination, key, false);
}

}  // namespace orvane::cli
