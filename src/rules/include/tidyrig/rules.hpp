// Every rule of the tool: what is secret, what a run may write and trust,
// when an answer counts and how long to wait, and the line rule.
#pragma once

#include "tidyrig/core.hpp"
#include "tidyrig/rules/lines/one_line.hpp"
#include "tidyrig/rules/network/alarm_deadline.hpp"
#include "tidyrig/rules/network/droppable_answers.hpp"
#include "tidyrig/rules/network/final_answers.hpp"
#include "tidyrig/rules/network/http_answers.hpp"
#include "tidyrig/rules/run_files/foreign_paths.hpp"
#include "tidyrig/rules/run_files/login_name.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"
#include "tidyrig/rules/run_files/remove_quietly.hpp"
#include "tidyrig/rules/secrets/mask.hpp"
#include "tidyrig/rules/secrets/private_keys.hpp"
#include "tidyrig/rules/secrets/redact.hpp"
#include "tidyrig/rules/secrets/run_secrets.hpp"
#include "tidyrig/rules/secrets/secret_names.hpp"
#include "tidyrig/rules/secrets/url_passwords.hpp"
