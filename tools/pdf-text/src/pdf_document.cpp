// The platform layer: qpdf for structure, poppler for page text, both on the caller's bytes.
#include "pdf_document.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <utility>

#include "lorquin/utf8.h"

namespace pdf_text {
namespace {

// poppler reports damaged input on standard error by default; standard error is not ours to fill.
void silence_poppler() {
  static const bool silenced = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)silenced;
}

std::string valid_utf8(std::string s) {
  if (lorquin::is_valid_utf8(s)) return s;
  return lorquin::to_valid_utf8(s);
}

// Stores what `read` returns in `out`, or returns kDamaged when the structure engine throws: qpdf
// reports what it cannot read past by exceptions, which stop here.
template <typename T, typename Read>
std::error_code guarded(T& out, Read read) {
  try {
    out = read();
    return {};
  } catch (const std::exception&) {
    return kDamaged;
  }
}

// A PDF text string as UTF-8, or none when `value` is not a string.
std::optional<std::string> text_of(QPDFObjectHandle value) {
  if (!value.isString()) return std::nullopt;
  return valid_utf8(value.getUTF8Value());
}

// True when any object of `q`, or what is written inside it, is or names a carried file; see
// PdfDocument::holds_file_streams.
bool find_file_streams(QPDF& q) {
  std::vector<QPDFObjectHandle> objects = q.getAllObjects();
  objects.push_back(q.getTrailer());
  // Each object is looked into with the direct dictionaries and arrays it holds; what they refer
  // to is an object of the table, looked into in its turn.
  std::vector<QPDFObjectHandle> pending;
  for (QPDFObjectHandle& object : objects) {
    pending.push_back(object.isStream() ? object.getDict() : object);
    while (!pending.empty()) {
      QPDFObjectHandle o = pending.back();
      pending.pop_back();
      std::vector<QPDFObjectHandle> members;
      if (o.isDictionary()) {
        if (o.getKey("/Type").isNameAndEquals("/EmbeddedFile") || o.getKey("/EF").isDictionary()) {
          return true;
        }
        for (const auto& [key, value] : o.ditems()) members.push_back(value);
      } else if (o.isArray()) {
        members = o.getArrayAsVector();
      }
      for (QPDFObjectHandle& m : members) {
        if (!m.isIndirect() && (m.isDictionary() || m.isArray())) pending.push_back(m);
      }
    }
  }
  return false;
}

// The annotations of `page`; see PdfDocument::annotations.
std::vector<Annotation> annotations_of(QPDFPageObjectHelper& page) {
  std::vector<Annotation> out;
  for (QPDFAnnotationObjectHelper& helper : page.getAnnotations()) {
    QPDFObjectHandle annotation = helper.getObjectHandle();
    Annotation a;
    // The helper's own subtype getter invents a name when /Subtype is missing.
    if (QPDFObjectHandle subtype = annotation.getKey("/Subtype"); subtype.isName()) {
      a.type = subtype.getName().substr(1);
    }
    a.contents = text_of(annotation.getKey("/Contents"));
    if (a.type == "Widget") {
      a.widget_value =
          text_of(QPDFFormFieldObjectHelper(annotation).getInheritableFieldValue("/V"));
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

struct PdfDocument::Engines {
  std::string_view bytes;  // owned by the caller
  QPDF structure;
  std::optional<std::vector<QPDFPageObjectHelper>> pages;  // walked by page_count()
  std::unique_ptr<poppler::document> text;
};

PdfDocument::PdfDocument(std::unique_ptr<Engines> engines) : engines_(std::move(engines)) {}
PdfDocument::~PdfDocument() = default;

std::variant<std::unique_ptr<PdfDocument>, OpenFailure> PdfDocument::open(std::string_view bytes) {
  auto engines = std::make_unique<Engines>();
  engines->bytes = bytes;
  try {
    engines->structure.setSuppressWarnings(true);
    engines->structure.processMemoryFile("document", engines->bytes.data(), engines->bytes.size());
  } catch (const QPDFExc& e) {
    return e.getErrorCode() == qpdf_e_password ? OpenFailure::kLocked : OpenFailure::kUnreadable;
  } catch (const std::exception&) {
    return OpenFailure::kUnreadable;
  }
  return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(engines)));
}

bool PdfDocument::is_encrypted() const { return engines_->structure.isEncrypted(); }

bool PdfDocument::load_text() {
  silence_poppler();
  const std::string_view bytes = engines_->bytes;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;  // poppler's length is int
  engines_->text.reset(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  return engines_->text != nullptr && !engines_->text->is_locked();
}

std::error_code PdfDocument::page_count(std::size_t& pages) {
  return guarded(pages, [this] {
    // The page tree is walked on first use, so that an encrypted document is refused unwalked.
    if (!engines_->pages) {
      engines_->pages = QPDFPageDocumentHelper(engines_->structure).getAllPages();
    }
    return engines_->pages->size();
  });
}

std::error_code PdfDocument::has_embedded_files(bool& found) const {
  return guarded(found, [this] {
    QPDFObjectHandle names = engines_->structure.getRoot().getKey("/Names");
    return names.isDictionary() && names.getKey("/EmbeddedFiles").isDictionary();
  });
}

std::error_code PdfDocument::holds_file_streams(bool& found) const {
  return guarded(found, [this] { return find_file_streams(engines_->structure); });
}

std::error_code PdfDocument::is_page_readable(std::size_t index, bool& readable) const {
  return guarded(readable, [this, index] {
    return (*engines_->pages)[index].getObjectHandle().isDictionary();
  });
}

std::optional<std::string> PdfDocument::page_text(std::size_t index) const {
  if (index >= static_cast<std::size_t>(engines_->text->pages())) return std::nullopt;
  const std::unique_ptr<poppler::page> page(engines_->text->create_page(static_cast<int>(index)));
  if (!page) return std::nullopt;
  const poppler::byte_array utf8 =
      page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.begin(), utf8.end());
  // poppler ends every line with a line break, every block with one more and the page with a
  // form feed; the page's text is its lines with line breaks only between them.
  if (!text.empty() && text.back() == '\f') text.pop_back();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return valid_utf8(std::move(text));
}

std::error_code PdfDocument::annotations(std::size_t index,
                                         std::vector<Annotation>& annotations) const {
  return guarded(annotations, [this, index] { return annotations_of((*engines_->pages)[index]); });
}

}  // namespace pdf_text
