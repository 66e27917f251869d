// The report texts of a clean: one summary row per task section and one
// rendered result tree per task, from the run reporter's results.
#include "publishing_parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

const char* const kEmpty = "Empty - did something go wrong?";
// Longest row name; also the template's column width.
constexpr int kRowNameMax = 70;

// Joins the lines with newlines. An empty list, or one whose join is empty (a single empty
// string), gives kEmpty.
py::str joined_or_empty(const py::list& pieces) {
    py::str text = py::str("\n").attr("join")(pieces);
    return py::len(text) == 0 ? py::str(kEmpty) : text;
}

// Each section of each task adds one summary row and is built into its task's tree node. After the
// loop, the rows and the trees' string forms are joined, masked and stored as task_summary and
// task_details.
py::object generate_reports(const Scope& g, py::handle self) {
    const core::SecretValues tokens = run_tokens(g, self);
    py::object results = self.attr("reporter").attr("details")();
    py::list rows, trees;
    for (py::handle task : results.attr("tasks")) {
        // For example, task id 3 named "disk" gives "3: disk", and its section 2 gives the row
        // name "3: disk.2".
        py::str task_name = format("{}: {}", py::str(task.attr("id")), py::str(task.attr("name")));
        py::object node = g("TreeNode")(task_name);
        for (py::handle section : task.attr("sections")) {
            py::str row_name = format("{}.{}", task_name, py::str(section.attr("id")));
            // The same width is passed as max_len below, so the row's name column matches what
            // str_shortener allows.
            py::object name = g("str_shortener")(row_name, kRowNameMax);
            // The result is upper-cased, so "pass" becomes "PASS".
            py::object result = py::str(section.attr("result")).attr("upper")();
            rows.append(g("TEST_RESULT_ROW")
                            .attr("format")(py::arg("name") = name, py::arg("result") = result,
                                            py::arg("max_len") = kRowNameMax));
            g("build_report_tree")(section, node);
        }
        trees.append(node);
    }
    // Masking happens after the join, so a token is replaced in the finished text.
    self.attr("task_summary") = core::mask_values(joined_or_empty(rows), tokens);
    py::list texts;
    for (py::handle tree : trees) texts.append(py::str(tree));
    self.attr("task_details") = core::mask_values(joined_or_empty(texts), tokens);
    return py::none();
}

}  // namespace

void add_report_members(const Scope& g, py::dict& ns) {
    ns["generate_task_email_reports"] =
        core::method({g.name(), "TidyrigMain.generate_task_email_reports", "self",
                      "Builds task_summary and task_details from the run reporter's results."},
                     [g](const core::Args& a) { return generate_reports(g, a["self"]); });
}

}  // namespace tidyrig::tidyrig_main::publishing
