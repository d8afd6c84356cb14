// The compiled half of group_frame: joins a round's cells into request texts
// and runs them through the module's CS_Process without the interpreter
// lock. The module is reached only through the address of its export, which
// the package hands over, so that the two can be upgraded apart.

#include <Python.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using ProcessFunction = int (*)(int, const char*, char*, std::uint64_t);

// The module refuses smaller buffers; most answers fit in the first one.
constexpr std::size_t kMinimumCapacity = 256;
constexpr std::size_t kFirstCapacity = std::size_t{1} << 16;
// Counts saturate here: an answer this long cannot be told from a longer one.
constexpr int kCountLimit = 2147483647;

// What the package is told of a round that did not go through.
enum Outcome : int {
  kDone = 0,
  kNoAnswer = 1,
  kTooLong = 2,
  kNotUnicode = 3,
};

// Thrown while reading cells when a text does not encode as UTF-8; the
// package then rebuilds the round itself, which says which text it was.
struct NotUnicode {};

// The same escaping as the package's own JSON writer, so that both build the
// same bytes: non-ASCII text is kept as it is.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string_view Utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    throw NotUnicode{};
  }
  return {data, static_cast<std::size_t>(size)};
}

std::string_view TextOf(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be a text");
  }
  return Utf8(value.ptr());
}

// One item of the episode objects: a single-valued item has one quoted text
// per row; a multi-valued one the row's quoted values, each after a comma.
// An empty cell leaves the item out of that row.
struct Part {
  std::string key;
  bool multi = false;
  std::vector<std::string> cells;
};

// Requests of one round, built from the cells read under the lock.
struct Round {
  std::string head;
  std::vector<std::string> ids;
  std::vector<char> has_id;
  std::vector<std::size_t> offsets;
  std::vector<Part> parts;
  std::size_t size = 0;
};

void ReadColumns(Round& round, const py::list& columns) {
  std::unordered_map<std::string, std::size_t> multi_parts;
  for (const py::handle column : columns) {
    const auto entry = py::reinterpret_borrow<py::tuple>(column);
    if (entry.size() != 4) {
      throw py::value_error("a column is (name, multi, rows, texts)");
    }
    const std::string name(TextOf(entry[0], "a column name"));
    const bool multi = entry[1].cast<bool>();
    const auto rows =
        entry[2]
            .cast<py::array_t<std::int64_t,
                              py::array::c_style | py::array::forcecast>>();
    const auto texts = py::reinterpret_borrow<py::list>(entry[3]);
    if (rows.ndim() != 1 ||
        static_cast<std::size_t>(rows.shape(0)) != texts.size()) {
      throw py::value_error("a column's rows and texts differ in length");
    }
    std::size_t index = round.parts.size();
    if (multi) {
      const auto found = multi_parts.find(name);
      if (found != multi_parts.end()) {
        index = found->second;
      } else {
        multi_parts.emplace(name, index);
      }
    }
    if (index == round.parts.size()) {
      Part part;
      AppendQuoted(part.key, name);
      part.key += ':';
      part.multi = multi;
      part.cells.resize(round.size);
      round.parts.push_back(std::move(part));
    }
    Part& part = round.parts[index];
    const std::int64_t* row_of = rows.data();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::int64_t row = row_of[i];
      if (row < 0 || static_cast<std::size_t>(row) >= round.size) {
        throw py::index_error("a column names a row outside the round");
      }
      const auto at = static_cast<std::size_t>(row);
      const py::handle text = texts[i];
      std::string& cell = part.cells[at];
      if (!multi) {
        cell.clear();
        AppendQuoted(cell, TextOf(text, "a single-valued cell"));
      } else if (PyList_Check(text.ptr())) {
        // A list is the item's values as written, empty texts too.
        for (const py::handle value : py::reinterpret_borrow<py::list>(text)) {
          cell += ',';
          AppendQuoted(cell, TextOf(value, "a value in a list"));
        }
      } else {
        const std::string_view value = TextOf(text, "a multi-valued cell");
        // An empty cell is left out, as the CSV host leaves it out.
        if (!value.empty()) {
          cell += ',';
          AppendQuoted(cell, value);
        }
      }
    }
  }
}

void AppendEpisode(std::string& out, const Round& round, std::size_t row) {
  out += '{';
  bool first = true;
  for (const Part& part : round.parts) {
    if (part.cells[row].empty()) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    first = false;
    out += part.key;
    if (part.multi) {
      out += '[';
      out.append(part.cells[row], 1, std::string::npos);
      out += ']';
    } else {
      out += part.cells[row];
    }
  }
  out += '}';
}

std::string Request(const Round& round, std::size_t spell) {
  std::string out = round.head;
  if (round.has_id[spell]) {
    out += "\"Id\":";
    out += round.ids[spell];
    out += ',';
  }
  out += "\"Episodes\":[";
  for (std::size_t row = round.offsets[spell]; row < round.offsets[spell + 1];
       ++row) {
    if (row != round.offsets[spell]) {
      out += ',';
    }
    AppendEpisode(out, round, row);
  }
  out += "]}}";
  return out;
}

// Groups spells [first, last) of the round into `answers`; the first failure
// stops the part and is kept in `outcome`.
void GroupPart(ProcessFunction process, const Round& round, std::size_t first,
               std::size_t last, std::vector<std::string>& answers,
               int& outcome, std::exception_ptr& failure) {
  try {
    std::vector<char> buffer(kFirstCapacity);
    for (std::size_t spell = first; spell < last; ++spell) {
      const std::string request = Request(round, spell);
      while (true) {
        const std::size_t capacity = buffer.size();
        const int count = process(0, request.c_str(), buffer.data(), capacity);
        if (count <= 0) {
          outcome = kNoAnswer;
          return;
        }
        const auto length = static_cast<std::size_t>(count);
        if (length < capacity) {
          answers[spell].assign(buffer.data(), length - 1);
          break;
        }
        if (count >= kCountLimit) {
          outcome = kTooLong;
          return;
        }
        // The count is the answer's full length: ask again with room for it
        // and its NUL.
        buffer.assign(std::max(length + 1, kMinimumCapacity), '\0');
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
}

// Reads a round's spells and cells under the lock; false when a text does
// not encode.
bool ReadRound(Round& round, const py::str& head, const py::list& ids,
               const py::array_t<std::int64_t>& offsets,
               const py::list& columns) {
  const auto bounds = offsets.unchecked<1>();
  if (bounds.shape(0) < 1 ||
      static_cast<std::size_t>(bounds.shape(0)) != ids.size() + 1 ||
      bounds(0) != 0) {
    throw py::value_error("offsets must start at 0 and bound every spell");
  }
  for (py::ssize_t i = 0; i < bounds.shape(0); ++i) {
    if (i > 0 && bounds(i) < bounds(i - 1)) {
      throw py::value_error("offsets must not decrease");
    }
    round.offsets.push_back(static_cast<std::size_t>(bounds(i)));
  }
  round.size = round.offsets.back();
  try {
    round.head = std::string(TextOf(head, "the head"));
    for (const py::handle id : ids) {
      round.has_id.push_back(!id.is_none());
      round.ids.emplace_back(id.is_none() ? std::string_view()
                                          : TextOf(id, "an id"));
    }
    ReadColumns(round, columns);
  } catch (const NotUnicode&) {
    return false;
  }
  return true;
}

// group_round(process, head, ids, offsets, columns, threads) ->
// (outcome, answers): the answer texts of the round's spells in order, or
// an empty list and why there are none.
py::tuple GroupRound(std::uintptr_t process_address, const py::str& head,
                     const py::list& ids,
                     const py::array_t<std::int64_t>& offsets,
                     const py::list& columns, int threads) {
  if (process_address == 0) {
    throw py::value_error("no CS_Process address");
  }
  if (threads < 1) {
    throw py::value_error("threads must be 1 or more");
  }
  const auto process = reinterpret_cast<ProcessFunction>(process_address);
  Round round;
  if (!ReadRound(round, head, ids, offsets, columns)) {
    return py::make_tuple(static_cast<int>(kNotUnicode), py::list());
  }

  const std::size_t spells = round.ids.size();
  std::vector<std::string> answers(spells);
  const auto workers = std::min<std::size_t>(static_cast<std::size_t>(threads),
                                             std::max<std::size_t>(spells, 1));
  std::vector<int> outcomes(workers, kDone);
  std::vector<std::exception_ptr> failures(workers);
  {
    py::gil_scoped_release unlocked;
    const std::size_t step = (spells + workers - 1) / workers;
    std::vector<std::thread> pool;
    for (std::size_t w = 1; w < workers; ++w) {
      pool.emplace_back(GroupPart, process, std::cref(round),
                        std::min(w * step, spells),
                        std::min((w + 1) * step, spells), std::ref(answers),
                        std::ref(outcomes[w]), std::ref(failures[w]));
    }
    GroupPart(process, round, 0, std::min(step, spells), answers, outcomes[0],
              failures[0]);
    for (std::thread& worker : pool) {
      worker.join();
    }
  }
  for (std::size_t w = 0; w < workers; ++w) {
    if (failures[w]) {
      std::rethrow_exception(failures[w]);
    }
    if (outcomes[w] != kDone) {
      return py::make_tuple(outcomes[w], py::list());
    }
  }
  py::list out(spells);
  for (std::size_t spell = 0; spell < spells; ++spell) {
    out[spell] = py::bytes(answers[spell]);
  }
  return py::make_tuple(static_cast<int>(kDone), out);
}

// The requests group_round would send, for checking them against the
// package's own.
py::list Requests(const py::str& head, const py::list& ids,
                  const py::array_t<std::int64_t>& offsets,
                  const py::list& columns) {
  Round round;
  if (!ReadRound(round, head, ids, offsets, columns)) {
    throw py::value_error("a text is not valid Unicode");
  }
  py::list out;
  for (std::size_t spell = 0; spell + 1 < round.offsets.size(); ++spell) {
    out.append(py::bytes(Request(round, spell)));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_fast, module) {
  module.doc() =
      "Builds group_frame's requests and groups them without the interpreter "
      "lock";
  // Raised whenever the functions or their arguments change meaning.
  module.attr("VERSION") = 1;
  module.attr("DONE") = static_cast<int>(kDone);
  module.attr("NO_ANSWER") = static_cast<int>(kNoAnswer);
  module.attr("TOO_LONG") = static_cast<int>(kTooLong);
  module.attr("NOT_UNICODE") = static_cast<int>(kNotUnicode);
  module.def("group_round", &GroupRound, py::arg("process"), py::arg("head"),
             py::arg("ids"), py::arg("offsets"), py::arg("columns"),
             py::arg("threads") = 1);
  module.def("requests", &Requests, py::arg("head"), py::arg("ids"),
             py::arg("offsets"), py::arg("columns"));
}
