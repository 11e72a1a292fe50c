// The one place where files and folders are flushed to the disk.
#pragma once

namespace kelvarin::util {

// What a flush must give.
enum class Flush {
  // On the medium when it returns: survives a power cut.
  durable,
  // Reaches the medium before anything written after it; enough where a
  // later durable flush follows (a file's bytes before the rename that
  // shows them, the rename made durable by its folder's flush).
  ordered,
};

// Flushes the file or folder `fd`: 0, or the errno of the failure.
int flush(int fd, Flush what);

// For a test that records the flushes on a file system of its own: the
// calls flush() makes in place of the platform's (nullptr: the platform's).
// Set once, before any flush; the program never sets it.
using FlushCall = int (*)(int fd, Flush what);
void setFlushCall(FlushCall call);

}  // namespace kelvarin::util
