#include "tools/serve/serving_reference.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "plugin/json_allocator.h"
#include "tools/cli/commands.h"
#include "tools/compare/compare_module.h"
#include "tools/io/json_text.h"
#include "tools/io/module_opening.h"
#include "tools/refdata/reference_fingerprint.h"

namespace orvane::serve {
namespace {

// What the shared checks print to a stream, caught as lines.
class CaughtMessages {
 public:
  CaughtMessages() : stream(open_memstream(&text, &size)) {
    if (stream == nullptr) throw std::bad_alloc();
  }
  ~CaughtMessages() {
    if (stream != nullptr) std::fclose(stream);
    std::free(text);
  }
  CaughtMessages(const CaughtMessages&) = delete;
  CaughtMessages& operator=(const CaughtMessages&) = delete;

  std::FILE* messages() const { return stream; }

  // Appends what was said, one entry a line, to `lines`.
  void MoveTo(std::vector<std::string>& lines) {
    std::fclose(stream);
    stream = nullptr;
    std::string all(text, size);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }

 private:
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = nullptr;
};

std::vector<std::string> ModeNames(const JsonDocument& document) {
  std::vector<std::string> names;
  if (document.HasParseError()) return names;
  const JsonValue* modes =
      cli::Member(document, "SpellEpisode") != nullptr
          ? cli::Member(*cli::Member(document, "SpellEpisode"), "Modes")
          : nullptr;
  if (modes == nullptr || !modes->IsArray()) return names;
  for (const JsonValue& mode : modes->GetArray()) {
    names.push_back(cli::TextOf(mode, "Name"));
  }
  return names;
}

}  // namespace

bool FetchAnswer(const PreparedReference& reference, const std::string& request,
                 uint64_t maxAnswerBytes, std::string& answer) {
  thread_local std::vector<char> buffer;
  uint64_t length = 0;
  if (reference.module.Process(request, buffer, answer, maxAnswerBytes,
                               length) == host::PluginModule::Answer::Whole) {
    return true;
  }
  answer = "{}";
  return false;
}

bool ReferenceSlot::Load(const std::string& folder,
                         std::vector<std::string>& messages) {
  std::lock_guard<std::mutex> one(loading);
  auto next = std::make_shared<PreparedReference>();
  next->folder = folder;
  CaughtMessages said;
  // A copy of its own for every folder: the module keeps one processor per
  // loaded file, and preparing the one that requests are grouped with
  // would change its tables under them.
  const bool ready =
      cli::OpenModuleCopy(origin, next->module, said.messages()) &&
      cli::PrepareModule(next->module, folder, said.messages()) &&
      !cli::RefuseDamagedReference(folder, said.messages());
  said.MoveTo(messages);
  if (!ready) return false;
  next->fingerprint = cli::ShownFingerprint(folder);
  const std::string schema = next->module.Schema();
  JsonDocument document;
  document.Parse<rapidjson::kParseIterativeFlag>(schema.c_str(), schema.size());
  next->modes = ModeNames(document);
  next->schema = document.HasParseError()
                     ? schema
                     : cli::ShownSchema(document, schema, /*compact=*/false);
  std::shared_ptr<const PreparedReference> previous;
  {
    std::lock_guard<std::mutex> lock(guard);
    previous = std::move(current);
    current = std::move(next);
  }
  // `previous` goes here unless requests still hold it; the last of them
  // closes it.
  return true;
}

std::shared_ptr<const PreparedReference> ReferenceSlot::Current() const {
  std::lock_guard<std::mutex> lock(guard);
  return current;
}

}  // namespace orvane::serve
