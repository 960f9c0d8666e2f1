// Reading one requested PDF file into the answer lorquin-pdf-text gives for it: the document's
// text and page count, or the first refusal that applies. Keeps nothing between calls; one thread
// at a time.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "answer.h"
#include "request.h"

namespace pdf_text {

// The largest file read: the text engine takes a length of type int. A larger file, or one
// that cannot be mapped, is "unreadable" before any of it is read.
inline constexpr std::size_t kMaxFileBytes = INT_MAX;
// The most pages a document may have.
inline constexpr std::size_t kMaxPages = 200;
// The most bytes of UTF-8 text an answer's "text" may hold.
inline constexpr std::size_t kMaxTextBytes = 4194304;
// Annotation types that refuse the whole document; matched as exact, case-sensitive text.
inline constexpr std::array<std::string_view, 6> kCarriesFiles = {
    "FileAttachment", "Sound", "Movie", "RichMedia", "Screen", "3D"};

// The answer to `request`: {"id","text","pages"}, or {"id","unreadable"} with "unreadable",
// "encrypted", "pages", "attachments" or "size", checked in that order; then the page walk
// refuses a page that only the text engine can read ("unreadable"), a file-carrying annotation
// ("attachments") and text past the limit ("size") at the page where it meets them. A document
// is read no further than its first refusal. Attachments are files carried anywhere in the
// document (PdfDocument::holds_file_streams), not only those the catalog names.
[[nodiscard]] tools::Answer read(const Request& request);

// read() for a file whose bytes are `bytes`. Every failure of the document is an answer; only
// an allocation failure throws (read() answers it as "unreadable").
[[nodiscard]] tools::Answer read_bytes(const std::string& id, std::string_view bytes);

}  // namespace pdf_text
