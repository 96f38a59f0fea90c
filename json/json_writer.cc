#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/numbers.h"
#include "common/utf8.h"

namespace kvmd {
namespace {

// What a byte needs inside a string: 0 copies it, kMultiByte starts (or
// wrongly continues) a UTF-8 sequence, any other value is the length of the
// escape held in text[byte].
constexpr uint8_t kMultiByte = 0xFF;

struct EscapeTables {
  std::array<uint8_t, 256> cls{};
  std::array<std::array<char, 8>, 128> text{};
};

constexpr EscapeTables makeEscapeTables() {
  EscapeTables t;
  constexpr char kHex[] = "0123456789abcdef";
  auto set = [&t](int b, std::string_view esc) {
    t.cls[b] = static_cast<uint8_t>(esc.size());
    for (size_t i = 0; i < esc.size(); ++i) t.text[b][i] = esc[i];
  };
  for (int b = 0; b < 0x20; ++b) {
    const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
    set(b, std::string_view(u, 6));
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  // HTML-safe, so that the text can be embedded in a page as it is.
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  for (int b = 0x80; b < 0x100; ++b) t.cls[b] = kMultiByte;
  return t;
}

constexpr EscapeTables kTables = makeEscapeTables();

// The most one input byte can become: an escape such as \u003c or \ufffd.
constexpr size_t kMaxPerByte = 6;
// Bytes written past the end of what is kept: whole 16-byte blocks and 8-byte
// escape entries are stored at once and then partly overwritten.
constexpr size_t kOverwrite = 16;
// Strings are escaped in pieces of this size, so a huge text does not need
// six times its size in spare room.
constexpr size_t kChunk = 4096;

// Writes the byte or UTF-8 sequence at in, which needs more than a copy, and
// returns how many input bytes it took. out has room for kMaxPerByte bytes per
// input byte taken plus kOverwrite.
inline size_t escapeOne(const unsigned char* in, const unsigned char* end, char*& out) {
  const unsigned b = in[0];
  const uint8_t cls = kTables.cls[b];
  if (cls != kMultiByte) {
    std::memcpy(out, kTables.text[b].data(), 8);
    out += cls;
    return 1;
  }
  const size_t n = utf8SequenceLength(
      std::string_view(reinterpret_cast<const char*>(in), static_cast<size_t>(end - in)));
  if (n == 0) {
    std::memcpy(out, "\\ufffd", 6);
    out += 6;
    return 1;
  }
  // U+2028 and U+2029 end a line in JavaScript.
  if (n == 3 && b == 0xE2 && in[1] == 0x80 && (in[2] & 0xFE) == 0xA8) {
    std::memcpy(out, in[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    out += 6;
    return 3;
  }
  std::memcpy(out, in, n);
  out += n;
  return n;
}

// Escapes [in, end) into out, which has room for kMaxPerByte bytes per input
// byte plus kOverwrite. Stops at or shortly after stop (a multi-byte sequence
// or a 16-byte block may run past it, never past end); returns where it
// stopped.
const unsigned char* escapeRun(const unsigned char* in, const unsigned char* stop,
                               const unsigned char* end, char*& out) {
#if defined(__SSE2__)
  // Flags every byte below 0x20 or from 0x80 up (one signed compare catches
  // both), '\\', '<' and '>' (x | 2 == '>'), '"' and '&' (x | 4 == '&').
  const __m128i k20 = _mm_set1_epi8(0x20);
  const __m128i kBackslash = _mm_set1_epi8('\\');
  const __m128i k02 = _mm_set1_epi8(0x02);
  const __m128i kAngle = _mm_set1_epi8('>');
  const __m128i k04 = _mm_set1_epi8(0x04);
  const __m128i kAmp = _mm_set1_epi8('&');
  while (in < stop && end - in >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, k20), _mm_cmpeq_epi8(v, kBackslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, k02), kAngle),
                                  _mm_cmpeq_epi8(_mm_or_si128(v, k04), kAmp)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    if (mask == 0) {
      in += 16;
      out += 16;
      continue;
    }
    if (_mm_movemask_epi8(v) != 0 || end - in < 32) {
      // Non-ASCII (or near the end): one byte or sequence, then a new block.
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      in += plain;
      out += plain;
      in += escapeOne(in, end, out);
      continue;
    }
    // Markup is dense with escapes: take all of this block's from the one
    // mask, storing each run of plain bytes that follows an escape as a
    // whole block, reloaded from where the run starts.
    unsigned pos = 0;
    do {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      out += k - pos;
      std::memcpy(out, kTables.text[in[k]].data(), 8);
      out += kTables.cls[in[k]];
      pos = k + 1;
      mask &= mask - 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos)));
    } while (mask != 0);
    out += 16 - pos;
    in += 16;
  }
#endif
  while (in < stop) {
    if (kTables.cls[*in] == 0) {
      *out++ = static_cast<char>(*in++);
    } else {
      in += escapeOne(in, end, out);
    }
  }
  return in;
}

}  // namespace

JsonWriter::JsonWriter(size_t expectedSize) {
  if (expectedSize > 0) grow(expectedSize);
}

JsonWriter::JsonWriter(std::string storage, size_t expectedSize) : buf_(std::move(storage)) {
  // All of the capacity is room to write in; none of the old text is kept.
  buf_.resize_and_overwrite(buf_.capacity(), [](char*, size_t size) { return size; });
  if (buf_.size() < expectedSize) grow(expectedSize);
}

void JsonWriter::grow(size_t n) {
  const size_t want = std::max({buf_.size() * 2, len_ + n, size_t{256}});
  // The new tail is left as it is: every byte is written before it is kept.
  buf_.resize_and_overwrite(want, [](char*, size_t size) { return size; });
}

void JsonWriter::integer(int64_t v) {
  char* out = room(20);
  len_ = static_cast<size_t>(std::to_chars(out, out + 20, v).ptr - buf_.data());
}

void JsonWriter::unsignedInteger(uint64_t v) {
  char* out = room(20);
  len_ = static_cast<size_t>(std::to_chars(out, out + 20, v).ptr - buf_.data());
}

void JsonWriter::number(double v) {
  if (!std::isfinite(v)) {
    if (!error_) {
      const char* what = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
      error_.emplace(std::string("json: unsupported value: ") + what);
    }
    return;
  }
  constexpr size_t kMax = 32;  // "-0.0000012345678901234567" and the like
  char* out = room(kMax);
  char* end;
  const double mag = std::fabs(v);
  // Every double below 2^53 is written exactly by the positional form; above,
  // where doubles are whole numbers, that form would print all the digits of
  // the binary value instead of the shortest ones.
  if (mag == 0 || (mag >= 1e-6 && mag < 9007199254740992.0)) {
    end = std::to_chars(out, out + kMax, v, std::chars_format::fixed).ptr;
  } else if (mag >= 1e-6 && mag < 1e21) {
    // Shortest digits, then padded with zeros up to the point.
    char sci[kMax];
    char* sciEnd = std::to_chars(sci, sci + kMax, v, std::chars_format::scientific).ptr;
    char* e = std::find(sci, sciEnd, 'e');
    int exp = 0;
    std::from_chars(e + 1 + (e[1] == '+'), sciEnd, exp);
    end = out;
    size_t digits = 0;
    for (char* p = sci; p < e; ++p) {
      if (*p != '.') {
        *end++ = *p;
        if (*p != '-') ++digits;
      }
    }
    if (digits > static_cast<size_t>(exp) + 1) {
      // Not a whole number; cannot happen at this magnitude.
      end = std::to_chars(out, out + kMax, v, std::chars_format::fixed).ptr;
    } else {
      end = std::fill_n(end, static_cast<size_t>(exp) + 1 - digits, '0');
    }
  } else {
    end = std::to_chars(out, out + kMax, v, std::chars_format::scientific).ptr;
    // A negative exponent below ten keeps one digit: 1e-07 becomes 1e-7.
    if (end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  len_ = static_cast<size_t>(end - buf_.data());
}

void JsonWriter::timestamp(WallTime t) {
  using namespace std::chrono;
  // Floor division, not truncation, so that instants before 1970 land on the
  // right second and day; done on seconds so that no step can overflow.
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t sub = ns % 1'000'000'000;
  if (sub < 0) {
    sub += 1'000'000'000;
    --secs;
  }
  int64_t day = secs / 86400;
  int64_t inDay = secs % 86400;
  if (inDay < 0) {
    inDay += 86400;
    --day;
  }
  const year_month_day ymd{sys_days{days{day}}};
  unsigned frac = static_cast<unsigned>(sub);

  // "\"YYYY-MM-DDTHH:MM:SS.fffffffffZ\"": nanoseconds in 64 bits span the
  // years 1677 to 2262, always four digits.
  char* const start = room(32);
  char* out = start;
  *out++ = '"';
  const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  out = writeTwoDigits(out, year / 100);
  out = writeTwoDigits(out, year % 100);
  *out++ = '-';
  out = writeTwoDigits(out, static_cast<unsigned>(ymd.month()));
  *out++ = '-';
  out = writeTwoDigits(out, static_cast<unsigned>(ymd.day()));
  *out++ = 'T';
  out = writeTwoDigits(out, static_cast<unsigned>(inDay / 3600));
  *out++ = ':';
  out = writeTwoDigits(out, static_cast<unsigned>(inDay / 60 % 60));
  *out++ = ':';
  out = writeTwoDigits(out, static_cast<unsigned>(inDay % 60));
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *out++ = '.';
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out += width;
  }
  *out++ = 'Z';
  *out++ = '"';
  len_ += static_cast<size_t>(out - start);
}

void JsonWriter::string(std::string_view s) {
  auto in = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = in + s.size();
  *room(1) = '"';
  ++len_;
  while (in < end) {
    const size_t piece = std::min(static_cast<size_t>(end - in), kChunk);
    // A run may take up to 15 plain bytes and a 4-byte sequence past its stop.
    char* const start = room(kMaxPerByte * (piece + 19) + kOverwrite);
    char* out = start;
    in = escapeRun(in, in + piece, end, out);
    len_ += static_cast<size_t>(out - start);
  }
  *room(1) = '"';
  ++len_;
}

Result<std::string> JsonWriter::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  buf_.resize(len_);
  return std::move(buf_);
}

}  // namespace kvmd
