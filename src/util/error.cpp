/*
 * Follows and builds the chain of causes; a pointer from find stays valid only while an error
 * holding that chain lives.
 */
#include "util/error.hpp"

namespace kelvarin::util {

bool Error::is(std::string_view kind) const { return find(kind) != nullptr; }

const Error* Error::find(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

Error Error::withCause(Error cause) && {
  if (fault_ == Fault::None) fault_ = cause.fault_;
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

}  // namespace kelvarin::util
