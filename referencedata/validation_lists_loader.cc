/*
 * Fills the validation lists by giving LoadListsFile the two-column format and callbacks that
 * accept every record, insert its code and add nothing to the reporting.
 */
#include "referencedata/list_loading.h"
#include "referencedata/reference_file_loaders.h"

namespace orvane {

bool LoadValidationLists(const std::string& path, std::string_view key,
                         ValidationLists& table, LoadReporter* reporter) {
  // Empty names and values are stored like any other.
  return LoadListsFile(
      path, key, kValidationListsFile, table,
      [](const std::vector<std::string_view>&) { return true; },
      [](ValidationList& list, std::string_view code, uint64_t hash, bool) {
        // Takes the hash handed in, so it must belong to this same `code`.
        list.InsertHashed(code, hash);
      },
      [](const std::vector<std::string_view>&, ReportedLoad&) {}, reporter);
}

}  // namespace orvane
