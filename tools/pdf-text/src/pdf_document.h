// The platform layer of lorquin-pdf-text: one PDF file's bytes opened by qpdf (structure:
// encryption, pages, catalog, annotations) and by poppler (page text), both working from the
// same bytes, which neither copies. A PdfDocument owns both engines' objects, not the bytes; one
// thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace pdf_text {

// One annotation of a page as the document holds it.
struct Annotation {
  std::string type;                         // its /Subtype name without the "/"; empty when none
  std::optional<std::string> contents;      // its /Contents text, when that is a string
  std::optional<std::string> widget_value;  // a widget's field value (/V, inherited through
                                            // /Parent), when that is a string
};

// What the members after open() return when the structure engine gives up on a damaged part.
inline const std::error_code kDamaged = std::make_error_code(std::errc::illegal_byte_sequence);

// Why a file could not be opened as a document.
enum class OpenFailure {
  kUnreadable,  // not a PDF file the structure engine can read
  kLocked,      // encrypted with a user password that the empty password does not open
};

// The structure engine reads objects when they are first reached, so a damaged file may turn out
// unreadable at any member after open(): those members return kDamaged then, and leave their out
// parameter as it was. (They return an error code and fill an out parameter rather than return a
// lorquin::Result: this header is also compiled as C++17, see CMakeLists.txt.)
class PdfDocument {
 public:
  // Opens `bytes` with the structure engine only; the text engine is loaded by load_text().
  // Requires: `bytes` outlive the document.
  [[nodiscard]] static std::variant<std::unique_ptr<PdfDocument>, OpenFailure> open(
      std::string_view bytes);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // True when the file carries an encryption dictionary (even one the empty password opens).
  [[nodiscard]] bool is_encrypted() const;
  // Loads the text engine on the same bytes; false when it cannot read them.
  [[nodiscard]] bool load_text();
  // The number of pages in the page tree.
  [[nodiscard]] std::error_code page_count(std::size_t& pages);
  // True when the catalog's /Names entry is a dictionary holding a dictionary under
  // /EmbeddedFiles.
  [[nodiscard]] std::error_code has_embedded_files(bool& found) const;
  // True when any object the structure engine finds (every object of its cross-reference table,
  // rebuilt when damaged, the trailer, and the dictionaries and arrays written inside them) is a
  // stream of /Type /EmbeddedFile or a dictionary with a dictionary under /EF: a file carried
  // wherever it is referred to from, or from nowhere.
  [[nodiscard]] std::error_code holds_file_streams(bool& found) const;
  // True when the structure engine reads page `index` as a dictionary; a damaged page object
  // reads as null. Requires: index < page_count(), which succeeded.
  [[nodiscard]] std::error_code is_page_readable(std::size_t index, bool& readable) const;
  // The text of page `index` (< page_count()) in reading order, its lines joined by line breaks
  // with none after the last; none when the text engine has no such page. Requires: load_text()
  // returned true. Valid UTF-8.
  [[nodiscard]] std::optional<std::string> page_text(std::size_t index) const;
  // The annotations of page `index` in the page's order; entries that are not dictionaries are
  // left out. Texts are valid UTF-8. Requires: index < page_count(), which succeeded.
  [[nodiscard]] std::error_code annotations(std::size_t index,
                                            std::vector<Annotation>& annotations) const;

 private:
  struct Engines;
  explicit PdfDocument(std::unique_ptr<Engines> engines);
  std::unique_ptr<Engines> engines_;
};

}  // namespace pdf_text
