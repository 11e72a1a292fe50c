#include "util/process.hpp"

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace kelvarin::util {

bool disableCoreDumps() {
  bool ok = true;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) ok = false;
#ifdef __linux__
  // A core pattern that pipes to a handler ignores the size limit; a process
  // that is not dumpable gets no core at all.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ok = false;
#endif
  return ok;
}

}  // namespace kelvarin::util
