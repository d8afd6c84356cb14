/* The smallest C host of the installed module: it loads the module, checks
 * that the header's declarations are those of the exports, prepares with a
 * reference folder and groups each request line of standard input. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane/plugin.h"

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
  /* Typed from the header, so a declaration that drifted from the export
   * would not compile where it is used. */
  __typeof__(CS_PluginName)* name =
      (__typeof__(CS_PluginName)*)dlsym(handle, "CS_PluginName");
  __typeof__(Info)* info = (__typeof__(Info)*)dlsym(handle, "Info");
  __typeof__(CS_Prepare)* prepare =
      (__typeof__(CS_Prepare)*)dlsym(handle, "CS_Prepare");
  __typeof__(CS_Process)* process =
      (__typeof__(CS_Process)*)dlsym(handle, "CS_Process");
  __typeof__(GetPlugin)* plugin =
      (__typeof__(GetPlugin)*)dlsym(handle, "GetPlugin");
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
