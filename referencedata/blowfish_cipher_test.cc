#include "referencedata/blowfish_cipher.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Published vectors write a block as two big-endian words; the stored files
// write each word little-endian, so each 4-byte half is reversed.
Bytes ReversedHalves(const Bytes& block) {
  Bytes out(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    out[i] = block[(i / 4) * 4 + 3 - i % 4];
  }
  return out;
}

Bytes Keyed(const Bytes& key, const Bytes& data, bool encipher) {
  BlowfishCipher cipher;
  cipher.SetKey(key.data(), key.size());
  Bytes out(data.size());
  if (encipher) {
    cipher.Encipher(data.data(), out.data(), data.size());
  } else {
    cipher.Decipher(data.data(), out.data(), data.size());
  }
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(BlowfishCipherTest, PublishedVectorsHoldWithByteReversedHalves) {
  struct Case {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"zero key", "0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"all ones", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"one bit", "3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"ones", "1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"counting", "0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"descending", "FEDCBA9876543210", "0123456789ABCDEF",
       "0ACEAB0FC6A0A28D"},
      // Variable key lengths: 1, 2, 3, 8, 16 and 24 bytes, then the longest
      // key the published schedule uses.
      {"key of 1", "F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
      {"key of 2", "F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
      {"key of 3", "F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
      {"key of 8", "F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
      {"key of 16", "F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210",
       "93142887EE3BE15C"},
      {"key of 24", "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677",
       "FEDCBA9876543210", "05044B62FA52D080"},
      {"key of 56",
       "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677"
       "04689104C2FD3B2F584023641ABA61761F1F1F1F0E0E0E0EFFFFFFFFFFFFFFFF",
       "FEDCBA9876543210", "C04504012E4E1F53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key = FromHex(c.key);
    const Bytes plain = ReversedHalves(FromHex(c.plain));
    const Bytes cipher = ReversedHalves(FromHex(c.cipher));
    EXPECT_EQ(Keyed(key, plain, true), cipher);
    EXPECT_EQ(Keyed(key, cipher, false), plain);
  }
}

TEST(BlowfishCipherTest, BigEndianBlocksDoNotMatchThePublishedVector) {
  // The same vector fed in the published byte order must not come out right,
  // or the halves are not being read as little-endian words.
  EXPECT_NE(
      Keyed(FromHex("FEDCBA9876543210"), FromHex("0123456789ABCDEF"), true),
      FromHex("0ACEAB0FC6A0A28D"));
}

TEST(BlowfishCipherTest, EncipherAndDecipherRoundTripInPlace) {
  Bytes data(4096 + 24);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  const Bytes original = data;
  const Bytes key = Text("round trip key");
  BlowfishCipher cipher;
  cipher.SetKey(key.data(), key.size());
  cipher.Encipher(data.data(), data.data(), data.size());
  EXPECT_NE(data, original);
  cipher.Decipher(data.data(), data.data(), data.size());
  EXPECT_EQ(data, original);
}

TEST(BlowfishCipherTest, BlocksAreEncipheredIndependently) {
  // No chaining: equal plain blocks give equal cipher blocks, and any block
  // deciphers on its own, which is what lets files be read chunk by chunk.
  const Bytes key = Text("k");
  const Bytes plain = Text("ABCDEFGHABCDEFGHzyxwvuts");
  const Bytes enciphered = Keyed(key, plain, true);
  EXPECT_EQ(Bytes(enciphered.begin(), enciphered.begin() + 8),
            Bytes(enciphered.begin() + 8, enciphered.begin() + 16));
  EXPECT_EQ(Keyed(key, Bytes(enciphered.begin() + 16, enciphered.end()), false),
            Text("zyxwvuts"));
}

TEST(BlowfishCipherTest, PartialLengthTakesTheFollowingBytesIntoItsLastBlock) {
  const Bytes key = Text("partial");
  const Bytes plain = Text("0123456789abcdef");
  const Bytes enciphered = Keyed(key, plain, true);
  BlowfishCipher cipher;
  cipher.SetKey(key.data(), key.size());

  Bytes out(16, 0);
  cipher.Decipher(enciphered.data(), out.data(), 13);
  EXPECT_EQ(out, plain);

  Bytes untouched(16, 0x5A);
  cipher.Decipher(enciphered.data(), untouched.data(), 0);
  EXPECT_EQ(untouched, Bytes(16, 0x5A));
}

TEST(BlowfishCipherTest, SetKeyStartsAFreshSchedule) {
  const Bytes first = Text("first key");
  const Bytes second = Text("another key");
  const Bytes plain = Text("8 bytes!");
  BlowfishCipher cipher;
  cipher.SetKey(first.data(), first.size());
  cipher.SetKey(second.data(), second.size());
  Bytes out(8);
  cipher.Encipher(plain.data(), out.data(), 8);
  EXPECT_EQ(out, Keyed(second, plain, true));
}

TEST(BlowfishCipherTest, KeyIsCycledOverItsWholeLength) {
  // The schedule folds 72 key bytes in, cycling the key; a key and the same
  // key written twice therefore schedule alike, at any length, and a byte
  // past the 56th still counts.
  const Bytes plain = Text("cycling!");
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"one byte", "Q"},
      {"sixteen bytes", "0123456789abcdef"},
      {"forty bytes", std::string(40, 'a')},
      {"over fifty-six bytes",
       "The key is longer than fifty-six bytes, which is fine here"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.key[0] = static_cast<char>(c.key[0] ^ 1);  // Not all one byte.
    EXPECT_EQ(Keyed(Text(c.key), plain, true),
              Keyed(Text(c.key + c.key), plain, true));
  }
  std::string longKey(60, 'k');
  std::string otherLongKey = longKey;
  otherLongKey[58] = 'K';
  EXPECT_NE(Keyed(Text(longKey), plain, true),
            Keyed(Text(otherLongKey), plain, true));
}

}  // namespace
}  // namespace orvane
