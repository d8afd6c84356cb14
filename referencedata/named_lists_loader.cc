/*
 * Loads the named lists by giving the shared list loader three callbacks: one turns the third
 * column into a number, one stores it, one reports a number that had to change.
 */
#include "referencedata/list_loading.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadNamedLists(const std::string& path, std::string_view key,
                    NamedLists& table, LoadReporter* reporter) {
  return LoadListsFile(
      path, key, kListsFile, table,
      [](const std::vector<std::string_view>& fields) {
        return fields[2].empty()
                   ? int32_t{-1}
                   : ParseReferenceInteger(fields[2]).value_or(-1);
      },
      // A value given twice keeps the number of its later record.
      [](NamedList& list, std::string_view code, uint64_t hash,
         int32_t number) { list.ValueFor(code, hash) = number; },
      [](const std::vector<std::string_view>& fields, ReportedLoad& load) {
        // An empty column becomes -1 unreported; only text that fails to parse counts as changed.
        if (!fields[2].empty() && !ParseReferenceInteger(fields[2])) {
          load.NumberChanged(fields, NumberChange::kStoredAsMinusOne, 3);
        }
      },
      reporter);
}

}  // namespace orvane
