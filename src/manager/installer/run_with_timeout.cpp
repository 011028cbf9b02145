#include "manager/installer/run_with_timeout.h"

#include "support/number_text.h"

namespace orvenmark::installer {

std::string probe_timeout_text(const std::string& label, double timeout_s) {
    return label + " timed out after " + support::fixed_decimals(timeout_s, 1) + "s";
}

}  // namespace orvenmark::installer
