/* The smallest C host of the installed module: it loads the module, looks
 * up the exports by the header's function pointer types, prepares with a
 * reference folder and groups each request line of standard input. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane/plugin.h"

static void Lookup(void* handle, const char* symbol, void* function,
                   size_t size) {
  void* address = dlsym(handle, symbol);
  memcpy(function, &address, size);
}

int main(int argc, char** argv) {
#ifdef ORVANE_MODULE
  const char* module = ORVANE_MODULE;
  const char* folder = argc > 1 ? argv[1] : "";
#else
  if (argc < 3) {
    fprintf(stderr, "usage: c_host MODULE FOLDER/ < requests\n");
    return 2;
  }
  const char* module = argv[1];
  const char* folder = argv[2];
#endif
  void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 1;
  }
  /* Typed by the header's function pointer types. ISO C has no cast from
   * dlsym's object pointer to a function pointer; POSIX makes the bytes the
   * same, so they are copied. */
  CS_PluginNameFn name = NULL;
  InfoFn info = NULL;
  CS_PrepareFn prepare = NULL;
  CS_ProcessFn process = NULL;
  GetPluginFn plugin = NULL;
  Lookup(handle, "CS_PluginName", &name, sizeof name);
  Lookup(handle, "Info", &info, sizeof info);
  Lookup(handle, "CS_Prepare", &prepare, sizeof prepare);
  Lookup(handle, "CS_Process", &process, sizeof process);
  Lookup(handle, "GetPlugin", &plugin, sizeof plugin);
  if (!name || !info || !prepare || !process || !plugin) {
    fprintf(stderr, "c_host: an export is missing\n");
    return 1;
  }
  PluginInfo record;
  memset(&record, 0, sizeof record);
  info(&record);
  IProcessor* processor = plugin();
  printf("%s %s %d.%d %s\n", name(), record.pluginName, record.versionMjr,
         record.versionMnr, processor != NULL ? "processor" : "none");
  if (!prepare(folder)) {
    fprintf(stderr, "c_host: preparation failed\n");
    return 1;
  }
  static char request[1 << 16];
  static char answer[1 << 16];
  while (fgets(request, sizeof request, stdin) != NULL) {
    request[strcspn(request, "\n")] = '\0';
    const int count = process(0, request, answer, sizeof answer);
    if (count <= 0 || (size_t)count >= sizeof answer) return 1;
    printf("%s\n", answer);
  }
  return 0;
}
