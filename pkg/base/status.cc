/*
 * Keeps an error's code, message and cause in one shared constant state; a null state means ok,
 * and the accessors then return defaults.
 */
#include "pkg/base/status.h"

#include <cassert>

namespace base {

Status::Status(Code code, std::string message, Status cause) {
  assert(code != Code::kOk);
  state_ = std::make_shared<const State>(State{code, std::move(message), std::move(cause)});
}

Code Status::code() const { return state_ ? state_->code : Code::kOk; }

const std::string& Status::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

const Status& Status::cause() const {
  static const Status kNone;
  return state_ ? state_->cause : kNone;
}

bool Status::HasCode(Code c) const {
  // Ends at the first ok cause, so asking for kOk gives false.
  for (const Status* s = this; !s->ok(); s = &s->cause()) {
    if (s->code() == c) return true;
  }
  return false;
}

}  // namespace base
