/*
 * Tests notebook_edit end to end through the Tool interface. Each test writes a notebook into a
 * temporary directory and runs Execute or Preview with JSON arguments. It then checks the answer
 * text and the cells read back, or for refusals that the file's bytes are unchanged. Written
 * notebooks are also checked against the format's schema by a python3 nbformat script, which fails
 * the check when the interpreter or package is missing. Cases cover targeting, the three modes,
 * retyping, source aliases, older formats, null cells, malformed files, the stable written form,
 * confinement and preview agreement.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/support/temp_dir.h"
#include "tool/builtin/files.h"

namespace penlark::tool::builtin {
namespace {

namespace json = base::json;

// A notebook of the current format (cells carry ids): text, code with an output, raw.
constexpr std::string_view kNotebook = R"nb({
  "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3", "language": "python"}},
  "nbformat": 4,
  "nbformat_minor": 5,
  "cells": [
    {"cell_type": "markdown", "id": "intro", "metadata": {}, "source": ["# Title\n", "Some <b>text</b> & more"]},
    {"cell_type": "code", "id": "calc", "execution_count": 3, "metadata": {"tags": ["x"]},
     "outputs": [{"name": "stdout", "output_type": "stream", "text": ["4\n"]}], "source": ["print(2+2)"]},
    {"cell_type": "raw", "id": "note", "metadata": {}, "source": ["raw text"]}
  ]
})nb";

// Checks every notebook file given against the format's schema with Debian's nbformat package,
// read as written (nbformat.read would mend a missing cell id on the way in). An empty answer
// means all are valid.
std::string validateWithNbformat(const std::vector<std::string>& paths) {
  // The script prints the first schema error of each failing file and also flags repeated cell
  // ids; the paths are appended after the script as its arguments.
  base::ProcessOptions opts;
  opts.Argv = {
      "/usr/bin/python3", "-c",
      "import json, sys\n"
      "try:\n"
      "    from nbformat.validator import get_validator\n"
      "except ImportError:\n"
      "    print('python3-nbformat is missing: run scripts/install-deps'); sys.exit(0)\n"
      "for p in sys.argv[1:]:\n"
      "    nb = json.load(open(p, encoding='utf-8'))\n"
      "    errs = [e.message for e in get_validator(nb['nbformat'], nb['nbformat_minor']).iter_errors(nb)]\n"
      "    ids = [c['id'] for c in nb['cells'] if 'id' in c]\n"
      "    if len(ids) != len(set(ids)): errs.append('duplicate cell ids')\n"
      "    if errs: print(p + ': ' + errs[0])\n"};
  opts.Argv.insert(opts.Argv.end(), paths.begin(), paths.end());
  // Merging stderr puts a Python traceback into the returned text, so it fails the comparison with
  // an empty string.
  opts.MergeStderr = true;
  auto r = base::RunProcess(base::Context::Background(), opts);
  if (!r) return "cannot run /usr/bin/python3 (" + r.error().Message() + "): run scripts/install-deps";
  // A nonzero exit, e.g. from a file that is not JSON, returns the script's output followed by the
  // setup hint.
  if (r->ExitCode != 0) return r->StdoutText + "\nrun scripts/install-deps";
  return r->StdoutText;
}

// Each test gets a fresh temporary directory that is both the only write root and the working
// directory, so bare file names resolve inside it.
class NotebookEditTest : public testsupport::TempDirTest {
 protected:
  // Runs the tool on a fresh copy of text; the error text, or "ok: " and the output.
  std::string run(const std::string& name, std::string_view text, const std::string& args) {
    // The file is rewritten before each run, so every call starts from the given bytes even when a
    // name is reused.
    write(name, std::string(text));
    auto r = tool_->Execute(base::Context::Background(), args);
    // Errors come back as their bare message and successes behind "ok: ", so one expected string
    // covers both outcomes.
    return r.Err ? r.Err->Message() : "ok: " + r.Output;
  }
  // Reads the written file back and returns its cells; a read or parse failure is recorded as a
  // test failure and a null value is returned.
  json::Value cells(const std::string& name) const {
    auto data = base::fs::ReadFile(path(name));
    EXPECT_TRUE(data);
    auto v = json::Parse(data ? *data : "");
    EXPECT_TRUE(v);
    return v ? (*v)["cells"] : json::Value();
  }
  std::shared_ptr<Tool> tool_;
  void SetUp() override {
    TempDirTest::SetUp();
    tool_ = NewNotebookEdit(BindRoots({dir_}), dir_);
  }
};

// Runs each case on its own copy of kNotebook named case0.ipynb, case1.ipynb and so on, so no case
// sees another's write. Successful cases are validated together at the end.
TEST_F(NotebookEditTest, EditsAsATable) {
  const auto lines = [](std::vector<std::string> l) { return json::Value(l); };
  // Joins the keys in the order the parsed file holds them, which after the tool's write is
  // sorted, so "cell_type,id,metadata,source" checks both the key set and the order.
  const auto keys = [](const json::Value& cell) {
    std::string out;
    for (const auto& [k, _] : cell.items()) out += (out.empty() ? "" : ",") + k;
    return out;
  };
  struct Case {
    std::string Name;
    std::string Args;  // JSON arguments without the path
    std::string Want;  // the tool's answer (the path written as P)
    // Null for cases that must be refused; for those the loop checks that the file is unchanged
    // instead.
    std::function<void(const json::Value& cells)> Check;
  };
  const std::vector<Case> cases = {
      {"replace markdown", R"("cell_number":0,"new_source":"new\ntwo")",
       "ok: replaced cell source in P (cell 0; 3 cells total)",
       [&](const json::Value& c) {
         // "new\ntwo" splits into a line keeping its line feed and a last line without one.
         EXPECT_EQ(c[0]["source"], lines({"new\n", "two"}));
         EXPECT_EQ(keys(c[0]), "cell_type,id,metadata,source");
       }},
      {"source ending in a line feed", R"("cell_number":0,"new_source":"a\nb\n")",
       "ok: replaced cell source in P (cell 0; 3 cells total)",
       [&](const json::Value& c) {
         // A trailing line feed stays on the last line and adds no empty element.
         EXPECT_EQ(c[0]["source"], lines({"a\n", "b\n"}));
       }},
      {"replace code by id clears outputs; the id wins over the number",
       R"("cell_id":"calc","cell_number":0,"new_source":"x = 1")",
       "ok: replaced cell source in P (cell 1; 3 cells total)",
       [&](const json::Value& c) {
         // The id "calc" wins over cell_number 0, so cell 1 changes. Its tags survive while its
         // outputs empty, and cell 0 keeps its old source.
         EXPECT_EQ(c[1]["source"], lines({"x = 1"}));
         EXPECT_EQ(c[1]["outputs"], json::Value::array());
         EXPECT_TRUE(c[1]["execution_count"].is_null());
         EXPECT_EQ(c[1]["metadata"]["tags"], lines({"x"}));
         EXPECT_EQ(c[0]["source"], lines({"# Title\n", "Some <b>text</b> & more"}));
       }},
      {"retype code to markdown", R"("cell_number":1,"cell_type":"markdown","new_source":"*now text*")",
       "ok: replaced cell source in P (cell 1; 3 cells total)",
       [&](const json::Value& c) {
         // Retyping code to markdown also drops outputs and execution_count.
         EXPECT_EQ(c[1]["cell_type"], "markdown");
         EXPECT_EQ(keys(c[1]), "cell_type,id,metadata,source");
       }},
      {"retype markdown to code", R"("cell_number":0,"cell_type":"code","new_source":"y = 2")",
       "ok: replaced cell source in P (cell 0; 3 cells total)",
       [&](const json::Value& c) {
         // Markdown retyped to code gains both keys, with outputs empty.
         EXPECT_EQ(keys(c[0]), "cell_type,execution_count,id,metadata,outputs,source");
         EXPECT_EQ(c[0]["outputs"], json::Value::array());
       }},
      {"replace raw gets no outputs", R"("cell_number":2,"new_source":"plain")",
       "ok: replaced cell source in P (cell 2; 3 cells total)",
       [&](const json::Value& c) {
         // Raw cells go down the non-code branch, so no outputs appear.
         EXPECT_EQ(keys(c[2]), "cell_type,id,metadata,source");
         EXPECT_EQ(c[2]["source"], lines({"plain"}));
       }},
      {"empty source empties the cell", R"("cell_number":0)",
       "ok: replaced cell source in P (cell 0; 3 cells total)",
       [&](const json::Value& c) { EXPECT_EQ(c[0]["source"], json::Value::array()); }},
      {"source under content", R"("cell_number":0,"content":"from content")",
       "ok: replaced cell source in P (cell 0; 3 cells total)",
       [&](const json::Value& c) { EXPECT_EQ(c[0]["source"], lines({"from content"})); }},
      {"source under new_string; a source of another type is passed over",
       R"("cell_number":0,"source":["x"],"new_string":"from new_string")",
       "ok: replaced cell source in P (cell 0; 3 cells total)",
       [&](const json::Value& c) { EXPECT_EQ(c[0]["source"], lines({"from new_string"})); }},
      {"insert code without a number goes first",
       R"("edit_mode":"insert","cell_type":"code","new_source":"z")",
       "ok: inserted code cell in P (cell 0; 4 cells total)",
       [&](const json::Value& c) {
         // With no cell_number the anchor is -1, so the new code cell is first and "intro" moves
         // to index 1.
         EXPECT_EQ(keys(c[0]), "cell_type,execution_count,id,metadata,outputs,source");
         EXPECT_EQ(c[0]["metadata"], json::Value::object());
         const std::string id = c[0]["id"].get<std::string>();
         // The fresh id is non-empty and differs from every id already in the notebook.
         EXPECT_FALSE(id.empty());
         for (int i = 1; i < 4; ++i) EXPECT_NE(c[i]["id"], id);
         EXPECT_EQ(c[1]["id"], "intro");
       }},
      {"insert markdown at -1",
       R"("edit_mode":"insert","cell_number":-1,"cell_type":"markdown","new_source":"m")",
       "ok: inserted markdown cell in P (cell 0; 4 cells total)",
       [&](const json::Value& c) { EXPECT_EQ(keys(c[0]), "cell_type,id,metadata,source"); }},
      {"insert raw after the last",
       R"("edit_mode":"insert","cell_number":2,"cell_type":"raw","new_source":"r")",
       "ok: inserted raw cell in P (cell 3; 4 cells total)",
       [&](const json::Value& c) {
         // Anchor 2 on three cells appends at index 3, leaving "note" at index 2.
         EXPECT_EQ(keys(c[3]), "cell_type,id,metadata,source");
         EXPECT_EQ(c[2]["id"], "note");
       }},
      {"insert past the end", R"("edit_mode":"insert","cell_number":3,"cell_type":"code")",
       "cell_number 3 out of range for insert (notebook has 3 cells; use -1 to prepend)", nullptr},
      {"insert below -1", R"("edit_mode":"insert","cell_number":-2,"cell_type":"code")",
       "cell_number -2 out of range for insert (notebook has 3 cells; use -1 to prepend)", nullptr},
      {"insert without a type", R"("edit_mode":"insert","cell_number":0)", "cell_type is required for insert",
       nullptr},
      {"delete", R"("edit_mode":"delete","cell_number":1)", "ok: deleted cell in P (cell 1; 2 cells total)",
       [&](const json::Value& c) {
         // Deleting cell 1 shifts "note" down to index 1.
         EXPECT_EQ(c[0]["id"], "intro");
         EXPECT_EQ(c[1]["id"], "note");
       }},
      {"delete by id", R"("edit_mode":"delete","cell_id":"note")",
       "ok: deleted cell in P (cell 2; 2 cells total)",
       [&](const json::Value& c) { EXPECT_EQ(c.size(), 2u); }},
      {"no target among several", R"("new_source":"x")",
       "cell_number or cell_id is required for replace (notebook has 3 cells; pass the 0-based cell_number)",
       nullptr},
      {"no target for delete", R"("edit_mode":"delete")",
       "cell_number or cell_id is required for delete (notebook has 3 cells; pass the 0-based cell_number)",
       nullptr},
      {"unknown id", R"("cell_id":"nope","cell_number":0)", "no cell with id \"nope\"", nullptr},
      {"number past the end", R"("cell_number":3)", "cell_number 3 out of range (notebook has 3 cells)",
       nullptr},
      {"negative number", R"("cell_number":-1)", "cell_number -1 out of range (notebook has 3 cells)",
       nullptr},
      {"unknown mode", R"("cell_number":0,"edit_mode":"append")",
       "edit_mode must be replace, insert, or delete (got \"append\")", nullptr},
      {"number of the wrong type", R"("cell_number":"1")",
       "invalid args: field \"cell_number\" must be an integer", nullptr},
  };
  // Only files of successful cases are validated; refused ones still hold kNotebook.
  std::vector<std::string> written;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "case" + std::to_string(n++) + ".ipynb";
    // The path is prepended to the case's fields, e.g. {"path":"case0.ipynb","cell_number":0,...}.
    std::string got = run(name, kNotebook, R"({"path":")" + name + R"(",)" + c.Args + "}");
    // The first occurrence of the absolute path becomes P, so expectations do not depend on the
    // temporary directory.
    if (auto at = got.find(path(name)); at != std::string::npos) got.replace(at, path(name).size(), "P");
    EXPECT_EQ(got, c.Want);
    if (c.Check) {
      c.Check(cells(name));
      written.push_back(path(name));
    } else {
      // Refusals all happen before WriteTo, so the bytes must equal kNotebook exactly.
      EXPECT_EQ(*base::fs::ReadFile(path(name)), kNotebook) << "a refused edit writes nothing";
    }
  }
  // One python3 run checks every written file; an empty answer means all passed.
  EXPECT_EQ(validateWithNbformat(written), "");
}

// A notebook of the older format has no cell ids, and a new cell gets none either: the schema
// of that format forbids the key.
TEST_F(NotebookEditTest, OlderFormatGetsNoIDsAndOneCellNeedsNoNumber) {
  // nbformat_minor 4 means no ids are wanted, and the source is a single string rather than a list
  // of lines.
  const std::string old = R"nb({"cells": [{"cell_type": "code", "execution_count": null, "metadata": {},
    "outputs": [], "source": "print(1)"}], "metadata": {}, "nbformat": 4, "nbformat_minor": 4
})nb";
  // One cell and no number or id means cell 0 is targeted; the string source comes back as a list
  // of lines.
  EXPECT_EQ(run("old.ipynb", old, R"({"path":"old.ipynb","new_source":"print(2)\n"})"),
            "ok: replaced cell source in " + path("old.ipynb") + " (cell 0; 1 cells total)");
  // Inserting after cell 0 puts the markdown cell at index 1 of the file the previous call wrote.
  EXPECT_EQ(
      tool_
          ->Execute({}, R"({"path":"old.ipynb","edit_mode":"insert","cell_number":0,"cell_type":"markdown"})")
          .Output,
      "inserted markdown cell in " + path("old.ipynb") + " (cell 1; 2 cells total)");
  auto c = cells("old.ipynb");
  EXPECT_EQ(c[0]["source"], json::Value(std::vector<std::string>{"print(2)\n"}));
  // The inserted cell has no id because the minor version is below 5.
  EXPECT_FALSE(c[1].contains("id"));
  EXPECT_EQ(validateWithNbformat({path("old.ipynb")}), "");
}

// Each malformed file is refused with its path, ": " and a reason, and stays byte for byte as
// written.
TEST_F(NotebookEditTest, RefusedFilesStayAsTheyWere) {
  struct Case {
    std::string Text;
    std::string Want;  // after "<path>: "
  };
  // The truncated case checks only the prefix, since the parser's own message follows it.
  const std::vector<Case> cases = {
      {"[1, 2]", "not valid notebook JSON: cannot decode array into an object"},
      {R"({"metadata": {}})", "no \"cells\" array — not a notebook"},
      {R"({"cells": 5})", "cells is not an array of objects: cannot decode number into an array"},
      {R"({"cells": [1]})", "cells is not an array of objects: cannot decode number into an object"},
      {"{\"cells\": [", "not valid notebook JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string got = run("bad.ipynb", c.Text, R"({"path":"bad.ipynb","cell_number":0})");
    EXPECT_TRUE(got.starts_with(path("bad.ipynb") + ": " + c.Want)) << got;
    EXPECT_EQ(*base::fs::ReadFile(path("bad.ipynb")), c.Text);
  }
  // A file that does not exist fails with "read" and the requested path, before any parsing.
  EXPECT_TRUE(run("x.ipynb", "{}", R"({"path":"missing.ipynb","cell_number":0})")
                  .starts_with("read " + path("missing.ipynb") + ": "));
  // Without a path the call fails with the bare message, not prefixed by any path.
  EXPECT_EQ(run("x.ipynb", "{}", R"({"cell_number":0})"), "path is required");
  // A notebook whose cells are null reads as one without cells.
  EXPECT_EQ(run("empty.ipynb", R"({"cells": null, "nbformat": 4, "nbformat_minor": 5, "metadata": {}})",
                R"({"path":"empty.ipynb","edit_mode":"insert","cell_type":"markdown","new_source":"first"})"),
            "ok: inserted markdown cell in " + path("empty.ipynb") + " (cell 0; 1 cells total)");
  // The inserted first cell carries an id, since minor version 5 asks for one.
  EXPECT_EQ(validateWithNbformat({path("empty.ipynb")}), "");
}

// A cell written as null can be targeted: replacing it is refused (there is no cell to change),
// inserting beside it and deleting it work.
TEST_F(NotebookEditTest, NullCell) {
  // Cell 0 is null, and the file has no nbformat_minor, so inserted cells get no id.
  const std::string text = R"({"cells": [null, {"cell_type": "markdown", "metadata": {}, "source": []}]})";
  EXPECT_EQ(run("n.ipynb", text, R"({"path":"n.ipynb","cell_number":0,"new_source":"x"})"),
            "cell 0 is null, not a cell; delete it or insert a new cell in its place");
  EXPECT_EQ(*base::fs::ReadFile(path("n.ipynb")), text);
  // Inserting after the null cell puts the new one at index 1 and keeps the null first.
  EXPECT_EQ(
      run("n.ipynb", text, R"({"path":"n.ipynb","cell_number":0,"edit_mode":"insert","cell_type":"code"})"),
      "ok: inserted code cell in " + path("n.ipynb") + " (cell 1; 3 cells total)");
  EXPECT_TRUE(cells("n.ipynb")[0].is_null());
  // run rewrites the original text first, so the delete starts again from two cells.
  EXPECT_EQ(run("n.ipynb", text, R"({"path":"n.ipynb","cell_number":0,"edit_mode":"delete"})"),
            "ok: deleted cell in " + path("n.ipynb") + " (cell 0; 1 cells total)");
  EXPECT_EQ(cells("n.ipynb").size(), 1u);
}

// The file is written in one form: keys sorted, one space per level, <, > and & escaped, the
// values' own key order and literals kept. A notebook written in that form changes only in the
// edited cell.
TEST_F(NotebookEditTest, WrittenFormIsStable) {
  // Replacing cell 2 with its own text brings the file into the tool's written form without
  // changing its content.
  run("f.ipynb", kNotebook, R"({"path":"f.ipynb","cell_number":2,"new_source":"raw text"})");
  const std::string first = *base::fs::ReadFile(path("f.ipynb"));
  // Top-level keys are sorted, so "cells" comes first, and each level indents by one more space.
  EXPECT_TRUE(
      first.starts_with("{\n \"cells\": [\n  {\n   \"cell_type\": \"markdown\",\n   \"id\": \"intro\",\n"))
      << first;
  EXPECT_NE(first.find(R"("Some \u003cb\u003etext\u003c/b\u003e \u0026 more")"), std::string::npos) << first;
  // Nested metadata keeps "name" before "display_name" as in the input, although that order is not
  // sorted.
  EXPECT_NE(first.find("\"name\": \"python3\",\n   \"display_name\""), std::string::npos) << "kept key order";
  EXPECT_TRUE(first.ends_with("\"nbformat_minor\": 5\n}\n"));

  // The same edit again leaves the file byte for byte as it was.
  EXPECT_FALSE(tool_->Execute({}, R"({"path":"f.ipynb","cell_number":2,"new_source":"raw text"})").Err);
  EXPECT_EQ(*base::fs::ReadFile(path("f.ipynb")), first);
  // Another edit changes the lines of that cell only.
  EXPECT_FALSE(tool_->Execute({}, R"({"path":"f.ipynb","cell_number":2,"new_source":"other"})").Err);
  std::string second = *base::fs::ReadFile(path("f.ipynb"));
  const size_t at = first.find("\"raw text\"");
  ASSERT_NE(at, std::string::npos);
  // "raw text" with its quotes is 10 bytes, so the second file equals the first with only that
  // string swapped for "other".
  EXPECT_EQ(second, first.substr(0, at) + "\"other\"" + first.substr(at + 10));
}

TEST_F(NotebookEditTest, ConfinementAndPreview) {
  char tmpl[] = "/tmp/penlark-nb-out-XXXXXX";
  // A directory outside the fixture's temporary directory, and so outside the write roots.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = std::string(tmpl) + "/o.ipynb";
  ASSERT_TRUE(base::fs::WriteFile(outside, kNotebook));
  auto r = tool_->Execute({}, R"({"path":")" + outside + R"(","cell_number":0,"new_source":"x"})");
  ASSERT_TRUE(r.Err);
  // The refusal names the outside path, and the outside file keeps its bytes.
  EXPECT_TRUE(r.Err->Message().starts_with("path \"" + outside + "\" is outside the workspace"))
      << r.Err->Message();
  EXPECT_EQ(*base::fs::ReadFile(outside), kNotebook);
  std::filesystem::remove_all(tmpl);

  write("p.ipynb", std::string(kNotebook));
  // Preview is reached through the Previewer interface the tool also implements.
  auto* previewer = dynamic_cast<Previewer*>(tool_.get());
  ASSERT_NE(previewer, nullptr);
  auto change = previewer->Preview(R"({"path":"p.ipynb","cell_number":1,"new_source":"changed"})");
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(path("p.ipynb")), kNotebook) << "a preview writes nothing";
  // cell_number 9 is out of range on three cells, so the preview fails just as the run would.
  EXPECT_FALSE(previewer->Preview(R"({"path":"p.ipynb","cell_number":9})"));
}

// The approval shows the notebook the run writes, the new cell's id included; each insert still
// gets an id of its own.
TEST_F(NotebookEditTest, APreviewShowsTheCellTheRunWrites) {
  write("p.ipynb", std::string(kNotebook));
  auto* previewer = dynamic_cast<Previewer*>(tool_.get());
  ASSERT_NE(previewer, nullptr);
  const std::string insert = R"({"path":"p.ipynb","edit_mode":"insert","cell_number":0,"cell_type":"code","new_source":"x"})";
  // Three rounds of preview then insert on the same file. Each Execute must write exactly the
  // preview's new text. Because each insert hashes a different file, every new cell gets its own
  // id, which the final validation confirms through its duplicate-id check.
  for (int i = 0; i < 3; ++i) {
    auto change = previewer->Preview(insert);
    ASSERT_TRUE(change) << change.error().Message();
    auto r = tool_->Execute(base::Context::Background(), insert);
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(*base::fs::ReadFile(path("p.ipynb")), change->NewText);
  }
  EXPECT_EQ(validateWithNbformat({path("p.ipynb")}), "");
}

}  // namespace
}  // namespace penlark::tool::builtin
