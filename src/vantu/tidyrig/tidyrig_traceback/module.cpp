#include <pybind11/pybind11.h>
PYBIND11_MODULE(tidyrig_traceback, m) { (void)m; }
