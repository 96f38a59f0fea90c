// The shape of a call asked among many of one virsh process: the marker
// commands written around it, how they are joined, what they cost in bytes,
// and the lines they make virsh print. Argument batches and the kept session
// write and read their calls through this one type. Values only; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvmd {

// The length of a marker: characters drawn from 64 letters, digits and marks
// that virsh's parser and its echo take as they are, six random bits each.
// Every byte sent costs virsh's parser (a batch is copied again for every
// word, a session's input is read a byte per system call), so a marker is as
// short as its one duty allows: no text a tenant wrote before it was drawn
// may hold its line. A fresh marker is drawn for every batch and every
// exchange, so a text can only guess, and each guess is a line of its own of
// at least 13 bytes. 72 bits: even 1,000 domains each printing 4 MiB of
// guesses (libvirt's largest string) in one cycle, some 2^28 guesses, forge
// a marker once in 2^43 cycles (a million years at a cycle a
// heartbeat).
inline constexpr size_t kMarkerLength = 12;

// A fresh marker drawn from the system's random source; empty when it fails.
[[nodiscard]] std::string freshMarker();

// Call k of a batch or an exchange is written as
//   echo <marker>k;<command>;echo --err <marker>k;
// and the last call is followed by `echo <marker>n`. On standard output the
// k-th call's section runs from the line "<marker>k" to the line
// "<marker>k+1" and ends with the empty line that `echo --err` prints; on
// standard error it runs up to the line "error: <marker>k", so every error
// line is the call's whose section it is in. The index is what keeps a
// session's input line that virsh refused whole (it then prints none of its
// markers) from passing the next line's answers off as its own.
class VirshFraming {
 public:
  // How the calls reach virsh: one argument of a batch, or input lines of a
  // kept session. An interactive virsh echoes each input line back on
  // standard output, so there the marker is written quoted in two halves,
  // which virsh joins: the echo never holds it whole.
  enum class Form { kArgument, kInputLine };

  VirshFraming() = default;
  VirshFraming(std::string marker, Form form) : marker_(std::move(marker)), form_(form) {}

  // A framing around a fresh marker; none when the random source failed
  // (then no output can be told apart safely).
  [[nodiscard]] static std::optional<VirshFraming> fresh(Form form);

  // What joins the commands of a batch or an input line.
  static constexpr char kJoin = ';';

  // Appends call k: its opening, the command and its closing, each joined.
  void appendCall(std::string& to, size_t k, std::string_view command) const;
  // Appends the opening of call k alone, unjoined: with k the number of calls
  // it closes the last call's section, and a session's input line ends with
  // the opening of the next line's first call.
  void appendOpening(std::string& to, size_t k) const;
  // Appends what a session's exchange starts with, joined: the line that
  // opens its standard error (see exchangeErrorLine).
  void appendExchangeOpening(std::string& to) const;

  // What appendCall and appendOpening add, whatever marker is drawn.
  [[nodiscard]] static size_t callBytes(Form form, size_t k, size_t commandBytes);
  [[nodiscard]] static size_t openingBytes(Form form, size_t k);

  // The lines virsh prints for the markers: call k's on standard output, its
  // closing on standard error, and the exchange's opening on standard error.
  [[nodiscard]] std::string outputLine(size_t k) const;
  [[nodiscard]] std::string errorLine(size_t k) const;
  [[nodiscard]] std::string exchangeErrorLine() const;

  [[nodiscard]] const std::string& marker() const { return marker_; }
  [[nodiscard]] Form form() const { return form_; }

 private:
  // The marker (and index) as virsh reads it in this form.
  void appendMarker(std::string& to, std::string_view suffix) const;

  std::string marker_;
  Form form_ = Form::kArgument;
};

}  // namespace kvmd
