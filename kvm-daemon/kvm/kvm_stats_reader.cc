#include "kvm-daemon/kvm/kvm_stats_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/go_format.h"
#include "common/text.h"
#include "common/utf8.h"

namespace kvmd {

namespace {

using json = nlohmann::json;

// The reader follows the document as the parser walks it, so it keeps the
// tool's order and sees every duplicate key (the later one wins). Only the
// listed keys are looked at; anything else is skipped whole, nested or not.
class StatsReader final : public json::json_sax_t {
 public:
  explicit StatsReader(KVMStatsDocument& out) : out_(out) {}

  // Set when the reader itself refused the document (wrong kind of value).
  const std::optional<std::string>& refusal() const { return refusal_; }
  // True once the whole top-level value has been read.
  bool documentDone() const { return where_ == Where::kDone; }

  bool null() override { return value(Kind::kNull); }
  bool boolean(bool) override { return value(Kind::kBoolean); }
  bool number_integer(number_integer_t v) override {
    Value val{Kind::kNumber};
    val.integer = v;
    val.number = static_cast<double>(v);
    return value(val);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value val{Kind::kNumber};
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      val.integer = static_cast<int64_t>(v);
    } else {
      val.literal = std::to_string(v);
    }
    val.number = static_cast<double>(v);
    return value(val);
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    // An integer literal beyond 64 bits also arrives here, so for
    // "interval_seconds" the rule is simply: a float event is never an int64.
    Value val{Kind::kNumber};
    val.number = v;
    val.literal = literal;
    val.finite = std::isfinite(v);
    return value(val);
  }
  bool string(string_t& s) override {
    Value val{Kind::kString};
    val.text = &s;
    return value(val);
  }
  bool binary(binary_t&) override { return value(Kind::kBinary); }
  bool start_object(std::size_t) override { return value(Kind::kObject); }
  bool start_array(std::size_t) override { return value(Kind::kArray); }

  bool end_object() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    where_ = where_ == Where::kEntry ? Where::kResults : Where::kDone;
    return true;
  }
  bool end_array() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    where_ = Where::kDocument;  // only "results" is an array we walk into
    return true;
  }

  bool key(string_t& k) override {
    if (skipDepth_ > 0) return true;
    field_ = where_ == Where::kDocument ? listed(kDocumentFields, k) : listed(kEntryFields, k);
    return true;
  }

  // Where the parser stopped and what it had read of the token there;
  // syntaxError() words it. The parser's own message is not kept: its wording
  // is the library's and changes from version to version.
  struct Fault {
    std::size_t position = 0;  // bytes read, the end of the input counting as one
    std::string lastToken;
    bool outOfRange = false;  // a number beyond the range of a double
  };
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) override {
    fault_ = Fault{position, lastToken, ex.id == kOutOfRangeId};
    return false;
  }
  const Fault& fault() const { return fault_; }

 private:
  // The library's number for a number it cannot hold (out_of_range.406).
  static constexpr int kOutOfRangeId = 406;

  enum class Where { kTop, kDocument, kResults, kEntry, kDone };
  enum class Kind { kNull, kBoolean, kNumber, kString, kBinary, kObject, kArray };

  struct Value {
    explicit Value(Kind k) : kind(k) {}
    Kind kind;
    double number = 0;
    std::optional<int64_t> integer;  // set for integer literals within int64
    std::string literal;             // the number as written, where it matters
    bool finite = true;
    std::string* text = nullptr;
  };

  // Where a listed key's value goes. The member's type is the kind of value
  // the key may hold: a text, a whole number, the list of entries or a
  // figure. No member: a key not listed, skipped whole.
  using Member =
      std::variant<std::monostate, std::string KVMStatsDocument::*, int64_t KVMStatsDocument::*,
                   std::vector<schema::StatsEntry> KVMStatsDocument::*,
                   std::string schema::StatsEntry::*, std::optional<double> schema::StatsEntry::*>;
  struct Field {
    std::string_view key;  // as the error texts name it
    Member member;
  };

  // The listed keys: the document's own, then an entry's as the tool writes
  // them. They differ from each other even with letter case ignored, so an
  // exact match and a match ignoring ASCII case pick the same field.
  static constexpr Field kDocumentFields[] = {
      {schema::kTimestampKey, &KVMStatsDocument::timestamp},
      {schema::kIntervalSecondsKey, &KVMStatsDocument::intervalSeconds},
      {schema::kResultsKey, &KVMStatsDocument::results},
  };
  static constexpr auto kEntryFields = [] {
    std::array<Field, std::size(schema::kTextKeys) + std::size(schema::kFigureKeys)> fields{};
    std::size_t i = 0;
    for (const auto& t : schema::kTextKeys) fields[i++] = {t.key, t.member};
    for (const auto& f : schema::kFigureKeys) fields[i++] = {f.key, f.member};
    return fields;
  }();

  template <typename Fields>
  static Field listed(const Fields& fields, std::string_view k) {
    for (const Field& f : fields) {
      if (equalFold(k, f.key)) return f;
    }
    return Field{};
  }

  static std::string_view kindName(Kind k) {
    switch (k) {
      case Kind::kNull: return "null";
      case Kind::kBoolean: return "boolean";
      case Kind::kNumber: return "number";
      case Kind::kString: return "string";
      case Kind::kBinary: return "binary";
      case Kind::kObject: return "object";
      case Kind::kArray: return "array";
    }
    return "value";
  }

  std::string entryPath() const {
    return "results[" + std::to_string(out_.results.size() - 1) + "]";
  }

  bool refuse(std::string message) {
    refusal_ = "json: " + std::move(message);
    return false;
  }
  bool mismatch(const Value& v, std::string_view field, std::string_view type) {
    return refuse("cannot unmarshal " + std::string(kindName(v.kind)) + " into field " +
                  std::string(field) + " of type " + std::string(type));
  }

  bool value(Kind k) { return value(Value{k}); }

  bool value(const Value& v) {
    const bool opens = v.kind == Kind::kObject || v.kind == Kind::kArray;
    if (skipDepth_ > 0) {
      if (opens) ++skipDepth_;
      return true;
    }
    switch (where_) {
      case Where::kTop:
        if (v.kind == Kind::kNull) {
          where_ = Where::kDone;
          return true;
        }
        if (v.kind != Kind::kObject) {
          return refuse("cannot unmarshal " + std::string(kindName(v.kind)) +
                        " into the document of type object");
        }
        where_ = Where::kDocument;
        return true;
      case Where::kDocument:
      case Where::kEntry: {
        const Field f = std::exchange(field_, Field{});
        return std::visit([&](auto member) { return take(v, f.key, member); }, f.member);
      }
      case Where::kResults: return resultsElement(v);
      case Where::kDone: break;
    }
    return refuse("unexpected value after the document");
  }

  // One take per kind of member: each stores a value of its kind (null
  // empties the field) and refuses any other.
  bool take(const Value& v, std::string_view, std::monostate) {
    if (v.kind == Kind::kObject || v.kind == Kind::kArray) skipDepth_ = 1;
    return true;
  }
  bool take(const Value& v, std::string_view key, std::string KVMStatsDocument::*member) {
    return text(v, out_.*member, key);
  }
  bool take(const Value& v, std::string_view key, std::string schema::StatsEntry::*member) {
    return text(v, out_.results.back().*member, entryPath() + "." + std::string(key));
  }
  bool take(const Value& v, std::string_view key, int64_t KVMStatsDocument::*member) {
    if (v.kind == Kind::kNull) {
      out_.*member = 0;
    } else if (v.kind == Kind::kNumber && v.integer) {
      out_.*member = *v.integer;
    } else if (v.kind == Kind::kNumber) {
      // 2.5, 2.0, 2e0 and 9223372036854775808 alike: not an int64 as written.
      return refuse("cannot unmarshal number " + v.literal + " into field " + std::string(key) +
                    " of type int64");
    } else {
      return mismatch(v, key, "int64");
    }
    return true;
  }
  bool take(const Value& v, std::string_view key,
            std::vector<schema::StatsEntry> KVMStatsDocument::*member) {
    if (v.kind == Kind::kNull) {
      (out_.*member).clear();
    } else if (v.kind == Kind::kArray) {
      (out_.*member).clear();  // a later "results" replaces an earlier one
      where_ = Where::kResults;
    } else {
      return mismatch(v, key, "array");
    }
    return true;
  }
  bool take(const Value& v, std::string_view key,
            std::optional<double> schema::StatsEntry::*member) {
    std::optional<double>& figure = out_.results.back().*member;
    if (v.kind == Kind::kNull) {
      figure.reset();
    } else if (v.kind == Kind::kNumber && v.finite) {
      figure = v.number;
    } else if (v.kind == Kind::kNumber) {
      return refuse("number " + v.literal + " in field " + entryPath() + "." + std::string(key) +
                    " is beyond the range of a double");
    } else {
      return mismatch(v, entryPath() + "." + std::string(key), "number");
    }
    return true;
  }

  bool text(const Value& v, std::string& field, std::string_view path) {
    if (v.kind == Kind::kNull) {
      field.clear();
    } else if (v.kind == Kind::kString) {
      field = std::move(*v.text);
    } else {
      return mismatch(v, path, "string");
    }
    return true;
  }

  bool resultsElement(const Value& v) {
    if (v.kind == Kind::kNull) {
      out_.results.emplace_back();
      return true;
    }
    if (v.kind != Kind::kObject) {
      return mismatch(v, "results[" + std::to_string(out_.results.size()) + "]", "object");
    }
    out_.results.emplace_back();
    where_ = Where::kEntry;
    return true;
  }

  KVMStatsDocument& out_;
  Where where_ = Where::kTop;
  Field field_;        // the field the next value belongs to
  int skipDepth_ = 0;  // open objects and arrays inside a skipped value
  std::optional<std::string> refusal_;
  Fault fault_;
};

// " at line L, column C" of the last byte read among the first `position`
// bytes: the count the parser keeps, a line break ending its line.
std::string placeOf(std::string_view text, std::size_t position) {
  const std::string_view read = text.substr(0, position);
  const std::size_t lineStart = read.rfind('\n') + 1;  // npos + 1 is 0
  const auto lines = std::count(read.begin(), read.end(), '\n');
  return " at line " + std::to_string(lines + 1) + ", column " +
         std::to_string(read.size() - lineStart);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool wholeNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Length of the string at the start of t up to its closing quote, or npos
// when it does not close.
std::size_t stringLength(std::string_view t) {
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// What the parser met where it stopped. It hands over what it read since the
// last string or number began, so the text is walked token by token: a token
// that does not end well is malformed itself; when all of them do, the last
// one stands where the document has no place for it.
std::string tokenFault(std::string_view read) {
  std::string_view last = "token";
  while (!read.empty()) {
    const char c = read.front();
    if (c == '"') {
      const std::size_t n = stringLength(read);
      if (n == std::string_view::npos) {
        // A byte that begins no well-formed sequence stopped the string;
        // otherwise a control character or a bad escape did.
        return validUTF8(read) ? "invalid string" : "invalid string: ill-formed UTF-8 byte";
      }
      read.remove_prefix(n);
      last = "string";
    } else if (c == '-' || isDigit(c)) {
      std::size_t n = 1;
      while (n < read.size() &&
             (isDigit(read[n]) || std::string_view(".eE+-").find(read[n]) != read.npos))
        ++n;
      if (!wholeNumber(read.substr(0, n))) return "invalid number";
      read.remove_prefix(n);
      last = "number";
    } else if (read.starts_with("true") || read.starts_with("false") || read.starts_with("null")) {
      read.remove_prefix(read.front() == 'f' ? 5 : 4);
      last = "literal";
    } else if (c == 't' || c == 'f' || c == 'n') {
      return "invalid literal";
    } else if (std::string_view("{}[]:,").find(c) != read.npos) {
      read.remove_prefix(1);
      last = "token";
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      read.remove_prefix(1);
    } else if (read.starts_with("<U+000A>") || read.starts_with("<U+000D>") ||
               read.starts_with("<U+0009>")) {
      read.remove_prefix(8);  // white space, as the parser shows a control character
    } else {
      return "invalid character";
    }
  }
  return "unexpected " + std::string(last);
}

// "json: syntax error at line 1, column 4: invalid literal; last read: "tru"",
// worded from where the reader stopped and what it had read.
std::string syntaxError(const StatsReader& reader, std::string_view text) {
  const auto& r = reader.fault();
  // The parser counts the end of the input as one more character read.
  if (r.position > text.size()) return "unexpected end of JSON input";
  const std::string where = placeOf(text, r.position);
  if (reader.documentDone()) return "json: unexpected data after the top-level value" + where;
  if (r.outOfRange) return "json: number " + r.lastToken + " is beyond the range of a double";

  // The token may be a whole long string, raw bytes and all: its tail is
  // shown, escaped.
  constexpr std::size_t kShown = 32;
  std::string_view token = r.lastToken;
  std::string shown = "; last read: ";
  if (token.size() > kShown) {
    token.remove_prefix(token.size() - kShown);
    shown += "...";
  }
  return "json: syntax error" + where + ": " + tokenFault(r.lastToken) + shown + quote(token);
}

// Percentages run from 0 to 100 and rates from 0 to 10 Tbit/s; a figure
// outside that, or one that is not finite, would reach the panel as a
// negative load, a memory size wrapped to some 2^64 KiB, a negative rate or
// one no interface can carry (a byte count beyond 2^63).
bool possible(double v, double most) { return std::isfinite(v) && v >= 0 && v <= most; }

// Takes every figure that cannot be out of its entry, noting it. Done on the
// finished document, so that of two values under one key only the one that
// counts is judged.
void leaveOutImpossibleFigures(KVMStatsDocument& out) {
  for (schema::StatsEntry& r : out.results) {
    for (const schema::FigureKey& f : schema::kFigureKeys) {
      std::optional<double>& figure = r.*f.member;
      if (!figure || possible(*figure, f.most)) continue;
      out.leftOut.push_back(ImpossibleFigure{r.vm, f.key, *figure});
      figure.reset();
    }
  }
}

}  // namespace

Result<KVMStatsDocument> parseKVMStatsDocument(std::string_view text) {
  // The parser would step over a byte order mark; the tool's output is plain
  // JSON, so one is as wrong as any other stray byte.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error("json: invalid byte order mark at the start of the input"));
  }
  KVMStatsDocument out;
  StatsReader reader(out);
  bool ok = false;
  try {
    // Strict: the document must be the whole input, white space aside.
    ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // The SAX parser reports faults through the reader and never throws
    // them; anything else is the library's own failure.
    return std::unexpected(Error("json: the document could not be read"));
  }
  if (reader.refusal()) return std::unexpected(Error(*reader.refusal()));
  if (!ok) return std::unexpected(Error(syntaxError(reader, text)));
  leaveOutImpossibleFigures(out);
  return out;
}

}  // namespace kvmd
