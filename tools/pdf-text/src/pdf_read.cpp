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

}  // namespace

tools::Answer read_bytes(const std::string& id, std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes) return refusal(id, "unreadable");
  auto opened = PdfDocument::open(bytes);
  if (const auto* failure = std::get_if<OpenFailure>(&opened)) {
    return refusal(id, *failure == OpenFailure::kLocked ? "encrypted" : "unreadable");
  }
  PdfDocument& document = *std::get<std::unique_ptr<PdfDocument>>(opened);
  if (document.is_encrypted()) return refusal(id, "encrypted");
  if (!document.load_text()) return refusal(id, "unreadable");
  std::size_t pages = 0;
  if (document.page_count(pages)) return refusal(id, "unreadable");
  if (pages > kMaxPages) return refusal(id, "pages");
  // The catalog's list first: the scan of every object costs more.
  bool carried = false;
  if (document.has_embedded_files(carried)) return refusal(id, "unreadable");
  if (!carried && document.holds_file_streams(carried)) return refusal(id, "unreadable");
  if (carried) return refusal(id, "attachments");

  std::string text;
  for (std::size_t i = 0; i < pages; ++i) {
    // Past the room left the page is refused for size unless a later annotation carries files,
    // so from there on only the annotation types are looked at, and the text stays bounded.
    const std::size_t room = kMaxTextBytes - text.size();
    std::optional<std::string> page_text = document.page_text(i);
    // The structure engine sees no annotation on a page it cannot read, so text the other
    // engine recovers from such a page would pass unchecked.
    bool readable = false;
    if (document.is_page_readable(i, readable) || (page_text && !readable)) {
      return refusal(id, "unreadable");
    }
    std::string page = std::move(page_text).value_or("");
    std::vector<Annotation> annotations;
    if (document.annotations(i, annotations)) return refusal(id, "unreadable");
    for (const Annotation& a : annotations) {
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

tools::Answer read(const Request& request) {
  // The document's own failures are values; what is left to throw is an allocation failure (a
  // huge page text or annotation), which makes the file one this program cannot read: the
  // request still gets its one answer.
  try {
    const std::optional<MappedFile> file = MappedFile::open(request.path, kMaxFileBytes);
    if (!file) return refusal(request.id, "unreadable");
    return read_bytes(request.id, file->bytes());
  } catch (const std::exception&) {
    return refusal(request.id, "unreadable");
  }
}

}  // namespace pdf_text
