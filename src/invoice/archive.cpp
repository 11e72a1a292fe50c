/*
 * Opens a stored file, checks its size before reading its contents, and hands out the invoice XML
 * inside it as strings. Each public reader goes through openPlain, which yields a descriptor and a
 * size, and an Fd guard then owns the descriptor. For an archive, forEachZipXml checks the
 * directory record, passes the descriptor on to libzip, and inflates candidate entries one at a
 * time for the callback. That order matters, because libzip must not see the file before
 * plausibleDirectory has accepted it.
 */
#include "invoice/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "invoice/document.hpp"

namespace kelvarin::invoice {

namespace {

// Owns one descriptor. A value of -1 means nothing to close, which is how forEachZipXml gives up
// ownership.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads n little-endian bytes, n at most 4, from the highest down: 50 4B 05 06 gives 0x06054b50.
std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fills the whole buffer or fails: short reads are continued, and end of file before n bytes
// counts as failure. pread leaves the descriptor's offset where it was.
bool readAt(int fd, unsigned char* buf, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the end-of-central-directory record before handing the file to
// libzip, which reads the whole central directory into memory: an archive
// that claims more entries, or a larger directory, than an e-Factura
// download ever has is refused here.
bool plausibleDirectory(int fd, std::uint64_t size) {
  // The record is 22 bytes plus a comment of at most 65535, so it must start within this tail.
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  if (tail < 22) return false;
  std::vector<unsigned char> buf(tail);
  if (!readAt(fd, buf.data(), tail, static_cast<off_t>(size - tail))) return false;
  // Searches backwards from the last place where a full record fits, so the fields read below stay
  // inside the buffer. The first signature met decides.
  for (std::size_t i = tail - 22 + 1; i-- > 0;) {
    if (le(&buf[i], 4) != 0x06054b50) continue;
    const std::uint32_t entries = le(&buf[i + 10], 2);
    // The directory may take 64 * (46 + 2048) = 134016 bytes, that is, a fixed header and 2 KiB of
    // names and extras per entry.
    const std::uint32_t dirSize = le(&buf[i + 12], 4);
    // 0xFFFF and 0xFFFFFFFF mean ZIP64, which these archives never are.
    return entries <= kMaxZipEntries && dirSize <= kMaxZipEntries * (46 + 2 * 1024);
  }
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

util::Error tooLargeXml() { return viewError(kErrTooLarge, "XML-ul facturii are peste 16 MB."); }

// The entry's bytes: refused when its directory entry, or what it actually
// inflates to, goes past the byte cap or the ratio to its compressed size.
util::Result<std::string> inflateEntry(zip_t* z, zip_uint64_t index) {
  // libzip marks in st.valid which fields it filled in, so each size is tested before use.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) {
    return viewError(kErrDamaged, "arhiva ZIP este deteriorată.");
  }
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxXmlBytes) return tooLargeXml();
  // The smaller cap wins. An entry of 10000 compressed bytes may inflate to 1048576 + 10000 * 200
  // = 3048576 bytes.
  std::uint64_t limit = kMaxXmlBytes;
  if (st.valid & ZIP_STAT_COMP_SIZE) {
    limit = std::min<std::uint64_t>(limit, (1u << 20) + st.comp_size * kMaxInflateRatio);
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return viewError(kErrDamaged, "arhiva ZIP este deteriorată.");
  std::string out;
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    // Damaged data, or a CRC that does not match.
    if (n < 0) return viewError(kErrDamaged, "arhiva ZIP este deteriorată.");
    if (n == 0) break;
    // Counts the real output, since the declared size need not match it, and tests before
    // appending, so out never grows past limit.
    if (out.size() + static_cast<std::uint64_t>(n) > limit) {
      // A limit below the byte cap can only come from the ratio, which selects the message.
      if (limit < kMaxXmlBytes) {
        return viewError(kErrTooLarge,
                         "arhiva se dezarhivează într-un volum neobișnuit de mare față de "
                         "mărimea ei.");
      }
      return tooLargeXml();
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool endsWithXml(std::string_view name) {
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".xml";
}

util::Result<int> openPlain(const std::filesystem::path& file, std::uint64_t* size) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the type is checked just after, on the
  // descriptor itself, so the file checked is the file read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return viewError(kErrUnreadable, "fișierul nu poate fi citit.")
        .withCause(util::errorf("open {}: {}", file.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return viewError(kErrUnreadable, "fișierul nu poate fi citit.");
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  // The caller now owns the descriptor and must close it; *size is set only on this path.
  return fd;
}

}  // namespace

util::Error viewError(std::string_view kind, std::string_view reason) {
  return util::Error("Factura nu poate fi afișată: " + std::string(reason), std::string(kind));
}

util::Result<void> forEachZipXml(const std::filesystem::path& zipPath,
                                 const std::function<bool(std::string& xml)>& each) {
  std::uint64_t size = 0;
  auto opened = openPlain(zipPath, &size);
  if (!opened) return std::move(opened).takeError();
  Fd guard{*opened};
  if (size > kMaxZipBytes) return viewError(kErrTooLarge, "arhiva are peste 64 MB.");
  if (!plausibleDirectory(guard.fd, size)) {
    return viewError(kErrDamaged, "fișierul nu este o arhivă ZIP întreagă.");
  }
  // libzip takes the FILE (and with it the descriptor) from here on.
  FILE* fp = ::fdopen(guard.fd, "rb");
  if (fp == nullptr) return viewError(kErrUnreadable, "fișierul nu poate fi citit.");
  // fdopen succeeded, so closing fp closes the descriptor; the guard would otherwise close it a
  // second time.
  guard.fd = -1;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
  zip_error_fini(&err);
  if (src == nullptr) {
    std::fclose(fp);
    return viewError(kErrUnreadable, "fișierul nu poate fi citit.");
  }
  zip_error_init(&err);
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (!z) {
    // A failed open leaves the source with the caller, and freeing it also closes fp. After
    // success, zip_discard does both.
    zip_source_free(src);
    return viewError(kErrDamaged, "fișierul nu este o arhivă ZIP întreagă.");
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // Repeats the entry limit on libzip's own count, which does not depend on the record found by
  // plausibleDirectory.
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxZipEntries) {
    return viewError(kErrDamaged, "fișierul nu este o arhivă ZIP întreagă.");
  }
  int tried = 0;
  for (zip_int64_t i = 0; i < count && tried < kMaxXmlCandidates; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    const std::string_view n(name);
    const std::size_t slash = n.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? n : n.substr(slash + 1);
    if (!endsWithXml(base) || base.rfind("semnatura", 0) == 0) continue;
    ++tried;
    auto xml = inflateEntry(z.get(), static_cast<zip_uint64_t>(i));
    // One bad candidate ends the walk with its error, even if a later entry would be readable.
    if (!xml) return std::move(xml).takeError();
    if (each(*xml)) return {};
  }
  // Candidates that the callback all declined still count as success, so the caller must keep
  // track of whether it accepted one.
  if (tried == 0) return viewError(kErrNotInvoice, "arhiva nu conține o factură XML.");
  return {};
}

bool looksLikeZip(const std::filesystem::path& file) {
  // Any failure gives false, so ReadAttachment falls through to readXmlFile, which reports the
  // cause.
  std::uint64_t size = 0;
  auto opened = openPlain(file, &size);
  if (!opened) return false;
  Fd guard{*opened};
  unsigned char head[4];
  if (size < 4 || !readAt(guard.fd, head, 4, 0)) return false;
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

util::Result<std::string> readXmlFile(const std::filesystem::path& file) {
  std::uint64_t size = 0;
  auto opened = openPlain(file, &size);
  if (!opened) return std::move(opened).takeError();
  Fd guard{*opened};
  if (size > kMaxXmlBytes) return tooLargeXml();
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(guard.fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return viewError(kErrUnreadable, "fișierul nu poate fi citit.");
    // The file may have shrunk since fstat; the string is then cut to what was read. Growth is
    // ignored, as the buffer has a fixed size.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace kelvarin::invoice
