// The run's secret values, one set for the process: every module's copy of
// the core reads and replaces it through the home's table.
#include "home.hpp"
#include "tidyrig/rules/secrets/mask.hpp"

namespace tidyrig::core {
namespace {

// Plain C++ values, no Python objects: it lives as long as the process.
std::shared_ptr<const SecretValues>& held() {
    static auto* values = new std::shared_ptr<const SecretValues>(std::make_shared<const SecretValues>());
    return *values;
}

}  // namespace

std::shared_ptr<const SecretValues> run_secrets() { return held(); }

void set_run_secrets(std::shared_ptr<const SecretValues> values) {
    held() = values ? std::move(values) : std::make_shared<const SecretValues>();
}

}  // namespace tidyrig::core
