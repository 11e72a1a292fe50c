// The files an invoice carries inside it (base64 in an
// AdditionalDocumentReference, often the supplier's own PDF), taken out for
// the user: read again from the stored message when asked for, decoded,
// bounded, and written under a name that cannot reach another folder,
// disguise its type or hide characters. Nothing here runs or opens a file;
// whether the desktop may open one with its viewer is told by
// ViewerMayOpen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "invoice/document.hpp"
#include "util/error.hpp"

namespace kelvarin::invoice {

// The largest attachment taken out: more than the 16 MB XML can hold
// once base64 has grown it by a third, so only a hostile size meets it.
inline constexpr std::uint64_t kMaxAttachmentBytes = 12ull << 20;
// Bytes of a file name written (before its extension is counted).
inline constexpr std::size_t kMaxFileName = 120;

// The error kinds of an attachment that cannot be taken out; the text is
// one Romanian line beginning with "Atașamentul nu poate fi citit: ".
inline constexpr std::string_view kErrNoAttachment = "attachment-missing";   // not in the file
inline constexpr std::string_view kErrAttachmentBad = "attachment-damaged";  // not base64
inline constexpr std::string_view kErrAttachmentEmpty = "attachment-empty";  // no bytes
inline constexpr std::string_view kErrAttachmentLarge = "attachment-too-large";

// One attachment taken out of the invoice: its name made safe and its
// decoded bytes.
struct AttachmentFile {
  std::string name;
  std::string mimeCode;
  std::string bytes;
};

// The embedded attachment at `index` (Attachment::index) of the invoice in
// the stored file (ZIP or XML), decoded. Fails when the file holds no
// invoice, when that attachment is only a link or is not there, when its
// text is not base64, decodes to nothing, or to more than maxBytes.
util::Result<AttachmentFile> ReadAttachment(const std::filesystem::path& file, std::size_t index,
                                            std::uint64_t maxBytes = kMaxAttachmentBytes);

// The bytes of a base64 text (the standard or the URL-safe alphabet, white
// space anywhere, padding optional); nothing when it is not base64 or
// would decode to more than maxBytes.
std::optional<std::string> DecodeBase64(std::string_view text, std::uint64_t maxBytes);

// The extension that goes with a MIME type an invoice may declare for an
// attachment (".pdf", ".png", ".jpg", ".csv", ".xlsx", ".ods"); ".bin" for
// any other type.
std::string_view ExtensionFor(std::string_view mimeCode);

// Whether the desktop's viewer may be handed the attachment: only the
// types above, never what could run as a program or a script.
bool ViewerMayOpen(std::string_view mimeCode);

// A name to write the attachment under: its filename (else its id, else
// "atasament"), with any folder part dropped, control, bidi and other
// invisible format characters removed, the characters no file system
// takes (\ / : * ? " < > |) replaced, no leading dot, no name a Windows
// device owns, cut to kMaxFileName bytes on a character boundary, and an
// extension that matches the declared type added unless it has one.
std::string SafeAttachmentName(const Attachment& a);

// Writes the bytes to path whole or not at all (a temporary file beside it,
// renamed), readable by the user only when the file is new.
util::Result<void> WriteAttachment(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvarin::invoice
