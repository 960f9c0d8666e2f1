// PDF files made on the fly with qpdf for the tests, the benchmark and the fuzz seeds: pages of
// Helvetica text, annotations of any type with contents and widget values, embedded files and
// encryption. Deterministic bytes; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pdf_fixture {

struct AnnotationPlan {
  std::optional<std::string> type = "Text";  // the /Subtype name without "/"; none leaves it out
  std::optional<std::string> contents = std::nullopt;  // /Contents, UTF-8
  std::optional<std::string> value = std::nullopt;     // a widget's field value /V, UTF-8
  bool value_on_parent = false;  // /V on a parent field rather than on the widget itself
};

struct PagePlan {
  std::vector<std::string> lines = {};  // drawn top-down in 12 pt Helvetica (ASCII)
  std::vector<AnnotationPlan> annotations = {};
};

enum class Encryption { kNone, kEmptyUserPassword, kUserPassword };

struct DocumentPlan {
  std::vector<PagePlan> pages = {};
  bool embedded_files = false;  // a /Names /EmbeddedFiles dictionary naming one file
  Encryption encryption = Encryption::kNone;
};

// The bytes of a PDF file as `plan` describes it.
[[nodiscard]] std::string make_pdf(const DocumentPlan& plan);

// The cross-reference table of a hand-written file, as written or damaged.
enum class Xref {
  kIntact,
  kBroken,  // the "xref" keyword overwritten: readers must rebuild the table by scanning
};

// A PDF file written out by hand: "%PDF-1.7", objects 1 to n with the given bodies (a stream's
// body holds its dictionary and its data, as stream_object() writes it), a cross-reference table
// and a trailer whose /Root is object 1.
[[nodiscard]] std::string raw_pdf(const std::vector<std::string>& objects,
                                  Xref xref = Xref::kIntact);

// The body of a stream object: the dictionary with `entries` (written inside "<< >>") and the
// /Length of `data`, then `data`.
[[nodiscard]] std::string stream_object(const std::string& entries, const std::string& data);

// A content stream drawing `lines` one under the other in 12 pt of the font named /F1.
[[nodiscard]] std::string content_for(const std::vector<std::string>& lines);

// `pages` pages, each holding `lines_per_page` lines of prose.
[[nodiscard]] DocumentPlan text_document(int pages, int lines_per_page);

}  // namespace pdf_fixture
