// The report texts of a clean: one summary row per task section and one
// rendered result tree per task, from the run reporter's results.
#include "publishing/parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// Stands in for a report text that comes out empty, as when the results hold no task or no
// section.
const char* const kEmpty = "Empty - did something go wrong?";
// Longest row name; also the template's column width.
constexpr int kRowNameMax = 70;

const core::Name kDetails{"details"};
const core::Name kTasks{"tasks"};
const core::Name kId{"id"};
const core::Name kSections{"sections"};
const core::Name kResult{"result"};
const core::Name kTreeNode{"TreeNode"};
const core::Name kStrShortener{"str_shortener"};
const core::Name kTestResultRow{"TEST_RESULT_ROW"};
const core::Name kBuildReportTree{"build_report_tree"};
// The keywords, in order, for the three values given to TEST_RESULT_ROW's format call below.
const core::Keywords kRowKeywords{"name", "result", "max_len"};

// Joins with line breaks, so ["a", "b"] gives "a\nb"; an empty list, or one that joins to "" (such
// as [""]), gives kEmpty instead.
py::str joined_or_empty(const py::list& pieces) {
    py::str text = core::join(py::str("\n"), pieces);
    return py::len(text) == 0 ? py::str(kEmpty) : text;
}

// Builds every row and tree first, then sets task_summary and task_details, each masked with the
// run's tokens taken once at the start.
py::object generate_reports(const Scope& g, py::handle self) {
    const core::SecretValues tokens = run_tokens(g, self);
    py::object results = core::call_method(core::getattr(self, kReporter), kDetails);
    const py::int_ row_name_max(kRowNameMax);
    py::list rows, trees;
    for (py::handle task : core::getattr(results, kTasks)) {
        py::str task_id(core::getattr(task, kId));
        py::str task_name = core::format("%S: %S", task_id.ptr(), py::str(core::getattr(task, kName)).ptr());
        py::object node = core::call(g(kTreeNode), task_name);
        for (py::handle section : core::getattr(task, kSections)) {
            py::str row_name = core::format("%S.%S", task_name.ptr(), py::str(core::getattr(section, kId)).ptr());
            // The same 70 is given to str_shortener and as the template's max_len, so a shortened
            // name fits its column.
            py::object name = core::call(g(kStrShortener), row_name, row_name_max);
            py::object result = core::call_method(py::str(core::getattr(section, kResult)), kUpper);
            rows.append(core::call_method(g(kTestResultRow), kFormat, kRowKeywords, name, result, row_name_max));
            // Hangs the section under the task's node; the node is listed only after all its
            // sections are added.
            core::call(g(kBuildReportTree), section, node);
        }
        trees.append(node);
    }
    core::setattr(self, kTaskSummary, core::masked_line(joined_or_empty(rows), tokens));
    py::list texts;
    // Renders each tree with str(), in task order.
    for (py::handle tree : trees) texts.append(py::str(tree));
    core::setattr(self, kTaskDetails, core::masked_line(joined_or_empty(texts), tokens));
    return py::none();
}

}  // namespace

void add_report_members(const Scope& g, py::dict& ns) {
    ns["generate_task_email_reports"] =
        core::method({g.name(), "TidyrigMain.generate_task_email_reports", "self",
                      "Builds task_summary and task_details from the run reporter's results."},
                     [g](py::handle self) { return generate_reports(g, self); });
}

}  // namespace tidyrig::tidyrig_main::publishing
