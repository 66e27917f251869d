#include <pybind11/pybind11.h>
PYBIND11_MODULE(launch_options, m) { (void)m; }
