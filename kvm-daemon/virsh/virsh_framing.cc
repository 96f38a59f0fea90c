/*
 * Draws a random marker and writes the echo commands that print it around each virsh command, so a
 * reader can cut the output of one virsh process into one answer per call. The marker is written
 * by the append functions, measured by the byte counts and rebuilt as the lines expected back, so
 * a change to one of these must be made in all three.
 */
#include "kvm-daemon/virsh/virsh_framing.h"

#include <sys/random.h>

#include <array>

#include "common/retry_interrupted.h"

namespace kvmd {
namespace {

constexpr std::string_view kMarkerAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";
static_assert(kMarkerAlphabet.size() == 64);

constexpr std::string_view kOpening = "echo ";
constexpr std::string_view kClosing = "echo --err ";
constexpr std::string_view kErrorPrefix = "error: ";
// The quotes that split a session's marker in two halves.
constexpr std::string_view kSplit = "''";
// The suffix of the exchange's opening marker: no index reads as it.
constexpr std::string_view kExchangeSuffix = "s";

// Must count what appendMarker writes: in the kInputLine form, index 12 adds two quotes and two
// digits to the marker.
size_t markerBytes(VirshFraming::Form form, size_t k) {
  const size_t split = form == VirshFraming::Form::kInputLine ? kSplit.size() : 0;
  return kMarkerLength + split + std::to_string(k).size();
}

}  // namespace

std::string freshMarker() {
  std::array<unsigned char, kMarkerLength> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass continues where the last one
    // stopped.
    const ssize_t n =
        retryInterrupted([&] { return ::getrandom(bytes.data() + got, bytes.size() - got, 0); });
    // An empty marker means failure, which fresh() turns into nullopt.
    if (n < 0) return {};
    got += static_cast<size_t>(n);
  }
  std::string marker;
  marker.reserve(kMarkerLength);
  // 256 is a multiple of 64: each character is equally likely.
  for (unsigned char b : bytes) marker += kMarkerAlphabet[b % kMarkerAlphabet.size()];
  return marker;
}

std::optional<VirshFraming> VirshFraming::fresh(Form form) {
  std::string marker = freshMarker();
  if (marker.empty()) return std::nullopt;
  return VirshFraming(std::move(marker), form);
}

// virsh drops the empty quotes and prints the marker whole, so an input line drawn back by its
// editor never matches outputLine().
void VirshFraming::appendMarker(std::string& to, std::string_view suffix) const {
  if (form_ == Form::kInputLine) {
    const size_t half = marker_.size() / 2;
    to.append(marker_, 0, half);
    to += kSplit;
    to.append(marker_, half);
  } else {
    to += marker_;
  }
  to += suffix;
}

void VirshFraming::appendOpening(std::string& to, size_t k) const {
  to += kOpening;
  appendMarker(to, std::to_string(k));
}

// With marker M and index 3 outside the kInputLine form: "echo M3;domstate u;echo --err M3;".
void VirshFraming::appendCall(std::string& to, size_t k, std::string_view command) const {
  const std::string index = std::to_string(k);
  to += kOpening;
  appendMarker(to, index);
  to += kJoin;
  to += command;
  to += kJoin;
  to += kClosing;
  appendMarker(to, index);
  to += kJoin;
}

void VirshFraming::appendExchangeOpening(std::string& to) const {
  to += kClosing;
  appendMarker(to, kExchangeSuffix);
  to += kJoin;
}

size_t VirshFraming::openingBytes(Form form, size_t k) {
  return kOpening.size() + markerBytes(form, k);
}

// Each 1 is a kJoin. An 18-byte command with a 22-character unsplit marker and a two-digit index
// takes 5+24+1+18+1+11+24+1 = 85 bytes.
size_t VirshFraming::callBytes(Form form, size_t k, size_t commandBytes) {
  return kOpening.size() + markerBytes(form, k) + 1 + commandBytes + 1 + kClosing.size() +
         markerBytes(form, k) + 1;
}

std::string VirshFraming::outputLine(size_t k) const { return marker_ + std::to_string(k); }

// virsh itself puts the prefix before what "echo --err" prints.
std::string VirshFraming::errorLine(size_t k) const {
  return std::string(kErrorPrefix) + marker_ + std::to_string(k);
}

std::string VirshFraming::exchangeErrorLine() const {
  return std::string(kErrorPrefix) + marker_ + std::string(kExchangeSuffix);
}

}  // namespace kvmd
