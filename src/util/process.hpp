// Process-wide protections set once at start-up.
#pragma once

namespace kelvarin::util {

// No core file, ever: one would hold the token PIN, the API key and the
// session cookies. Sets the core size limit to 0 and, on Linux, marks the
// process not dumpable (which also keeps other processes of the user from
// attaching to it). Returns false when a step failed; the program goes on.
bool disableCoreDumps();

}  // namespace kelvarin::util
