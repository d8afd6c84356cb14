// The compiled half of group_frame: joins a round's cells into request texts,
// runs them through the module's CS_Process without the interpreter lock, and
// reads the answers into the output columns. The module is reached only
// through the address of its export, which the package hands over, so that
// the two can be upgraded apart.

// Python.h comes before every other header, as the interpreter asks.
#include <Python.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "host/answer_fetch.h"

namespace py = pybind11;

namespace orvane {
namespace {

using ProcessFunction = int (*)(int, const char*, char*, std::uint64_t);

// What the package is told of a round that did not go through.
enum class Outcome : int {
  Done = 0,
  NoAnswer = 1,
  TooLong = 2,
  // A cell the helper cannot send as it stands (a text that does not encode,
  // a value the package refuses): the package rebuilds the round itself and
  // raises the error it always raises for it, at the same cell.
  Rebuild = 3,
};

struct Rebuild {};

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
    throw Rebuild{};
  }
  return {data, static_cast<std::size_t>(size)};
}

std::string_view TextOf(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be a text");
  }
  return Utf8(value.ptr());
}

// One frame column: a cell per frame row, and the package's conversion for
// cells that are neither text nor plainly missing (it answers None for a
// missing value, a text, or a list of texts).
struct Column {
  PyObject* const* cells = nullptr;
  py::object convert;
};

// One item of the episode objects, written where its first column stands; a
// multi-valued item gathers the values of all its columns in their order.
struct Part {
  std::string key;
  bool multi = false;
  std::vector<Column> columns;
};

// A round's spells: the frame rows of each, in order, and the items to send.
struct Round {
  std::string head;
  std::vector<std::string> ids;
  std::vector<char> hasId;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> rows;
  std::vector<Part> parts;
  py::list keep;  // the arrays the cell pointers point into
};

void ReadParts(Round& round, const py::list& parts, std::size_t frameRows) {
  for (const py::handle entry : parts) {
    const auto fields = py::reinterpret_borrow<py::tuple>(entry);
    if (fields.size() != 3) {
      throw py::value_error("a part is (name, multi, columns)");
    }
    Part part;
    AppendQuoted(part.key, TextOf(fields[0], "a part's name"));
    part.key += ':';
    part.multi = fields[1].cast<bool>();
    for (const py::handle item : py::reinterpret_borrow<py::list>(fields[2])) {
      const auto pair = py::reinterpret_borrow<py::tuple>(item);
      if (pair.size() != 2) {
        throw py::value_error("a column is (cells, convert)");
      }
      const auto cells = py::reinterpret_borrow<py::array>(pair[0]);
      if (cells.dtype().kind() != 'O' || cells.ndim() != 1 ||
          static_cast<std::size_t>(cells.shape(0)) != frameRows ||
          (frameRows > 1 &&
           cells.strides(0) != static_cast<py::ssize_t>(sizeof(PyObject*)))) {
        throw py::value_error(
            "a column's cells must be a contiguous object array, one per row");
      }
      round.keep.append(cells);
      Column column;
      column.cells = static_cast<PyObject* const*>(cells.data());
      column.convert = py::reinterpret_borrow<py::object>(pair[1]);
      part.columns.push_back(std::move(column));
    }
    round.parts.push_back(std::move(part));
  }
}

// A cell's value: nothing, one text, or (from the conversion) a list.
enum class Kind : int { Missing, Text, List };

Kind Read(const Column& column, std::size_t row, std::string_view& text,
          py::object& held) {
  PyObject* cell = column.cells[row];
  if (cell == nullptr || cell == Py_None) {
    return Kind::Missing;
  }
  if (PyUnicode_Check(cell)) {
    text = Utf8(cell);
    return Kind::Text;
  }
  if (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell))) {
    return Kind::Missing;
  }
  try {
    held = column.convert(py::handle(cell));
  } catch (const py::error_already_set&) {
    throw Rebuild{};
  }
  if (held.is_none()) {
    return Kind::Missing;
  }
  if (PyUnicode_Check(held.ptr())) {
    text = Utf8(held.ptr());
    return Kind::Text;
  }
  if (PyList_Check(held.ptr())) {
    return Kind::List;
  }
  throw py::type_error(
      "a cell's conversion must give None, a text or a list of texts");
}

void AppendEpisode(std::string& out, std::string& values, const Round& round,
                   std::size_t row) {
  out += '{';
  bool first = true;
  std::string_view text;
  py::object held;
  for (const Part& part : round.parts) {
    if (!part.multi) {
      // A single-valued item has one column.
      const Kind kind = Read(part.columns.front(), row, text, held);
      if (kind == Kind::Missing) {
        continue;
      }
      if (kind == Kind::List) {
        throw Rebuild{};
      }
      out += first ? "" : ",";
      first = false;
      out += part.key;
      AppendQuoted(out, text);
      continue;
    }
    values.clear();
    for (const Column& column : part.columns) {
      const Kind kind = Read(column, row, text, held);
      if (kind == Kind::Text) {
        // An empty cell is left out, as the CSV host leaves it out.
        if (!text.empty()) {
          values += ',';
          AppendQuoted(values, text);
        }
      } else if (kind == Kind::List) {
        // A list is the item's values as written, empty texts too.
        for (const py::handle value : py::reinterpret_borrow<py::list>(held)) {
          values += ',';
          AppendQuoted(values, TextOf(value, "a value in a list"));
        }
      }
    }
    if (values.empty()) {
      continue;
    }
    out += first ? "" : ",";
    first = false;
    out += part.key;
    out += '[';
    out.append(values, 1, std::string::npos);
    out += ']';
  }
  out += '}';
}

std::string Request(const Round& round, std::size_t spell,
                    std::string& values) {
  std::string out = round.head;
  if (round.hasId[spell]) {
    out += "\"Id\":";
    out += round.ids[spell];
    out += ',';
  }
  out += "\"Episodes\":[";
  for (std::size_t at = round.offsets[spell]; at < round.offsets[spell + 1];
       ++at) {
    if (at != round.offsets[spell]) {
      out += ',';
    }
    AppendEpisode(out, values, round, round.rows[at]);
  }
  out += "]}}";
  return out;
}

// Reads a round and builds its requests under the lock; false when a cell
// needs the package's own path.
bool BuildRound(Round& round, std::vector<std::string>& requests,
                const py::str& head, const py::list& ids,
                const py::array_t<std::int64_t>& offsets,
                const py::array_t<std::int64_t>& rows, std::size_t frameRows,
                const py::list& parts) {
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
  const auto rowOf = rows.unchecked<1>();
  if (static_cast<std::size_t>(rowOf.shape(0)) != round.offsets.back()) {
    throw py::value_error(
        "rows must hold one frame row per episode of the round");
  }
  for (py::ssize_t i = 0; i < rowOf.shape(0); ++i) {
    if (rowOf(i) < 0 || static_cast<std::size_t>(rowOf(i)) >= frameRows) {
      throw py::index_error("a row is outside the frame");
    }
    round.rows.push_back(static_cast<std::size_t>(rowOf(i)));
  }
  ReadParts(round, parts, frameRows);
  try {
    round.head = std::string(TextOf(head, "the head"));
    for (const py::handle id : ids) {
      round.hasId.push_back(!id.is_none());
      round.ids.emplace_back(id.is_none() ? std::string_view()
                                          : TextOf(id, "an id"));
    }
    std::string values;
    requests.reserve(round.ids.size());
    for (std::size_t spell = 0; spell < round.ids.size(); ++spell) {
      requests.push_back(Request(round, spell, values));
    }
  } catch (const Rebuild&) {
    return false;
  }
  return true;
}

// Groups spells [first, last) of the round into `answers`; the first failure
// stops the part and is kept in `outcome`.
void GroupPart(ProcessFunction process,
               const std::vector<std::string>& requests, std::size_t first,
               std::size_t last, std::vector<std::string>& answers,
               Outcome& outcome, std::exception_ptr& failure) {
  try {
    std::vector<char> buffer;
    for (std::size_t spell = first; spell < last; ++spell) {
      const std::string& request = requests[spell];
      std::uint64_t length = 0;
      const host::Fetched fetched = host::FetchCounted(
          [&](char* room, std::uint64_t capacity) {
            return process(0, request.c_str(), room, capacity);
          },
          buffer, UINT64_MAX, length);
      if (fetched != host::Fetched::Whole) {
        outcome = fetched == host::Fetched::Uncounted ? Outcome::TooLong
                                                      : Outcome::NoAnswer;
        return;
      }
      answers[spell].assign(buffer.data(), static_cast<std::size_t>(length));
    }
  } catch (...) {
    failure = std::current_exception();
  }
}

// group_round(process, head, ids, offsets, rows, size, parts, threads) ->
// (outcome, answers): the answer texts of the round's spells in order, or
// an empty list and why there are none. Spell s is made of the frame rows
// rows[offsets[s]:offsets[s + 1]]; `size` is the frame's row count, which
// every column's cells must have.
py::tuple GroupRound(std::uintptr_t processAddress, const py::str& head,
                     const py::list& ids,
                     const py::array_t<std::int64_t>& offsets,
                     const py::array_t<std::int64_t>& rows, std::size_t size,
                     const py::list& parts, int threads) {
  if (processAddress == 0) {
    throw py::value_error("no CS_Process address");
  }
  if (threads < 1) {
    throw py::value_error("threads must be 1 or more");
  }
  const auto process = reinterpret_cast<ProcessFunction>(processAddress);
  Round round;
  std::vector<std::string> requests;
  if (!BuildRound(round, requests, head, ids, offsets, rows, size, parts)) {
    return py::make_tuple(static_cast<int>(Outcome::Rebuild), py::list());
  }

  const std::size_t spells = requests.size();
  std::vector<std::string> answers(spells);
  const auto workers = std::min<std::size_t>(static_cast<std::size_t>(threads),
                                             std::max<std::size_t>(spells, 1));
  std::vector<Outcome> outcomes(workers, Outcome::Done);
  std::vector<std::exception_ptr> failures(workers);
  {
    py::gil_scoped_release unlocked;
    const std::size_t step = (spells + workers - 1) / workers;
    std::vector<std::thread> pool;
    try {
      for (std::size_t w = 1; w < workers; ++w) {
        pool.emplace_back(GroupPart, process, std::cref(requests),
                          std::min(w * step, spells),
                          std::min((w + 1) * step, spells), std::ref(answers),
                          std::ref(outcomes[w]), std::ref(failures[w]));
      }
    } catch (...) {
      // No thread to be had: the ones started finish, then the call fails.
      failures[0] = std::current_exception();
    }
    if (!failures[0]) {
      GroupPart(process, requests, 0, std::min(step, spells), answers,
                outcomes[0], failures[0]);
    }
    for (std::thread& worker : pool) {
      worker.join();
    }
  }
  for (std::size_t w = 0; w < workers; ++w) {
    if (failures[w]) {
      std::rethrow_exception(failures[w]);
    }
    if (outcomes[w] != Outcome::Done) {
      return py::make_tuple(static_cast<int>(outcomes[w]), py::list());
    }
  }
  py::list out(spells);
  for (std::size_t spell = 0; spell < spells; ++spell) {
    out[spell] = py::bytes(answers[spell]);
  }
  return py::make_tuple(static_cast<int>(Outcome::Done), out);
}

// The requests group_round would send, for checking them against the
// package's own; None where the package must build the round itself.
py::object Requests(const py::str& head, const py::list& ids,
                    const py::array_t<std::int64_t>& offsets,
                    const py::array_t<std::int64_t>& rows, std::size_t size,
                    const py::list& parts) {
  Round round;
  std::vector<std::string> requests;
  if (!BuildRound(round, requests, head, ids, offsets, rows, size, parts)) {
    return py::none();
  }
  py::list out;
  for (const std::string& request : requests) {
    out.append(py::bytes(request));
  }
  return std::move(out);
}

// Builds the Python value of a JSON text as json.loads does: numbers from
// their own text (int, or float where it has a fraction or exponent), the
// last of two equal keys winning in the first one's place. Anything the
// package's parser might read otherwise (invalid text, a lone surrogate)
// fails the parse, and the package reads that answer itself.
class ValueBuilder {
 public:
  bool Null() { return Add(py::none()); }
  bool Bool(bool value) { return Add(py::bool_(value)); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string number(text, length);
    PyObject* value = number.find_first_of(".eE") == std::string::npos
                          ? PyLong_FromString(number.c_str(), nullptr, 10)
                          : PyFloat_FromString(py::str(number).ptr());
    return Steal(value);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Steal(
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr));
  }
  bool StartObject() { return Open(py::dict()); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    PyObject* key =
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr);
    if (key == nullptr) {
      PyErr_Clear();
      return false;
    }
    keys_.back() = py::reinterpret_steal<py::object>(key);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(py::list()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  py::object Result() { return result_; }

 private:
  bool Steal(PyObject* value) {
    if (value == nullptr) {
      PyErr_Clear();
      return false;
    }
    return Add(py::reinterpret_steal<py::object>(value));
  }
  bool Add(const py::object& value) {
    if (open_.empty()) {
      result_ = value;
      return true;
    }
    const py::object& into = open_.back();
    if (PyList_Check(into.ptr())) {
      return PyList_Append(into.ptr(), value.ptr()) == 0 || Failed();
    }
    return PyDict_SetItem(into.ptr(), keys_.back().ptr(), value.ptr()) == 0 ||
           Failed();
  }
  bool Open(const py::object& container) {
    if (!Add(container)) {
      return false;
    }
    open_.push_back(container);
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }
  static bool Failed() {
    PyErr_Clear();
    return false;
  }

  std::vector<py::object> open_;
  std::vector<py::object> keys_;
  py::object result_;
};

py::object Parse(std::string_view text) {
  ValueBuilder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  // Blanks around the value are all that may stand there, as for json.loads.
  if (!reader.Parse<rapidjson::kParseNumbersAsStringsFlag |
                    rapidjson::kParseValidateEncodingFlag>(stream, builder)) {
    return py::object();
  }
  return builder.Result();
}

// One output column in frame order: object cells, or one byte a cell.
struct Output {
  PyObject** cells = nullptr;
  bool* flags = nullptr;
};

Output OutputOf(const py::handle array, std::size_t size, bool flags) {
  auto cells = py::reinterpret_borrow<py::array>(array);
  if (cells.dtype().kind() != (flags ? 'b' : 'O') || cells.ndim() != 1 ||
      static_cast<std::size_t>(cells.shape(0)) != size || !cells.writeable() ||
      (size > 1 && cells.strides(0) != static_cast<py::ssize_t>(
                                           flags ? 1 : sizeof(PyObject*)))) {
    throw py::value_error(
        "an output must be a writable contiguous array, one cell per row");
  }
  Output out;
  if (flags) {
    out.flags = static_cast<bool*>(cells.mutable_data());
  } else {
    out.cells = static_cast<PyObject**>(cells.mutable_data());
  }
  return out;
}

void Put(const Output& output, std::size_t row, PyObject* value) {
  PyObject* const held = value == nullptr ? Py_None : value;
  Py_INCREF(held);
  PyObject* const old = output.cells[row];
  output.cells[row] = held;
  Py_XDECREF(old);
}

PyObject* Get(PyObject* object, const char* name) {
  return PyDict_GetItemString(object, name);  // borrowed, or null: absent
}

// An "Errors" member the fast path can take as it stands: absent, null or a
// list. Anything else the package reads itself, to do with it what it does.
bool ErrorsOf(PyObject* object, PyObject*& errors) {
  errors = Get(object, "Errors");
  if (errors == nullptr || errors == Py_None) {
    errors = nullptr;
    return true;
  }
  if (!PyList_Check(errors)) {
    return false;
  }
  if (PyList_GET_SIZE(errors) == 0) {
    errors = nullptr;
  }
  return true;
}

// The eight output columns of read_round, in the package's order: the
// episode's three items and success flag, its spell's two items and
// success flag, and the errors.
constexpr std::size_t kOutputColumns = 8;
using OutputColumns = Output[kOutputColumns];

// What one answer holds for all of its episodes' rows.
struct SpellAnswer {
  PyObject* answer = nullptr;
  PyObject* success = nullptr;
  PyObject* errors = nullptr;
};

// Puts `episode`'s output columns at `row`; false when the episode is not
// of the shape the fast way reads.
bool PutEpisode(const OutputColumns& columns, std::size_t row,
                PyObject* episode, const SpellAnswer& spell) {
  static const char* const kEpisodeNames[] = {
      "ServiceLine", "DominantServiceLine", "DominantNpoc"};
  static const char* const kSpellNames[] = {"DominantServiceLine",
                                            "DominantNpoc"};
  if (!PyDict_Check(episode)) {
    return false;
  }
  PyObject* const ownSuccess = Get(episode, "Success");
  PyObject* ownErrors = nullptr;
  if (ownSuccess == nullptr || !PyBool_Check(ownSuccess) ||
      !ErrorsOf(episode, ownErrors)) {
    return false;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    Put(columns[i], row, Get(episode, kEpisodeNames[i]));
  }
  columns[3].flags[row] = ownSuccess == Py_True;
  for (std::size_t i = 0; i < 2; ++i) {
    Put(columns[4 + i], row, Get(spell.answer, kSpellNames[i]));
  }
  columns[6].flags[row] = spell.success == Py_True;
  // The episode's errors, then its spell's own, in a list of its own.
  py::list errors;
  for (PyObject* const list : {ownErrors, spell.errors}) {
    if (list != nullptr) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        errors.append(py::handle(PyList_GET_ITEM(list, i)));
      }
    }
  }
  Put(columns[7], row,
      ownErrors != nullptr && spell.errors == nullptr ? ownErrors
                                                      : errors.ptr());
  return true;
}

// Puts the episodes of one answer (bytes) at the frame rows
// rows[first:last]; false when the answer is not of the shape the fast way
// reads.
bool PutAnswer(const OutputColumns& columns, const py::handle text,
               const py::detail::unchecked_reference<std::int64_t, 1>& rowOf,
               std::size_t first, std::size_t last, std::size_t size) {
  if (!PyBytes_Check(text.ptr())) {
    throw py::type_error("an answer is bytes");
  }
  const py::object answer =
      Parse({PyBytes_AS_STRING(text.ptr()),
             static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr()))});
  if (!answer || !PyDict_Check(answer.ptr())) {
    return false;
  }
  SpellAnswer spell;
  spell.answer = answer.ptr();
  spell.success = Get(answer.ptr(), "Success");
  PyObject* const episodes = Get(answer.ptr(), "Episodes");
  if (episodes == nullptr || !PyList_Check(episodes) ||
      static_cast<std::size_t>(PyList_GET_SIZE(episodes)) != last - first ||
      spell.success == nullptr || !PyBool_Check(spell.success) ||
      !ErrorsOf(answer.ptr(), spell.errors)) {
    return false;
  }
  for (std::size_t at = first; at < last; ++at) {
    const std::int64_t place = rowOf(static_cast<py::ssize_t>(at));
    if (place < 0 || static_cast<std::size_t>(place) >= size) {
      throw py::index_error("a row is outside the frame");
    }
    if (!PutEpisode(
            columns, static_cast<std::size_t>(place),
            PyList_GET_ITEM(episodes, static_cast<Py_ssize_t>(at - first)),
            spell)) {
      return false;
    }
  }
  return true;
}

// read_round(answers, rows, offsets, size, outputs) -> bool: puts each
// episode's output columns at its frame row; False, with nothing promised
// of the outputs' cells of the round, when an answer is not of the shape
// the package reads the fast way.
bool ReadRound(const py::list& answers, const py::array_t<std::int64_t>& rows,
               const py::array_t<std::int64_t>& offsets, std::size_t size,
               const py::tuple& outputs) {
  const auto bounds = offsets.unchecked<1>();
  const auto rowOf = rows.unchecked<1>();
  if (static_cast<std::size_t>(bounds.shape(0)) != answers.size() + 1 ||
      bounds(0) != 0 || bounds(bounds.shape(0) - 1) != rowOf.shape(0)) {
    throw py::value_error(
        "offsets must start at 0 and bound every answer's rows");
  }
  if (outputs.size() != kOutputColumns) {
    throw py::value_error("read_round fills the eight output columns");
  }
  OutputColumns columns;
  for (std::size_t i = 0; i < kOutputColumns; ++i) {
    columns[i] = OutputOf(outputs[i], size, i == 3 || i == 6);
  }
  for (std::size_t spell = 0; spell < answers.size(); ++spell) {
    const auto at = static_cast<py::ssize_t>(spell);
    if (bounds(at + 1) < bounds(at)) {
      throw py::value_error("offsets must not decrease");
    }
    if (!PutAnswer(columns, answers[spell], rowOf,
                   static_cast<std::size_t>(bounds(at)),
                   static_cast<std::size_t>(bounds(at + 1)), size)) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace orvane

PYBIND11_MODULE(_fast, module) {
  using namespace orvane;
  module.doc() =
      "Builds group_frame's requests and groups them without the interpreter "
      "lock";
  // Raised whenever the functions or their arguments change meaning.
  module.attr("VERSION") = 1;
  module.attr("DONE") = static_cast<int>(Outcome::Done);
  module.attr("NO_ANSWER") = static_cast<int>(Outcome::NoAnswer);
  module.attr("TOO_LONG") = static_cast<int>(Outcome::TooLong);
  module.attr("REBUILD") = static_cast<int>(Outcome::Rebuild);
  module.def("group_round", &GroupRound, py::arg("process"), py::arg("head"),
             py::arg("ids"), py::arg("offsets"), py::arg("rows"),
             py::arg("size"), py::arg("parts"), py::arg("threads") = 1);
  module.def("requests", &Requests, py::arg("head"), py::arg("ids"),
             py::arg("offsets"), py::arg("rows"), py::arg("size"),
             py::arg("parts"));
  module.def("read_round", &ReadRound, py::arg("answers"), py::arg("rows"),
             py::arg("offsets"), py::arg("size"), py::arg("outputs"));
}
