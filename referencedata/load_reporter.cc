/*
 * Follows one file's load for a reporter, keeping the number and starting line of the record last
 * read. Read() has to come before the other calls about a record, since they pass on the place it
 * left. When a load stops, Ended() reads on to the end of the data, for only then are the last
 * bytes known, and PaddingOf() judges what stands there after the last newline.
 */
#include "referencedata/load_reporter.h"

#include <algorithm>
#include <string>

namespace orvane {
namespace {

template <typename Text>
bool IsBlank(const std::vector<Text>& fields) {
  return fields.size() == 1 && fields[0].empty();
}

bool AllAre(std::string_view bytes, char value) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [value](char c) { return c == value; });
}

// Cipher blocks are 8 bytes, so a count padding fills at most one.
constexpr unsigned kBlock = 8;

}  // namespace

Padding PaddingOf(std::string_view tail) {
  if (tail.empty()) return Padding::kNone;
  // Filler may have any length, so fifteen NUL bytes count. None of its bytes lies in 1 to 8, so
  // it takes no tail that the count forms below would accept.
  if (std::all_of(tail.begin(), tail.end(),
                  [](char c) { return c == '\0' || c == ' ' || c == '"'; })) {
    return Padding::kFiller;
  }
  const auto last = static_cast<unsigned char>(tail.back());
  if (last >= 1 && last <= kBlock && tail.size() == last) {
    // A lone byte of value 1 fits this form and the next, and is reported as this one.
    if (AllAre(tail, tail.back())) return Padding::kCountBytes;
    if (AllAre(tail.substr(0, tail.size() - 1), '\0')) {
      return Padding::kZerosThenCount;
    }
  }
  // A lone 0x80 passes, its rest being empty. Without the cast the comparison would fail where
  // char is signed.
  if (tail.size() <= kBlock && static_cast<unsigned char>(tail[0]) == 0x80 &&
      AllAre(tail.substr(1), '\0')) {
    return Padding::kMarkerThenZeros;
  }
  return Padding::kNone;
}

void ReportedLoad::Prepare(EncryptedCsvReader& reader) { reader.KeepTail(); }

void ReportedLoad::Taken(const std::vector<std::string_view>& fields) {
  reporter->Taken(file, fields, place);
}

void ReportedLoad::Skipped(const std::vector<std::string_view>& fields,
                           SkipReason why, std::size_t column) {
  reporter->Skipped(file, fields, place, why, column);
}

void ReportedLoad::NumberChanged(const std::vector<std::string_view>& fields,
                                 NumberChange how, std::size_t column) {
  reporter->NumberChanged(file, fields, place, how, column);
}

void ReportedLoad::Opening(const EncryptedCsvReader& reader, bool opened) {
  if (opened) {
    reporter->Opened(file);
  } else {
    reporter->Unopened(file, reader.openFailure());
  }
}

void ReportedLoad::Read(const std::vector<std::string_view>& fields) {
  if (!started) {
    // A skipped header is line 1.
    started = true;
    place.line = file.skipsHeader ? 1 : 0;
  }
  ++place.record;
  place.line += linesBefore;
  linesBefore = 1;
  for (std::string_view field : fields) {
    linesBefore +=
        static_cast<uint64_t>(std::count(field.begin(), field.end(), '\n'));
  }
}

void ReportedLoad::Ended(EncryptedCsvReader& reader, unsigned fieldCount) {
  LoadEnd end;
  std::vector<std::string> ending;
  bool endingIsLast = false;
  // The file's last record, when it ends at the end of the data.
  std::vector<std::string> last;
  bool lastAtEnd = false;
  if (fieldCount > 0) {
    const std::vector<std::string_view>& fields = reader.fieldViews();
    Read(fields);
    end.place = place;
    end.fieldCount = fieldCount;
    // The views go with the next record.
    ending.assign(fields.begin(), fields.end());
    // Asked before the loop, since reading another record may change the answer.
    endingIsLast = reader.dataEnded();
    while (reader.NextRecord() != 0) {
      const std::vector<std::string_view>& after = reader.fieldViews();
      ++end.recordsAfter;
      if (reader.dataEnded()) {
        // Kept aside until the tail is known, which decides whether it counts as a record or as
        // padding.
        last.assign(after.begin(), after.end());
        lastAtEnd = true;
      } else {
        end.onlyBlankAfter = end.onlyBlankAfter && IsBlank(after);
      }
    }
  }
  // The reader has reached the end: the plain text's last bytes are known.
  const std::string_view tail = reader.lastBytes();
  const std::size_t newline = tail.rfind('\n');
  std::string_view afterNewline;
  bool known = true;
  if (newline != std::string_view::npos) {
    afterNewline = tail.substr(newline + 1);
  } else if (reader.bytesRead() <= tail.size()) {
    afterNewline = tail;
  } else {
    // The last newline lies before the tail, so only a part of what follows it is at hand and it
    // is not judged.
    known = false;
  }
  end.padding = known ? PaddingOf(afterNewline) : Padding::kNone;
  end.paddingBytes = end.padding == Padding::kNone ? 0 : afterNewline.size();
  end.endsWithLineEnd =
      known && (afterNewline.empty() || end.padding != Padding::kNone);
  // A record that is all padding: one field (padding holds no delimiter),
  // the file's last, with no newline in it.
  auto isPadding = [&end](const std::vector<std::string>& fields) {
    // The field may be shorter than the padding, as the reader drops quote characters that the
    // tail still holds.
    return end.padding != Padding::kNone && fields.size() == 1 &&
           fields[0].find('\n') == std::string::npos &&
           fields[0].size() <= end.paddingBytes;
  };
  if (endingIsLast) end.isPadding = isPadding(ending);
  if (lastAtEnd) {
    if (isPadding(last)) {
      --end.recordsAfter;
    } else {
      end.onlyBlankAfter = end.onlyBlankAfter && IsBlank(last);
    }
  }
  // These views point into `ending`, which outlives the reporter's call below.
  std::vector<std::string_view> endFields(ending.begin(), ending.end());
  if (fieldCount > 0) end.fields = &endFields;
  end.bytes = reader.bytesRead();
  reporter->Ended(file, end);
}

}  // namespace orvane
