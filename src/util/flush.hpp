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

}  // namespace kelvarin::util
