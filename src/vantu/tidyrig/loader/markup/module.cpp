#include <pybind11/pybind11.h>
PYBIND11_MODULE(markup, m) { (void)m; }
