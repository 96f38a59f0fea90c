/*
 * Wraps an error in context, keeping its kind and cause.
 */
#include "common/error.h"

namespace kvmd {

Error wrapError(std::string_view context, Error cause) {
  // Must read cause before it is moved.
  Error outer(cause.kind_, std::string(context) + ": " + cause.message_);
  outer.cause_ = std::make_shared<const Error>(std::move(cause));
  return outer;
}

}  // namespace kvmd
