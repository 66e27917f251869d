#include <pybind11/pybind11.h>
PYBIND11_MODULE(topology_broker, m) { (void)m; }
