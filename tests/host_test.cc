// Uses the built module exactly as a host does: dlopen and the exported
// functions, nothing else.

#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/plugin.h"
#include "tests/support/built_module.h"

namespace {

using orvane::testing::BuiltModule;

// A host that looks the exports up by name uses the header's function
// pointer types; each must be the type of its declaration.
static_assert(std::is_same_v<decltype(&GetVersion), GetVersionFn>);
static_assert(std::is_same_v<decltype(&GetPlugin), GetPluginFn>);
static_assert(std::is_same_v<decltype(&Info), InfoFn>);
static_assert(std::is_same_v<decltype(&CS_PluginName), CS_PluginNameFn>);
static_assert(
    std::is_same_v<decltype(&CS_ProtocolFormat), CS_ProtocolFormatFn>);
static_assert(std::is_same_v<decltype(&CS_Description), CS_DescriptionFn>);
static_assert(std::is_same_v<decltype(&CS_VersionMjr), CS_VersionMjrFn>);
static_assert(std::is_same_v<decltype(&CS_VersionMnr), CS_VersionMnrFn>);
static_assert(std::is_same_v<decltype(&CS_GetSchema), CS_GetSchemaFn>);
static_assert(std::is_same_v<decltype(&CS_Prepare), CS_PrepareFn>);
static_assert(std::is_same_v<decltype(&CS_Process), CS_ProcessFn>);

// The complete schema answer while no mode is registered. It is 86 bytes long, so the tests below
// expect a count of 87 when the NUL fits as well and 86 when the text is cut.
const char* const kEmptySchema =
    "{\"SchemaHeader\":{\"Format\":\"SpellEpisode\",\"Version\":\"1.4\"},"
    "\"SpellEpisode\":{\"Modes\":[]}}";

// The exact answer to kApcRequest while no mode is registered. It repeats the episode id "E1" from
// that request, so the two constants have to change together.
const char* const kUnknownMethod =
    "{\"Success\":false,\"Errors\":[{\"Field\":\"PLUGIN\",\"Message\":"
    "\"Unknown "
    "grouping method, please use APC/NAC\",\"Value\":\"\",\"Index\":\"\","
    "\"Section\":\"episode\"}],\"Episodes\":[{\"Id\":\"E1\",\"Success\":false}]"
    "}";

const char* const kApcRequest =
    "{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S1\",\"Episodes\":[{\"Id\":\"E1\"}]"
    "}}";

// RTLD_NOLOAD makes dlopen return a handle only if the module is already in the process, so asking
// does not load it. A handle obtained this way still counts as a reference and has to be closed,
// or the check itself would keep the module loaded.
bool ModuleIsLoaded() {
  void* handle = dlopen(ORVANE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Closing the module unloads it, whichever threads grouped with it and
// whether or not they have ended: the next load starts unprepared (a host
// reloads to start afresh, or to load a new build at the same path), and a
// thread that ends after the unload does not call into it.
TEST(HostTest, ClosingTheModuleUnloadsItAfterGrouping) {
  // The lock, the flags and the thread are declared outside the block that holds the module,
  // because the worker goes on using them after the module is closed.
  std::mutex lock;
  std::condition_variable changed;
  bool grouped = false;
  bool unloaded = false;
  std::thread worker;
  {
    BuiltModule module;
    ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR));
    EXPECT_NE(module.Process(kApcRequest), "");
    worker = std::thread([&] {
      const std::string answer = module.Process(kApcRequest);
      std::unique_lock<std::mutex> hold(lock);
      grouped = !answer.empty();
      changed.notify_all();
      // Keeps the thread alive, but outside the module, until the unload has been checked. The
      // wait releases the lock, which lets the main thread go on.
      changed.wait(hold, [&] { return unloaded; });
    });
    std::unique_lock<std::mutex> hold(lock);
    // The module may be closed only once the worker has returned from Process. At the end of the
    // block `hold` is destroyed before `module`, so the lock is already free when the module
    // closes.
    changed.wait(hold, [&] { return grouped; });
  }
  EXPECT_FALSE(ModuleIsLoaded());
  {
    // Set under the lock so that the change cannot fall between the worker's test of the flag and
    // its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> hold(lock);
    unloaded = true;
  }
  changed.notify_all();
  // The worker ends only here, after the unload, so thread-exit work that still pointed into the
  // module would crash the test.
  worker.join();

  BuiltModule again;
  EXPECT_EQ(again.Schema(), kEmptySchema);
}

TEST(HostTest, ReadsTheConstantsWithoutBuildingTheProcessor) {
  BuiltModule module;
  EXPECT_EQ(module.GetVersion(), 11);
  EXPECT_EQ(module.CS_VersionMjr(), 1);
  EXPECT_EQ(module.CS_VersionMnr(), 1);
  EXPECT_STREQ(module.CS_PluginName(), "Orvane_1819");
  EXPECT_STREQ(module.CS_ProtocolFormat(), "JSON");
  EXPECT_STREQ(module.CS_Description(), "Orvane 2018/19");

  PluginInfo info;
  // Filled with a nonzero pattern so that a field Info leaves unset cannot pass for a valid value.
  std::memset(&info, 0x5a, sizeof info);
  EXPECT_EQ(module.Info(&info), &info);
  EXPECT_EQ(info.versionMjr, 1);
  EXPECT_EQ(info.versionMnr, 1);
  EXPECT_STREQ(info.pluginName, "Orvane_1819");
  EXPECT_STREQ(info.pluginType, "Processor");
  EXPECT_STREQ(info.protocolFormat, "JSON");
  EXPECT_STREQ(info.description, "Orvane 2018/19");
  // The texts are the very constants the other exports return.
  EXPECT_EQ(info.pluginName, module.CS_PluginName());
  // EXPECT_EQ on these pointers compares addresses, whereas the EXPECT_STREQ checks above compare
  // the characters.
  EXPECT_EQ(info.description, module.CS_Description());
}

TEST(HostTest, HandsOutOneProcessor) {
  BuiltModule module;
  char buffer[128];
  EXPECT_EQ(module.CS_GetSchema(buffer, sizeof buffer), 87);
  IProcessor* first = module.GetPlugin();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(module.GetPlugin(), first);
  EXPECT_EQ(first->GetSchema(buffer, sizeof buffer), 87);
  EXPECT_STREQ(buffer, kEmptySchema);

  char viaExport[512];
  char viaPointer[512];
  const int count =
      module.CS_Process(0, kApcRequest, viaExport, sizeof viaExport);
  // The first argument differs from the call above (42 against 0), yet count and text must be the
  // same.
  EXPECT_EQ(first->Process(42, kApcRequest, viaPointer, sizeof viaPointer),
            count);
  EXPECT_STREQ(viaExport, viaPointer);
}

TEST(HostTest, UnpreparedPluginAnswersUnknownMethodAndAnEmptySchema) {
  BuiltModule module;
  EXPECT_EQ(module.Process(kApcRequest), kUnknownMethod);
  EXPECT_EQ(module.Schema(), kEmptySchema);

  char buffer[10];
  // Ten bytes hold nine characters and the NUL, while the count still gives the full 86. The
  // comparison below covers all ten bytes, so it checks the NUL too.
  EXPECT_EQ(module.CS_GetSchema(buffer, sizeof buffer), 86);
  EXPECT_EQ(std::string(buffer, sizeof buffer),
            std::string(kEmptySchema, 9) + '\0');
}

TEST(HostTest, FailedPreparationStaysUnprepared) {
  BuiltModule module;
  EXPECT_FALSE(module.CS_Prepare("/nonexistent/folder/"));
  // Without a trailing separator every file name is wrong.
  std::string folder = ORVANE_SAMPLE_DIR;
  folder.pop_back();
  EXPECT_FALSE(module.CS_Prepare(folder.c_str()));
  EXPECT_EQ(module.Process(kApcRequest), kUnknownMethod);
  EXPECT_EQ(module.Schema(), kEmptySchema);
}

TEST(HostTest, PreparedPluginListsBothModes) {
  BuiltModule module;
  ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR));
  // Prepares a second time through the interface; repeating it on a prepared module must succeed
  // as well.
  ASSERT_TRUE(module.GetPlugin()->Prepare(ORVANE_SAMPLE_DIR));
  const std::string schema = module.Schema();
  const auto apc = schema.find("{\"Name\":\"APC\",\"Description\":");
  const auto nac = schema.find("{\"Name\":\"NAC\",\"Description\":");
  ASSERT_NE(apc, std::string::npos);
  ASSERT_NE(nac, std::string::npos);
  EXPECT_LT(apc, nac);
  EXPECT_NE(module.Process(kApcRequest), kUnknownMethod);
}

TEST(HostTest, AnswersAnEmptyObjectAndRefusesSmallBuffers) {
  BuiltModule module;
  std::vector<char> buffer(300, '#');
  // The count is 3: two characters and the NUL. A null request, text that is not JSON and a
  // request without a group are all answered this way.
  EXPECT_EQ(module.CS_Process(0, nullptr, buffer.data(), 256), 3);
  EXPECT_STREQ(buffer.data(), "{}");
  EXPECT_EQ(module.CS_Process(0, "not json", buffer.data(), 256), 3);
  EXPECT_EQ(module.CS_Process(0, "{\"Spell\":{}}", buffer.data(), 256), 3);

  std::vector<char> untouched(300, '#');
  // One byte below the smallest accepted capacity of 256: the count is 0 and the buffer keeps its
  // filling.
  EXPECT_EQ(module.CS_Process(0, kApcRequest, untouched.data(), 255), 0);
  EXPECT_EQ(untouched, std::vector<char>(300, '#'));
  EXPECT_EQ(module.CS_Process(0, kApcRequest, nullptr, 1000), 0);
}

TEST(HostTest, CutsAnswersThatDoNotFitAndSaysHowLongTheyAre) {
  BuiltModule module;
  // The answer repeats the 400-character id, which makes it longer than 400 bytes, so a capacity
  // of 256 is accepted but certain to cut.
  const std::string request =
      "{\"Group\":\"X\",\"Spell\":{\"Episodes\":[{\"Id\":\"" +
      std::string(400, 'e') + "\"}]}}";
  const std::string full = module.Process(request);
  const uint64_t length = full.size();
  ASSERT_GT(length, 400u);
  // With capacity length + 1 the text and its NUL just fit. With exactly length the last character
  // gives way to the NUL. The type on 256 gives the braced list a single element type.
  for (uint64_t capacity : {length + 1, length, length - 1, uint64_t{256}}) {
    SCOPED_TRACE(capacity);
    // The extra byte lies just past the stated capacity; it must still be '#' after the call.
    std::vector<char> buffer(capacity + 1, '#');
    const int count =
        module.CS_Process(0, request.c_str(), buffer.data(), capacity);
    if (length < capacity) {
      EXPECT_EQ(count, static_cast<int>(length + 1));
      EXPECT_EQ(std::string(buffer.data()), full);
    } else {
      EXPECT_EQ(count, static_cast<int>(length));
      EXPECT_EQ(std::string(buffer.data()), full.substr(0, capacity - 1));
    }
    EXPECT_EQ(buffer[capacity], '#');
  }
}

}  // namespace
