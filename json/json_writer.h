// A compact JSON writer for the heartbeat document. The caller writes the
// punctuation and keys as fixed fragments (",\"name\":"); the writer formats
// the values the way the panel reads them: shortest round-trip floats, RFC 3339
// UTC timestamps and HTML-safe strings in which every byte that is not valid
// UTF-8 becomes \ufffd.
//
// Everything goes into one buffer that grows geometrically and is never
// zero-filled; strings are copied in runs of plain bytes, so a document of
// several megabytes of XML costs little more than copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/wall_time.h"

namespace kvmd {

class JsonWriter {
 public:
  // expectedSize: a guess of the document's length, so that the buffer is
  // allocated once in the common case. The buffer grows beyond it if needed.
  explicit JsonWriter(size_t expectedSize = 0);
  // The same, writing into storage left by an earlier finish(): a writer used
  // over and over for pieces of similar size allocates only the first time.
  JsonWriter(std::string storage, size_t expectedSize);

  // Punctuation and keys, copied as they are.
  void raw(std::string_view text) {
    char* out = room(text.size());
    if (!text.empty()) __builtin_memcpy(out, text.data(), text.size());
    len_ += text.size();
  }

  void null() { raw("null"); }
  void integer(int64_t v);
  void unsignedInteger(uint64_t v);
  // A NaN or an infinity writes nothing and makes finish() fail with
  // "json: unsupported value: NaN" (or +Inf, -Inf).
  void number(double v);
  // "2026-12-15T05:09:25.12345Z": fraction without trailing zeros, no point
  // when it is zero.
  void timestamp(WallTime t);
  // A quoted string, escaped for embedding in HTML as well as for JSON.
  void string(std::string_view s);

  // The text, or the first unsupported value met.
  [[nodiscard]] Result<std::string> finish() &&;

 private:
  // Makes room for n more bytes after len_ and returns where they start.
  char* room(size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(size_t n);

  std::string buf_;  // storage; only [0, len_) holds the document
  size_t len_ = 0;
  std::optional<Error> error_;
};

}  // namespace kvmd
