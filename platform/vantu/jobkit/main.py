"""Stand-in for the framework's job runner report helpers: builds the
result tree of a report section."""

from vantu.datastructures import TreeNode

__all__ = ["build_report_tree"]


def build_report_tree(section, node):
    """Add ``section`` under ``node`` and return the new child node.

    The child reads "<id>: <RESULT>"; the section's ``details`` (texts) and
    its own ``sections`` (same shape, recursively) go under it.
    """
    result = getattr(section, "result", None)
    child = node.add_child(TreeNode("%s: %s" % (section.id, str(result).upper())))
    for detail in getattr(section, "details", None) or []:
        child.add_child(TreeNode(detail))
    for subsection in getattr(section, "sections", None) or []:
        build_report_tree(subsection, child)
    return child
