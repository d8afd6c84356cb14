#include "referencedata/encrypted_csv_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "referencedata/reference_data.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using Records = std::vector<std::vector<std::string>>;

constexpr std::size_t kChunk = EncryptedCsvReader::kChunkSize;

CsvReaderOptions SkipHeader() {
  CsvReaderOptions options;
  options.skipHeader = true;
  return options;
}

class EncryptedCsvReaderTest
    : public ::testing::TestWithParam<EncryptedCsvReader::Deciphering> {
 protected:
  // Writes the plain text enciphered with the built-in key, reads it back
  // through a fresh reader and returns every record, as the views give it.
  // Also checks that each count matches the fields, that the strings equal
  // the views and that the reader stays exhausted.
  Records ReadBack(const std::string& plain,
                   const CsvReaderOptions& options = CsvReaderOptions(),
                   bool pad = true) {
    return ReadRaw(testing::Encipher(plain, ReferenceDataKey(), pad), options);
  }

  Records ReadRaw(const std::string& bytes,
                  const CsvReaderOptions& options = CsvReaderOptions(),
                  std::string_view key = ReferenceDataKey()) {
    const std::string path = folder.WriteRaw("file.csv.enc", bytes);
    EncryptedCsvReader reader(GetParam());
    EXPECT_TRUE(reader.Open(path, key, options));
    Records records;
    // Nothing can yield more records than the file has bytes, plus one.
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
      const unsigned count = reader.NextRecord();
      if (count == 0) break;
      const std::vector<std::string_view>& views = reader.fieldViews();
      std::vector<std::string> fields(views.begin(), views.end());
      EXPECT_EQ(count, fields.size());
      EXPECT_EQ(reader.fields(), fields);
      records.push_back(std::move(fields));
    }
    EXPECT_EQ(reader.NextRecord(), 0u);
    EXPECT_TRUE(reader.fields().empty());
    EXPECT_EQ(reader.NextRecord(), 0u);
    return records;
  }

  testing::TempFolder folder;
};

TEST_P(EncryptedCsvReaderTest, RecordSyntax) {
  struct Case {
    const char* name;
    std::string plain;
    Records records;
  } cases[] = {
      {"plain fields", "a,b,c\nd,e\n", {{"a", "b", "c"}, {"d", "e"}}},
      {"quoted delimiter", "a,\"b,c\",d\n", {{"a", "b,c", "d"}}},
      {"quote pair yields nothing", "a,\"x\"\"y\"\n", {{"a", "xy"}}},
      {"empty quotes", "\"\",a\n", {{"", "a"}}},
      {"quote inside a field toggles", "ab\"c,d\"e\n", {{"abc,de"}}},
      {"trailing delimiter", "a,b,\n", {{"a", "b", ""}}},
      {"empty line", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
      {"only delimiters", ",,\n", {{"", "", ""}}},
      {"last line without newline", "x\na,b", {{"x"}, {"a", "b"}}},
      {"last line with empty last field dropped", "x\na,", {{"x"}}},
      {"nothing after the last newline", "x\n", {{"x"}}},
      {"crlf line ends", "a,b\r\nc\r\n", {{"a", "b\r"}, {"c\r"}}},
      {"lone carriage return", "a\rb,c\n", {{"a\rb", "c"}}},
      {"quoted newline", "\"a\nb\",c\nd\n", {{"a\nb", "c"}, {"d"}}},
      {"nothing trimmed", " a , b \t\n", {{" a ", " b \t"}}},
      {"unclosed quote runs to the end", "a,\"b\nc,d\n", {{"a", "b\nc,d\n"}}},
      {"binary bytes",
       std::string("a\0b,\xff\x80\n", 7),
       {{std::string("a\0b", 3), "\xff\x80"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadBack(c.plain), c.records);
  }
}

TEST_P(EncryptedCsvReaderTest, RecordAcrossChunkBoundaryIsWhole) {
  // The second record starts a few bytes either side of the chunk boundary,
  // so in turn the boundary falls on its newline, its quotes, a quoted
  // newline, its delimiters and fields of several runs before and after it.
  const std::string second = "b,\"c\nd\",e\"f\"g,hi,\"j\"k\n";
  for (std::size_t first = kChunk - 24; first <= kChunk + 2; ++first) {
    SCOPED_TRACE(first);
    const std::string plain =
        std::string(first - 1, 'a') + "\n" + second + "f,g";
    EXPECT_EQ(ReadBack(plain), (Records{{std::string(first - 1, 'a')},
                                        {"b", "c\nd", "efg", "hi", "jk"},
                                        {"f", "g"}}));
  }
}

TEST_P(EncryptedCsvReaderTest, HugeFieldsSpanManyChunks) {
  const std::string big(3 * kChunk + 100, 'x');
  EXPECT_EQ(ReadBack("a," + big + ",b\nc\n"),
            (Records{{"a", big, "b"}, {"c"}}));
  EXPECT_EQ(ReadBack("\"" + big + "\n" + big + "\""),
            (Records{{big + "\n" + big}}));

  const std::string commas(2 * kChunk, ',');
  const Records records = ReadBack(commas + "\n");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], std::vector<std::string>(2 * kChunk + 1));
}

TEST_P(EncryptedCsvReaderTest, FileOfWholeChunksEndsAfterItsLastRecord) {
  // Sixteen bytes a line, so k chunks hold 256 * k lines and end in a newline;
  // the read after the last full chunk yields nothing.
  const std::string line = "0123456789,abcd\n";
  for (std::size_t chunks = 1; chunks <= 3; ++chunks) {
    SCOPED_TRACE(chunks);
    std::string plain;
    for (std::size_t i = 0; i < chunks * kChunk / line.size(); ++i) {
      plain += line;
    }
    ASSERT_EQ(plain.size(), chunks * kChunk);
    const Records records = ReadBack(plain, CsvReaderOptions(), false);
    ASSERT_EQ(records.size(), chunks * kChunk / line.size());
    EXPECT_EQ(records.back(), (std::vector<std::string>{"0123456789", "abcd"}));
  }

  // Whole chunks without a final newline: the last record still counts,
  // unless its last field is empty.
  std::string unterminated(kChunk - 4, 'z');
  EXPECT_EQ(ReadBack(unterminated + "\na,b", CsvReaderOptions(), false),
            (Records{{unterminated}, {"a", "b"}}));
  EXPECT_EQ(ReadBack(unterminated + "\nab,", CsvReaderOptions(), false),
            (Records{{unterminated}}));
}

TEST_P(EncryptedCsvReaderTest, SkipHeaderDiscardsUpToTheFirstNewline) {
  struct Case {
    const char* name;
    std::string plain;
    Records records;
  } cases[] = {
      {"plain header", "h1,h2\na,b\n", {{"a", "b"}}},
      {"quoted header", "\"h,1\",\"h2\"\na,b\n", {{"a", "b"}}},
      // Quotes play no part in the header: it ends at the quoted newline,
      // and the quote left open swallows the rest of the file.
      {"newline inside header quotes", "h,\"x\ny\",z\na,b\n", {{"y,z\na,b\n"}}},
      {"header of crlf file", "h\r\na\r\n", {{"a\r"}}},
      {"header only", "h1,h2\n", {}},
      {"header without newline", "h1,\"h2\"", {}},
      {"empty file", "", {}},
      {"header filling the first chunk",
       std::string(kChunk - 1, 'h') + "\na\n",
       {{"a"}}},
      {"header over three chunks",
       std::string(2 * kChunk + 5, 'h') + "\na\n",
       {{"a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadBack(c.plain, SkipHeader()), c.records);
  }
}

TEST_P(EncryptedCsvReaderTest, DelimiterAndQuoteComeFromTheOptions) {
  CsvReaderOptions options;
  options.delimiter = ';';
  options.quote = '\'';
  // Unpadded: the helper pads with double quotes, ordinary bytes here.
  EXPECT_EQ(ReadBack("a;'b;c',\"d\"\nxyz\n", options, false),
            (Records{{"a", "b;c,\"d\""}, {"xyz"}}));
}

TEST_P(EncryptedCsvReaderTest, WithoutSkipHeaderTheFirstLineIsARecord) {
  EXPECT_EQ(ReadBack("h1,h2\na,b\n"), (Records{{"h1", "h2"}, {"a", "b"}}));
}

TEST_P(EncryptedCsvReaderTest, OpenFailsForMissingFileOrEmptyKey) {
  EncryptedCsvReader missing(GetParam());
  EXPECT_FALSE(
      missing.Open(folder.path() + "absent.csv.enc", ReferenceDataKey(), {}));
  EXPECT_EQ(missing.NextRecord(), 0u);

  const std::string path = folder.WriteEnciphered("present.csv.enc", "a,b\n");
  EncryptedCsvReader noKey(GetParam());
  EXPECT_FALSE(noKey.Open(path, "", {}));
  EXPECT_EQ(noKey.NextRecord(), 0u);

  EncryptedCsvReader emptyFile(GetParam());
  EXPECT_TRUE(emptyFile.Open(folder.WriteRaw("empty.csv.enc", ""),
                             ReferenceDataKey(), {}));
  EXPECT_EQ(emptyFile.NextRecord(), 0u);
}

TEST_P(EncryptedCsvReaderTest, FolderInPlaceOfAFileDoesNotOpen) {
  for (const CsvReaderOptions& options : {CsvReaderOptions(), SkipHeader()}) {
    EncryptedCsvReader reader(GetParam());
    EXPECT_FALSE(reader.Open(folder.path(), ReferenceDataKey(), options));
    EXPECT_EQ(reader.NextRecord(), 0u);
  }
}

TEST_P(EncryptedCsvReaderTest, LengthNotAMultipleOfEightSpoilsOnlyTheTail) {
  // Fourteen bytes: the first block deciphers, the six after it do not.
  const std::string plain = "ab,cd\nefgh,ij\n";
  const Records records = ReadBack(plain, CsvReaderOptions(), false);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], (std::vector<std::string>{"ab", "cd"}));
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_NE(records[i], (std::vector<std::string>{"efgh", "ij"}));
  }

  // Shorter than one block: nothing of it is meaningful, and nothing breaks.
  ReadBack("a,b\n", CsvReaderOptions(), false);
  ReadBack("a,b\n", SkipHeader(), false);
}

TEST_P(EncryptedCsvReaderTest, TruncatedFileYieldsItsWholeBlocks) {
  const std::string enciphered =
      testing::Encipher("abc,def\nghi,jkl\nmno,pqr\n", ReferenceDataKey());
  EXPECT_EQ(ReadRaw(enciphered.substr(0, 16)),
            (Records{{"abc", "def"}, {"ghi", "jkl"}}));
  // Cut inside a block: the whole blocks before the cut survive.
  const Records records = ReadRaw(enciphered.substr(0, 19));
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(records[1], (std::vector<std::string>{"ghi", "jkl"}));
}

TEST_P(EncryptedCsvReaderTest, WrongKeyOrNoiseIsSplitAsItComes) {
  // Not detected: the bytes are split into records as they are. What counts
  // is that every byte is accounted for and nothing is read past the data.
  std::string noise;
  uint32_t state = 12345;
  for (std::size_t i = 0; i < 3 * kChunk + 13; ++i) {
    state = state * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  const std::string plain = "a,b\nc,d\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
  } cases[] = {
      {"wrong key", testing::Encipher(plain, "not the key"),
       std::string(ReferenceDataKey())},
      {"noise", noise, std::string(ReferenceDataKey())},
      {"noise with a short key", noise, "k"},
      {"noise of one block", noise.substr(0, 8), "k"},
      {"noise shorter than a block", noise.substr(0, 3), "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const CsvReaderOptions& options : {CsvReaderOptions(), SkipHeader()}) {
      const Records records = ReadRaw(c.bytes, options, c.key);
      std::size_t bytes = 0;
      for (const auto& record : records) {
        for (const auto& field : record) bytes += field.size() + 1;
      }
      EXPECT_LE(bytes, c.bytes.size() + 1);
      EXPECT_NE(records, (Records{{"a", "b"}, {"c", "d"}}));
    }
  }
}

TEST_P(EncryptedCsvReaderTest, LeftUnfinishedItStopsAtOnce) {
  // Loaders stop at the first record of the wrong shape, with most of a
  // long file unread: the reader must end without waiting for the rest.
  std::string plain;
  for (int i = 0; i < 20000; ++i)
    plain += "list,code" + std::to_string(i) + "\n";
  const std::string path = folder.WriteRaw(
      "long.csv.enc", testing::Encipher(plain, ReferenceDataKey()));
  for (int records : {0, 1, 700}) {
    EncryptedCsvReader reader(GetParam());
    ASSERT_TRUE(reader.Open(path, ReferenceDataKey(), CsvReaderOptions()));
    for (int i = 0; i < records; ++i) {
      ASSERT_EQ(reader.NextRecord(), 2u);
      EXPECT_EQ(reader.fields()[1], "code" + std::to_string(i));
    }
  }
}

// The last, partial block of a file whose length is not a multiple of the
// block is deciphered with the bytes that follow it in the reader's buffer:
// what the chunk before left there. Deciphering ahead on a thread of its own
// reads into a ring of chunks, not into that buffer, and must give the same
// records, also when the last chunk lands in a slot the ring used before.
TEST(EncryptedCsvReaderDecipheringTest, BothWaysReadATailAlike) {
  testing::TempFolder folder;
  for (const std::size_t length :
       {kChunk + 907, 2 * kChunk + 3, 17 * kChunk + 5, 20 * kChunk + 1}) {
    std::string plain;
    for (std::size_t line = 0; plain.size() < length; ++line) {
      plain += "c" + std::to_string(line % 977) + ",d" +
               std::to_string(line % 13) + "\n";
    }
    plain.resize(length);
    const std::string path = folder.WriteRaw(
        "tail.csv.enc", testing::Encipher(plain, ReferenceDataKey(), false));
    auto read = [&](EncryptedCsvReader::Deciphering where) {
      EncryptedCsvReader reader(where);
      EXPECT_TRUE(reader.Open(path, ReferenceDataKey(), CsvReaderOptions()));
      Records records;
      while (reader.NextRecord() != 0) records.push_back(reader.fields());
      return records;
    };
    const Records ahead = read(EncryptedCsvReader::Deciphering::kAhead);
    EXPECT_EQ(ahead, read(EncryptedCsvReader::Deciphering::kOnThisThread))
        << length << " bytes";
    EXPECT_GT(ahead.size(), length / 16);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deciphering, EncryptedCsvReaderTest,
    ::testing::Values(EncryptedCsvReader::Deciphering::kAhead,
                      EncryptedCsvReader::Deciphering::kOnThisThread),
    [](const ::testing::TestParamInfo<EncryptedCsvReader::Deciphering>& param) {
      return param.param == EncryptedCsvReader::Deciphering::kAhead
                 ? "Ahead"
                 : "OnThisThread";
    });

}  // namespace
}  // namespace orvane
