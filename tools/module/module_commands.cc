// `orvane info` and `orvane schema`: what the module says about itself,
// read through its exports only.

#include <cstdio>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "plugin/json_allocator.h"
#include "tools/cli/commands.h"
#include "tools/io/module_opening.h"

namespace orvane::cli {
namespace {

// A std::string must not be built from a null pointer, so a null becomes "(null)" before it is
// printed or compared. Two nulls therefore count as agreeing.
const char* Text(const char* text) { return text != nullptr ? text : "(null)"; }

void PrintRow(const char* label, const std::string& value) {
  std::printf("%-18s %s\n", label, value.c_str());
}

// Notes an export whose answer disagrees with the Info record, which a host
// could read either way.
bool Agrees(const char* exportName, const std::string& exported,
            const std::string& recorded) {
  if (exported == recorded) return true;
  std::fprintf(stderr, "orvane: %s answers \"%s\" but Info says \"%s\"\n",
               exportName, exported.c_str(), recorded.c_str());
  return false;
}

}  // namespace

int RunInfo(const std::string& plugin) {
  PluginModule module;
  if (!OpenModule(plugin, module)) return kExitDataProblem;
  PluginInfo info{};
  // The export must hand back the very pointer it was given; any other result means the record
  // cannot be relied on, and nothing is printed from it.
  if (module.Info(&info) != &info) {
    std::fprintf(stderr, "orvane: Info did not return the record it filled\n");
    return kExitDataProblem;
  }
  // The whole record is printed before the exports are compared, so a disagreement still leaves
  // the rows on standard output and shows up on stderr and in the exit code.
  PrintRow("module", module.path());
  PrintRow("plug-in name", Text(info.pluginName));
  PrintRow("plug-in type", Text(info.pluginType));
  PrintRow("protocol format", Text(info.protocolFormat));
  PrintRow("description", Text(info.description));
  PrintRow("version", std::to_string(info.versionMjr) + "." +
                          std::to_string(info.versionMnr));
  PrintRow("interface version", std::to_string(module.GetVersion()));
  bool agree = Agrees("CS_PluginName", Text(module.CS_PluginName()),
                      Text(info.pluginName));
  // Agrees stands to the left of && so that it runs even when an earlier export disagreed. With
  // the operands the other way round, only the first mismatch would be reported.
  agree = Agrees("CS_ProtocolFormat", Text(module.CS_ProtocolFormat()),
                 Text(info.protocolFormat)) &&
          agree;
  agree = Agrees("CS_Description", Text(module.CS_Description()),
                 Text(info.description)) &&
          agree;
  agree = Agrees("CS_VersionMjr", std::to_string(module.CS_VersionMjr()),
                 std::to_string(info.versionMjr)) &&
          agree;
  agree = Agrees("CS_VersionMnr", std::to_string(module.CS_VersionMnr()),
                 std::to_string(info.versionMnr)) &&
          agree;
  return agree ? kExitOk : kExitDataProblem;
}

std::string VersionText(const std::string& toolVersion) {
  std::string text = "orvane " + toolVersion;
  PluginModule module;
  // The reason a module could not be opened is dropped here, since the version text is complete
  // without one.
  std::string ignored;
  PluginInfo info{};
  // Without a module the tool still has its version.
  if (!module.Open(ModulePath(""), ignored) || module.Info(&info) != &info) {
    return text;
  }
  return text + "\nmodule " + module.path() + ": " + Text(info.pluginName) +
         " " + std::to_string(info.versionMjr) + "." +
         std::to_string(info.versionMnr);
}

int RunSchema(const std::string& plugin, const std::string& reference,
              bool compact) {
  PluginModule module;
  if (!OpenModule(plugin, module)) return kExitDataProblem;
  // Preparation has to come before the schema is read, because an unprepared module lists no
  // modes. With an empty reference the step is skipped and the schema is read as it stands.
  if (!reference.empty() && !PrepareModule(module, reference)) {
    return kExitDataProblem;
  }
  const std::string schema = module.Schema();
  if (schema.empty()) {
    std::fprintf(stderr, "orvane: the module wrote no schema\n");
    return kExitDataProblem;
  }
  JsonDocument document;
  // The document is parsed even for compact output, so text that is not valid JSON gives a data
  // problem in both forms.
  document.Parse(schema.c_str(), schema.size());
  if (document.HasParseError()) {
    // Shown as it came, so nothing the module said is hidden.
    std::printf("%s\n", schema.c_str());
    std::fprintf(stderr, "orvane: the schema is not valid JSON (%s at %zu)\n",
                 rapidjson::GetParseError_En(document.GetParseError()),
                 document.GetErrorOffset());
    return kExitDataProblem;
  }
  std::printf("%s\n", ShownSchema(document, schema, compact).c_str());
  return kExitOk;
}

std::string ShownSchema(const JsonDocument& document, const std::string& schema,
                        bool compact) {
  // Compact output is the module's own text, untouched. The indented form is written anew from the
  // parsed document, so its white space and escapes are the writer's and not the module's.
  if (compact) return schema;
  using Text =
      rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ThrowingJsonAllocator>;
  Text text;
  rapidjson::PrettyWriter<Text, rapidjson::UTF8<>, rapidjson::UTF8<>,
                          ThrowingJsonAllocator>
      writer(text);
  writer.SetIndent(' ', 2);
  document.Accept(writer);
  return std::string(text.GetString(), text.GetSize());
}

}  // namespace orvane::cli
