#ifndef ORVANE_PLUGIN_SCHEMA_WRITER_H_
#define ORVANE_PLUGIN_SCHEMA_WRITER_H_

#include <cstdint>

#include "plugin/processor.h"

namespace orvane {

// Writes the schema document for the modes of `modes`, in map order, into
// the host's buffer, and returns the count as Process does (with no minimum
// capacity; a null buffer or capacity 0 writes nothing and returns the
// length).
int WriteSchema(const ModeMap& modes, char* buffer, uint64_t capacity);

}  // namespace orvane

#endif  // ORVANE_PLUGIN_SCHEMA_WRITER_H_
