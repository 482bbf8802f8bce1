/*
 * Converts bytes to padded Base64 text and back through OpenSSL's block functions, chunk by chunk.
 * Decoding first runs check_canonical(), whose padding count is needed again at the end to trim
 * the output. When that check fails, `out` is left untouched.
 */
#include "core/json/base64.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace korvel::json {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// OpenSSL's decoder tolerates blanks, missing padding and stray bits; the text is checked here
// first so that only the canonical form of each byte string is accepted.
bool check_canonical(std::string_view text, size_t& padding, std::string& error) {
  size_t first_pad = 0;
  padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding can stand only third or fourth in a group of four, so "A===" fails at offset 1.
      if (i % 4 < 2) {
        error = fmt::format("Invalid symbol {}, offset {}.", c, padding > 0 ? first_pad : i);
        return false;
      }
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    // A symbol after padding is blamed on the first '=': "AA=A" reports symbol 61, offset 2.
    if (padding > 0) {
      error = fmt::format("Invalid symbol {}, offset {}.", static_cast<int>('='), first_pad);
      return false;
    }
    if (symbol_value(c) < 0) {
      error = fmt::format("Invalid symbol {}, offset {}.", c, i);
      return false;
    }
  }
  if (text.size() % 4 != 0) {
    error = "Invalid padding";
    return false;
  }
  const size_t symbols = text.size() - padding;
  if (symbols % 4 != 0) {
    // The last symbol carries bits beyond the last byte; they must be zero.
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols hold 12 bits for one byte and leave 4 over; three hold 18 for two bytes and
    // leave 2. "QQ==" passes (16 & 15 is 0), "QR==" fails (17 & 15 is 1).
    const int unused_bits = symbols % 4 == 2 ? 4 : 2;
    if ((symbol_value(last) & ((1 << unused_bits) - 1)) != 0) {
      error = fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1);
      return false;
    }
  }
  return true;
}

}  // namespace

// OpenSSL's block functions take int lengths; large inputs go through in whole-quantum chunks.
constexpr size_t kChunkBytes = 3 * 16384;

std::string base64_encode(std::span<const uint8_t> bytes) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes after its text; 4 input bytes need 9
  // here and end as 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t written = 0;
  // Chunks are a multiple of 3 bytes long, so padding can arise in the last one alone.
  for (size_t at = 0; at < bytes.size(); at += kChunkBytes) {
    const size_t n = std::min(kChunkBytes, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   bytes.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

bool base64_decode(std::string_view text, Bytes& out, std::string& error) {
  size_t padding = 0;
  if (!check_canonical(text, padding, error)) return false;
  out.assign(text.size() / 4 * 3, 0);
  constexpr size_t kChunkText = kChunkBytes / 3 * 4;
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += kChunkText) {
    const size_t n = std::min(kChunkText, text.size() - at);
    const int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(text.data() + at),
                                    static_cast<int>(n));
    if (got < 0) {
      error = "Invalid padding";
      return false;
    }
    written += static_cast<size_t>(got);
  }
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off 2 leaves the
  // one real byte.
  out.resize(written - padding);
  return true;
}

}  // namespace korvel::json
