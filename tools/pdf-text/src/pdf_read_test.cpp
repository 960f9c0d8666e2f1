// read(): every refusal and the order in which they apply, the page walk's joining of page text,
// annotation contents and widget values, the size limit at its boundary, and files that are not
// documents.
#include "pdf_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf_fixtures.h"
#include "temp_dir.h"

namespace pdf_text {
namespace {

using pdf_fixture::AnnotationPlan;
using pdf_fixture::DocumentPlan;
using pdf_fixture::Encryption;
using pdf_fixture::PagePlan;

// A refusal of the request with id "r", the id every helper here uses, so a whole answer can be
// compared with EXPECT_EQ.
tools::Answer refused(const std::string& reason) {
  return {{"id", std::string("r")}, {"unreadable", reason}};
}

// `t` must include the line break read_bytes adds after every page, so one page with no text gives
// "\n" with pages 1.
tools::Answer text(const std::string& t, std::int64_t pages) {
  return {{"id", std::string("r")}, {"text", t}, {"pages", pages}};
}

// read() of a file holding `bytes`, as the request with id "r".
tools::Answer read_file_holding(const std::string& bytes) {
  // read() runs and its answer is built while `dir` is still in scope, before the return leaves
  // it.
  const host::TempDir dir("lorquin-pdf");
  return read({"r", dir.write("doc.pdf", bytes).string()});
}

// Pages with no lines and no annotations; each still adds its own "\n", so 200 of them give 200
// line breaks.
DocumentPlan empty_pages(int n) {
  DocumentPlan plan;
  plan.pages.resize(n);
  return plan;
}

// Three pages of text with one annotation of `type` on the last.
DocumentPlan annotated_last_page(const std::string& type) {
  // Every line of text_document ends in "lazy dog.", which the case-sensitivity test expects just
  // before "\nnote\n".
  DocumentPlan plan = pdf_fixture::text_document(3, 20);
  plan.pages.back().annotations.push_back({.type = type, .contents = "note"});
  return plan;
}

// The fold applies each edit to the copy of `plan` from left to right, so one case can stack
// encryption and embedded files on the same base plan.
template <typename... Edits>
DocumentPlan with(DocumentPlan plan, Edits... edits) {
  (edits(plan), ...);
  return plan;
}

// Cases pin the order of the checks in read_bytes: encryption first, then the page count, then
// carried files. "encrypted with 300 pages and files" gives "encrypted" because that check comes
// first. "embedded files with 300 pages" gives "pages" because page_count is checked before
// has_embedded_files. 200 pages is kMaxPages exactly, so it passes, and 201 does not.
TEST(Read, RefusesWithTheFirstReasonThatApplies) {
  // encrypted(e) returns an edit for with() that sets the plan's encryption mode to `e`.
  const auto encrypted = [](Encryption e) { return [e](DocumentPlan& s) { s.encryption = e; }; };
  const auto embedded = [](DocumentPlan& s) { s.embedded_files = true; };
  const struct {
    const char* name;
    DocumentPlan plan;
    tools::Answer want;
  } kCases[] = {
      {"200 pages are read", empty_pages(200), text(std::string(200, '\n'), 200)},
      {"201 pages", empty_pages(201), refused("pages")},
      {"empty user password", with(empty_pages(1), encrypted(Encryption::kEmptyUserPassword)),
       refused("encrypted")},
      {"real user password", with(empty_pages(1), encrypted(Encryption::kUserPassword)),
       refused("encrypted")},
      {"locked with 300 pages", with(empty_pages(300), encrypted(Encryption::kUserPassword)),
       refused("encrypted")},
      {"encrypted with 300 pages and files",
       with(empty_pages(300), encrypted(Encryption::kEmptyUserPassword), embedded),
       refused("encrypted")},
      {"embedded files", with(empty_pages(1), embedded), refused("attachments")},
      {"embedded files with 300 pages", with(empty_pages(300), embedded), refused("pages")},
      {"0 pages", empty_pages(0), text("", 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_holding(pdf_fixture::make_pdf(c.plan)), c.want);
  }
}

TEST(Read, FileCarryingAnnotationAnywhereRefusesTheWholeDocument) {
  // These are the six types of kCarriesFiles. The annotation sits on the last of three pages, so
  // the walk reads two pages of text before it refuses.
  for (const char* type : {"FileAttachment", "Sound", "Movie", "RichMedia", "Screen", "3D"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(read_file_holding(pdf_fixture::make_pdf(annotated_last_page(type))),
              refused("attachments"));
  }
  // Types are matched exactly: a difference in letter case is another type.
  for (const char* type : {"fileattachment", "FILEATTACHMENT", "sound", "3d", "Richmedia"}) {
    SCOPED_TRACE(type);
    // Unmatched types are ordinary annotations: their contents join the last page after a line
    // break, and the page's own break ends the text.
    const tools::Answer answer =
        read_file_holding(pdf_fixture::make_pdf(annotated_last_page(type)));
    ASSERT_TRUE(answer.contains("text"));
    EXPECT_EQ(answer.at("pages"), tools::AnswerValue(std::int64_t{3}));
    const std::string& t = std::get<std::string>(answer.at("text"));
    // On failure only the last 40 bytes are printed; three pages of 20 lines make the text far
    // longer than that.
    EXPECT_TRUE(t.ends_with("lazy dog.\nnote\n")) << t.substr(t.size() - 40);
  }
}

TEST(Read, JoinsPageTextContentsAndWidgetValuesWithLineBreaks) {
  // Traced through read_bytes for "empty contents and values are parts": "Hi", then '\n' plus the
  // empty contents, then '\n' plus the widget's empty contents, then '\n' plus its empty value,
  // then the page break gives "Hi\n\n\n\n". An absent part adds nothing, not even its break.
  const struct {
    const char* name;
    std::vector<PagePlan> pages;
    std::string want;
  } kCases[] = {
      {"pages without text or annotations", {{}, {}, {}}, "\n\n\n"},
      {"lines of a page", {{.lines = {"First line", "Second line"}}}, "First line\nSecond line\n"},
      {"text, contents, value",
       {{.lines = {"Hello world"},
         .annotations = {{.type = "Widget", .contents = "c", .value = "v"}}}},
       "Hello world\nc\nv\n"},
      {"annotations in page order",
       {{.annotations = {{.contents = "one"}, {.contents = "two"}, {.contents = "three"}}}},
       "\none\ntwo\nthree\n"},
      {"empty contents and values are parts",
       {{.lines = {"Hi"},
         .annotations = {{.contents = ""}, {.type = "Widget", .contents = "", .value = ""}}}},
       "Hi\n\n\n\n"},
      {"absent contents and values add nothing",
       {{.lines = {"Hi"}, .annotations = {{}, {.type = "Widget"}, {.type = std::nullopt}}}},
       "Hi\n"},
      {"a value inherited from the parent field",
       {{.annotations = {{.type = "Widget", .value = "inherited", .value_on_parent = true}}}},
       "\ninherited\n"},
      {"only widgets have values", {{.annotations = {{.type = "Text", .value = "v"}}}}, "\n"},
      {"an annotation without a type",
       {{.annotations = {{.type = std::nullopt, .contents = "untyped"}}}},
       "\nuntyped\n"},
      {"text beyond ASCII",
       {{.annotations = {{.contents = "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80"}}}},
       "\ncaf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80\n"},
      {"pages in order",
       {{.lines = {"p1"}}, {.annotations = {{.contents = "a2"}}}, {.lines = {"p3"}}},
       "p1\n\na2\np3\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the pages are set, so there is no encryption and no embedded file, and the expected
    // page count is c.pages.size().
    const DocumentPlan plan{.pages = c.pages};
    EXPECT_EQ(read_file_holding(pdf_fixture::make_pdf(plan)),
              text(c.want, static_cast<std::int64_t>(c.pages.size())));
  }
}

// One page whose annotation contents make its text `bytes` long (with its two line breaks).
PagePlan page_of_bytes(std::size_t bytes) {
  // One break before the contents and one after the page make the page exactly `bytes` long, so
  // `bytes` must be at least 2.
  return {.annotations = {{.contents = std::string(bytes - 2, 'x')}}};
}

TEST(Read, TextMayFillButNotPassTheLimit) {
  // half is 2097152, since kMaxTextBytes is 4194304.
  const std::size_t half = kMaxTextBytes / 2;
  // A first page exactly kMaxTextBytes long is kept: its room is the whole limit, and only
  // page.size() > room refuses.
  const std::string exact = pdf_fixture::make_pdf({.pages = {page_of_bytes(kMaxTextBytes)}});
  const tools::Answer answer = read_file_holding(exact);
  ASSERT_TRUE(answer.contains("text"));
  EXPECT_EQ(std::get<std::string>(answer.at("text")).size(), kMaxTextBytes);

  const struct {
    const char* name;
    DocumentPlan plan;
    tools::Answer want;
  } kCases[] = {
      {"the second page passes it",
       {.pages = {page_of_bytes(half), page_of_bytes(half + 1)}},
       refused("size")},
      {"the walk stops at the page that passes it",
       {.pages = {page_of_bytes(kMaxTextBytes + 1), annotated_last_page("Sound").pages.back()}},
       refused("size")},
      {"files carried on the page that passes it",
       {.pages = {{.annotations = {{.contents = std::string(kMaxTextBytes, 'x')},
                                   {.type = "FileAttachment"}}}}},
       refused("attachments")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_holding(pdf_fixture::make_pdf(c.plan)), c.want);
  }
}

// A missing file, a directory, a FIFO and an empty path each fail to give a document, as do bytes
// that are not a whole PDF; read() answers all of them with the same refusal.
TEST(Read, WhatIsNotADocumentIsUnreadable) {
  const host::TempDir dir("lorquin-pdf");
  const std::string pdf = pdf_fixture::make_pdf(pdf_fixture::text_document(2, 3));
  const std::filesystem::path fifo = dir.file("fifo");
  // If read() waited for a writer on this FIFO, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
  } kCases[] = {
      {"a missing file", dir.file("missing.pdf").string()},
      {"a text file", dir.write("note.pdf", "Just some text, no PDF here.\n").string()},
      {"an empty file", dir.write("empty.pdf", "").string()},
      {"half a PDF file", dir.write("half.pdf", pdf.substr(0, 12)).string()},
      {"a directory", dir.path().string()},
      {"a FIFO, which is not waited on", fifo.string()},
      {"an empty path", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read({"r", c.path}), refused("unreadable"));
  }
}

TEST(Read, RelativePathsStartAtTheCurrentDirectory) {
  const host::TempDir dir("lorquin-pdf");
  dir.write("rel.pdf", pdf_fixture::make_pdf({.pages = {{.lines = {"relative"}}}}));
  // The current directory is process-wide, so it is restored before the expectation, leaving later
  // tests unaffected.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const tools::Answer answer = read({"r", "rel.pdf"});
  std::filesystem::current_path(before);
  EXPECT_EQ(answer, text("relative\n", 1));
}

// Hand-written files with structures the writer would not make.
TEST(Read, OddStructuresStillGetAnAnswer) {
  // raw_pdf numbers the objects from 1 in list order, so "2 0 R" is the page tree and "4 0 R" is
  // the fourth object, the annotation.
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R] >>";
  const struct {
    const char* name;
    std::vector<std::string> objects;
    tools::Answer want;
  } kCases[] = {
      {"a widget that is its own parent",
       {catalog, pages, page, "<< /Type /Annot /Subtype /Widget /Parent 4 0 R /Contents (c) >>"},
       text("\nc\n", 1)},
      {"a subtype written with a name escape",
       {catalog, pages, page, "<< /Type /Annot /Subtype /File#41ttachment >>"},
       refused("attachments")},
      {"a subtype that is a string",
       {catalog, pages, page, "<< /Type /Annot /Subtype (Sound) /Contents (s) >>"},
       text("\ns\n", 1)},
      {"contents that are not a string",
       {catalog, pages, page, "<< /Type /Annot /Subtype /Text /Contents 42 >>"},
       text("\n", 1)},
      {"annotations that are not dictionaries",
       {catalog, pages, "<< /Type /Page /Parent 2 0 R /Annots [5 (x) 4 0 R] >>",
        "<< /Subtype /Text /Contents (kept) >>"},
       text("\nkept\n", 1)},
      {"a names dictionary without embedded files",
       {"<< /Type /Catalog /Pages 2 0 R /Names << /Dests << >> /EmbeddedFiles 3 >> >>", pages,
        "<< /Type /Page /Parent 2 0 R >>"},
       text("\n", 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_holding(pdf_fixture::raw_pdf(c.objects)), c.want);
  }
}

// Files a document carries are refused wherever they sit, and so is a page whose text the
// structure engine would pass unchecked because it cannot read the page itself.
TEST(Read, CarriedFilesAreFoundWhereverTheStructureHidesThem) {
  using pdf_fixture::Xref;
  // Objects 1 to 8 are the catalog, the pages, the page, the font, the content, the file, the
  // annotation and the filespec; "null" fills each unused number, so every reference keeps its
  // target.
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string one_page = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  const std::string no_pages = "<< /Type /Pages /Kids [] /Count 0 >>";
  const std::string page_entries =
      "/Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R";
  const std::string page = "<< " + page_entries + " >>";
  const std::string annotated_page = "<< " + page_entries + " /Annots [7 0 R] >>";
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string content =
      pdf_fixture::stream_object("", pdf_fixture::content_for({"Hidden text"}));
  const std::string file = pdf_fixture::stream_object("/Type /EmbeddedFile", "attached\n");
  const std::string untyped_file = pdf_fixture::stream_object("", "attached\n");
  const std::string attachment = "<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 9 9] >>";
  const std::string filespec = "<< /Type /Filespec /F (a.txt) /EF << /F 6 0 R >> >>";
  const struct {
    const char* name;
    std::vector<std::string> objects;
    Xref xref;
    tools::Answer want;
  } kCases[] = {
      {"a page both engines read",
       {catalog, one_page, page, font, content, "null", "null", "null"},
       Xref::kIntact,
       text("Hidden text\n", 1)},
      // The structure engine gives up on the page and sees neither its annotations nor its
      // file; the text engine rebuilds the page.
      {"a page only the text engine reads",
       {catalog, one_page,
        "<< " + page_entries + " /Annots [7 0 R] ) ) ) ) ) ) ) ) >>", font, content, "null",
        attachment, "null"},
       Xref::kIntact,
       refused("unreadable")},
      {"a file beside an empty page tree, in a file whose table is rebuilt",
       {catalog, no_pages, annotated_page, font, content, file,
        "<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 9 9] /FS 8 0 R >>", filespec},
       Xref::kBroken,
       refused("attachments")},
      {"a file named by the catalog's /AF",
       {"<< /Type /Catalog /Pages 2 0 R /AF [8 0 R] >>", one_page, page, font, content, file,
        "null", filespec},
       Xref::kIntact,
       refused("attachments")},
      {"a file of a Launch action",
       {"<< /Type /Catalog /Pages 2 0 R /OpenAction << /S /Launch /F << /Type /Filespec "
        "/F (a.txt) /EF << /F 6 0 R >> >> >> >>",
        one_page, page, font, content, untyped_file, "null", "null"},
       Xref::kIntact,
       refused("attachments")},
      {"a file stream that nothing refers to",
       {catalog, one_page, page, font, content, file, "null", "null"},
       Xref::kIntact,
       refused("attachments")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_holding(pdf_fixture::raw_pdf(c.objects, c.xref)), c.want);
  }
}

// Whatever bytes a file's strings hold, the answer is one the writer can serialise.
TEST(Read, TextIsValidUtf8WhateverTheStringsHold) {
  // Each string below is put both in /Contents and /V of a widget. The test asks only that text
  // comes back and that serialise_answer accepts the answer, not for any particular text.
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R] >>";
  for (const char* contents : {"<FEFF0041D800>", "<FEFFDC000041D800DC00>", "<FEFF00>", "<FFFE4100>",
                               "<80FF9FA0>", "<EF BB BF C3 28>"}) {
    SCOPED_TRACE(contents);
    const tools::Answer answer = read_file_holding(
        pdf_fixture::raw_pdf({catalog, pages, page,
                              std::string("<< /Type /Annot /Subtype /Widget /Contents ") +
                                  contents + " /V " + contents + " >>"}));
    EXPECT_TRUE(answer.contains("text"));
    EXPECT_TRUE(tools::serialise_answer(answer).has_value());
  }
}

}  // namespace
}  // namespace pdf_text
