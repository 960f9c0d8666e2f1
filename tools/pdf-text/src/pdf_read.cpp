// read(): the checks and the page walk, over the platform layer in pdf_document.h.
#include "pdf_read.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "mapped_file.h"
#include "pdf_document.h"

namespace pdf_text {
namespace {

tools::Answer refusal(const std::string& id, const char* reason) {
  return {{"id", id}, {"unreadable", std::string(reason)}};
}

bool carries_files(std::string_view type) {
  return std::find(kCarriesFiles.begin(), kCarriesFiles.end(), type) != kCarriesFiles.end();
}

tools::Answer read_document(const std::string& id, std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes) return refusal(id, "unreadable");
  auto opened = PdfDocument::open(bytes);
  if (const auto* failure = std::get_if<OpenFailure>(&opened)) {
    return refusal(id, *failure == OpenFailure::kLocked ? "encrypted" : "unreadable");
  }
  PdfDocument& document = *std::get<std::unique_ptr<PdfDocument>>(opened);
  if (document.is_encrypted()) return refusal(id, "encrypted");
  if (!document.load_text()) return refusal(id, "unreadable");
  const std::size_t pages = document.page_count();
  if (pages > kMaxPages) return refusal(id, "pages");
  if (document.has_embedded_files() || document.holds_file_streams()) {
    return refusal(id, "attachments");
  }

  std::string text;
  for (std::size_t i = 0; i < pages; ++i) {
    // Past the room left the page is refused for size unless a later annotation carries files,
    // so from there on only the annotation types are looked at, and the text stays bounded.
    const std::size_t room = kMaxTextBytes - text.size();
    std::optional<std::string> page_text = document.page_text(i);
    // The structure engine sees no annotation on a page it cannot read, so text the other
    // engine recovers from such a page would pass unchecked.
    if (page_text && !document.is_page_readable(i)) return refusal(id, "unreadable");
    std::string page = std::move(page_text).value_or("");
    for (const Annotation& a : document.annotations(i)) {
      if (carries_files(a.type)) return refusal(id, "attachments");
      if (page.size() > room) continue;
      if (a.contents) (page += '\n') += *a.contents;
      if (a.widget_value) (page += '\n') += *a.widget_value;
    }
    page += '\n';
    if (page.size() > room) return refusal(id, "size");
    text += page;
  }
  // Built member by member: a braced list would copy the text, which may be megabytes.
  tools::Answer answer{{"id", id}, {"pages", static_cast<std::int64_t>(pages)}};
  answer.emplace("text", std::move(text));
  return answer;
}

}  // namespace

tools::Answer read(const Request& request) {
  // Anything thrown, an allocation failure included, is a file this program cannot read; the
  // request still gets its one answer.
  try {
    const std::optional<MappedFile> file = MappedFile::open(request.path, kMaxFileBytes);
    if (!file) return refusal(request.id, "unreadable");
    return read_bytes(request.id, file->bytes());
  } catch (const std::exception&) {
    return refusal(request.id, "unreadable");
  }
}

tools::Answer read_bytes(const std::string& id, std::string_view bytes) {
  // The structure engine resolves objects lazily, so a damaged file can show itself at any step.
  try {
    return read_document(id, bytes);
  } catch (const std::exception&) {
    return refusal(id, "unreadable");
  }
}

}  // namespace pdf_text
