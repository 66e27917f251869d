#include <pybind11/pybind11.h>
PYBIND11_MODULE(bases, m) { (void)m; }
