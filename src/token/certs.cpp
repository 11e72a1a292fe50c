// Client certificates: from the token (raw listing and certificate reading,
// then the logged-in libp11 context for the keys) or from two PEM files.
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "token/bounded.hpp"
#include "token/context.hpp"
#include "token/internal.hpp"
#include "token/pkcs11_raw.hpp"
#include "util/text.hpp"

namespace kelvarin::token {

namespace {

// One DER certificate, or null when the bytes are not exactly one.
std::shared_ptr<X509> parseDer(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (x == nullptr) return nullptr;
  // d2i_X509 moves p past the bytes it consumed, so p falls short of the end when anything follows
  // the certificate. Such input is refused rather than read in part.
  if (p != begin + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return std::shared_ptr<X509>(x, X509_free);
}

// With buf null, i2d_X509 allocates the output itself, which is why it is released with
// OPENSSL_free. A certificate that cannot be encoded gives an empty string.
std::string derOf(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// Decided on the names alone: subject and issuer are rendered by nameText and compared, and no
// signature is verified. chainFor uses this as its test for a root.
bool selfSigned(X509* x) {
  return nameText(X509_get_subject_name(x)) == nameText(X509_get_issuer_name(x));
}

// The last common name of a name, as UTF-8; empty when it has none.
std::string commonName(const X509_NAME* name) {
  int last = -1;
  // Each search starts just after index i and gives a negative number when nothing is left, so
  // starting at -1 visits every common name. With common names at positions 1 and 3, last ends as
  // 3.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  // On success the UTF-8 buffer is newly allocated and ours to free; on a negative result there is
  // nothing to free.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Lower-case hexadecimal without leading zeros, a minus first when negative.
std::string serialText(const ASN1_INTEGER* serial) {
  if (serial == nullptr) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) {
    ERR_clear_error();
    return "<nil>";
  }
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (hex == nullptr) return "<nil>";
  std::string text(hex);
  OPENSSL_free(hex);
  std::string sign;
  // The sign is set aside first, so that the zeros to strip are at the front: "-0A" becomes "0A",
  // then "a", and comes back as "-a".
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  // BN_bn2hex writes whole bytes in upper case, so a serial of 0xA3F arrives as "0A3F" and leaves
  // as "a3f". A text of zeros alone has no first digit to find and becomes a single "0".
  std::size_t first = text.find_first_not_of('0');
  text = first == std::string::npos ? "0" : text.substr(first);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sign + text;
}

std::chrono::sys_seconds timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test must come first: ASN1_TIME_to_tm takes a null time to mean the current one. A
  // missing or unreadable date gives kZeroTime instead.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return kZeroTime;
  }
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 is January 2025.
  // The value is put together by hand because the fields are in UTC, where mktime would read them
  // as local time.
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                 static_cast<unsigned>(tm.tm_mday);
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

// Gives the usages found as a comma-separated list in a fixed order, such as
// "digitalSignature,clientAuth". Usages other than the four tested here are left out, and the text
// is empty when none of them is present.
std::string usageText(X509* x) {
  std::vector<std::string> names;
  int crit = 0;
  // Returns a decoded copy that must be freed, or null when the extension is absent or cannot be
  // decoded; both cases simply add no names.
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr));
  if (ku != nullptr) {
    if (ASN1_BIT_STRING_get_bit(ku, 0)) names.emplace_back("digitalSignature");
    if (ASN1_BIT_STRING_get_bit(ku, 1)) names.emplace_back("nonRepudiation");
    if (ASN1_BIT_STRING_get_bit(ku, 2)) names.emplace_back("keyEncipherment");
    ASN1_BIT_STRING_free(ku);
  }
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr));
  if (eku != nullptr) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_client_auth) {
        names.emplace_back("clientAuth");
      }
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  ERR_clear_error();
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// `what` names the file's role in the error text, such as "key file", so the user can tell which
// setting is at fault.
util::Result<std::string> readFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::errorf("reading {} {}: {}", what, util::quote(path), std::strerror(errno));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return util::errorf("reading {} {}: read error", what, util::quote(path));
  return bytes;
}

// Takes the newest error of this thread's OpenSSL queue and empties the queue. Call it before
// anything that clears the queue, or the reason is lost.
std::string openSslReason() {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason != nullptr ? reason : "unknown error";
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

// The blocks of a PEM text, in order: name and DER bytes. Blocks with
// headers (old-style encryption) keep them so they can be refused.
struct PemBlock {
  std::string name;
  // Empty for an ordinary block; readPrivateKey takes any content here as a sign of encryption.
  std::string header;
  std::string der;
};

std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  // The BIO reads straight from text without copying it, so text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text between blocks is skipped. Reading ends at the first failure, be it the end of the text
    // or a malformed block, and the blocks read before it are still returned.
    if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back(
        PemBlock{name, header != nullptr ? header : "",
                 std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return blocks;
}

// The first private key block of a PEM text ("PRIVATE KEY", or a name that
// ends in " PRIVATE KEY"), unencrypted.
util::Result<EVP_PKEY*> readPrivateKey(const std::string& text, const std::string& file) {
  // The first private key block decides: if it is encrypted or does not parse, the error is
  // returned and later blocks are not tried. On success the caller owns the key and must free it.
  for (const PemBlock& b : pemBlocks(text)) {
    std::string_view name = b.name;
    constexpr std::string_view kSuffix = " PRIVATE KEY";
    // The suffix starts with a space, so "EC PRIVATE KEY" matches while "PUBLIC KEY" does not. The
    // bare "PRIVATE KEY" is shorter than the suffix and needs its own test.
    bool isKey = name == "PRIVATE KEY" || (name.size() > kSuffix.size() &&
                                           name.substr(name.size() - kSuffix.size()) == kSuffix);
    if (!isKey) continue;
    // "ENCRYPTED PRIVATE KEY" also ends in the suffix, so it gets this far and is refused with a
    // clear reason instead of a parse error.
    if (name == "ENCRYPTED PRIVATE KEY" || !b.header.empty()) {
      return util::errorf("cannot read the private key in {}: it is encrypted", util::quote(file));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    // Works out the key type from the DER structure, so the block's name need not be passed on.
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size()));
    if (key == nullptr) {
      return util::errorf("cannot read the private key in {}: {}", util::quote(file),
                          openSslReason());
    }
    // Detecting the type can leave errors on the queue even when it succeeds.
    ERR_clear_error();
    return key;
  }
  return util::errorf("no private key found in {}", util::quote(file));
}

// The certificate chain of certFile, in the file's order, and the private
// key of keyFile, which must belong to the first certificate.
util::Result<net::Credential> loadPemPair(const std::string& certFile, const std::string& keyFile) {
  auto certBytes = readFile(certFile, "certificate file");
  if (!certBytes) return std::move(certBytes).takeError();
  net::Credential cred;
  for (PemBlock& b : pemBlocks(*certBytes)) {
    // Other blocks are passed over, so certificate and key may sit in one file given for both
    // settings.
    if (b.name == "CERTIFICATE") cred.chainDer.push_back(std::move(b.der));
  }
  if (cred.chainDer.empty()) {
    return util::errorf("no certificate found in {}", util::quote(certFile));
  }
  // Every certificate is parsed though only the first is kept as the leaf, so a damaged
  // intermediate is reported here. Numbers in the error start at 1.
  for (std::size_t i = 0; i < cred.chainDer.size(); ++i) {
    auto x = parseDer(cred.chainDer[i]);
    if (x == nullptr) {
      return util::errorf("certificate {} in {} does not parse", i + 1, util::quote(certFile));
    }
    if (i == 0) cred.leaf = x;
  }

  auto keyBytes = readFile(keyFile, "key file");
  if (!keyBytes) return std::move(keyBytes).takeError();
  auto key = readPrivateKey(*keyBytes, keyFile);
  if (!key) return std::move(key).takeError();
  EVP_PKEY* pkey = *key;
  // Ownership is taken before the check below, so the key is freed on a mismatch too.
  cred.key = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  if (X509_check_private_key(cred.leaf.get(), pkey) != 1) {
    ERR_clear_error();
    return util::errorf("the private key in {} does not belong to the certificate in {}",
                        util::quote(keyFile), util::quote(certFile));
  }
  return cred;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, so the line shows before the token calls that follow, even when stdout is a
  // pipe.
  std::fflush(stdout);
}

}  // namespace

// Gives the RFC 2253 form of a name, empty for null. selfSigned and chainFor compare names through
// this text, so a change of format flags changes only how names look, as long as both sides go
// through here.
std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (bio == nullptr || name == nullptr) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied before the BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

namespace {

// Does the reading for collectAllCerts, on a thread that may be left behind in the module, so it
// takes its own copies and loads the module itself. No login takes place here.
util::Result<std::vector<std::shared_ptr<X509>>> collectNow(const std::string& modulePath,
                                                            unsigned long slot) {
  auto lib = raw::Library::load(modulePath);
  if (!lib) return std::move(lib).takeError();
  auto init = raw::Initialization::start(*lib);
  if (!init) {
    util::Error cause = std::move(init).takeError();
    return util::wrapf(cause, "init: {}", cause.text());
  }
  // Declared after `init`: the session closes before the module is
  // finalised and unloaded.
  auto session = raw::Session::open(lib->fn(), slot, CKF_SERIAL_SESSION);
  if (!session) {
    util::Error cause = std::move(session).takeError();
    return util::wrapf(cause, "open session: {}", cause.text());
  }
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  auto handles = session->find({{CKA_CLASS, &certClass, sizeof certClass}}, CK_ULONG{256});
  if (!handles) {
    util::Error cause = std::move(handles).takeError();
    return util::wrapf(cause, "find init: {}", cause.text());
  }
  std::vector<std::shared_ptr<X509>> certs;
  for (CK_OBJECT_HANDLE h : *handles) {
    auto value = session->attribute(h, CKA_VALUE);
    // An object whose value cannot be read, is empty or does not parse is skipped, so one bad
    // object does not cost the others.
    if (!value || value->empty()) continue;
    if (auto x = parseDer(*value)) certs.push_back(std::move(x));
  }
  return certs;
}

}  // namespace

util::Result<std::vector<std::shared_ptr<X509>>> collectAllCerts(const std::string& modulePath,
                                                                 unsigned long slot,
                                                                 std::chrono::milliseconds bound) {
  if (auto hung = abandonedError(modulePath)) return *hung;
  // A watch local to this call is enough: abandoning it also records the path for the whole
  // process, which is what the test above looks up. The work captures only copies, as its thread
  // may outlive this call.
  ModuleWatch watch(modulePath);
  return withinBound<std::vector<std::shared_ptr<X509>>>(
      watch, "the reading of the certificates", bound,
      [modulePath, slot] { return collectNow(modulePath, slot); });
}

// Follows issuer names from the leaf through the pool and returns DER certificates, leaf first.
// For a leaf issued by A and A issued by a root, the result is the leaf and A. The pool's order
// matters only when several certificates share a subject: the first one wins.
std::vector<std::string> chainFor(X509* leaf, const std::vector<std::shared_ptr<X509>>& pool) {
  std::vector<std::string> chain{derOf(leaf)};
  X509* current = leaf;
  // The limit ends a walk through certificates that name each other as issuer; the chain holds at
  // most nine, the leaf included.
  for (int step = 0; step < 8; ++step) {
    if (selfSigned(current)) break;
    std::string issuer = nameText(X509_get_issuer_name(current));
    X509* next = nullptr;
    for (const auto& candidate : pool) {
      if (nameText(X509_get_subject_name(candidate.get())) == issuer) {
        next = candidate.get();
        break;
      }
    }
    // An issuer missing from the pool is no error: the chain found so far is returned.
    if (next == nullptr) break;
    // A root is never sent; the walk then stops at the next test.
    if (!selfSigned(next)) chain.push_back(derOf(next));
    current = next;
  }
  return chain;
}

CertEntry describe(const net::Credential& credential) {
  CertEntry entry;
  // Stored before any parsing, so an entry whose certificate cannot be read still carries its
  // credential, with the descriptive fields left at their defaults.
  entry.TLS = credential;
  if (credential.chainDer.empty()) return entry;
  std::shared_ptr<X509> x = parseDer(credential.chainDer.front());
  if (x == nullptr) return entry;
  entry.Subject = commonName(X509_get_subject_name(x.get()));
  entry.Issuer = commonName(X509_get_issuer_name(x.get()));
  entry.Serial = serialText(X509_get0_serialNumber(x.get()));
  entry.NotAfter = timeOf(X509_get0_notAfter(x.get()));
  entry.Usage = usageText(x.get());
  return entry;
}

// Lists the tokens, picks a slot, reads all certificates, and only then logs in and pairs keys
// with certificates. A wrong label or an absent token is thus reported before the PIN is used.
util::Result<Certificates> fromToken(const config::Config& cfg, const LoginPolicy& policy) {
  const std::string& path = cfg.PKCS11Module;
  if (auto hung = Context::hungError(path)) {
    return util::wrapf(*hung, "opening PKCS#11 module {}: {}", util::quote(path), hung->text());
  }
  auto tokens = listTokens(path, policy.loginTimeout);
  if (!tokens) {
    util::Error cause = std::move(tokens).takeError();
    return util::wrapf(cause, "opening PKCS#11 module {}: {} (is the token plugged in?)",
                       util::quote(path), cause.text());
  }
  if (tokens->empty()) {
    return tokenError(fmt::format("no token present in PKCS#11 module {} (plug in the USB token)",
                                  util::quote(path)),
                      kNoToken);
  }
  for (const TokenInfo& t : *tokens) {
    printLine(fmt::format("   token slot={} label={}\n", t.ID, util::quote(t.Label)));
  }
  // Without a configured label the first token listed is taken; with one, only an exact match will
  // do, and the first match wins.
  unsigned long slot = tokens->front().ID;
  if (!cfg.TokenLabel.empty()) {
    const TokenInfo* chosen = nullptr;
    for (const TokenInfo& t : *tokens) {
      if (t.Label == cfg.TokenLabel) {
        chosen = &t;
        break;
      }
    }
    if (chosen == nullptr) {
      return tokenError(fmt::format("no token with label {} (available: see list above)",
                                    util::quote(cfg.TokenLabel)),
                        kTokenAbsent);
    }
    slot = chosen->ID;
  }

  std::vector<std::shared_ptr<X509>> pool;
  // Issuers are read apart from the keys because pairedCredentials returns only certificates that
  // have a key. A failure here is not fatal unless the module hung: by then its path is refused,
  // and the login could not go ahead.
  if (auto collected = collectAllCerts(path, slot, policy.loginTimeout)) {
    pool = std::move(*collected);
  } else if (collected.error().fault() == util::Fault::TokenHung) {
    util::Error cause = std::move(collected).takeError();
    return util::wrapf(cause, "opening PKCS#11 module {}: {}", util::quote(path), cause.text());
  } else {
    // The run goes on with an empty pool, so each chain will hold just the leaf.
    printLine(fmt::format("   (avertisment: nu am putut citi lanțul de pe token: {})\n",
                          collected.error().text()));
  }

  auto opened = Context::open(path, slot, cfg.PIN, policy);
  if (!opened) {
    util::Error cause = std::move(opened).takeError();
    // No PIN was tried: asking whether it is correct would mislead.
    if (cause.fault() == util::Fault::PinLocked || cause.fault() == util::Fault::PinFinalTry) {
      // The kind is passed on with the new text, so callers can still tell a locked PIN from a
      // final try.
      return tokenError(fmt::format("token in slot {}: {}", slot, cause.text()), cause.kind())
          .withCause(cause);
    }
    // A hung module says nothing about the PIN.
    if (cause.fault() == util::Fault::TokenHung) {
      return tokenError(fmt::format("logging in on token (slot {}): {}", slot, cause.text()),
                        cause.kind())
          .withCause(cause);
    }
    return util::wrapf(cause, "opening token (slot {}): {} (is the PIN correct?)", slot,
                       cause.text());
  }
  std::shared_ptr<Context> context = *opened;
  auto credentials = context->pairedCredentials();
  if (!credentials) {
    (void)context->close();
    util::Error cause = std::move(credentials).takeError();
    return util::wrapf(cause, "listing token certificates: {}", cause.text());
  }
  if (credentials->empty()) {
    (void)context->close();
    return util::Error("no certificate with a matching private key found on the token");
  }
  Certificates out;
  for (net::Credential& cred : *credentials) {
    // Each credential arrives with its own certificate alone; here that is replaced by the chain.
    // leaf is null when the token's bytes were not exactly one certificate, and those bytes then
    // stay as they are.
    if (!cred.chainDer.empty() && cred.leaf != nullptr)
      cred.chainDer = chainFor(cred.leaf.get(), pool);
    out.entries.push_back(describe(cred));
  }
  // The closer's copy keeps the context, and with it the login, alive after this function returns.
  // Dropping the last copy closes it as well, through the context's destructor, but only a call
  // reports an error.
  out.closer = [context]() { return context->close(); };
  return out;
}

util::Result<Certificates> ClientCertificates(const config::Config& cfg,
                                              const LoginPolicy& policy) {
  // A configured module takes precedence, and its failure is returned without falling back to the
  // PEM files.
  if (!cfg.PKCS11Module.empty()) return fromToken(cfg, policy);
  // Both files are needed; with only one set, the error below is returned.
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    auto cred = loadPemPair(cfg.CertFile, cfg.KeyFile);
    if (!cred) return std::move(cred).takeError();
    Certificates out;
    out.entries.push_back(describe(*cred));
    return out;
  }
  return util::Error(
      "no certificate source: set pkcs11_module (token) or cert_file/key_file (PEM)");
}

}  // namespace kelvarin::token
