#include <pybind11/pybind11.h>
PYBIND11_MODULE(broker_options, m) { (void)m; }
