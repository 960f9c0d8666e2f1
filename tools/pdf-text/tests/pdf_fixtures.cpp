// PDF fixtures built through qpdf's object API and written by QPDFWriter with a static ID.
#include "pdf_fixtures.h"

#include <cstdio>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace pdf_fixture {
namespace {

using Obj = QPDFObjectHandle;

// Without a value the annotation has no form field. With one, the field entries /FT, /T and /V go
// on the annotation itself, or with value_on_parent on a separate indirect field whose only kid is
// the annotation. Field names are "f" followed by the count of fields so far, so the first is
// "f0".
Obj make_annotation(QPDF& q, const AnnotationPlan& plan, Obj& fields) {
  Obj a = Obj::newDictionary();
  a.replaceKey("/Type", Obj::newName("/Annot"));
  a.replaceKey("/Rect", Obj::parse("[72 72 144 96]"));
  if (plan.type) a.replaceKey("/Subtype", Obj::newName("/" + *plan.type));
  if (plan.contents) a.replaceKey("/Contents", Obj::newUnicodeString(*plan.contents));
  if (!plan.value) return q.makeIndirectObject(a);
  Obj field = a;
  if (plan.value_on_parent) {
    field = q.makeIndirectObject(Obj::newDictionary());
    a.replaceKey("/Parent", field);
  }
  field.replaceKey("/FT", Obj::newName("/Tx"));
  // Appended rather than written "f" + to_string(...): g++ 12 at -O3 warns falsely (-Wrestrict)
  // on a literal prepended to a temporary string.
  std::string name = "f";
  name += std::to_string(fields.getArrayNItems());
  field.replaceKey("/T", Obj::newUnicodeString(name));
  field.replaceKey("/V", Obj::newUnicodeString(*plan.value));
  // The annotation is made indirect only after its field entries are set, so /Kids and /Fields
  // refer to the finished object.
  a = q.makeIndirectObject(a);
  if (plan.value_on_parent) {
    field.replaceKey("/Kids", Obj::newArray({a}));
    fields.appendItem(field);
  } else {
    fields.appendItem(a);
  }
  return a;
}

}  // namespace

// (, ) and \ are escaped.
std::string content_for(const std::vector<std::string>& lines) {
  // The text object selects /F1 at 12 points with 14 units of leading and starts at 72,740; each
  // line is shown with Tj, and T* moves down one line.
  std::string out = "BT /F1 12 Tf 14 TL 72 740 Td\n";
  for (const std::string& line : lines) {
    out += '(';
    for (const char c : line) {
      // Unescaped, these three characters would end or break the literal string.
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    out += ") Tj T*\n";
  }
  return out + "ET\n";
}

std::string make_pdf(const DocumentPlan& plan) {
  QPDF q;
  q.emptyPDF();
  // One font and one resources dictionary serve every page; /F1 is the name that content_for
  // selects.
  Obj font = q.makeIndirectObject(Obj::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  Obj fonts = Obj::newDictionary();
  fonts.replaceKey("/F1", font);
  Obj resources = Obj::newDictionary();
  resources.replaceKey("/Font", fonts);
  Obj fields = Obj::newArray();

  QPDFPageDocumentHelper pages(q);
  for (const PagePlan& p : plan.pages) {
    Obj page = Obj::newDictionary();
    page.replaceKey("/Type", Obj::newName("/Page"));
    page.replaceKey("/MediaBox", Obj::parse("[0 0 612 792]"));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", Obj::newStream(&q, content_for(p.lines)));
    if (!p.annotations.empty()) {
      Obj annots = Obj::newArray();
      for (const AnnotationPlan& a : p.annotations)
        annots.appendItem(make_annotation(q, a, fields));
      page.replaceKey("/Annots", annots);
    }
    // With false the page is added at the end, so pages keep plan order.
    pages.addPage(QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
  }
  Obj root = q.getRoot();
  // /AcroForm is written only when some annotation had a value and so produced a field.
  if (fields.getArrayNItems() > 0) {
    Obj form = Obj::newDictionary();
    form.replaceKey("/Fields", fields);
    root.replaceKey("/AcroForm", q.makeIndirectObject(form));
  }
  // A one-entry /EmbeddedFiles name tree in the catalog's /Names, pairing "a.txt" with a filespec
  // whose /EF holds the stream.
  if (plan.embedded_files) {
    Obj file = Obj::newStream(&q, "attached\n");
    file.getDict().replaceKey("/Type", Obj::newName("/EmbeddedFile"));
    Obj file_entry = Obj::parse("<< /Type /Filespec /F (a.txt) /UF (a.txt) >>");
    Obj ef = Obj::newDictionary();
    ef.replaceKey("/F", file);
    file_entry.replaceKey("/EF", ef);
    Obj tree = Obj::newDictionary();
    tree.replaceKey("/Names",
                    Obj::newArray({Obj::newString("a.txt"), q.makeIndirectObject(file_entry)}));
    Obj names = Obj::newDictionary();
    names.replaceKey("/EmbeddedFiles", tree);
    root.replaceKey("/Names", names);
  }

  QPDFWriter w(q);
  w.setOutputMemory();
  // A static ID makes the bytes the same for the same plan.
  w.setStaticID(true);
  if (plan.encryption != Encryption::kNone) {
    // With kEmptyUserPassword the user password is empty; with kUserPassword it is "user". Both
    // are encrypted with R6 parameters.
    const char* user = plan.encryption == Encryption::kUserPassword ? "user" : "";
    w.setR6EncryptionParameters(user, "owner", true, true, true, true, true, true, qpdf_r3p_full,
                                true);
  }
  w.write();
  auto buffer = w.getBufferSharedPointer();
  return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

// Each object's byte offset is recorded before it is written, to become its entry in the
// cross-reference table; object 0 is the usual free entry.
std::string raw_pdf(const std::vector<std::string>& objects, Xref xref_state) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[32];
    // Each entry is 20 bytes: 10 offset digits, a space, 5 generation digits, " n " and a newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
  out += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  // The "xref" keyword at the recorded offset is overwritten, so startxref points at no table and
  // a reader must rebuild one.
  if (xref_state == Xref::kBroken) out.replace(xref, 4, "xxxx");
  return out;
}

std::string stream_object(const std::string& entries, const std::string& data) {
  // /Length counts only `data`; the newline before endstream is outside it.
  return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

DocumentPlan text_document(int pages, int lines_per_page) {
  DocumentPlan plan;
  for (int p = 0; p < pages; ++p) {
    PagePlan page;
    for (int l = 0; l < lines_per_page; ++l) {
      page.lines.push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l + 1) +
                           ": the quick brown fox jumps over the lazy dog.");
    }
    plan.pages.push_back(std::move(page));
  }
  return plan;
}

}  // namespace pdf_fixture
