"""Stand-in for the framework's report mail templates."""

__all__ = ["TEST_RESULT_ROW"]

#: one summary row: the name padded with dots to ``max_len``, then the result
TEST_RESULT_ROW = "{name:.<{max_len}} {result}"
